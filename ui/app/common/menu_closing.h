#pragma once
// Menus close once an item of theirs acts, however it was chosen. A click or
// Return closes the menu and the menus above it before the item runs; Qt's
// own interface for assistive technology only triggers the item, so the
// menu stayed on screen holding the keyboard. Installed once on the
// application, it covers every menu, those made later too (the menu bar's,
// the panel's and the sidebar's pop-ups, context menus).
//
// Threads: main thread only, asserted.

namespace tavelin::common {

// Once per process is enough; more calls do nothing.
void closeMenusOnTrigger();

}  // namespace tavelin::common

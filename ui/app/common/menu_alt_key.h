#pragma once
// Menus opened by Alt and a title's letter stay open when the Alt press
// itself comes late. With an assistive technology listening for keys, Qt
// holds each key press until the listeners have seen it, but the press's
// shortcut override goes ahead: Alt+H opens Help on the override, and the
// Alt press that began the chord then reaches the open menu, where Alt
// closes it. A press of Alt whose override came before the menu showed is
// dropped; Alt pressed in an open menu still closes it. Installed once on the
// application, it covers every menu.
//
// Threads: main thread only, asserted.

namespace tavelin::common {

// Once per process is enough; more calls do nothing.
void keepMenusOpenOnLateAlt();

}  // namespace tavelin::common

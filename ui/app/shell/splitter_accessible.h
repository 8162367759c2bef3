#pragma once
// What assistive technology reads of a splitter's handle: a separator named
// by the panes it divides ("Between Sidebar and Page", from the panes'
// accessible names), not shown while either pane is out of sight (a
// collapsed pane has no width). Qt's own reads as a nameless grip, which
// the desktop's bus calls "unknown".
//
// Threads: main thread only.

namespace tavelin::shell {

// Has every splitter handle read this way; once per process is enough,
// more calls do nothing.
void installSplitterAccessibility();

}  // namespace tavelin::shell

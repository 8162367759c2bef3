#pragma once
// What assistive technology reads of the sidebar's outline: a tree whose
// items are its shown rows in the order drawn (sections, the "New Chat" and
// "New Tab" rows, tab rows), each named by its text and worked by one press
// action that does what a click on the row does. Qt's own interface offers
// a toggle that finds its row by the row's number inside its section, so it
// selected another row, and offers none that works an action row.
//
// Threads: main thread only.

namespace tavelin::shell {

// Has every SidebarOutlineView made from now on read this way; once per
// process is enough, more calls do nothing.
void installSidebarAccessibility();

}  // namespace tavelin::shell

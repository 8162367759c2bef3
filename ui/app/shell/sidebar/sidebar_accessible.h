#pragma once
// What assistive technology reads of the sidebar's outline: a tree whose
// items are its shown rows in the order drawn (sections, the "New Chat" and
// "New Tab" rows, tab rows), each named by its text and worked by one press
// action that does what a click on the row does. Qt's own interface offers
// a toggle that finds its row by the row's number inside its section, so it
// selected another row, and offers none that works an action row.
//
// Threads: main thread only.

#include <QAccessible>

class QModelIndex;

namespace tavelin::shell {

class SidebarOutlineView;

// Has every SidebarOutlineView made from now on read this way; once per
// process is enough, more calls do nothing.
void installSidebarAccessibility();

// Tells assistive technology that `index`'s row of `view` took the focus or
// was selected or deselected (`event`). Qt's tree view names the row by a
// number that counts a header the outline has not, so its events named the
// next row, and none at all while the rows were not shown. Nothing while
// the row is not shown or no assistive technology listens.
void announceRow(SidebarOutlineView& view, const QModelIndex& index, QAccessible::Event event);

}  // namespace tavelin::shell

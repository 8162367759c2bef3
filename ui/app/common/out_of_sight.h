#pragma once
// Widgets nobody can see: views kept shown under the active one (a page view
// hides its page inside while covered), panes collapsed to no width, empty
// rows. They stay shown and painted, but take no Tab focus and assistive
// technology does not find them.
//
// Threads: main thread only.

#include <functional>

#include <QAccessible>

class QWidget;

namespace tavelin::common {

// Marks `view` as covered by a sibling (or no longer). A covered view is out
// of sight with everything in it.
void setCovered(QWidget& view, bool covered);
[[nodiscard]] bool isCovered(const QWidget& view);

// True when `widget` cannot be seen: it or one of its ancestors in its window
// is hidden, covered, or has no area.
[[nodiscard]] bool outOfSight(const QWidget& widget);

// Has assistive technology read the plain widget `widget` (of class QWidget
// itself) in `role`: while out of sight it is neither showing nor focusable
// and has no children, and its covered children are never among its own.
// Call before it is first read, in its maker.
void readInSight(QWidget& widget, QAccessible::Role role);

// The interface readInSight gives, for a factory of a widget class's own.
[[nodiscard]] QAccessibleInterface* inSightInterface(QWidget& widget, QAccessible::Role role);

// A window's Tab walk: `base` (its own focusNextPrevChild) runs with every
// widget of `window` that is out of sight taken out of the focus chain for
// the walk. What `base` answers.
bool focusNextPrevInSight(QWidget& window, bool next, const std::function<bool(bool)>& base);

}  // namespace tavelin::common

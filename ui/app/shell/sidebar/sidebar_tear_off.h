#pragma once
// Tearing a tab off into a window of its own: which tabs may go, and where
// the new window lands. The window controller moves the tab.
//
// Threads: main thread only (they read the tab model).

#include <QRect>

namespace tavelin::tabs {
class Tab;
class TabManager;
}  // namespace tavelin::tabs

namespace tavelin::shell {

// A tab may leave its window when the window keeps another tab and the tab
// is the user's own page: no chat, not opened by an agent, shown by no chat
// and no pin.
[[nodiscard]] bool canTearOff(const tabs::TabManager& manager, const tabs::Tab& tab);

// The frame of a window of `size` whose top-left corner is at `point`,
// moved (and, when larger, shrunk) into `area`, the available area of the
// screen holding the point.
[[nodiscard]] QRect tearOffFrame(QPoint point, QSize size, const QRect& area);

}  // namespace tavelin::shell

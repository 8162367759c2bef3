/*
 * Reads the tab model to decide whether a tab may leave its window, and fits a wanted frame into a
 * screen area, changing no state.
 */
#include "ui/app/shell/sidebar/sidebar_tear_off.h"

#include <algorithm>

#include "ui/app/tabs/tab_manager.h"

namespace tavelin::shell {

bool canTearOff(const tabs::TabManager& manager, const tabs::Tab& tab)
{
    const auto& pins = manager.pins();
    return manager.tabs().size() >= 2 && !tab.chat() && !tab.owner && !manager.chat(tab) &&
           std::none_of(pins.begin(), pins.end(), [&](const auto& pin) { return pin->tab.get() == &tab; });
}

QRect tearOffFrame(QPoint point, QSize size, const QRect& area)
{
    QRect frame(point, size.boundedTo(area.size()));
    // In a 1280 wide area at x 0, an 800 wide frame at x 1200 reaches 1999, so it moves to x 480.
    if (frame.right() > area.right())
        frame.moveRight(area.right());
    if (frame.bottom() > area.bottom())
        frame.moveBottom(area.bottom());
    if (frame.left() < area.left())
        frame.moveLeft(area.left());
    if (frame.top() < area.top())
        frame.moveTop(area.top());
    return frame;
}

}  // namespace tavelin::shell

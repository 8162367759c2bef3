/*
 * Answers menu validation and tab picking from plain values, without touching a window. Validation
 * asks tabIndexForNumber itself, so a "Tab n" item is enabled exactly when it has a position to
 * select.
 */
#include "ui/app/shell/window_commands.h"

namespace tavelin::shell {

MenuItemState validateWindowCommand(MenuAction action, int tag, const WindowSnapshot& window)
{
    const std::optional<ActiveTabSnapshot>& active = window.activeTab;
    switch (action) {
    case MenuAction::goBack:
        return {active && active->canGoBack};
    case MenuAction::goForward:
        return {active && active->canGoForward};
    case MenuAction::reloadPage:
    case MenuAction::showFindBar:
    case MenuAction::findNext:
    case MenuAction::findPrevious:
        return {active && active->hasEngineView};
    case MenuAction::stopLoading:
        return {active && active->loading};
    case MenuAction::selectTabByNumber:
        return {tabIndexForNumber(tag, window.tabCount).has_value()};
    case MenuAction::selectNextTab:
    case MenuAction::selectPreviousTab:
        return {window.tabCount >= 2};
    case MenuAction::askAboutPage:
        return {window.primary && active && active->page && !active->urlEmpty};
    case MenuAction::toggleAgentPane:
        return {true,
                window.agentPanelCollapsed ? QStringLiteral("Show Chat Panel") : QStringLiteral("Hide Chat Panel")};
    default:
        return {true};
    }
}

std::optional<int> cycledTabIndex(int tabCount, std::optional<int> activePosition, int delta)
{
    if (tabCount <= 0)
        return std::nullopt;
    int position = activePosition.value_or(0);
    // A position outside the tabs counts as the first one.
    if (position < 0 || position >= tabCount)
        position = 0;
    // The remainder keeps the sign of delta and is smaller than tabCount in size, so adding
    // tabCount once rules out a negative sum. With 5 tabs, position 1 and delta -7: 1 - 2 + 5 = 4.
    const int moved = (position + delta % tabCount + tabCount) % tabCount;
    return moved;
}

std::optional<int> tabIndexForNumber(int tag, int tabCount)
{
    // With 3 tabs, tag 9 gives 2 and tag 4 gives 3, which is out of range; with none, tag 9 gives
    // -1.
    const int index = tag == 9 ? tabCount - 1 : tag - 1;
    if (index < 0 || index >= tabCount)
        return std::nullopt;
    return index;
}

}  // namespace tavelin::shell

/*
 * Maps menu commands to their text names and back, and picks which responder answers each command.
 * Both name lookups scan one constant table, so the two directions cannot disagree; routing is a
 * separate switch. Nothing here changes state, so calls may come in any order. A new command needs
 * both a table row and a case in the switch.
 */
#include "ui/app/shell/menu_action.h"

#include <array>
#include <utility>

namespace tavelin::shell {

namespace {

using enum MenuAction;

// The size must equal the number of rows. If it is larger, the spare entries are zero-filled,
// pairing the first enumerator with an empty name, and an empty string would then look up as
// orderFrontStandardAboutPanel. deleteSelection is spelled "delete" in text because that word is a
// C++ keyword.
constexpr std::array<std::pair<MenuAction, std::string_view>, 37> names{{
    {orderFrontStandardAboutPanel, "orderFrontStandardAboutPanel"},
    {showSettings, "showSettings"},
    {terminate, "terminate"},
    {newTab, "newTab"},
    {newAgentTab, "newAgentTab"},
    {openLocation, "openLocation"},
    {closeTab, "closeTab"},
    {performClose, "performClose"},
    {undo, "undo"},
    {redo, "redo"},
    {cut, "cut"},
    {copy, "copy"},
    {paste, "paste"},
    {pasteAsPlainText, "pasteAsPlainText"},
    {deleteSelection, "delete"},
    {selectAll, "selectAll"},
    {showFindBar, "showFindBar"},
    {findNext, "findNext"},
    {findPrevious, "findPrevious"},
    {toggleSidebar, "toggleSidebar"},
    {toggleAgentPane, "toggleAgentPane"},
    {askAboutPage, "askAboutPage"},
    {toggleDownloads, "toggleDownloads"},
    {reloadPage, "reloadPage"},
    {stopLoading, "stopLoading"},
    {toggleFullScreen, "toggleFullScreen"},
    {goBack, "goBack"},
    {goForward, "goForward"},
    {showHistory, "showHistory"},
    {bookmarkPage, "bookmarkPage"},
    {showBookmarks, "showBookmarks"},
    {performMiniaturize, "performMiniaturize"},
    {performZoom, "performZoom"},
    {selectPreviousTab, "selectPreviousTab"},
    {selectNextTab, "selectNextTab"},
    {selectTabByNumber, "selectTabByNumber"},
    {arrangeInFront, "arrangeInFront"},
}};

}  // namespace

Responder responderFor(MenuAction action)
{
    // No default case, so a compiler's switch warnings can point out an enumerator left unrouted.
    switch (action) {
    case undo:
    case redo:
    case cut:
    case copy:
    case paste:
    case pasteAsPlainText:
    case deleteSelection:
    case selectAll:
        return Responder::text;
    case newTab:
    case newAgentTab:
    case openLocation:
    case closeTab:
    case showFindBar:
    case findNext:
    case findPrevious:
    case toggleSidebar:
    case toggleAgentPane:
    case askAboutPage:
    case toggleDownloads:
    case reloadPage:
    case stopLoading:
    case goBack:
    case goForward:
    case selectPreviousTab:
    case selectNextTab:
    case selectTabByNumber:
        return Responder::browserWindow;
    case performClose:
    case performMiniaturize:
    case performZoom:
    case toggleFullScreen:
        return Responder::window;
    case arrangeInFront:
        return Responder::application;
    case orderFrontStandardAboutPanel:
    case showSettings:
    case terminate:
    case showHistory:
    case bookmarkPage:
    case showBookmarks:
        return Responder::delegate;
    }
    // Reached only by a value with no case above.
    return Responder::delegate;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view menuActionName(MenuAction action)
{
    for (const auto& [candidate, name] : names)
        if (candidate == action)
            return name;
    return {};
}

std::optional<MenuAction> menuActionNamed(std::string_view name)
{
    // Matching is exact and case-sensitive: "delete" gives deleteSelection, while
    // "deleteSelection" gives nullopt.
    for (const auto& [action, candidate] : names)
        if (candidate == name)
            return action;
    return std::nullopt;
}

}  // namespace tavelin::shell

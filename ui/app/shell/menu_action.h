#pragma once
// The commands the main menu's items send, by the names the menu tables give
// them, and who answers each.
//
// Threads: pure; used on the main thread.

#include <optional>
#include <string_view>

namespace tavelin::shell {

enum class MenuAction {
    // Application
    orderFrontStandardAboutPanel,
    showSettings,
    terminate,
    // File
    newTab,
    newAgentTab,
    openLocation,
    closeTab,
    performClose,
    // Edit
    undo,
    redo,
    cut,
    copy,
    paste,
    pasteAsPlainText,
    deleteSelection,
    selectAll,
    showFindBar,
    findNext,
    findPrevious,
    // View
    toggleSidebar,
    toggleAgentPane,
    askAboutPage,
    toggleDownloads,
    reloadPage,
    stopLoading,
    toggleFullScreen,
    // History
    goBack,
    goForward,
    showHistory,
    // Bookmarks
    bookmarkPage,
    showBookmarks,
    // Window
    performMiniaturize,
    performZoom,
    selectPreviousTab,
    selectNextTab,
    selectTabByNumber,
    arrangeInFront,
};

// Who answers a command: the focused text widget, the active browser window's
// controller, the active window itself, the application (the router), or the
// application delegate.
enum class Responder { text, browserWindow, window, application, delegate };

[[nodiscard]] Responder responderFor(MenuAction action);

// The name an item carries (its QAction's objectName), as in "newTab".
[[nodiscard]] std::string_view menuActionName(MenuAction action);
[[nodiscard]] std::optional<MenuAction> menuActionNamed(std::string_view name);

}  // namespace tavelin::shell

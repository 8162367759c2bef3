#pragma once
// The decisions behind a browser window's menu commands, over a snapshot of
// the window: which items are enabled, how the chat-panel item is titled,
// and which tab the tab commands pick.
//
// Threads: pure; used on the main thread.

#include <optional>

#include <QString>

#include "ui/app/shell/menu_action.h"

namespace tavelin::shell {

struct ActiveTabSnapshot {
    // A page tab, not a chat tab.
    bool page = false;
    // It still has its engine view.
    bool hasEngineView = false;
    bool urlEmpty = true;
    bool canGoBack = false;
    bool canGoForward = false;
    bool loading = false;

    friend bool operator==(const ActiveTabSnapshot&, const ActiveTabSnapshot&) = default;
};

// What menu validation reads of a browser window, filled by its controller.
struct WindowSnapshot {
    bool primary = false;
    int tabCount = 0;
    std::optional<ActiveTabSnapshot> activeTab{};
    bool agentPanelCollapsed = true;

    friend bool operator==(const WindowSnapshot&, const WindowSnapshot&) = default;
};

struct MenuItemState {
    bool enabled = true;
    // A new title for the item; nothing keeps the one it has.
    std::optional<QString> title{};

    friend bool operator==(const MenuItemState&, const MenuItemState&) = default;
};

// How a browser window answers `action` (one of its own, Responder::
// browserWindow) sent by an item with `tag`. Commands that read the active
// tab are disabled without one; commands it does not judge are enabled.
[[nodiscard]] MenuItemState validateWindowCommand(MenuAction action, int tag, const WindowSnapshot& window);

// The tab position `delta` steps from the active one (position 0 when none
// is active), wrapping at both ends; nothing when there are no tabs.
[[nodiscard]] std::optional<int> cycledTabIndex(int tabCount, std::optional<int> activePosition, int delta);

// The position a "Tab n" item selects: tag 9 the last tab, tag n the n-th;
// nothing when the window has no such tab.
[[nodiscard]] std::optional<int> tabIndexForNumber(int tag, int tabCount);

}  // namespace tavelin::shell

#pragma once
// The decisions behind a window's agent panel refresh, apart from the
// window: what the panel shows for the active tab, whether the panel opens
// or closes for it, which tab cards are live and when routines reload.
//
// Threads: pure; used on the main thread.

#include <optional>

#include "ui/app/tabs/browser_driving.h"

class QObject;

namespace tavelin::panel {
class AgentChat;
}

namespace tavelin::shell {

enum class ActiveTabKind { none, page, chat };

struct PanelInputs {
    ActiveTabKind active = ActiveTabKind::none;
    // A chat tab's own chat, or the chat whose session opened the page tab.
    panel::AgentChat* tabChat = nullptr;
    panel::AgentChat* sideChat = nullptr;
    bool sideChatOpen = false;
    // What the panel shows now (the model's chat) and what it was last opened for.
    panel::AgentChat* shownChat = nullptr;
    const QObject* shownTarget = nullptr;
    bool collapsed = true;
};

enum class PanelMotion { none, expand, collapse };

struct PanelChoice {
    // False: the panel shows what it should already, and nothing changes
    // (a panel opened or closed by hand keeps its state).
    bool changed = false;
    panel::AgentChat* chat = nullptr;
    const QObject* target = nullptr;
    PanelMotion motion = PanelMotion::none;

    friend bool operator==(const PanelChoice&, const PanelChoice&) = default;
};

// No active tab: nothing; a page tab in side-chat mode: the side chat as the
// target, no panel chat; a chat tab: its own chat, the side chat's own tab
// too; a page tab: the chat that opened it, unless that is the side chat.
// The panel opens for a target and closes without one.
[[nodiscard]] PanelChoice choosePanel(const PanelInputs& inputs);

// A card is live only while its chat runs: the chat's current tab, or,
// without one, every tab an agent works on.
[[nodiscard]] bool cardIsLive(bool chatRunning, std::optional<tabs::TabID> currentTab, tabs::TabID tab,
                              bool agentActive);

// Routines reload when the panel's chat changed, or when its turn just ended.
[[nodiscard]] bool routinesReloadDue(bool chatChanged, bool wasRunning, bool running);

}  // namespace tavelin::shell

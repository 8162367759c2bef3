/*
 * Derives the panel's content, its motion, live cards and routine reloads from the values passed
 * in alone. Chats are compared by address and never read.
 */
#include "ui/app/shell/panel_choice.h"

#include <QObject>

#include "ui/app/panel/agent_chat.h"

namespace tavelin::shell {

PanelChoice choosePanel(const PanelInputs& inputs)
{
    panel::AgentChat* chat = nullptr;
    const QObject* target = nullptr;
    if (inputs.active == ActiveTabKind::page && inputs.sideChatOpen && inputs.sideChat) {
        // Converting to QObject needs AgentChat's full type, hence its include.
        target = inputs.sideChat;
    } else if (inputs.active == ActiveTabKind::chat ||
               (inputs.active == ActiveTabKind::page && inputs.tabChat != inputs.sideChat)) {
        chat = inputs.tabChat;
        target = chat;
    }
    // Both must match: in side-chat mode chat is null, so only the target tells it from an empty
    // panel.
    if (chat == inputs.shownChat && target == inputs.shownTarget)
        return {.changed = false, .chat = chat, .target = target};
    PanelMotion motion = PanelMotion::none;
    if (target && inputs.collapsed)
        motion = PanelMotion::expand;
    else if (!target && !inputs.collapsed)
        motion = PanelMotion::collapse;
    return {.changed = true, .chat = chat, .target = target, .motion = motion};
}

bool cardIsLive(bool chatRunning, std::optional<tabs::TabID> currentTab, tabs::TabID tab, bool agentActive)
{
    if (!chatRunning)
        return false;
    // With tab 7 current, tab 8 is not live even if agentActive.
    return currentTab ? *currentTab == tab : agentActive;
}

bool routinesReloadDue(bool chatChanged, bool wasRunning, bool running)
{
    return chatChanged || (wasRunning && !running);
}

}  // namespace tavelin::shell

/*
 * Holds the values the agent panel shows and emits a field's signal when a setter brings a
 * different value. The selected chat and the side chat share set(), which also watches for the
 * chat's destruction and announces it through a queued call. The chat list has no such watch:
 * chats that are gone are skipped when it is read.
 */
#include "ui/app/panel/agent_panel_model.h"

#include <algorithm>

#include "ui/app/common/main_thread.h"

namespace tavelin::panel {

AgentPanelModel::AgentPanelModel(QObject* parent) : QObject(parent)
{
    common::checkMainThread("AgentPanelModel");
}

void AgentPanelModel::set(ChatField& field, AgentChat* chat, void (AgentPanelModel::*changed)())
{
    // After a destruction the QPointer is already null, so writing null would look like no change;
    // gone lets it through, and the signal is sent from here.
    if (field.chat == chat && !field.gone)
        return;
    // Without this, the end of a chat no longer shown would still mark the field as gone.
    disconnect(field.watch);
    field.chat = chat;
    field.gone = false;
    if (chat) {
        // Announced later: the chat is half destroyed while it says so.
        field.watch = connect(chat, &QObject::destroyed, this, [this, &field, changed] {
            field.gone = true;
            QMetaObject::invokeMethod(
                this,
                [this, &field, changed] {
                    // A set() that ran before this queued call has cleared gone and announced the
                    // change itself, so a second signal is held back.
                    if (!field.gone)
                        return;
                    // Cleared before the signal, so a handler that writes null again finds nothing
                    // changed.
                    field.gone = false;
                    emit(this->*changed)();
                },
                Qt::QueuedConnection);
        });
    }
    emit(this->*changed)();
}

void AgentPanelModel::setChat(AgentChat* chat)
{
    common::checkMainThread("AgentPanelModel::setChat");
    set(chat_, chat, &AgentPanelModel::chatChanged);
}

void AgentPanelModel::setCards(std::vector<AgentTabCard> cards)
{
    common::checkMainThread("AgentPanelModel::setCards");
    if (cards_ == cards)
        return;
    cards_ = std::move(cards);
    emit cardsChanged();
}

void AgentPanelModel::setRoutines(RoutinePanelState routines)
{
    common::checkMainThread("AgentPanelModel::setRoutines");
    if (routines_ == routines)
        return;
    routines_ = std::move(routines);
    emit routinesChanged();
}

void AgentPanelModel::setSideChat(AgentChat* chat)
{
    common::checkMainThread("AgentPanelModel::setSideChat");
    set(sideChat_, chat, &AgentPanelModel::sideChatChanged);
}

std::vector<AgentChat*> AgentPanelModel::chats() const
{
    common::checkMainThread("AgentPanelModel::chats");
    std::vector<AgentChat*> live;
    for (const auto& chat : chats_)
        if (chat)
            live.push_back(chat);
    return live;
}

void AgentPanelModel::setChats(const std::vector<AgentChat*>& chats)
{
    common::checkMainThread("AgentPanelModel::setChats");
    // A chat that has gone since the last write counts as a change only once
    // it is written again, as the window does on every tab change.
    if (std::ranges::equal(chats_, chats,
                           [](const QPointer<AgentChat>& kept, AgentChat* given) { return kept.data() == given; }))
        return;
    chats_.assign(chats.begin(), chats.end());
    emit chatsChanged();
}

}  // namespace tavelin::panel

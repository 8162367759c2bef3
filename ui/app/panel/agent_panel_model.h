#pragma once
// AgentPanelModel: everything the agent panel shows and everything the user
// can do in it. The window fills the fields from its tab model and installs
// the eight actions once; the panel only reads the fields and calls the
// actions, so it never reaches the tab model, the core or a backend itself.
// Each field has one change signal, sent only when the value really changed;
// a shown chat that is destroyed changes its field to null, announced once
// the destruction is over.
//
// Threads: main thread only, asserted on entry.

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>

#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/panel_records.h"

namespace tavelin::panel {

class AgentPanelModel final : public QObject {
    Q_OBJECT

public:
    explicit AgentPanelModel(QObject* parent = nullptr);

    // The chat whose pages the panel shows; null when no chat is selected.
    [[nodiscard]] AgentChat* chat() const { return chat_.chat; }
    void setChat(AgentChat* chat);
    // That chat's tab cards, in display order.
    [[nodiscard]] const std::vector<AgentTabCard>& cards() const { return cards_; }
    void setCards(std::vector<AgentTabCard> cards);
    [[nodiscard]] const RoutinePanelState& routines() const { return routines_; }
    void setRoutines(RoutinePanelState routines);
    // The chat shown inside the panel.
    [[nodiscard]] AgentChat* sideChat() const { return sideChat_.chat; }
    void setSideChat(AgentChat* chat);
    // Every chat of the window, in the order the panel's chat menu lists them.
    [[nodiscard]] std::vector<AgentChat*> chats() const;
    void setChats(const std::vector<AgentChat*>& chats);

    // The actions; each does nothing until the window installs it.
    std::function<void(tabs::TabID)> select = [](tabs::TabID) {};
    std::function<void(tabs::TabID)> close = [](tabs::TabID) {};
    std::function<void()> newChat = [] {};
    std::function<void()> newSideChat = [] {};
    std::function<void(AgentChat&)> showSideChat = [](AgentChat&) {};
    std::function<void()> openSideChatAsTab = [] {};
    std::function<void()> closeSideChat = [] {};
    std::function<void()> closePanel = [] {};

signals:
    void chatChanged();
    void cardsChanged();
    void routinesChanged();
    void sideChatChanged();
    void chatsChanged();

private:
    // One chat field with the watch on its chat's destruction.
    struct ChatField {
        QPointer<AgentChat> chat;
        QMetaObject::Connection watch;
        bool gone = false;  // destroyed, its change not announced yet
    };
    void set(ChatField& field, AgentChat* chat, void (AgentPanelModel::*changed)());

    ChatField chat_;
    std::vector<AgentTabCard> cards_;
    RoutinePanelState routines_ = routine_state::Loading{};
    ChatField sideChat_;
    std::vector<QPointer<AgentChat>> chats_;
};

}  // namespace tavelin::panel

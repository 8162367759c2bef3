#pragma once
// SideChatPanel: a chat shown inside the agent panel: a header with the chat
// menu (every chat of the window, "Open as Tab", "Close Chat"), New Chat and
// Close Panel, over the chat's view in the panel placement. Every action is
// one of the panel model's.
//
// Threads: main thread only, asserted on creation.

#include <QPointer>
#include <QWidget>

#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/agent_panel_model.h"
#include "ui/app/panel/motion.h"

class QMenu;
class QToolButton;

namespace tavelin::common {
class ElidedLabel;
}

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

// One entry of the chat menu: the chat, its title, and whether it is drawn
// as on (it is the chat the side chat shows).
struct ChatMenuEntry {
    AgentChat* chat = nullptr;
    QString title;
    bool on = false;
};
[[nodiscard]] std::vector<ChatMenuEntry> chatMenuEntries(const std::vector<AgentChat*>& chats, const AgentChat* shown);

class SideChatPanel final : public QWidget {
public:
    // `favicons` shows the attached page's icon in the chat view.
    SideChatPanel(AgentPanelModel& model, AgentChat& chat, tabs::FaviconLoader& favicons, const Motion& motion,
                  QWidget* parent = nullptr);

    [[nodiscard]] AgentChat* chat() const { return chat_; }
    // The header's chat menu, rebuilt from the model each time it opens.
    [[nodiscard]] QMenu& chatMenu() const { return *menu_; }
    void rebuildMenu();

private:
    void showTitle();

    AgentPanelModel& model_;
    QPointer<AgentChat> chat_;
    QToolButton* menuButton_ = nullptr;
    common::ElidedLabel* menuTitle_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace tavelin::panel

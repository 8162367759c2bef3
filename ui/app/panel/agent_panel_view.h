#pragma once
// AgentPanelView: the agent panel's three displays over its model: the
// selected chat's cards, else the side chat, else the empty state with its
// "New Chat" button. It redraws on every change of a field it reads and
// does everything through the model's actions.
//
// Threads: main thread only, asserted on creation.

#include <QPointer>
#include <QStackedWidget>

#include "ui/app/panel/agent_panel_model.h"
#include "ui/app/panel/motion.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/panel/panel_presenters.h"

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

class AgentPanelCards;
class SideChatPanel;

class AgentPanelView final : public QStackedWidget {
public:
    AgentPanelView(AgentPanelModel& model, tabs::FaviconLoader& favicons, RevealFile reveal, const Motion& motion,
                   QWidget* parent = nullptr);

    [[nodiscard]] PanelDisplay display() const { return display_; }
    [[nodiscard]] AgentPanelCards& cards() const { return *cards_; }
    // The side chat on show; null in the other displays.
    [[nodiscard]] SideChatPanel* sideChatPanel() const;
    void refreshFavicons();

private:
    void showDisplay();
    void showChat();
    void showSideChat();

    AgentPanelModel& model_;
    AgentPanelCards* cards_ = nullptr;
    QWidget* sideChatHost_ = nullptr;
    QPointer<SideChatPanel> sideChat_;
    QWidget* empty_ = nullptr;
    tabs::FaviconLoader& favicons_;
    const Motion motion_;
    PanelDisplay display_ = PanelDisplay::empty;
    QMetaObject::Connection outputs_;
};

}  // namespace tavelin::panel

#pragma once
// AgentChatView: the view of one chat, in a chat tab (header, transcript,
// plan and composer) or as the side chat in the agent panel (no header).
// It reads the chat and calls it; the only state of its own is whether the
// plan list is open.
//
// Focus: as it comes on screen the side chat's view always focuses its
// message field, a chat tab's view only while its tab is the active one;
// afterwards every new focus request of the chat for this placement does.
//
// Threads: main thread only, asserted.

#include <optional>

#include <QPointer>
#include <QWidget>

#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/motion.h"

class QActionGroup;
class QMenu;
class QToolButton;

namespace tavelin::common {
class ElidedLabel;
}

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

class Composer;
class PlanView;
class TaskPill;
class Transcript;

class AgentChatView final : public QWidget {
    Q_OBJECT

public:
    // `favicons` (may be null) shows the attached page's icon; `motion`
    // defaults to the desktop's switch.
    AgentChatView(AgentChat& chat, ChatPlacement placement, tabs::FaviconLoader* favicons = nullptr,
                  std::optional<Motion> motion = std::nullopt, QWidget* parent = nullptr);

    [[nodiscard]] ChatPlacement placement() const { return placement_; }
    // Null in the side chat.
    [[nodiscard]] QWidget* header() const { return header_; }
    [[nodiscard]] common::ElidedLabel* title() const { return title_; }
    [[nodiscard]] QToolButton* optionsButton() const { return options_; }
    [[nodiscard]] QMenu* optionsMenu() const { return optionsMenu_; }
    [[nodiscard]] QActionGroup* agentActions() const { return agents_; }
    [[nodiscard]] QAction* closeAction() const { return close_; }
    [[nodiscard]] Transcript& transcript() const { return *transcript_; }
    [[nodiscard]] Composer& composer() const { return *composer_; }
    [[nodiscard]] TaskPill& taskPill() const { return *pill_; }
    [[nodiscard]] PlanView& planView() const { return *plan_; }
    [[nodiscard]] bool planExpanded() const { return planExpanded_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeHeader(AgentChat& chat);
    void refreshHeader();
    void refreshPlan();
    void focusComposer();

    QPointer<AgentChat> chat_;
    const ChatPlacement placement_;
    const Motion motion_;
    QWidget* header_ = nullptr;
    common::ElidedLabel* title_ = nullptr;
    QToolButton* options_ = nullptr;
    QMenu* optionsMenu_ = nullptr;
    QActionGroup* agents_ = nullptr;
    QAction* close_ = nullptr;
    Transcript* transcript_;
    PlanView* plan_;
    TaskPill* pill_;
    Composer* composer_;
    bool planExpanded_ = false;
};

}  // namespace tavelin::panel

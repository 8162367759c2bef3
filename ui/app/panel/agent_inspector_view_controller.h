#pragma once
// The agent panel's pane in the window: it owns the panel's model, made with
// it and never replaced, and shows one of the panel's three displays as the
// model says (a selected chat's cards, else the side chat, else the empty
// state). The window decides its width; it is never narrower than 280.
//
// Threads: main thread only.

#include <QWidget>

#include "ui/app/panel/agent_panel_model.h"

class QStackedWidget;

namespace tavelin::panel {

enum class PanelDisplay { cards, sideChat, empty };

// What the panel shows for the model, in order of precedence.
[[nodiscard]] PanelDisplay panelDisplay(const AgentPanelModel& model);

class AgentInspectorViewController final : public QWidget {
public:
    static constexpr int minimumPanelWidth = 280;

    explicit AgentInspectorViewController(QWidget* parent = nullptr);

    [[nodiscard]] AgentPanelModel& model() { return *model_; }
    [[nodiscard]] PanelDisplay display() const { return display_; }

private:
    void showDisplay();

    AgentPanelModel* model_;
    QStackedWidget* displays_;
    PanelDisplay display_ = PanelDisplay::empty;
};

}  // namespace tavelin::panel

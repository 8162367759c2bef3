#include "ui/app/panel/agent_inspector_view_controller.h"

#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/app/tabs/main_thread.h"

namespace tavelin::panel {

PanelDisplay panelDisplay(const AgentPanelModel& model)
{
    if (model.chat()) return PanelDisplay::cards;
    if (model.sideChat()) return PanelDisplay::sideChat;
    return PanelDisplay::empty;
}

AgentInspectorViewController::AgentInspectorViewController(QWidget* parent)
    : QWidget(parent), model_(new AgentPanelModel(this)), displays_(new QStackedWidget(this))
{
    tabs::checkMainThread("AgentInspectorViewController");
    setMinimumWidth(minimumPanelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(displays_);
    // One page per display, in the order of PanelDisplay.
    for (int page = 0; page < 3; ++page) displays_->addWidget(new QWidget(displays_));
    for (auto signal : {&AgentPanelModel::chatChanged, &AgentPanelModel::sideChatChanged})
        connect(model_, signal, this, [this] { showDisplay(); });
    showDisplay();
}

void AgentInspectorViewController::showDisplay()
{
    display_ = panelDisplay(*model_);
    displays_->setCurrentIndex(static_cast<int>(display_));
}

}  // namespace tavelin::panel

/*
 * Builds the panel's pane: it makes the model and the favicon loader, then the view that uses both
 * and fills the layout. The pane's display is asked of the view, while panelDisplay() works it out
 * from whether the model has a selected chat or a side chat. Loaded favicons come back through the
 * loader's callback, which refreshes the view.
 */
#include "ui/app/panel/agent_inspector_view_controller.h"

#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/agent_panel_view.h"
#include "ui/app/tabs/favicon_loader.h"

namespace tavelin::panel {

PanelDisplay panelDisplay(const AgentPanelModel& model)
{
    return panelDisplay(model.chat() != nullptr, model.sideChat() != nullptr);
}

AgentInspectorViewController::AgentInspectorViewController(QWidget* parent)
    : AgentInspectorViewController(Motion::fromDesktop(), parent)
{
}

AgentInspectorViewController::AgentInspectorViewController(const Motion& motion, QWidget* parent)
    : QWidget(parent), model_(new AgentPanelModel(this)), favicons_(std::make_unique<tabs::FaviconLoader>())
{
    common::checkMainThread("AgentInspectorViewController");
    setObjectName(QStringLiteral("agentPanel"));
    setMinimumWidth(minimumPanelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The lambda reads reveal_ when called, so a later setReveal() takes effect without rebuilding
    // the view.
    view_ = new AgentPanelView(
        *model_, *favicons_, [this](const QString& path) { reveal_(path); }, motion, this);
    layout->addWidget(view_);
    favicons_->onLoaded = [view = QPointer(view_)](const QString&) {
        if (view)
            view->refreshFavicons();
    };
}

// The view goes before the loader its icons read.
AgentInspectorViewController::~AgentInspectorViewController()
{
    // Left to QWidget's destructor, the view would outlive favicons_, because members are
    // destroyed before the base class.
    delete view_;
}

PanelDisplay AgentInspectorViewController::display() const
{
    return view_->display();
}

void AgentInspectorViewController::setReveal(RevealFile reveal)
{
    common::checkMainThread("AgentInspectorViewController::setReveal");
    reveal_ = std::move(reveal);
}

}  // namespace tavelin::panel

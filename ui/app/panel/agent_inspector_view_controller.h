#pragma once
// The agent panel's pane in the window: it owns the panel's model, made with
// it and never replaced, and shows one of the panel's three displays as the
// model says (a selected chat's cards, else the side chat, else the empty
// state). The window decides its width; it is never narrower than 280.
//
// The pane owns the favicon loader of its cards. A window that shares it
// with its sidebar chains its own refresh onto the loader's onLoaded.
//
// Threads: main thread only, asserted on creation.

#include <memory>

#include <QWidget>

#include "ui/app/panel/agent_panel_model.h"
#include "ui/app/panel/motion.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/panel/panel_presenters.h"

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

class AgentPanelView;

// What the panel shows for the model, in order of precedence.
[[nodiscard]] PanelDisplay panelDisplay(const AgentPanelModel& model);

class AgentInspectorViewController final : public QWidget {
public:
    static constexpr int minimumPanelWidth = 280;

    // Motion as the desktop asks for it.
    explicit AgentInspectorViewController(QWidget* parent = nullptr);
    explicit AgentInspectorViewController(const Motion& motion, QWidget* parent = nullptr);
    ~AgentInspectorViewController() override;

    [[nodiscard]] AgentPanelModel& model() { return *model_; }
    [[nodiscard]] PanelDisplay display() const;
    [[nodiscard]] AgentPanelView& view() const { return *view_; }
    [[nodiscard]] tabs::FaviconLoader& favicons() const { return *favicons_; }

    // How the Outputs section reveals a file; the file manager unless replaced
    // (tests record instead).
    void setReveal(RevealFile reveal);

private:
    AgentPanelModel* model_;
    std::unique_ptr<tabs::FaviconLoader> favicons_;
    RevealFile reveal_ = [](const QString& path) { revealInFileManager(path); };
    AgentPanelView* view_ = nullptr;
};

}  // namespace tavelin::panel

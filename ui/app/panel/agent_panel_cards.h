#pragma once
// AgentPanelCards: the selected chat's display in the agent panel: a
// vertical scroll area ("Chat tabs", no scroll bars on show) holding the
// Routines section, the Outputs section and one card per page of the chat.
// Cards come and go fading and scaling from or to 95 %; a card that stays
// keeps its widget and only shows its new content.
//
// Threads: main thread only, asserted on creation.

#include <map>

#include <QScrollArea>

#include "ui/app/panel/motion.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/panel/panel_records.h"

class QVBoxLayout;

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

class RoutinesSection;
class TabCardView;

class AgentPanelCards final : public QScrollArea {
    Q_OBJECT

public:
    AgentPanelCards(tabs::FaviconLoader& favicons, RevealFile reveal, const Motion& motion, QWidget* parent = nullptr);

    void setRoutines(const RoutinePanelState& state);
    void setOutputs(const std::vector<QUrl>& files);
    void setCards(const std::vector<AgentTabCard>& cards);
    void refreshFavicons();

    [[nodiscard]] RoutinesSection& routines() const { return *routines_; }
    [[nodiscard]] OutputsSection& outputs() const { return *outputs_; }
    // The cards on show for the current list, in order (not those leaving).
    [[nodiscard]] std::vector<TabCardView*> cards() const;

signals:
    void selectRequested(tabs::TabID tab);
    void closeRequested(tabs::TabID tab);

private:
    void arrange();
    void leave(TabCardView& card);

    tabs::FaviconLoader& favicons_;
    const Motion motion_;
    QVBoxLayout* column_ = nullptr;
    RoutinesSection* routines_ = nullptr;
    OutputsSection* outputs_ = nullptr;
    std::vector<tabs::TabID> order_;
    std::map<tabs::TabID, TabCardView*> cards_;
    // Cards on their way out, in their last place in the column.
    std::vector<TabCardView*> leaving_;
};

}  // namespace tavelin::panel

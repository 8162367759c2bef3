#pragma once
// AgentPanelCards: the selected chat's display in the agent panel: a
// vertical scroll area ("Chat tabs", no scroll bars on show) holding the
// Routines section, the Outputs section and one card per page of the chat.
// Cards come and go fading and scaling from or to 95 %; when cards are
// added, removed or moved the others slide to their new places on the
// column's spring. A card that stays keeps its widget and only shows its new
// content, which moves nothing.
//
// Threads: main thread only, asserted on creation.

#include <map>

#include <QPointer>
#include <QScrollArea>
#include <QVariantAnimation>

#include "ui/app/panel/motion.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/panel/panel_records.h"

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
    // The slide of the cards to their places after the list changed, while
    // it runs.
    [[nodiscard]] QVariantAnimation* sliding() const { return sliding_; }

signals:
    void selectRequested(tabs::TabID tab);
    void closeRequested(tabs::TabID tab);

private:
    class Column;

    void arrange();
    void slide(std::map<QWidget*, QPoint> from);
    void leave(TabCardView& card);

    tabs::FaviconLoader& favicons_;
    const Motion motion_;
    Column* column_ = nullptr;
    RoutinesSection* routines_ = nullptr;
    OutputsSection* outputs_ = nullptr;
    std::vector<tabs::TabID> order_;
    std::map<tabs::TabID, TabCardView*> cards_;
    QPointer<QVariantAnimation> sliding_;
};

}  // namespace tavelin::panel

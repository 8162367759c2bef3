#include "ui/app/panel/agent_panel_cards.h"

#include <algorithm>

#include <QVBoxLayout>

#include "ui/app/panel/card_effect.h"
#include "ui/app/panel/routines_section.h"
#include "ui/app/panel/tab_card.h"
#include "ui/app/tabs/main_thread.h"

namespace tavelin::panel {

AgentPanelCards::AgentPanelCards(tabs::FaviconLoader& favicons, RevealFile reveal, const Motion& motion,
                                 QWidget* parent)
    : QScrollArea(parent), favicons_(favicons), motion_(motion)
{
    tabs::checkMainThread("AgentPanelCards");
    setObjectName(QStringLiteral("chatTabs"));
    setAccessibleName(QStringLiteral("Chat tabs"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget(this);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(12, 12, 12, 12);
    column_->setSpacing(12);
    routines_ = new RoutinesSection(content);
    outputs_ = new OutputsSection(std::move(reveal), content);
    column_->addWidget(routines_);
    column_->addWidget(outputs_);
    column_->addStretch(1);
    setWidget(content);
}

void AgentPanelCards::setRoutines(const RoutinePanelState& state)
{
    routines_->setState(state);
}

void AgentPanelCards::setOutputs(const std::vector<QUrl>& files)
{
    outputs_->setFiles(files);
}

void AgentPanelCards::setCards(const std::vector<AgentTabCard>& cards)
{
    tabs::checkMainThread("AgentPanelCards::setCards");
    std::vector<tabs::TabID> order;
    for (const AgentTabCard& card : cards)
        order.push_back(card.id);
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (std::ranges::find(order, it->first) == order.end()) {
            leave(*it->second);
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<TabCardView*> arriving;
    for (const AgentTabCard& card : cards) {
        if (auto found = cards_.find(card.id); found != cards_.end()) {
            found->second->setCard(card);
            continue;
        }
        auto* view = new TabCardView(card, favicons_, motion_, widget());
        connect(view, &TabCardView::selectRequested, this, [this, id = card.id] { emit selectRequested(id); });
        connect(view, &TabCardView::closeRequested, this, [this, id = card.id] { emit closeRequested(id); });
        cards_.emplace(card.id, view);
        arriving.push_back(view);
    }
    const bool moved = order != order_;
    order_ = std::move(order);
    if (moved)
        arrange();
    for (TabCardView* view : arriving) {
        view->show();
        animateCard(*view, CardTransition::appear, motion_);
    }
}

std::vector<TabCardView*> AgentPanelCards::cards() const
{
    std::vector<TabCardView*> shown;
    for (tabs::TabID id : order_)
        shown.push_back(cards_.at(id));
    return shown;
}

void AgentPanelCards::refreshFavicons()
{
    for (auto& [id, card] : cards_)
        card->refreshFavicons();
}

// Puts the cards in the list's order; a leaving card stays after the card it
// followed until it is gone.
void AgentPanelCards::arrange()
{
    std::vector<QWidget*> before;
    for (int index = 2; index < column_->count() - 1; ++index)
        before.push_back(column_->itemAt(index)->widget());
    std::vector<QWidget*> after;
    for (tabs::TabID id : order_)
        after.push_back(cards_.at(id));
    for (std::size_t index = 0; index < before.size(); ++index) {
        QWidget* card = before[index];
        if (std::ranges::find(leaving_, card) == leaving_.end())
            continue;
        auto place = after.begin();
        for (std::size_t previous = index; previous-- > 0;) {
            if (auto found = std::ranges::find(after, before[previous]); found != after.end()) {
                place = found + 1;
                break;
            }
        }
        after.insert(place, card);
    }
    for (QWidget* card : before)
        column_->removeWidget(card);
    for (std::size_t index = 0; index < after.size(); ++index)
        column_->insertWidget(2 + static_cast<int>(index), after[index]);
}

void AgentPanelCards::leave(TabCardView& card)
{
    leaving_.push_back(&card);
    card.setEnabled(false);
    animateCard(card, CardTransition::disappear, motion_, [this, card = &card] {
        std::erase(leaving_, card);
        card->deleteLater();
    });
}

}  // namespace tavelin::panel

#include "ui/app/panel/agent_panel_cards.h"

#include <algorithm>

#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/card_effect.h"
#include "ui/app/panel/routines_section.h"
#include "ui/app/panel/tab_card.h"

namespace tavelin::panel {

// Lays out like a QVBoxLayout; while the cards slide, each shows on its way
// from where it was to where the latest layout pass puts it, so a pass during
// the slide (a card's new size, the panel's width) only changes where it ends.
class AgentPanelCards::Column final : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    void setGeometry(const QRect& area) override
    {
        QVBoxLayout::setGeometry(area);
        places_.clear();
        for (int index = 0; index < count(); ++index)
            if (QWidget* shown = itemAt(index)->widget())
                places_[shown] = shown->pos();
        place();
    }

    // The cards in `from` start there, where they show now.
    void slide(std::map<QWidget*, QPoint> from)
    {
        from_ = std::move(from);
        progress_ = 0;
        place();
    }
    void setProgress(double progress)
    {
        progress_ = progress;
        place();
    }
    // The slide is over: every card at its place.
    void settle()
    {
        setProgress(1);
        from_.clear();
    }
    void forget(QWidget& card)
    {
        from_.erase(&card);
        places_.erase(&card);
    }

private:
    void place()
    {
        for (const auto& [card, from] : from_) {
            const auto target = places_.find(card);
            if (target == places_.end())
                continue;
            const QPointF start(from);
            card->move((start + (QPointF(target->second) - start) * progress_).toPoint());
        }
    }

    std::map<QWidget*, QPoint> from_;
    // Where the layout put each widget on its latest pass.
    std::map<QWidget*, QPoint> places_;
    double progress_ = 1;
};

AgentPanelCards::AgentPanelCards(tabs::FaviconLoader& favicons, RevealFile reveal, const Motion& motion,
                                 QWidget* parent)
    : QScrollArea(parent), favicons_(favicons), motion_(motion)
{
    common::checkMainThread("AgentPanelCards");
    setObjectName(QStringLiteral("chatTabs"));
    setAccessibleName(QStringLiteral("Chat tabs"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget(this);
    column_ = new Column(content);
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
    common::checkMainThread("AgentPanelCards::setCards");
    std::vector<tabs::TabID> order;
    for (const AgentTabCard& card : cards)
        order.push_back(card.id);
    if (order == order_) {
        for (const AgentTabCard& card : cards)
            cards_.at(card.id)->setCard(card);
        return;
    }
    // The cards that stay slide from where they show now.
    std::map<QWidget*, QPoint> from;
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (std::ranges::find(order, it->first) == order.end()) {
            leave(*it->second);
            it = cards_.erase(it);
        } else {
            from.emplace(it->second, it->second->pos());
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
    order_ = std::move(order);
    arrange();
    slide(std::move(from));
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

// Puts the cards in the list's order after the two sections.
void AgentPanelCards::arrange()
{
    for (const auto& [id, card] : cards_)
        column_->removeWidget(card);
    for (std::size_t index = 0; index < order_.size(); ++index)
        column_->insertWidget(2 + static_cast<int>(index), cards_.at(order_[index]));
}

void AgentPanelCards::slide(std::map<QWidget*, QPoint> from)
{
    // A slide under way stops where the cards are; the new one starts there.
    if (sliding_)
        sliding_->stop();
    if (from.empty() || !isVisible() || motion_.reducesMotion()) {
        column_->settle();
        // Laid out now, so a card that comes and moves before the next pass
        // slides from its place.
        column_->activate();
        return;
    }
    column_->slide(std::move(from));
    column_->activate();
    sliding_ = motion_.play(*this, cardSpring, [column = column_](double progress) { column->setProgress(progress); });
    connect(sliding_, &QVariantAnimation::finished, this, [column = column_] { column->settle(); });
}

// The card leaves the column at once, so the others make room while it
// fades where it was.
void AgentPanelCards::leave(TabCardView& card)
{
    column_->removeWidget(&card);
    column_->forget(card);
    card.setEnabled(false);
    animateCard(card, CardTransition::disappear, motion_, [card = &card] { card->deleteLater(); });
}

}  // namespace tavelin::panel

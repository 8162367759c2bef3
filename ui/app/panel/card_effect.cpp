/*
 * Paints a card part-way between gone and shown, and drives that progress with a spring.
 * animateCard finds or makes the effect, each animation step sets its progress, and a change asks
 * for a repaint through draw.
 */
#include "ui/app/panel/card_effect.h"

#include <algorithm>

#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

namespace tavelin::panel {

CardEffect::CardEffect(QObject* parent) : QGraphicsEffect(parent) {}

void CardEffect::setProgress(qreal progress)
{
    progress = std::clamp<qreal>(progress, 0, 1);
    if (progress == progress_)
        return;
    progress_ = progress;
    update();
}

void CardEffect::draw(QPainter* painter)
{
    if (progress_ >= 1) {
        drawSource(painter);
        return;
    }
    if (progress_ <= 0)
        return;
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (picture.isNull())
        return;
    const QRectF area(offset, picture.deviceIndependentSize());
    painter->save();
    painter->setOpacity(painter->opacity() * opacity());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Moving the centre to the origin before scaling keeps it in place. At progress 0.5 the scale
    // is 0.975, so a card 200 wide is drawn 195 wide, 2.5 in from each side.
    painter->translate(area.center());
    painter->scale(scale(), scale());
    painter->translate(-area.center());
    painter->drawPixmap(offset, picture);
    painter->restore();
}

void animateCard(QWidget& card, CardTransition transition, const Motion& motion, std::function<void()> finished)
{
    const bool appear = transition == CardTransition::appear;
    // The card may be gone by now, hence the QPointer. A card that disappeared keeps its effect at
    // 0 and so stays unpainted.
    auto done = [card = QPointer<QWidget>(&card), appear, finished = std::move(finished)] {
        if (card && appear)
            card->setGraphicsEffect(nullptr);
        if (finished)
            finished();
    };
    if (motion.reducesMotion() || !card.isVisible()) {
        done();
        return;
    }
    // An effect left by an interrupted transition is reused, so turning back at 0.6 runs from 0.6
    // to 0 without a jump.
    auto* effect = qobject_cast<CardEffect*>(card.graphicsEffect());
    if (!effect) {
        effect = new CardEffect(&card);
        effect->setProgress(appear ? 0 : 1);
        card.setGraphicsEffect(effect);
    }
    const qreal from = effect->progress();
    const qreal to = appear ? 1 : 0;
    QPointer<CardEffect> target(effect);
    QVariantAnimation* animation = motion.play(card, cardSpring, [target, from, to](double progress) {
        if (target)
            target->setProgress(from + (to - from) * progress);
    });
    if (!animation) {
        done();
        return;
    }
    // With the card as context, the connection ends with it, and `finished` is then not called.
    QObject::connect(animation, &QVariantAnimation::finished, &card, done);
}

}  // namespace tavelin::panel

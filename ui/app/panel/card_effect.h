#pragma once
// CardEffect: how a tab card comes and goes: it fades and, at once, scales
// from or to 95 % around its centre. One effect of ours paints both, since
// a widget takes only one graphics effect.
//
// Threads: main thread only.

#include <functional>

#include <QGraphicsEffect>
#include <QWidget>

#include "ui/app/panel/motion.h"

namespace tavelin::panel {

class CardEffect final : public QGraphicsEffect {
    Q_OBJECT

public:
    static constexpr qreal smallestScale = 0.95;

    explicit CardEffect(QObject* parent = nullptr);

    // 0: gone (transparent, 95 %); 1: fully shown (painted untouched).
    [[nodiscard]] qreal progress() const { return progress_; }
    void setProgress(qreal progress);

    [[nodiscard]] qreal opacity() const { return progress_; }
    [[nodiscard]] qreal scale() const { return smallestScale + (1 - smallestScale) * progress_; }

protected:
    void draw(QPainter* painter) override;

private:
    qreal progress_ = 1;
};

}  // namespace tavelin::panel

namespace tavelin::panel {

enum class CardTransition { appear, disappear };

// The column's spring: cards come, go and change selection with it.
inline constexpr Spring cardSpring{0.5, 0.85};

// Runs the transition on `card` through a CardEffect of its own, as a spring
// (at once when motion is reduced or the card is not on screen); `finished` is called once
// it is over. An appearing card is left with no effect at the end.
void animateCard(QWidget& card, CardTransition transition, const Motion& motion, std::function<void()> finished = {});

}  // namespace tavelin::panel

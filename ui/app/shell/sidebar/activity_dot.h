#pragma once
// The small accent-coloured dot of a tab row while an agent works on the
// tab or a chat's turn runs. While shown it pulses (its opacity from 1 to
// 0.3 and back every 1.8 s), unless motion is reduced. Hidden and shown
// again it starts over at full opacity.
//
// Threads: main thread only.

#include <QWidget>

#include "ui/app/panel/motion.h"

class QAbstractAnimation;
class QGraphicsOpacityEffect;
class QSequentialAnimationGroup;

namespace tavelin::shell {

class ActivityDot final : public QWidget {
public:
    static constexpr int side = 7;

    explicit ActivityDot(panel::Motion motion, QWidget* parent = nullptr);

    // Stops the pulse and, when the dot is visible and motion is not
    // reduced, starts it again from full opacity. Runs on every show and hide.
    void refreshAnimation();

    // The opacity the dot is drawn with now.
    [[nodiscard]] qreal opacity() const;
    // The pulse, running or not; owned by the dot.
    [[nodiscard]] QAbstractAnimation& pulse() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    panel::Motion motion_;
    QGraphicsOpacityEffect* effect_;
    QSequentialAnimationGroup* pulse_;
};

}  // namespace tavelin::shell

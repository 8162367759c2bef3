/*
 * Paints a round dot that fades down and up for as long as it is shown, unless motion is reduced.
 * The constructor builds the loop without starting it; showing and hiding both go through
 * refreshAnimation, which decides whether it runs. The loop changes the opacity effect, while
 * paintEvent draws the same full dot.
 */
#include "ui/app/shell/sidebar/activity_dot.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include "ui/app/common/main_thread.h"

namespace tavelin::shell {

namespace {

// Half a pulse, so a full cycle takes 1.8 seconds.
constexpr int halfPeriodMs = 900;
constexpr qreal lowestOpacity = 0.3;

}  // namespace

ActivityDot::ActivityDot(panel::Motion motion, QWidget* parent)
    : QWidget(parent),
      motion_(motion),
      effect_(new QGraphicsOpacityEffect(this)),
      pulse_(new QSequentialAnimationGroup(this))
{
    common::checkMainThread("ActivityDot");
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    effect_->setOpacity(1);
    setGraphicsEffect(effect_);
    // Down and back up, each half eased at both ends, as one endless loop.
    for (const auto& [from, to] : {std::pair{1.0, lowestOpacity}, std::pair{lowestOpacity, 1.0}}) {
        auto* half = new QPropertyAnimation(effect_, "opacity", pulse_);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setDuration(halfPeriodMs);
        half->setEasingCurve(QEasingCurve::InOutSine);
        pulse_->addAnimation(half);
    }
    pulse_->setLoopCount(-1);
}

void ActivityDot::refreshAnimation()
{
    common::checkMainThread("ActivityDot::refreshAnimation");
    // Stopping leaves the opacity where the fade had got to, so it is set back to 1; otherwise a
    // dot stopped halfway would stay dim.
    pulse_->stop();
    effect_->setOpacity(1);
    if (isVisible() && !motion_.reducesMotion())
        pulse_->start();
}

qreal ActivityDot::opacity() const
{
    return effect_->opacity();
}

QAbstractAnimation& ActivityDot::pulse() const
{
    return *pulse_;
}

void ActivityDot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshAnimation();
}

void ActivityDot::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // An ordinary hide has already cleared isVisible(), so this call stops the loop.
    refreshAnimation();
}

void ActivityDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Highlight));
    painter.drawEllipse(QRectF(rect()));
}

}  // namespace tavelin::shell

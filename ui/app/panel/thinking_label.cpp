/*
 * Draws a fixed word twice, once faint and once at full strength through a moving mask. Showing
 * the widget starts an endless animation that writes offset_ and asks for a repaint; paintEvent
 * places the mask from offset_, and hiding ends the animation.
 */
#include "ui/app/panel/thinking_label.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

namespace {

const QString thinking = QStringLiteral("Thinking");
constexpr qreal bandWidth = 0.6;
constexpr Spring sweepSpring{1.4, 1.0};

}  // namespace

ThinkingLabel::ThinkingLabel(const Motion& motion, QWidget* parent) : QWidget(parent), motion_(motion)
{
    common::checkMainThread("ThinkingLabel");
    setFont(roleFont(FontRole::callout));
    setAccessibleName(thinking);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ThinkingLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(thinking) + 2, metrics.height()};
}

void ThinkingLabel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (motion_.reducesMotion() || sweep_)
        return;
    // Each time the label comes on screen the band starts before the text.
    offset_ = -bandWidth;
    sweep_ = motion_.play(
        *this, sweepSpring,
        [this](double progress) {
            // Progress 0 puts the band at -0.6 to 0 and progress 1 at 1.0 to 1.6, both outside the
            // text, so the restart is not seen. At 0.5 it covers 0.2 to 0.8.
            offset_ = -bandWidth + progress * (1.0 + bandWidth);
            update();
        },
        Motion::Repeat::endless);
}

void ThinkingLabel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (sweep_)
        sweep_->deleteLater();
    // deleteLater leaves the object alive for now, so the pointer is cleared by hand; otherwise a
    // prompt showEvent would take the sweep as running.
    sweep_ = nullptr;
    offset_ = -bandWidth;
}

void ThinkingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(roleColor(ColorRole::tertiary, palette()));
    painter.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter, thinking);
    if (motion_.reducesMotion())
        return;
    // The full-strength text, masked to a band that fades in and out.
    QPixmap band(size() * devicePixelRatioF());
    band.setDevicePixelRatio(devicePixelRatioF());
    band.fill(Qt::transparent);
    {
        QPainter text(&band);
        text.setFont(font());
        text.setPen(roleColor(ColorRole::primary, palette()));
        text.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter, thinking);
        // Keeps the text drawn so far, multiplied by the mask's alpha; the mask's colour does not
        // matter.
        text.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        const qreal from = offset_ * width();
        QLinearGradient mask(from, 0, from + bandWidth * width(), 0);
        mask.setColorAt(0, Qt::transparent);
        mask.setColorAt(0.5, Qt::black);
        mask.setColorAt(1, Qt::transparent);
        text.fillRect(rect(), mask);
    }
    painter.drawPixmap(0, 0, band);
}

}  // namespace tavelin::panel

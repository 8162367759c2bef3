/*
 * Shows download progress on the button by painting over the normal tool button. A new fraction is
 * stored and schedules a repaint, and the paint handler later reads the stored value, so the two
 * share nothing but that field.
 */
#include "ui/app/downloads/downloads_button.h"

#include <algorithm>

#include <QPainter>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"

namespace tavelin::downloads {

DownloadsButton::DownloadsButton(QWidget* parent) : QToolButton(parent)
{
    common::checkMainThread("DownloadsButton");
    constexpr int iconSide = 14;
    setAutoRaise(true);
    setIconSize(QSize(iconSide, iconSide));
    setFixedSize(28, 26);
    // A Tab stop for the keyboard; a click leaves the focus in the page.
    setFocusPolicy(Qt::TabFocus);
    setIcon(common::applySymbol(*this, QStringLiteral("arrow.down.circle")));
    setToolTip(QStringLiteral("Downloads"));
    setAccessibleName(QStringLiteral("Downloads"));
}

bool DownloadsButton::setFraction(std::optional<double> fraction)
{
    // Two absent values compare equal, while absent and 0.0 differ, so going from no bar to an
    // empty one still repaints.
    if (fraction == fraction_)
        return false;
    fraction_ = fraction;
    update();
    return true;
}

void DownloadsButton::paintEvent(QPaintEvent* event)
{
    QToolButton::paintEvent(event);
    if (!fraction_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal left = width() / 2.0 - trackWidth / 2.0;
    const qreal top = height() - 3;
    QColor track = palette().color(QPalette::ButtonText);
    track.setAlphaF(0.26);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(left, top, trackWidth, barHeight), 1, 1);
    // The width is clamped to the track, then raised to the bar's height: 0.5 fills 9 of 18
    // pixels, while 0.05 would give 0.9 and is drawn as 2.
    const qreal filled = std::max(trackWidth * std::clamp(*fraction_, 0.0, 1.0), qreal(barHeight));
    painter.setBrush(palette().color(QPalette::Highlight));
    painter.drawRoundedRect(QRectF(left, top, filled, barHeight), 1, 1);
}

}  // namespace tavelin::downloads

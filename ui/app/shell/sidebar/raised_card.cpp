/*
 * Paints through the caller's QPainter and keeps no state between calls, so the functions can be
 * used in any order. Each drawing function changes clip, pen, brush or hints only between save and
 * restore. drawRaised lays the shadow first, clipped to the outside of the card, then fills the
 * card with an opacity chosen by isDarkPalette.
 */
#include "ui/app/shell/sidebar/raised_card.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace tavelin::shell {

namespace {

constexpr qreal radius = 8;
constexpr qreal shadowOpacity = 0.14;
constexpr qreal shadowBlur = 2;
constexpr qreal shadowOffset = 1;  // downwards

}  // namespace

bool isDarkPalette(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

void drawRaised(QPainter& painter, const QRectF& rect, const QPalette& palette)
{
    QPainterPath card;
    card.addRoundedRect(rect, radius, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The shadow shows only around the card, so a translucent card over it
    // keeps its own colour. QPainter has no blurred shadow: rings of falling
    // opacity, widest first, stand in for the blur.
    QPainterPath outside;
    // The clip's outer edge must contain the widest ring: that reaches 3 below the card (spread 2,
    // offset 1), and this bound reaches 5.
    outside.addRect(rect.adjusted(-2 * shadowBlur, -2 * shadowBlur, 2 * shadowBlur, 2 * shadowBlur + shadowOffset));
    painter.setClipPath(outside.subtracted(card), Qt::IntersectClip);
    constexpr int rings = 4;
    QColor shade(Qt::black);
    // Each ring paints black at 0.035. Where all four overlap beside the card they add up to about
    // 0.133, just under shadowOpacity.
    shade.setAlphaF(shadowOpacity / rings);
    painter.setBrush(shade);
    for (int ring = rings; ring >= 1; --ring) {
        // The spreads run 2, 1.5, 1, 0.5.
        const qreal spread = shadowBlur * ring / rings;
        painter.drawRoundedRect(rect.translated(0, shadowOffset).adjusted(-spread, -spread, spread, spread),
                                radius + spread, radius + spread);
    }
    // Drops the clip as well; under it the card's own fill would paint nothing.
    painter.restore();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill(Qt::white);
    if (isDarkPalette(palette))
        fill.setAlphaF(0.16);
    painter.setBrush(fill);
    painter.drawPath(card);
    painter.restore();
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

void drawScaledDown(QPainter& painter, const QRectF& box, const QImage& image)
{
    QSizeF size = image.size();
    // A 32 by 16 image in a 16 by 16 box becomes 16 by 8; one that fits keeps its size.
    if (size.width() > box.width() || size.height() > box.height())
        size.scale(box.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(), size);
    target.moveCenter(box.center());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

}  // namespace tavelin::shell

#pragma once
// The sidebar's shared drawing: the raised card that marks the selected row
// and the selected pin tile (a white rounded rectangle with a soft shadow
// under it, or a faint white overlay where the palette is dark), and the
// small helpers its rows and tiles both paint with.
//
// Threads: main thread only (it paints).

#include <QColor>
#include <QPalette>
#include <QRectF>

class QImage;
class QPainter;

namespace tavelin::shell {

// A palette is dark when its window colour's lightness is under 128.
[[nodiscard]] bool isDarkPalette(const QPalette& palette);

// Fills `rect` as a rounded rectangle of radius 8, over a shadow of black at
// 0.14 about 2 wide and 1 below it: opaque white with a light `palette`,
// white at 0.16 with a dark one. Leaves the painter as it found it.
void drawRaised(QPainter& painter, const QRectF& rect, const QPalette& palette);

// `color` at opacity `alpha`.
[[nodiscard]] QColor withAlpha(QColor color, qreal alpha);

// Draws `image` centred in `box`, scaled down to fit, never up.
void drawScaledDown(QPainter& painter, const QRectF& box, const QImage& image);

}  // namespace tavelin::shell

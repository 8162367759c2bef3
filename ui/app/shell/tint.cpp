/*
 * Turns a tint into bar colours: tintLook passes the tint's luminance to tintLookFor, which picks
 * the look.
 */
#include "ui/app/shell/tint.h"

#include <cmath>

namespace tavelin::shell {

namespace {

double linear(double c)
{
    // Undoes the sRGB curve, since the luminance weights hold for linear light only.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double luminance(const QColor& color)
{
    if (!color.isValid())
        return 1.0;
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

TintLook tintLookFor(double value)
{
    TintLook look;
    // Mid grey (128, 128, 128) comes to about 0.22 and so gets white text.
    look.dark = value <= 0.4;
    look.foreground = look.dark ? QColor::fromRgbF(1, 1, 1, 0.92f) : QColor::fromRgbF(0, 0, 0, 0.85f);
    look.secondary = look.foreground;
    look.secondary.setAlphaF(0.6f);
    return look;
}

std::optional<TintLook> tintLook(const std::optional<QColor>& tint)
{
    if (!tint)
        return std::nullopt;
    return tintLookFor(luminance(*tint));
}

}  // namespace tavelin::shell

/*
 * Tries two anchored patterns on the trimmed, lower-cased text, "#" form first, and builds the
 * colour from the captured channels.
 */
#include "ui/app/common/css_color.h"

#include <QRegularExpression>
#include <QString>

namespace tavelin::common {

std::optional<QColor> cssColor(QStringView text)
{
    const QString colour = text.trimmed().toString().toLower();
    static const QRegularExpression hex(QStringLiteral("^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$"));
    static const QRegularExpression rgb(
        QStringLiteral("^rgba?\\(\\s*(\\d{1,3}),\\s*(\\d{1,3}),\\s*(\\d{1,3})\\s*(?:,\\s*(0|1|0?\\.\\d+)\\s*)?\\)$"));
    if (const auto match = hex.match(colour); match.hasMatch())
        return QColor::fromRgb(match.captured(1).toInt(nullptr, 16), match.captured(2).toInt(nullptr, 16),
                               match.captured(3).toInt(nullptr, 16));
    const auto match = rgb.match(colour);
    if (!match.hasMatch())
        return std::nullopt;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        channels[i] = match.captured(i + 1).toInt();
        // The pattern lets through up to three digits, so 256 to 999 get this far and are refused,
        // not clamped.
        if (channels[i] > 255)
            return std::nullopt;
    }
    // An alpha of 0.5 or more is checked and then left out: "rgba(255, 0, 0, .75)" gives opaque
    // red, with .4 nothing.
    if (match.hasCaptured(4) && match.captured(4).toDouble() < 0.5)
        return std::nullopt;
    return QColor::fromRgb(channels[0], channels[1], channels[2]);
}

}  // namespace tavelin::common

#pragma once
// How the navigation bar reads a page's theme colour: its luminance decides a
// light or a dark look.
//
// Threads: pure; used on the main thread.

#include <optional>

#include <QColor>

namespace tavelin::shell {

// The WCAG relative luminance of `color` in sRGB, from 0 (black) to 1
// (white); 1 for a colour that has no sRGB form (an invalid one).
[[nodiscard]] double luminance(const QColor& color);

// The look of the bar under a tint: a dark look (white foreground) for a
// luminance up to 0.4, a light look (black foreground) above it.
struct TintLook {
    bool dark = false;
    QColor foreground{};
    QColor secondary{};

    friend bool operator==(const TintLook&, const TintLook&) = default;
};

// Nothing without a tint (the bar keeps the system's look and label
// colours); with one, black at alpha 0.85 or white at 0.92 as foreground and
// the foreground at alpha 0.6 as secondary colour.
[[nodiscard]] std::optional<TintLook> tintLook(const std::optional<QColor>& tint);
[[nodiscard]] TintLook tintLookFor(double luminance);

}  // namespace tavelin::shell

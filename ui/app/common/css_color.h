#pragma once
// The colour forms a page may give for the window's bar tint.
//
// Threads: any (pure).

#include <optional>

#include <QColor>
#include <QStringView>

namespace tavelin::common {

// The opaque colour of `text`, trimmed and lower-cased, when it is "#" and six
// hexadecimal digits, or "rgb"/"rgba" with three components of one to three
// digits and an optional alpha (0, 1 or a fraction such as .5 or 0.75), each
// separator a comma followed by optional white space. Nothing for a
// component above 255, an alpha below 0.5 or any other text.
[[nodiscard]] std::optional<QColor> cssColor(QStringView text);

}  // namespace tavelin::common

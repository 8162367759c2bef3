#pragma once
// User-perceived characters (extended grapheme clusters, by ICU): a ZWJ
// emoji sequence or a letter with combining marks counts as one.
//
// Threads: any.

#include <QString>

namespace tavelin::panel {

[[nodiscard]] qsizetype graphemeCount(const QString& text);
// The first `count` user-perceived characters of `text` (all of it when it
// has fewer).
[[nodiscard]] QString graphemePrefix(const QString& text, qsizetype count);

}  // namespace tavelin::panel

#pragma once
// User-perceived characters (extended grapheme clusters, by ICU): a ZWJ
// emoji sequence or a letter with combining marks counts as one.
//
// Threads: any.

#include <cstddef>
#include <optional>
#include <string_view>

#include <QString>

namespace tavelin::common {

[[nodiscard]] qsizetype graphemeCount(const QString& text);
// The first `count` user-perceived characters of `text` (all of it when it
// has fewer).
[[nodiscard]] QString graphemePrefix(const QString& text, qsizetype count);

// Over UTF-8: the byte offset after the first `limit` characters (the text's
// size when it has fewer) and the count of all of them.
struct GraphemeCut {
    std::size_t end = 0;
    std::size_t count = 0;
};
// Nothing when ICU cannot read the text.
[[nodiscard]] std::optional<GraphemeCut> cutGraphemes(std::string_view utf8, std::size_t limit);

}  // namespace tavelin::common

#pragma once
// Matching one network rule's pattern against a request URL: '*' matches any
// run of characters, '^' one separator or the end of the URL, '|' anchors
// at the start or end, "||" at the start of a host label. Internal to
// core/adblock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/adblock/request_url.h"

namespace tavelin::adblock::detail {

// `url.text` must be lower-case unless the rule matches case; `flags` are the
// rule's NetworkFlag bits (only the anchors are read).
[[nodiscard]] bool match_pattern(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                 std::size_t host_begin, std::size_t host_end);

// Runs of literal characters every match of the regex `re` holds, longest
// first, of two characters or more and leaving out those "https://" holds:
// only runs outside groups and classes, none in a regex with alternation at
// its top level, inline flags or quoting. A character a quantifier may drop is
// not part of its run.
[[nodiscard]] std::vector<std::string> regex_required_literals(std::string_view re);

// The fewest characters any match of the regex `re` spans, or 0 when its
// syntax goes beyond what this reads (back references, inline flags, verbs,
// \x and like escapes, classes within classes).
[[nodiscard]] std::size_t regex_min_length(std::string_view re);

// A separator for '^': anything but a letter, a digit and "_-.%".
inline bool is_separator(unsigned char c)
{
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.' || c == '%');
}

}  // namespace tavelin::adblock::detail

#pragma once
// The accessibility outline of a page: the answer of DevTools'
// "Accessibility.getFullAXTree" rendered as one indented line per meaningful
// node, with an element reference ("e" and the backend DOM node id) for every
// node that has a DOM node behind it.
//
// Everything here is pure: it never talks to the browser, keeps no state and
// may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"
#include "core/mcp/element_ref.h"

namespace tavelin::mcp {

// Reference text ("e42") to what it stands for.
using ElementRefs = std::map<std::string, ElementRef>;

// The outline's size limit in bytes, checked before each node.
inline constexpr std::size_t snapshot_limit = 40000;
// Names and values are cut to this many characters before quoting.
inline constexpr std::size_t snapshot_text_chars = 200;
inline constexpr std::string_view snapshot_truncated_marker = "[snapshot truncated]\n";
inline constexpr std::string_view redacted_value = " value=<redacted>";

struct AxOutline {
    std::string text;  // empty when no node gets a line
    ElementRefs refs;
};

// Returns the outline of `tree`, the parsed answer of
// "Accessibility.getFullAXTree", and the references of the nodes it shows.
// Ignored nodes, unnamed wrappers and inline text boxes (whose text is their
// parent's) get no line; their children take their place.
// `filled` lists the backend node ids of fields that may hold credentials the
// sign-in tool filled: each such node is shown with its value redacted and
// without its subtree, whatever its role or ignored flag. Once the text holds
// `limit` bytes, no further node is started and "[snapshot truncated]\n" ends
// it. Any JSON is accepted: malformed members count as absent, and a cyclic
// or heavily shared tree is walked without entering a node below itself and
// with at most ten visits per node before the walk stops as truncated.
[[nodiscard]] AxOutline render_ax_tree(const nlohmann::json& tree, std::size_t limit,
                                       std::span<const std::int64_t> filled);

// The same for the answer as text, reading only the members the outline
// uses (several times faster than building the whole document first).
// Returns invalid_input with the parser's message when `answer` is not one
// well-formed JSON value; anything well-formed renders as above.
[[nodiscard]] base::Result<AxOutline> render_ax_tree_text(std::string_view answer, std::size_t limit,
                                                          std::span<const std::int64_t> filled);

// Returns the text in member "value" of the node's member `key`: a string
// trimmed of Unicode white space, any other JSON value as its compact JSON
// text, and "" when either member is missing or the value is null.
[[nodiscard]] std::string ax_value(const nlohmann::json& node, std::string_view key);

// Returns the longest prefix of UTF-8 `text` holding at most `max_chars`
// characters, ending on a character boundary; nothing is appended.
[[nodiscard]] std::string_view truncate(std::string_view text, std::size_t max_chars);

// Returns `text` between double quotes, with backslash, double quote, tab,
// carriage return, line feed and NUL escaped ("\\", "\"", "\t", "\r", "\n",
// "\0"), and every other control, invisible, unassigned or combining
// character written as "\u{x}" in lower-case hex. Invalid UTF-8 reads as
// U+FFFD. Used by snapshot lines and by messages that quote page text.
[[nodiscard]] std::string quoted(std::string_view text);
// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tavelin::mcp

#pragma once
// Internal: JSON text written straight into a string, for the lines every
// call writes (its answer, its audit line, the tab list) where building a
// JSON value first would cost more than the rest of a cheap call.

#include <string>
#include <string_view>

namespace tavelin::mcp {

// Appends `text` as a JSON string, byte for byte as base::to_json_text writes
// it (invalid UTF-8 repaired to U+FFFD, non-ASCII left as it is). Pure.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavelin::mcp

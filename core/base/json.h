#pragma once
// Strict JSON reading and safe JSON writing over nlohmann-json. Reading never
// throws: malformed text, invalid UTF-8 inside strings and (unless asked
// otherwise) duplicate object keys come back as invalid_input errors. Include
// <nlohmann/json.hpp> where the values are used. Any thread.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace tavelin::base {

enum class DuplicateKeys {
    reject,     // a key repeated within one object, at any depth, fails the parse
    keep_last,  // the last value wins; in ordered_json it keeps the first key's place
};

// Returns the value of `text`, one complete JSON value (RFC 8259; no comments,
// no trailing text). Errors carry the parser's message ("parse error at line 1,
// column 3: ...") or "duplicate key \"{key}\"".
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text,
                                                DuplicateKeys duplicates = DuplicateKeys::reject);
// The same, keeping the keys of every object in their order of appearance.
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                                DuplicateKeys duplicates = DuplicateKeys::reject);

// Returns compact JSON text (no spaces, non-ASCII kept as UTF-8). Strings and
// keys that are not valid UTF-8 are written repaired, as repair_utf8() does,
// rather than making the call fail.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace tavelin::base

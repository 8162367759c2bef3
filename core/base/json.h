#pragma once
// Strict JSON reading and safe JSON writing over nlohmann-json. Reading never
// throws: malformed text, invalid UTF-8 inside strings, text past the size or
// nesting bound and (unless asked otherwise) duplicate object keys come back as
// invalid_input errors. Include <nlohmann/json.hpp> where the values are used.
// Any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace tavelin::base {

enum class DuplicateKeys {
    reject,     // a key repeated within one object, at any depth, fails the parse
    keep_last,  // the last value wins; in ordered_json it keeps the first key's place
    mark,       // the first value keeps the key; a repeat is kept under marked_duplicate(key)
};

// The key under which DuplicateKeys::mark keeps a repeated key's (last
// repeated) value: the key after one 0xFF byte, which no key of a JSON text can
// begin with, since keys are read as valid UTF-8.
inline constexpr char duplicate_mark = '\xFF';

// The bounds of every JSON text read from outside (sockets, pipes, files,
// other programs). Writing, copying and comparing a value recurse once per
// level, so a value nested deeper could overflow a thread's stack; the parser
// itself does not recurse, so it can refuse such text safely. 512 levels is
// well above what Chromium's DevTools and any protocol peer produce.
inline constexpr std::size_t max_json_depth = 512;
inline constexpr std::size_t max_json_bytes = 256 * 1024 * 1024;

// Refuses text that no reader here takes whole: longer than max_json_bytes,
// or holding a NUL byte (nlohmann's reader stops at one, so "[1]\0junk" would
// read as "[1]"). parse_json calls it; so must code that runs nlohmann's SAX
// reader itself. The error names the NUL byte's line and column.
[[nodiscard]] Result<void> check_json_text(std::string_view text);

// Returns the value of `text`, one complete JSON value (RFC 8259; no comments,
// no trailing text) of at most max_json_bytes and nested at most
// max_json_depth arrays and objects deep. Errors carry the parser's message
// ("parse error at line 1, column 3: ..."), "duplicate key \"{key}\"",
// "JSON nested deeper than 512 levels" or "JSON text longer than {n} bytes".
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

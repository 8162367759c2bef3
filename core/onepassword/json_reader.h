#pragma once
// Internal: a strict JSON reader whose strings are decoded straight into
// wiping buffers, for output of `op` that holds credential values. A general
// parser keeps token copies in ordinary memory; this one leaves none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace tavelin::onepassword::detail {

struct JsonMember;

// One JSON value. Numbers are checked but not kept: nothing read from `op`
// needs one.
struct JsonValue {
    enum class Type { null, boolean, number, string, array, object };

    Type type = Type::null;
    bool boolean = false;
    base::Secret text;                // a string's decoded bytes (valid UTF-8)
    std::vector<JsonValue> items;     // an array's elements
    std::vector<JsonMember> members;  // an object's members, in order, repeats kept

    // Returns the value of the last member named `key` (so a repeated key
    // reads as its last value, as common parsers do), or nullptr.
    [[nodiscard]] const JsonValue* member(std::string_view key) const;
    [[nodiscard]] JsonValue* member(std::string_view key);
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Returns the one JSON value (RFC 8259) that `text` holds, with white space
// around it allowed, or nothing when the text is not UTF-8 JSON: a syntax
// error, trailing text, a lone surrogate escape, or text past the bounds of
// all JSON read from outside (base::max_json_bytes, base::max_json_depth).
// Any thread.
[[nodiscard]] std::optional<JsonValue> read_json(std::string_view text);

}  // namespace tavelin::onepassword::detail

#pragma once
// Internal to the URL parser: the host parser and its serialisers.

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tavelin::base::url_detail {

// Parses the host text of a URL (raw, not yet percent-decoded) and returns the
// serialised host: a lower-case ASCII domain, a dotted IPv4 address, "[v6]",
// or for `is_opaque` (non-special schemes) the text percent-encoded with the
// C0 control set. `input` is valid UTF-8; it may be empty only when opaque.
// Failure: ErrorCode::invalid_input naming the rule that was broken.
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque);

// Returns true when the last label of `domain` (ignoring one trailing empty
// label) is a decimal number or an IPv4 number in hex or octal notation, which
// makes the host an IPv4 address or nothing.
bool ends_in_a_number(std::string_view domain);

}  // namespace tavelin::base::url_detail

#pragma once
// The session header: the optional first line of a connection to mcp.sock,
// naming the agent session a client acts for and carrying its single-use
// secret. The bridge writes it and the socket server checks it, so both use
// these functions and nothing else to agree on its form:
//
//   {"tavelin_session":"<id>","tavelin_secret":"<64 hex digits>"}\n
//
// (the secret key is left out when there is no secret). Pure functions, safe
// on any thread.

#include <optional>
#include <string_view>

#include "core/base/secret.h"

namespace tavelin::mcp {

// Returns whether `session` is a usable session id: 1 to 128 bytes, each an
// ASCII letter, an ASCII digit, '-', '_' or '.'. Prefixes such as "agent-" are
// not checked here; admitting them is the service's decision.
[[nodiscard]] bool valid_session(std::string_view session);

// Returns whether `secret` is a usable session secret: exactly 64 bytes, each
// an ASCII hexadecimal digit of either case.
[[nodiscard]] bool valid_secret(std::string_view secret);

// Returns the header line for `session` without a secret, or none when
// valid_session(session) is false.
[[nodiscard]] std::optional<base::Secret> session_header(std::string_view session);

// Returns the header line for `session` carrying `secret`, or none when either
// check fails. The line holds the secret, so it lives only in the returned
// wiped buffer; release it as soon as it has been written.
[[nodiscard]] std::optional<base::Secret> session_header_with_secret(std::string_view session, std::string_view secret);

}  // namespace tavelin::mcp

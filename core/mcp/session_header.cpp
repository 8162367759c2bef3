/*
 * Checks session ids and secrets and builds the line that carries them. Both public builders
 * validate first and return none on bad input, which is what lets the private line writer put the
 * values between fixed JSON pieces unescaped.
 */
#include "core/mcp/session_header.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace tavelin::mcp {
namespace {

constexpr std::size_t max_session_length = 128;
constexpr std::size_t secret_length = 64;

// The pieces split inside JSON strings: this one opens the quotes of the id, and the infix or the
// line end closes them.
constexpr std::string_view session_prefix = R"({"tavelin_session":")";
constexpr std::string_view secret_infix = R"(","tavelin_secret":")";
constexpr std::string_view line_end = "\"}\n";

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_session_char(char c)
{
    return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both values passed their checks, so they hold nothing JSON would escape.
// The buffer is sized once up front: a reallocation would leave a copy of the
// secret behind in freed memory.
base::Secret header_line(std::string_view session, std::optional<std::string_view> secret)
{
    // For "agent-1" this gives 20 + 7 + 3 = 30 bytes; a secret adds 20 + 64, making 114.
    std::size_t size = session_prefix.size() + session.size() + line_end.size();
    if (secret)
        size += secret_infix.size() + secret->size();
    std::string line;
    line.reserve(size);
    line.append(session_prefix).append(session);
    if (secret)
        line.append(secret_infix).append(*secret);
    line.append(line_end);
    return base::Secret::take(line);
}

}  // namespace

bool valid_session(std::string_view session)
{
    return !session.empty() && session.size() <= max_session_length &&
           std::all_of(session.begin(), session.end(), is_session_char);
}

bool valid_secret(std::string_view secret)
{
    return secret.size() == secret_length && std::all_of(secret.begin(), secret.end(), is_hex_digit);
}

std::optional<base::Secret> session_header(std::string_view session)
{
    if (!valid_session(session))
        return std::nullopt;
    return header_line(session, std::nullopt);
}

std::optional<base::Secret> session_header_with_secret(std::string_view session, std::string_view secret)
{
    if (!valid_session(session) || !valid_secret(secret))
        return std::nullopt;
    return header_line(session, secret);
}

}  // namespace tavelin::mcp

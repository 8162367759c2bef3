#include "core/mcp/json_text.h"

#include <array>

#include "core/base/text.h"

namespace tavelin::mcp {

namespace {

// What each byte becomes inside a JSON string: 0 for itself, else the letter
// after its backslash ('u' for \u00XX).
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

std::size_t escaped_size(char escape)
{
    return escape == 0 ? 1 : escape == 'u' ? 6 : 2;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    std::string repaired;
    if (!base::is_valid_utf8(text)) {
        repaired = base::repair_utf8(text);
        text = repaired;
    }
    // Sized exactly first, then written without a check per byte.
    std::size_t size = 2;
    for (char byte : text)
        size += escaped_size(escapes[static_cast<unsigned char>(byte)]);
    const std::size_t start = out.size();
    out.resize(start + size);
    char* to = out.data() + start;
    constexpr char hex[] = "0123456789abcdef";
    *to++ = '"';
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        const char escape = escapes[c];
        if (escape == 0) {
            *to++ = byte;
            continue;
        }
        *to++ = '\\';
        *to++ = escape;
        if (escape == 'u') {
            *to++ = '0';
            *to++ = '0';
            *to++ = hex[c >> 4];
            *to++ = hex[c & 0xF];
        }
    }
    *to = '"';
}

}  // namespace tavelin::mcp

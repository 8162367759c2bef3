#pragma once
// js_string's escaping as a walk over the pieces of its literal, for writers
// that stream a long one (a source map's sourcesContent) instead of building
// it. Internal to core/ts.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavelin::ts::detail {

// Calls put(const char*, std::size_t) with the text between the quotes of
// js_string(text), in order. `text` must be valid UTF-8.
template <class Put>
void js_string_body(std::string_view text, Put&& put)
{
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        // Eight bytes at a time while none is a control character, '"' or
        // '\'; else on to the first that is (the lowest flag is exact).
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, sizeof w);
            const std::uint64_t special = ((w - 0x20 * ones) & ~w & highs) | has_zero(w ^ ('"' * ones)) |
                                          has_zero(w ^ ('\\' * ones));
            if (!special) {
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        put(s + run, i - run);
        run = ++i;
        switch (c) {
        case '"':
            put("\\\"", 2);
            break;
        case '\\':
            put("\\\\", 2);
            break;
        case '\b':
            put("\\b", 2);
            break;
        case '\f':
            put("\\f", 2);
            break;
        case '\n':
            put("\\n", 2);
            break;
        case '\r':
            put("\\r", 2);
            break;
        case '\t':
            put("\\t", 2);
            break;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            put(escape, 6);
        }
        }
    }
    put(s + run, n - run);
}

}  // namespace tavelin::ts::detail

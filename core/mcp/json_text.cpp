#include "core/mcp/json_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/text.h"

namespace tavelin::mcp {

namespace {

// What each byte becomes inside a JSON string, padded to eight bytes so that
// it is stored with one move whatever its size: the byte itself, a named
// escape or \u00XX for the other control bytes.
struct Escapes {
    std::array<std::array<char, 8>, 256> text{};
    std::array<std::uint8_t, 256> size{};
};

constexpr Escapes escapes = [] {
    Escapes table;
    constexpr char hex[] = "0123456789abcdef";
    for (std::size_t c = 0; c < 256; ++c) {
        table.text[c] = {static_cast<char>(c)};
        table.size[c] = 1;
    }
    for (std::size_t c = 0; c < 0x20; ++c) {
        table.text[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        table.size[c] = 6;
    }
    for (auto [c, letter] :
         {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}) {
        table.text[static_cast<unsigned char>(c)] = {'\\', letter};
        table.size[static_cast<unsigned char>(c)] = 2;
    }
    return table;
}();

constexpr std::uint64_t low_bits = 0x0101010101010101u;
constexpr std::uint64_t high_bits = 0x8080808080808080u;
constexpr std::size_t word_bytes = sizeof(std::uint64_t);

std::uint64_t word_at(const char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, word_bytes);
    return word;
}

// Whether one of the eight bytes is below 0x20, a quote or a backslash. A
// subtraction's borrow starts only at such a byte, so the answer is exact.
// Long texts (page text, images in base64) are mostly words without one.
bool has_escape(std::uint64_t word)
{
    auto zero_bytes = [](std::uint64_t x) { return (x - low_bits) & ~x & high_bits; };
    return (((word - low_bits * 0x20) & ~word & high_bits) | zero_bytes(word ^ (low_bits * '"')) |
            zero_bytes(word ^ (low_bits * '\\'))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    if (!base::is_valid_utf8(text))
        return append_json_string(out, base::repair_utf8(text));

    // Written in one pass into room for a text that escapes a byte in four,
    // grown when it escapes more; without a branch per byte, since text that
    // escapes often (a tab list, a snapshot) would mispredict one every few
    // bytes. Each store moves eight bytes, so the room always keeps the most
    // that one word of text can take (eight times six) ahead of the writer.
    constexpr std::size_t most_per_word = word_bytes * 6;
    const std::size_t start = out.size();
    std::size_t at = start;
    out.resize(start + 2 + text.size() + text.size() / 4 + most_per_word + word_bytes);
    auto make_room = [&] {
        if (out.size() - at < most_per_word + word_bytes)
            out.resize(out.size() * 2);
    };
    auto put = [&](char byte) {
        const auto c = static_cast<unsigned char>(byte);
        std::memcpy(out.data() + at, escapes.text[c].data(), word_bytes);
        at += escapes.size[c];
    };
    out[at++] = '"';
    std::size_t i = 0;
    for (; i + word_bytes <= text.size(); i += word_bytes) {
        make_room();
        if (!has_escape(word_at(text.data() + i))) {
            std::memcpy(out.data() + at, text.data() + i, word_bytes);
            at += word_bytes;
            continue;
        }
        for (std::size_t j = i; j < i + word_bytes; ++j)
            put(text[j]);
    }
    make_room();
    for (; i < text.size(); ++i)
        put(text[i]);
    out[at++] = '"';
    out.resize(at);
}

}  // namespace tavelin::mcp

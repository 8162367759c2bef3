/*
 * Encodes bytes as padded base64 and decodes them back, with two lookup tables built at compile
 * time. Encoding takes 12 bits per lookup, in steps of six bytes, then three, then a tail of one
 * or two, and writes straight into the already enlarged string. Decoding trims outer white space,
 * gathers four digits per group and gives up at the first digit it cannot accept.
 */
#include "core/base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavelin::base {
namespace {

// Two base64 digits for each 12 bits.
constexpr auto base64_pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {base64_digits[i >> 6], base64_digits[i & 63]};
    return pairs;
}();

// Each byte's digit value; -1 for a byte that is no digit.
constexpr auto digit_values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(base64_digits[i])] = static_cast<std::int8_t>(i);
    return values;
}();

int digit_value(char c)
{
    return digit_values[static_cast<unsigned char>(c)];
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string base64(std::string_view bytes)
{
    std::string out;
    append_base64(out, bytes);
    return out;
}

void append_base64(std::string& out, std::string_view bytes)
{
    const std::size_t at = out.size();
    // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters. Filling with '=' first
    // lets the tail below write only real digits and leave the padding standing.
    out.resize(at + (bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data() + at;
    std::size_t i = 0;
    // Six bytes at a time from one load of eight.
    for (; i + 8 <= bytes.size(); i += 6, o += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, sizeof w);
        // Brings the first input byte to the top of the word, so the four 12-bit slices come out
        // in text order. The low 16 bits go unused and are loaded again in the next round.
        w = __builtin_bswap64(w);
        std::memcpy(o, base64_pairs[(w >> 52) & 0xFFF].data(), 2);
        std::memcpy(o + 2, base64_pairs[(w >> 40) & 0xFFF].data(), 2);
        std::memcpy(o + 4, base64_pairs[(w >> 28) & 0xFFF].data(), 2);
        std::memcpy(o + 6, base64_pairs[(w >> 16) & 0xFFF].data(), 2);
    }
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        std::memcpy(o, base64_pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, base64_pairs[v & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // For the single byte "f" (0x66), v is 0x660000: the digits are 25 and 32, "Zg", and the
        // prefilled "==" stays.
        const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        o[0] = base64_digits[v >> 18];
        o[1] = base64_digits[(v >> 12) & 63];
        if (rest == 2)
            o[2] = base64_digits[(v >> 6) & 63];
    }
}

std::optional<std::string> decode_base64(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Counts two at most, so a third '=' is looked up as a digit and rejected.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool is_padding = i >= text.size() - padding;
        const int value = is_padding ? 0 : digit_value(text[i]);
        if (value < 0)
            return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<char>(group >> 16));
            bytes.push_back(static_cast<char>((group >> 8) & 0xff));
            bytes.push_back(static_cast<char>(group & 0xff));
            group = 0;
        }
    }
    // Bits the padding drops must be zero, so each text has one meaning.
    if (padding > 0) {
        // With one '=' the last digit has two spare bits: 'k' (36) passes, 'l' (37) leaves a 1 and
        // is refused.
        const int last = digit_value(text[text.size() - padding - 1]);
        if ((padding == 1 && (last & 0x3) != 0) || (padding == 2 && (last & 0xf) != 0))
            return std::nullopt;
        bytes.resize(bytes.size() - padding);
    }
    return bytes;
}

}  // namespace tavelin::base

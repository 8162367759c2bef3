/*
 * Decodes, validates, repairs, trims and cuts UTF-8, leaving character properties and non-ASCII
 * lowercasing to ICU. The walks over text rest on decode_step, whose length is at least 1, so they
 * advance and end even on broken input. Because they share that step, repairing, decoding and
 * counting agree on how many U+FFFD a broken stretch is worth. Trimming and cutting return views
 * into the caller's bytes, which must outlive them.
 */
#include "core/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavelin::base {
namespace {

constexpr char32_t replacement_character = U'\uFFFD';

// The valid flag is needed because a U+FFFD really present in the input decodes to the same value
// as a replacement.
struct Step {
    char32_t value;      // the scalar value, or U+FFFD for an invalid subpart
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
};

// Decodes one scalar value or one maximal invalid subpart at `i` (< size()).
// A byte that breaks a sequence is not consumed: it starts the next step, as
// in the WHATWG decoder.
Step decode_step(std::string_view s, std::size_t i)
{
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t needed = 0;
    // The range allowed for the next byte. Only the second byte of a sequence can have a narrower
    // one, so the loop widens it again after each accepted byte. E0 A0 80 passes and gives 0x800;
    // E0 80 80 stops at its second byte.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t value = 0;
    // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF.
    // They fall to the last branch with stray continuation bytes, one replacement each.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;  // overlong below U+0800
        if (lead == 0xED)
            upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;  // overlong below U+10000
        if (lead == 0xF4)
            upper = 0x8F;  // above U+10FFFF
    } else {
        return {replacement_character, 1, false};
    }

    std::size_t j = i + 1;
    for (; needed > 0; --needed, ++j) {
        if (j >= s.size())
            return {replacement_character, j - i, false};
        const auto byte = static_cast<unsigned char>(s[j]);
        // For E2 82 followed by "A" this returns length 2, and the "A" is decoded by the next
        // step.
        if (byte < lower || byte > upper)
            return {replacement_character, j - i, false};
        lower = 0x80;
        upper = 0xBF;
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, j - i, true};
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Most text is ASCII: eight bytes without a high bit at a time.
        if (i + 8 <= bytes.size()) {
            // memcpy because the position need not be aligned for a 64-bit read. The mask is the
            // same in every byte, so byte order does not matter.
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        // Takes ASCII bytes in a block that also holds a high bit, and those in the last seven
        // bytes.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step step = decode_step(bytes, i);
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

std::string repair_utf8(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // Only a starting size: a replacement takes three bytes and may stand for a single one, so the
    // result can outgrow the input.
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decode_step(bytes, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            append_utf8(out, replacement_character);
        i += step.length;
    }
    return out;
}

std::u32string decode_utf8(std::string_view bytes)
{
    std::u32string out;
    // Each value consumes at least one byte, so the byte count is enough room.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decode_step(bytes, i);
        out.push_back(step.value);
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c)
{
    // Surrogates and values above U+10FFFF have no UTF-8 form; the replacement then takes the
    // three-byte branch.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = replacement_character;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC: the top four bits are 2, the middle six 0x02 and the low six
        // 0x2C.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t count_scalar_values(std::string_view utf8)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count)
        i += decode_step(utf8, i).length;
    return count;
}

bool is_white_space(char32_t c)
{
    // The range is checked before the cast because UChar32 is signed.
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c)
{
    if (c > 0x10FFFF)
        return false;
    const auto code_point = static_cast<UChar32>(c);
    // u_isalnum() would miss letter numbers (Nl) and other numbers (No).
    return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code_point) & U_GC_N_MASK) != 0;
}

std::string_view trim_white_space(std::string_view utf8)
{
    // Starting at size() means no content found yet. For two spaces, "a b" and a space, begin
    // becomes 2 and end stops at 5, so the inner space stays. Invalid bytes count as content and
    // are kept.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Step step = decode_step(utf8, i);
        if (!step.valid || !is_white_space(step.value)) {
            if (begin == utf8.size())
                begin = i;
            end = i + step.length;
        }
        i += step.length;
    }
    if (begin >= end)
        return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

// Bytes above 0x7F pass through unchanged, so multi-byte sequences stay intact.
std::string ascii_lowercase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes)
{
    if (utf8.size() <= max_bytes)
        return utf8;
    // In range, because the text is longer than max_bytes here. A byte that continues nothing
    // means the cut falls between characters.
    if (!is_continuation(utf8[max_bytes]))
        return utf8.substr(0, max_bytes);
    // The first byte left out continues something: find the lead byte (at most
    // three back) and see whether its sequence really reaches past the cut.
    std::size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 && is_continuation(utf8[start]))
        --start;
    // For "a" followed by E2 82 AC and a limit of 2, start is 1 and 1 + 3 passes the cut, so only
    // "a" remains. If the bytes at the cut are stray continuations, the step ends before it and
    // the full max_bytes are kept.
    const Step step = decode_step(utf8, start);
    if (start + step.length > max_bytes)
        return utf8.substr(0, start);
    return utf8.substr(0, max_bytes);
}

bool is_ascii(std::string_view text)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((word & high_bits) != 0)
            return false;
    }
    for (; at < text.size(); ++at)
        if (static_cast<unsigned char>(text[at]) >= 0x80)
            return false;
    return true;
}

std::string lowercase(std::string_view utf8)
{
    // ASCII lowers alike under the root locale, without ICU's conversions (a
    // suggestion pass lowers thousands of addresses and titles).
    if (is_ascii(utf8))
        return ascii_lowercase(utf8);
    // Broken bytes come out as U+FFFD. The length may change for valid text too: U+0130 lowers to
    // "i" plus a combining dot, three bytes from two.
    std::string repaired = repair_utf8(utf8);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // lower "I" to a dotless i and disagree with the ASCII path above.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Gives 0 to 15 for a digit of either case, so "c" and "C" are 12, and -1 for anything else, which
// callers must test before combining digits.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace tavelin::base

/*
 * Checks the text helpers by comparing their results with literal expected values, mostly held in
 * tables. The shared table of malformed and well-formed byte sequences drives two tests: one runs
 * each row through repair, validation, counting, decoding and encoding, which must all agree, and
 * the other shifts the same rows to different offsets. The other tests keep their own tables or
 * build inputs in loops. Inputs written as characters rather than escapes need the compiler to
 * read and emit UTF-8, since the expected byte counts depend on it.
 */
#include "core/base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

// One input and what the helpers must make of it. An input is well-formed exactly when `input`
// equals `repaired`, so the table needs no separate flag for validity.
struct RepairCase {
    const char* name;
    std::string_view input;
    std::string_view repaired;
    // Counted after repair, so an invalid subpart adds one: "ab\xE2\x82" is a, b and one U+FFFD,
    // which makes 3.
    std::size_t scalar_values;
};

// Each maximal invalid subpart becomes exactly one U+FFFD; the byte that
// breaks a sequence starts the next one.
const RepairCase repair_cases[] = {
    {"ascii", "hello", "hello", 5},
    {"two-byte character", "h\xC3\xA9llo", "h\xC3\xA9llo", 5},
    {"four-byte character", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", 2},
    {"embedded NUL", "a\0b"sv, "a\0b"sv, 3},
    {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz", 3},
    {"two continuation bytes", "\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
    {"overlong two-byte lead C0", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
    {"overlong three-byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},
    {"F5 and above never lead", "\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
    {"truncated three-byte at end", "ab\xE2\x82", "ab\xEF\xBF\xBD", 3},
    {"truncated four-byte before ascii", "\xF0\x9F\x98z", "\xEF\xBF\xBDz", 2},
    {"truncated sequence before a lead", "\xE2\x82\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9", 2},
    {"lead at the very end", "x\xC3", "x\xEF\xBF\xBD", 2},
};

// Runs each row through all the helpers that read UTF-8, so that a difference in how two of them
// split an invalid sequence shows up. For example, E0 must be followed by A0 to BF, so in E0 80 AF
// the lead stands alone and each of the two stray bytes counts by itself: three replacements.
TEST(TextTest, RepairReplacesEachMaximalInvalidSubpart)
{
    for (const RepairCase& c : repair_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_utf8(c.input), c.repaired);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired);
        // Repaired text must always be well-formed, whatever the input was.
        EXPECT_TRUE(is_valid_utf8(repair_utf8(c.input)));
        EXPECT_EQ(count_scalar_values(c.input), c.scalar_values);
        EXPECT_EQ(count_scalar_values(c.input), count_scalar_values(c.repaired));
        // Decoding and encoding again is a second way to the repaired text, because decoding
        // already turns invalid subparts into U+FFFD.
        std::string reencoded;
        for (const char32_t code_point : decode_utf8(c.input))
            append_utf8(reencoded, code_point);
        EXPECT_EQ(reencoded, c.repaired);
    }
}

// The check steps over ASCII eight bytes at a time; a sequence reads the same
// wherever it falls in those steps.
TEST(TextTest, ValidityDoesNotDependOnWhereASequenceFalls)
{
    for (const RepairCase& c : repair_cases) {
        // Pads 0 to 9 start the sequence at each offset within an eight-byte word and at the first
        // two of the next word.
        for (std::size_t pad = 0; pad <= 9; ++pad) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(pad) + " bytes");
            const std::string before(pad, 'a');
            // The two paddings add up to 17 bytes, so at least eight ASCII bytes follow the
            // sequence. A 'z' cannot continue a sequence, so a row that is truncated at its end
            // still gives a single U+FFFD here.
            const std::string after(17 - pad, 'z');
            const std::string input = before + std::string(c.input) + after;
            EXPECT_EQ(is_valid_utf8(input), c.input == c.repaired);
            EXPECT_EQ(repair_utf8(input), before + std::string(c.repaired) + after);
        }
    }
}

// The values sit in pairs on both sides of each change in length: 0x7F takes one byte and 0x80
// two, 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four. The last rows are both ends of
// the surrogate range and the first value past U+10FFFF.
TEST(TextTest, AppendUtf8EncodesBoundariesAndReplacesNonScalars)
{
    struct Case {
        char32_t code_point;
        std::string_view utf8;
    };
    constexpr Case cases[] = {
        {U'\0', "\0"sv},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, fffd},
        {0xDFFF, fffd},
        {0x110000, fffd},
    };
    for (const Case& c : cases) {
        // The cast makes the value print as a number, as C++20 deletes the stream operator of
        // narrow streams for char32_t.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.code_point));
        std::string out;
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, c.utf8);
    }
}

// "héllo" is six bytes but five characters, and "日本語" nine bytes but three.
TEST(TextTest, CountsScalarValuesNotBytes)
{
    EXPECT_EQ(count_scalar_values("héllo"), 5u);
    EXPECT_EQ(count_scalar_values(""), 0u);
    EXPECT_EQ(count_scalar_values("日本語"), 3u);
}

TEST(TextTest, WhiteSpaceIsTheUnicodeProperty)
{
    struct Case {
        char32_t c;
        bool white_space;
    };
    // U+2000 and U+200A are the ends of a run of spaces, and U+200B, right after it, must already
    // be refused. The value beyond Unicode checks that any char32_t gets an answer.
    constexpr Case cases[] = {
        {U' ', true},    {U'\t', true},   {U'\n', true},  {0x0B, true},      {0x85, true},
        {0xA0, true},    {0x1680, true},  {0x2000, true}, {0x200A, true},    {0x2028, true},
        {0x2029, true},  {0x202F, true},  {0x205F, true}, {0x3000, true},    {0x200B, false},
        {0xFEFF, false}, {0x180E, false}, {U'x', false},  {0x110000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white_space);
    }
}

TEST(TextTest, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    struct Case {
        std::string_view input;
        std::string_view trimmed;
    };
    // A space of several bytes must go as a whole: U+3000 is three bytes and U+00A0 two. The row
    // made only of white space checks that trimming from both ends stops at empty.
    constexpr Case cases[] = {
        {"  about:blank\t\n", "about:blank"},
        {"\u3000\u00A0text\u2028", "text"},
        {"inner  space", "inner  space"},
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
        {" \u00A0\u3000 ", ""},
        {"", ""},
        {" \x80 ", "\x80"},  // an invalid byte is not white space
        {"\u2003x\u2003y\u2003", "x\u2003y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_white_space(c.input), c.trimmed);
    }
}

TEST(TextTest, AlphanumericIsAnyLetterOrNumber)
{
    struct Case {
        const char* name;
        char32_t c;
        bool alphanumeric;
    };
    // Covers the number categories beyond plain digits, and a combining mark, which belongs to a
    // letter but is not one itself.
    constexpr Case cases[] = {
        {"latin letter", U'a', true},
        {"digit", U'7', true},
        {"accented letter", U'é', true},
        {"superscript two (No)", U'²', true},
        {"roman numeral twelve (Nl)", U'Ⅻ', true},
        {"arabic letter", U'ب', true},
        {"arabic-indic digit", U'٣', true},
        {"CJK ideograph", U'中', true},
        {"vulgar fraction (No)", U'½', true},
        {"underscore", U'_', false},
        {"hyphen", U'-', false},
        {"space", U' ', false},
        {"emoji", U'😀', false},
        {"combining acute", 0x0301, false},
        {"beyond Unicode", 0x110000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric);
    }
}

TEST(TextTest, AsciiLowercaseLeavesOtherBytesAlone)
{
    // '@' and '[' are the bytes just before 'A' and just after 'Z', so an off-by-one in the range
    // would change them.
    EXPECT_EQ(ascii_lowercase("Hello WORLD-09[@]"), "hello world-09[@]");
    EXPECT_EQ(ascii_lowercase("ÉCOLE İ"), "École İ");
    // The first two bytes are "É" and the third is invalid; neither is mapped or replaced by
    // U+FFFD.
    EXPECT_EQ(ascii_lowercase("\xC3\x89\x80"), "\xC3\x89\x80");
}

TEST(TextTest, IsAsciiFindsAHighByteWhereverItStands)
{
    EXPECT_TRUE(is_ascii(""));
    // The explicit length keeps the embedded NUL from ending the text early. 0x7F is the highest
    // byte that still counts as ASCII.
    EXPECT_TRUE(is_ascii(std::string_view("a\0b\x7f", 4)));
    // Every place in the eight-byte words and in the tail after them.
    for (std::size_t size = 1; size <= 19; ++size)
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'x');
            EXPECT_TRUE(is_ascii(text));
            // 0x80 and 0xFF are the lowest and highest bytes outside ASCII. The second assignment
            // overwrites the same place, so there is one high byte at a time.
            text[at] = '\x80';
            EXPECT_FALSE(is_ascii(text)) << size << " bytes, high at " << at;
            text[at] = '\xff';
            EXPECT_FALSE(is_ascii(text)) << size << " bytes, high at " << at;
        }
}

TEST(TextTest, LowercaseIsFullUnicodeAndLocaleIndependent)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // The literal with the invalid byte is split because a hex escape takes every hex digit after
    // it, and 'B' would become part of "\xFF".
    constexpr Case cases[] = {
        {"ΟΔΟΣ", "οδος"},                // final sigma
        {"ΟΔΟΣ ΣΑΣ", "οδος σας"},        // a sigma inside a word is not final
        {"İstanbul", "i\u0307stanbul"},  // one character becomes two
        {"IIIı", "iiiı"},                // no Turkish dotless i from I
        {"ÀÉÎ ABC déjà", "àéî abc déjà"},
        {"Straße", "straße"},
        {"", ""},
        {"A\xFF"
         "B",
         "a\uFFFD"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lowercase(c.input), c.expected);
    }
}

TEST(TextTest, TruncateNeverSplitsASequence)
{
    struct Case {
        const char* name;
        std::string_view input;
        std::size_t max_bytes;
        std::string_view kept;
    };
    // In "héllo" the "é" fills bytes 1 and 2, so a limit of 2 falls inside it and only "h" stays.
    // Continuation bytes with no lead form no sequence, so a cut between them stays where the
    // limit puts it.
    constexpr Case cases[] = {
        {"fits", "héllo", 10, "héllo"},
        {"exact fit", "héllo", 6, "héllo"},
        {"cut inside two-byte", "héllo", 2, "h"},
        {"cut after two-byte", "héllo", 3, "hé"},
        {"cut inside four-byte at 1", "a\xF0\x9F\x98\x80", 2, "a"},
        {"cut inside four-byte at 3", "a\xF0\x9F\x98\x80", 4, "a"},
        {"cut after four-byte", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
        {"zero", "héllo", 0, ""},
        {"zero before a continuation", "\x80\x80", 0, ""},
        {"stray continuation bytes are no sequence", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
        {"run of continuation bytes", "\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_utf8(c.input, c.max_bytes), c.kept);
    }
}

TEST(TextTest, TruncatedValidTextStaysValid)
{
    // One to four byte characters, 17 bytes in all, cut at every length from 0 to 17.
    const std::string text = "a\u00E9\u4E2D\U0001F600b\u00A0\U0010FFFF";
    for (std::size_t max = 0; max <= text.size(); ++max) {
        SCOPED_TRACE(max);
        const std::string_view kept = truncate_utf8(text, max);
        EXPECT_LE(kept.size(), max);
        EXPECT_TRUE(is_valid_utf8(kept));
        // Nothing more could have been kept without splitting.
        if (kept.size() < max) {
            // With a limit of 5, "a" and "é" take three bytes and the next character would end at
            // six, so three are kept; the four-byte prefix ends in a bare lead byte and is
            // invalid.
            EXPECT_FALSE(is_valid_utf8(std::string_view(text).substr(0, kept.size() + 1)));
        }
    }
}

}  // namespace
}  // namespace tavelin::base

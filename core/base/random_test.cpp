/*
 * Checks the random helpers by properties that hold for any draw, such as length, alphabet, fixed
 * bits and values that differ between calls, and checks the UUID text forms against fixed
 * examples. The inequality checks could fail by chance, but with 128 or more bits that is
 * negligible.
 */
#include "core/base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

// True for an empty text too, so the caller checks the length separately.
bool is_lower_hex(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomTest, HexSecretIs64LowerHexDigitsAndFreshEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const Secret secret = random_hex_secret();
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_TRUE(is_lower_hex(secret.view()));
        seen.emplace(secret.view());
    }
    // The set drops duplicates, so a size of 8 means that all the secrets differ.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(RandomTest, RandomBytesFillsTheWholeSpan)
{
    // A fill that stopped short would leave the tail at its initial zeros; with
    // 64 random bytes the chance of a zero tail of 16 is negligible.
    std::array<std::uint8_t, 64> bytes{};
    random_bytes(bytes);
    EXPECT_TRUE(std::any_of(bytes.end() - 16, bytes.end(), [](std::uint8_t b) { return b != 0; }));
    std::array<std::uint8_t, 64> again{};
    random_bytes(again);
    EXPECT_NE(bytes, again);
}

TEST(RandomTest, UuidV4HasVersionAndVariantBits)
{
    for (int i = 0; i < 32; ++i) {
        const Uuid uuid = uuid_v4();
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 0b10);
        const std::string text = uuid.hyphenated();
        // Byte 6 follows 12 digits and 2 hyphens, so its first digit is at 14. Byte 8 follows 16
        // digits and 3 hyphens, which puts it at 19, where the bits 10xx allow just 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    }
    EXPECT_NE(uuid_v4(), uuid_v4());
}

TEST(RandomTest, UuidForms)
{
    Uuid uuid;
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i)
        uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);  // 00 11 22 ... ff
    EXPECT_EQ(uuid.simple(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(uuid.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");

    const Uuid random = uuid_v4();
    EXPECT_EQ(Uuid::parse(random.simple()), random);
    EXPECT_EQ(Uuid::parse(random.hyphenated()), random);
}

TEST(RandomTest, UuidParse)
{
    struct Case {
        std::string_view text;
        bool parses;
    };
    // Several rejected texts have a valid length, so they reach the checks inside the loop: the
    // misplaced hyphen leaves a '4' at position 8, and the one with '+' has 32 characters and must
    // fail as a digit, not pass as a sign. The braced, "urn:uuid:" and space-led ones fail on
    // length.
    constexpr Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},    {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233445566778899AaBbCcDdEeFf", true},        {"", false},
        {"{00112233-4455-6677-8899-aabbccddeeff}", false}, {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", false},
        {" 00112233-4455-6677-8899-aabbccddeeff", false},  {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"001122334-455-6677-8899-aabbccddeeff", false},  // hyphen misplaced
        {"00112233-4455-6677-8899_aabbccddeeff", false},   {"00112233445566778899aabbccddeef", false},  // 31 digits
        {"+0112233445566778899aabbccddeeff", false},
    };
    const Uuid expected = *Uuid::parse("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Uuid> parsed = Uuid::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            // Every accepted spelling, whatever its case or hyphens, must give the same bytes.
            EXPECT_EQ(*parsed, expected);
        }
    }
}

}  // namespace
}  // namespace tavelin::base

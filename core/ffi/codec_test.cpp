/*
 * Pins the codec to exact bytes in both directions. Cases from a generated table carry their type
 * as text, so GoldenBytes maps that text to a template that reads the bytes, compares the outcome
 * and, where the case asks for it, writes the value back. The remaining tests fix single values,
 * times on both sides of the epoch, variants, and the buffers a writer hands over, which the test
 * must release itself.
 */
#include "core/ffi/codec.h"

#include <gtest/gtest.h>

#include "ffi_generated.h"
#include "tests/ffi/golden_bytes.h"
#include "tests/ffi/hex.h"

namespace tavelin::ffi {
namespace {

using test::from_hex;
using test::to_hex;

// `core_outcome` is either "ok" or the exact error message, so rewording a reader's error breaks
// the golden cases. A failed ASSERT here leaves only this function; the loop in GoldenBytes goes
// on to the next case.
template <class T>
void check_case(const TavelinGoldenCase& c)
{
    auto bytes = from_hex(c.hex);
    auto value = read_whole<T>(bytes);
    if (std::string_view(c.core_outcome) != "ok") {
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, c.core_outcome);
        return;
    }
    ASSERT_TRUE(value) << value.error().message;
    // Not every readable input writes back to itself: "0000000361ff62" reads as repaired text of
    // five bytes, which would be written with length 5 instead of 3.
    if (c.round_trip) {
        Writer w;
        Codec<T>::write(w, *value);
        EXPECT_EQ(to_hex(w.bytes()), c.hex);
    }
}

TEST(CodecTest, GoldenBytes)
{
    for (const auto& c : kTavelinGoldenCases) {
        SCOPED_TRACE(c.name);
        std::string_view type = c.type;
        if (type == "FfiBlockDecision")
            check_case<FfiBlockDecision>(c);
        else if (type == "timestamp")
            check_case<Timestamp>(c);
        else if (type == "FfiPermissionPrompt")
            check_case<FfiPermissionPrompt>(c);
        else if (type == "FfiDriverError")
            check_case<FfiDriverError>(c);
        else if (type == "[FfiTabInfo]")
            check_case<std::vector<FfiTabInfo>>(c);
        else if (type == "FfiResourceType")
            check_case<FfiResourceType>(c);
        else if (type == "[string]")
            check_case<std::vector<std::string>>(c);
        else if (type == "string")
            check_case<std::string>(c);
        else
            ADD_FAILURE() << "no reader for " << type;
    }
}

TEST(CodecTest, GoldenValues)
{
    EXPECT_EQ(*read_whole<FfiBlockDecision>(from_hex(TAVELIN_GOLDEN_BLOCK_DECISION)),
              (FfiBlockDecision{true, std::nullopt, "||ads.com"}));
    EXPECT_EQ(*read_whole<FfiDriverError>(from_hex(TAVELIN_GOLDEN_TAB_NOT_FOUND_7)),
              FfiDriverError{FfiDriverError::TabNotFound{7}});
    // Length 3, then 61 ff 62: ff can't occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The
    // literal is split because a hex escape would otherwise swallow the following "b" as another
    // digit.
    EXPECT_EQ(*read_whole<std::string>(from_hex("0000000361ff62")), "a\xEF\xBF\xBD"
                                                                    "b");
    auto tabs = *read_whole<std::vector<FfiTabInfo>>(from_hex(TAVELIN_GOLDEN_ONE_TAB));
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0], (FfiTabInfo{3, "https://a.test/", "A", true, false, std::nullopt, false, true}));
}

// The bytes hold eight for the seconds and four for the nanoseconds, highest byte first, both
// counted away from zero, while Timestamp rounds toward the past. So {-2, 500'000'000}, which is
// -1.5 s, is written as -1 and 500,000,000, and {-3, 1} as -2 and 999,999,999.
TEST(CodecTest, TimesCountTheirNanosecondsAwayFromTheEpoch)
{
    struct Case {
        Timestamp time;  // seconds rounded toward the past
        const char* hex;
    } cases[] = {
        {{1, 500'000'000}, "00000000000000011dcd6500"},  {{-2, 500'000'000}, "ffffffffffffffff1dcd6500"},
        {{-1, 500'000'000}, "ffffffffffffffff00000000"},  // -0.5 s has no exact form; written as -1 s
        {{-1, 0}, "ffffffffffffffff00000000"},           {{0, 0}, "000000000000000000000000"},
        {{-3, 1}, "fffffffffffffffe3b9ac9ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        Writer w;
        Codec<Timestamp>::write(w, c.time);
        EXPECT_EQ(to_hex(w.bytes()), c.hex);
    }
    EXPECT_EQ(*read_whole<Timestamp>(from_hex("ffffffffffffffff1dcd6500")), (Timestamp{-2, 500'000'000}));
    // 3b9aca00 is 1,000,000,000, one more than the nanoseconds may be.
    EXPECT_FALSE(read_whole<Timestamp>(from_hex("00000000000000003b9aca00")));
}

TEST(CodecTest, TimesConvertExactlyOrNotAtAll)
{
    using namespace std::chrono;
    // This is -1.5 s; rounding toward the past gives -2 s plus half a second, not -1 s.
    auto t = system_clock::time_point(seconds(-2) + nanoseconds(500'000'000));
    EXPECT_EQ(from_system_time(t), (Timestamp{-2, 500'000'000}));
    EXPECT_EQ(*to_system_time(Timestamp{-2, 500'000'000}), t);
    EXPECT_FALSE(to_system_time(Timestamp{std::numeric_limits<std::int64_t>::max(), 0}));
}

TEST(CodecDeathTest, ATimeTwoToTheSixtyThreeSecondsAwayCannotBeWritten)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The distance from the epoch is 2^63 seconds, one more than a signed 64-bit number can hold
    // as a positive count.
    EXPECT_DEATH(
        {
            Writer w;
            Codec<Timestamp>::write(w, Timestamp{std::numeric_limits<std::int64_t>::min(), 0});
        },
        "exceeds the range");
}

TEST(CodecTest, EveryVariantWithFieldsRoundTrips)
{
    FfiTsPaused load{FfiTsPaused::Load{
        "https://a.test/x.ts", std::nullopt, {{"Accept", "*/*"}}, true, "https://a.test/", 2'097'152}};
    Writer w;
    Codec<FfiTsPaused>::write(w, load);
    EXPECT_EQ(*read_whole<FfiTsPaused>(w.bytes()), load);
    Writer cancelled;
    Codec<FfiPermissionDecision>::write(cancelled, FfiPermissionDecision{FfiPermissionDecision::Cancelled{}});
    // Cancelled has no fields, so its four-byte tag is the whole encoding.
    EXPECT_EQ(to_hex(cancelled.bytes()), "00000002");
}

// Values around and far past the writer's first allocation read back the same,
// and lowering hands over exactly the written bytes.
TEST(CodecTest, ValuesOfEverySizeLowerToTheirBytes)
{
    for (std::size_t text : {0, 1, 47, 48, 49, 112, 113, 5000}) {
        SCOPED_TRACE(text);
        std::vector<std::string> value{std::string(text, 'x'), "tail"};
        CoreBuffer lowered = lower_value(value);
        ASSERT_NE(lowered.data, nullptr);
        // Four bytes of count, then a four-byte length before each text. Sizes 47, 48 and 49 give
        // totals of 63, 64 and 65, and 112 and 113 give 128 and 129, so the totals fall on both
        // sides of 64 and 128.
        EXPECT_EQ(lowered.len, 4 + (4 + text) + (4 + 4));
        EXPECT_GE(lowered.capacity, lowered.len);
        EXPECT_EQ(*read_whole<std::vector<std::string>>({lowered.data, lowered.len}), value);
        release_buffer(lowered);
    }
    // A writer that was given nothing still hands over real memory, so this buffer has to be
    // released too.
    Writer empty;
    CoreBuffer nothing = empty.take_buffer();
    EXPECT_NE(nothing.data, nullptr);
    EXPECT_EQ(nothing.len, 0u);
    release_buffer(nothing);
}

}  // namespace
}  // namespace tavelin::ffi

/*
 * Checks, with Google Test, the conversion between clock instants and RFC 3339 text in both
 * directions, plus the pair of functions that work in Unix milliseconds. Two small helpers let the
 * cases state instants as plain nanosecond counts, so a table row pairs a number with its text.
 * Most tests walk such a table and label the row with SCOPED_TRACE, so that a failure names its
 * input. The extreme cases rely on a system clock that counts nanoseconds in 64 bits.
 */
#include "core/base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

using std::chrono::nanoseconds;

// The cast is needed because nanoseconds do not convert implicitly to a coarser clock duration.
// With nanosecond ticks it changes nothing; on a coarser clock it would cut off the last digits
// the cases depend on.
SystemTime at_nanos(std::int64_t ns)
{
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(ns)));
}

// Counts from the clock's epoch, so instants before 1970 come out negative, like the signed counts
// in the tables.
std::int64_t nanos_of(SystemTime t)
{
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

TEST(TimeTest, FormatsUtcWithTruncatedFractions)
{
    struct Case {
        const char* name;
        std::int64_t ns;
        std::string_view millis;
        std::string_view seconds;
    };
    // Fractions are cut toward the past, not toward zero: -1 ns belongs to 23:59:59.999 of 1969,
    // where cutting toward zero would print the epoch itself. Likewise 1'500'999 ns is 1.500999 ms
    // and prints as .001. The rows for 2000 and 1900 cover both sides of the century rule: 2000
    // has a 29 February, 1900 has none.
    constexpr Case cases[] = {
        {"epoch", 0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        {"leap day", 1'709'210'096'789'000'000, "2024-02-29T12:34:56.789Z", "2024-02-29T12:34:56Z"},
        {"leap day of a 400th year", 951'868'799'000'000'000, "2000-02-29T23:59:59.000Z", "2000-02-29T23:59:59Z"},
        {"day after February in a non-leap century", -2'203'891'200'000'000'000, "1900-03-01T00:00:00.000Z",
         "1900-03-01T00:00:00Z"},
        {"before 1970", -14'182'940'000'000'000, "1969-07-20T20:17:40.000Z", "1969-07-20T20:17:40Z"},
        {"one nanosecond before the epoch", -1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
        {"never rounds up into the next second", 999'999'999, "1970-01-01T00:00:00.999Z", "1970-01-01T00:00:00Z"},
        {"sub-millisecond part dropped", 1'500'999, "1970-01-01T00:00:00.001Z", "1970-01-01T00:00:00Z"},
        {"latest clock value", std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854Z",
         "2262-04-11T23:47:16Z"},
        {"earliest clock value", std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145Z",
         "1677-09-21T00:12:43Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfc3339_utc_millis(at_nanos(c.ns)), c.millis);
        EXPECT_EQ(rfc3339_utc_seconds(at_nanos(c.ns)), c.seconds);
    }
}

TEST(TimeTest, FormatsUtcExactlyWithTheFewestFractionDigits)
{
    struct Case {
        const char* name;
        std::int64_t ns;
        // Uses the shortest of zero, three, six or nine fraction digits that loses nothing: 120 ms
        // gives .120, not .12.
        std::string_view exact;
        // Nine fraction digits, even for a whole second.
        std::string_view nanos;
    };
    constexpr std::int64_t eight = 1'740'816'000'000'000'000;  // 2025-03-01T08:00:00Z
    constexpr Case cases[] = {
        {"whole second", eight, "2025-03-01T08:00:00Z", "2025-03-01T08:00:00.000000000Z"},
        {"milliseconds", eight + 120'000'000, "2025-03-01T08:00:00.120Z", "2025-03-01T08:00:00.120000000Z"},
        {"one microsecond", eight + 1000, "2025-03-01T08:00:00.000001Z", "2025-03-01T08:00:00.000001000Z"},
        {"one nanosecond", eight + 1, "2025-03-01T08:00:00.000000001Z", "2025-03-01T08:00:00.000000001Z"},
        {"micro and nano digits", eight + 123'456'789, "2025-03-01T08:00:00.123456789Z",
         "2025-03-01T08:00:00.123456789Z"},
        {"one nanosecond before the epoch", -1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        {"latest clock value", std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z",
         "2262-04-11T23:47:16.854775807Z"},
        {"earliest clock value", std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z",
         "1677-09-21T00:12:43.145224192Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfc3339_utc(at_nanos(c.ns)), c.exact);
        EXPECT_EQ(rfc3339_utc_nanos(at_nanos(c.ns)), c.nanos);
        // Both read back to the same instant, whatever the digits.
        EXPECT_EQ(nanos_of(*parse_rfc3339(c.exact)), c.ns);
        EXPECT_EQ(nanos_of(*parse_rfc3339(c.nanos)), c.ns);
    }
}

TEST(TimeTest, UnixMillisCoverYearsZeroToNineThousandNineHundredNinetyNine)
{
    struct Case {
        std::int64_t ms;
        std::string_view text;
    };
    // The first row is about 2.5e20 ns, far past the 9.2e18 that 64-bit nanoseconds hold, so these
    // conversions cannot pass through a nanosecond clock. 1 March of year 0 lies 5'184'000'000 ms
    // after 1 January, which is 60 days, or 31 + 29.
    constexpr Case cases[] = {
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
        {-62'162'035'200'000, "0000-03-01T00:00:00.000Z"},  // year 0 is a leap year
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rfc3339_utc_millis_from_unix(c.ms), c.text);
        EXPECT_EQ(parse_rfc3339_unix_millis(c.text), c.ms);
    }
    // Beyond the range the text stays four-digit years.
    EXPECT_EQ(rfc3339_utc_millis_from_unix(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59.999Z");
    // Counts below the range are clamped to its first instant, as those above it are to its last.
    EXPECT_EQ(rfc3339_utc_millis_from_unix(std::numeric_limits<std::int64_t>::min()), "0000-01-01T00:00:00.000Z");
    // The limit applies to the instant in UTC, not to the digits written: an offset of +00:01
    // moves this time one minute back, into the year before 0000.
    EXPECT_FALSE(parse_rfc3339_unix_millis("0000-01-01T00:00:00+00:01"));
    // Here -00:01 moves the time one minute on, to 00:00:59 on the first day of year 10000.
    EXPECT_FALSE(parse_rfc3339_unix_millis("9999-12-31T23:59:59-00:01"));
    // .0019 s is 1.9 ms; the remainder is cut, not rounded up to 2.
    EXPECT_EQ(parse_rfc3339_unix_millis("1970-01-01T00:00:00.0019Z"), 1);
}

TEST(TimeTest, ParsesOffsetsFractionsAndLowerCase)
{
    struct Case {
        std::string_view text;
        std::int64_t ns;
    };
    // An offset is subtracted to reach UTC: 14:34:56.789+02:00 is 12:34:56.789Z, and
    // 00:30:00-01:30 is 02:00:00Z. With +23:59 the first minute of 2000 falls back to 00:01:00Z on
    // 31 December 1999, so the date and year must follow.
    constexpr Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00z", 0},
        {"2024-02-29T12:34:56.789Z", 1'709'210'096'789'000'000},
        {"2024-02-29T14:34:56.789+02:00", 1'709'210'096'789'000'000},
        {"2024-02-29T00:30:00-01:30", 1'709'172'000'000'000'000},
        {"2000-01-01T00:00:00+23:59", 946'598'460'000'000'000},
        {"1970-01-01T00:00:00-00:00", 0},
        {"1969-12-31T23:59:59.999999999Z", -1},
        {"1970-01-01T00:00:00.5Z", 500'000'000},
        {"1970-01-01T00:00:00.123456789999Z", 123'456'789},  // finer than the clock: truncated
        {"1969-07-20T20:17:40Z", -14'182'940'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<SystemTime> parsed = parse_rfc3339(c.text);
        // Stops the test at a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(nanos_of(*parsed), c.ns);
    }
}

TEST(TimeTest, RejectsMalformedAndImpossibleTimes)
{
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // Shape and value are told apart: month 13 has the right shape and fails as a date, while a
    // one-digit month already fails the shape. The last two rows are real times, refused because
    // 64-bit nanoseconds reach only from 1677 to 2262; the millisecond parser accepts the year
    // 9999.
    constexpr Case cases[] = {
        {"", "expected YYYY-MM-DDTHH:MM:SS"},
        {"2024-01-01 00:00:00Z", "expected YYYY-MM-DDTHH:MM:SS"},
        {"24-01-01T00:00:00Z", "expected YYYY-MM-DDTHH:MM:SS"},
        {"2024-1-01T00:00:00Z", "expected YYYY-MM-DDTHH:MM:SS"},
        {"2024-01-01T00:00Z", "expected YYYY-MM-DDTHH:MM:SS"},
        {"2023-02-29T00:00:00Z", "no such date"},
        {"1900-02-29T00:00:00Z", "no such date"},
        {"2024-04-31T00:00:00Z", "no such date"},
        {"2024-13-01T00:00:00Z", "no such date"},
        {"2024-00-10T00:00:00Z", "no such date"},
        {"2024-01-00T00:00:00Z", "no such date"},
        {"2024-01-01T24:00:00Z", "no such time of day"},
        {"2024-01-01T23:60:00Z", "no such time of day"},
        {"2016-12-31T23:59:60Z", "leap seconds are not supported"},
        {"2024-01-01T00:00:00", "expected \"Z\" or an offset such as \"+02:00\""},
        {"2024-01-01T00:00:00+0200", "expected \"Z\" or an offset such as \"+02:00\""},
        {"2024-01-01T00:00:00+2:00", "expected \"Z\" or an offset such as \"+02:00\""},
        {"2024-01-01T00:00:00+24:00", "no such offset"},
        {"2024-01-01T00:00:00+02:60", "no such offset"},
        {"2024-01-01T00:00:00.Z", "expected digits after '.'"},
        {"2024-01-01T00:00:00Z ", "unexpected text after the time"},
        {"2024-01-01T00:00:00Zjunk", "unexpected text after the time"},
        {"9999-12-31T23:59:59Z", "outside the range of the system clock"},
        {"1600-01-01T00:00:00Z", "outside the range of the system clock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<SystemTime> parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, ErrorCode::invalid_input);
        // Compares the whole message, so the input must stand in quotes before the reason; empty
        // input shows as two quotes with nothing between them.
        EXPECT_EQ(parsed.error().message,
                  "\"" + std::string(c.text) + "\" is not an RFC 3339 time: " + std::string(c.reason));
    }
}

TEST(TimeTest, ErrorQuotesLongOrInvalidInputSafely)
{
    // 20 bytes of time and 100 of padding make 120. The message keeps the first 64, which is the
    // time and 44 of the padding bytes, and marks the cut with an ellipsis.
    const std::string long_text = "2024-01-01T00:00:00Z" + std::string(100, 'x');
    const Result<SystemTime> long_parsed = parse_rfc3339(long_text);
    ASSERT_FALSE(long_parsed);
    EXPECT_EQ(long_parsed.error().message,
              "\"" + long_text.substr(0, 64) + "…\" is not an RFC 3339 time: unexpected text after the time");

    // The byte 0xFF cannot occur in UTF-8. The message shows U+FFFD, the bytes EF BF BD, in its
    // place and so stays valid text.
    const Result<SystemTime> invalid = parse_rfc3339("2024-01-01T00:00:00Z\xFF");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message,
              "\"2024-01-01T00:00:00Z\xEF\xBF\xBD\" is not an RFC 3339 time: unexpected text after the time");
}

TEST(TimeTest, MillisRoundTrip)
{
    // The clock's earliest value is left out: its whole millisecond lies
    // partly before what the clock can hold.
    constexpr std::int64_t samples[] = {
        0, -1, 1, 1'709'210'096'789'123'456, -2'203'891'200'000'000'001, std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t ns : samples) {
        SCOPED_TRACE(ns);
        const SystemTime t = at_nanos(ns);
        const std::int64_t ms = unix_millis(t);
        // Together the two bounds say that the millisecond is the floor, for negative counts too:
        // -1 ns gives -1 ms, which reads back as -1'000'000 ns, at most -1 and greater than
        // -1'000'001.
        EXPECT_LE(nanos_of(from_unix_millis(ms)), ns);
        EXPECT_GT(nanos_of(from_unix_millis(ms)), ns - 1'000'000);
        // The text must be cut to the same millisecond as unix_millis gives, before 1970 as well
        // as after.
        const Result<SystemTime> parsed = parse_rfc3339(rfc3339_utc_millis(t));
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(unix_millis(*parsed), ms);
    }
    EXPECT_EQ(unix_millis(at_nanos(-1)), -1);
    // Counts outside the clock's range are clamped to a whole millisecond inside it. At the top
    // that means rounding down, to 9'223'372'036'854 ms.
    EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()),
              std::chrono::floor<std::chrono::milliseconds>(SystemTime::max()));
    // At the bottom it means rounding up, to -9'223'372'036'854 ms; the floor would lie before
    // SystemTime::min().
    EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()),
              std::chrono::ceil<std::chrono::milliseconds>(SystemTime::min()));
}

}  // namespace
}  // namespace tavelin::base

/*
 * Checks CronPattern through parse and first_at_or_after, using tables of patterns. One test
 * compares the first match from a given start, one confirms that the search stops at the last year
 * it is given, and one compares the full text of parse errors. civil builds the wall-clock times,
 * with midnight as the default time of day. The rows of a table share their assertions, so
 * SCOPED_TRACE names the pattern in a failure.
 */
#include "core/scheduler/cron.h"

#include <gtest/gtest.h>

namespace tavelin::scheduler {
namespace {

CivilTime civil(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return {y, mo, d, h, mi, s};
}

TEST(CronTest, FindsTheFirstMatchingWallTime)
{
    struct Case {
        const char* pattern;
        CivilTime start;
        CivilTime first;
    };
    // A start one second past a match forces the search onward: "@hourly" from 23:00:01 carries
    // into the next day. A start equal to a match is itself the answer. "0 0 29 2 *" from March
    // 2097 passes over 2100, which is no leap year, and lands in 2104. "5/20" stands for 5, 25 and
    // 45, so 8:06 leads to 8:25.
    const Case cases[] = {
        {"* * * * *", civil(2025, 3, 1, 8, 0, 1), civil(2025, 3, 1, 8, 1)},
        {"* * * * *", civil(2025, 3, 1, 8, 0, 0), civil(2025, 3, 1, 8, 0)},
        {"*/15 * * * *", civil(2025, 3, 1, 8, 46), civil(2025, 3, 1, 9, 0)},
        {"5/20 * * * *", civil(2025, 3, 1, 8, 6), civil(2025, 3, 1, 8, 25)},
        {"10-20/5,59 * * * *", civil(2025, 3, 1, 8, 21), civil(2025, 3, 1, 8, 59)},
        {"0 8 * * *", civil(2025, 12, 31, 8, 0, 1), civil(2026, 1, 1, 8, 0)},
        {"0 0 29 2 *", civil(2097, 3, 1), civil(2104, 2, 29)},
        {"0 0 31 * *", civil(2025, 4, 1), civil(2025, 5, 31)},
        {"0 9 * * MON-FRI", civil(2025, 3, 1), civil(2025, 3, 3, 9)},  // March 1, 2025 was a Saturday
        {"0 9 * * fri-sun", civil(2025, 3, 3), civil(2025, 3, 7, 9)},
        {"0 9 * * 7", civil(2025, 3, 3), civil(2025, 3, 9, 9)},
        {"0 9 * * 0", civil(2025, 3, 3), civil(2025, 3, 9, 9)},
        {"0 9 * Feb,jUN *", civil(2025, 3, 3), civil(2025, 6, 1, 9)},
        // Both day fields restricted: either one will do.
        {"0 0 13 * FRI", civil(2025, 3, 1), civil(2025, 3, 7)},
        {"0 0 13 * FRI", civil(2025, 3, 8), civil(2025, 3, 13)},
        // A day field starting with '*' leaves the other alone.
        {"0 0 */2 * FRI", civil(2025, 3, 1), civil(2025, 3, 7)},
        {"0 0 1 * *", civil(2025, 3, 1, 0, 0, 1), civil(2025, 4, 1)},
        {"*/10 * * * * *", civil(2025, 3, 1, 8, 0, 1), civil(2025, 3, 1, 8, 0, 10)},
        {"30 59 23 31 12 *", civil(2025, 3, 1), civil(2025, 12, 31, 23, 59, 30)},
        {"0 0 0 1 1 * 2030-2040/5", civil(2025, 3, 1), civil(2030, 1, 1)},
        {"0 0 0 1 1 * 2030-2040/5", civil(2030, 1, 1, 0, 0, 1), civil(2035, 1, 1)},
        {"@yearly", civil(2025, 3, 1), civil(2026, 1, 1)},
        {"@ANNUALLY", civil(2025, 3, 1), civil(2026, 1, 1)},
        {"@monthly", civil(2025, 3, 1, 0, 0, 1), civil(2025, 4, 1)},
        {"@weekly", civil(2025, 3, 1), civil(2025, 3, 2)},
        {"@daily", civil(2025, 3, 1, 0, 0, 1), civil(2025, 3, 2)},
        {"@Midnight", civil(2025, 3, 1, 0, 0, 1), civil(2025, 3, 2)},
        {"@hourly", civil(2025, 3, 1, 23, 0, 1), civil(2025, 3, 2)},
        {"  0 8 * * *  ", civil(2025, 3, 1), civil(2025, 3, 1, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto pattern = CronPattern::parse(c.pattern);
        // An ASSERT leaves the whole test, so later rows don't run after a failure here; going on
        // would dereference a result that holds no value.
        ASSERT_TRUE(pattern) << pattern.error();
        // The latest time expected in the table is in 2104, so this limit decides none of the
        // rows.
        const auto first = pattern->first_at_or_after(c.start, 2262);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, c.first);
    }
}

TEST(CronTest, GivesUpAtTheLastYear)
{
    // All four parse, because parse checks each field on its own. February 30 and April 31 don't
    // exist, 2300 lies past the limit and 1999 before the start.
    for (const char* text : {"0 0 30 2 *", "0 0 31 4 *", "0 0 0 1 1 * 2300", "0 0 0 1 1 * 1999"}) {
        SCOPED_TRACE(text);
        const auto pattern = CronPattern::parse(text);
        ASSERT_TRUE(pattern) << pattern.error();
        EXPECT_FALSE(pattern->first_at_or_after(civil(2025, 3, 1), 2262));
    }
    // The limit falls one year short of the match in 2104 that the first table finds for the same
    // pattern and start.
    const auto leap = CronPattern::parse("0 0 29 2 *");
    EXPECT_FALSE(leap->first_at_or_after(civil(2097, 3, 1), 2103));
}

TEST(CronTest, RefusesBadPatternsWithTheReason)
{
    struct Case {
        const char* pattern;
        const char* message;
    };
    // Several rows pin down which check speaks first. "-5" is split at the dash, so the message
    // quotes the empty text before it. 99999999999 doesn't fit an int but is still reported as out
    // of range. "MON" is refused in the day of month because that field has no names, and its
    // message therefore leaves out "or a name".
    const Case cases[] = {
        {"", "empty pattern"},
        {" \t ", "empty pattern"},
        {"* * * *", "expected between 5 and 7 fields, found 4"},
        {"* * * * * * * *", "expected between 5 and 7 fields, found 8"},
        {"@every 5m", "unknown nickname \"@every\""},
        {"@Every 5m", "unknown nickname \"@Every\""},
        {"@reboot", "unknown nickname \"@reboot\""},
        {"@daily 5", "\"@daily\" stands alone"},
        {"60 * * * *", "minute: 60 is out of range 0-59"},
        {"* 24 * * *", "hour: 24 is out of range 0-23"},
        {"* * 0 * *", "day of month: 0 is out of range 1-31"},
        {"* * * 13 *", "month: 13 is out of range 1-12"},
        {"* * * * 8", "day of week: 8 is out of range 0-7"},
        {"60 * * * * *", "second: 60 is out of range 0-59"},
        {"0 0 0 1 1 * 1969", "year: 1969 is out of range 1970-9999"},
        {"* * * * 99999999999", "day of week: 99999999999 is out of range 0-7"},
        {"*/0 * * * *", "minute: \"0\" is not a step (a whole number from 1)"},
        {"*/ * * * *", "minute: \"\" is not a step (a whole number from 1)"},
        {"*/-1 * * * *", "minute: \"-1\" is not a step (a whole number from 1)"},
        {"5-1 * * * *", "minute: range 5-1 runs backwards"},
        {"1,,2 * * * *", "minute: empty list item"},
        {"/5 * * * *", "minute: nothing before \"/\""},
        {"x * * * *", "minute: \"x\" is not a number"},
        {"-5 * * * *", "minute: \"\" is not a number"},
        {"* * * JANUARY *", "month: \"JANUARY\" is not a number or a name"},
        {"* * * * MONDAY", "day of week: \"MONDAY\" is not a number or a name"},
        {"* * MON * *", "day of month: \"MON\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto pattern = CronPattern::parse(c.pattern);
        ASSERT_FALSE(pattern);
        // The whole message is compared, so a change of wording in the parser has to be made in
        // this table too.
        EXPECT_EQ(pattern.error(), c.message);
    }
}

}  // namespace
}  // namespace tavelin::scheduler

/*
 * Runs tables of schedule texts through next_run_at, each from a fixed starting instant, and
 * compares the due time or the exact error message. The due times checked all come from "@every"
 * schedules, which add plain seconds; the cron patterns here all fail, so no result depends on the
 * machine's time zone.
 */
#include "core/scheduler/schedule.h"

#include <gtest/gtest.h>

#include "core/scheduler/test_time.h"

namespace tavelin::scheduler {
namespace {

// Expects `rest` as the parser trims it. When it is empty, the space after "@every" remains,
// giving "@every : expected".
std::string interval_message(std::string_view rest)
{
    std::string text = "invalid cron: @every ";
    text += rest;
    text += ": expected a whole number of s, m, h or d, at least one minute";
    return text;
}

TEST(ScheduleTest, IntervalsCountRealTimeFromAfter)
{
    struct Case {
        const char* schedule;
        const char* after;
        const char* due;
    };
    // 2024 is a leap year, so the longest interval, 366 days, lands exactly on the next New Year.
    // The space after "@every" is optional because the rest is trimmed after the first six bytes.
    // Leading zeros do not count towards overflow: 1440 m is 86400 s, one day.
    const Case cases[] = {
        {"@every 1m", "2025-03-01T10:00:00.250Z", "2025-03-01T10:01:00.250Z"},
        {"@every 60s", "2025-03-01T10:00:00Z", "2025-03-01T10:01:00Z"},
        {"@every 366d", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        {"@every 2h", "2025-03-30T00:30:00.000000001Z", "2025-03-30T02:30:00.000000001Z"},  // over the clock change
        {"  @every 10m \t", "2025-03-01T10:00:00Z", "2025-03-01T10:10:00Z"},
        {"@every10m", "2025-03-01T10:00:00Z", "2025-03-01T10:10:00Z"},
        {"@every   10m", "2025-03-01T10:00:00Z", "2025-03-01T10:10:00Z"},
        {"\u3000@every 1d\u00a0", "2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z"},  // Unicode white space
        {"@every 0000000000000000000000001440m", "2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        const auto due = next_run_at(c.schedule, at(c.after));
        ASSERT_TRUE(due) << due.error().message();
        EXPECT_EQ(base::rfc3339_utc(*due), c.due);
    }
}

TEST(ScheduleTest, BadIntervalsNameTheirRest)
{
    struct Case {
        const char* schedule;
        const char* rest;
    };
    // The cases fail at different steps. "+5m" and "m" have no leading digit; "5 m", "5mm" and
    // "5é" have more than one byte after the digits; "5M" and "5w" reach the unit switch and match
    // nothing; 59 s and 367 d are well formed but outside the range.
    const Case cases[] = {
        {"@every 59s", "59s"},
        {"@every 0m", "0m"},
        {"@every 367d", "367d"},
        {"@every 5 m", "5 m"},
        {"@every 5M", "5M"},
        {"@every +5m", "+5m"},
        {"@every 1.5h", "1.5h"},
        {"@every 5mm", "5mm"},
        {"@every m", "m"},
        {"@every 5", "5"},
        {"@every 5w", "5w"},
        {"@every", ""},
        {"@every   ", ""},
        {"@every 99999999999999999999m", "99999999999999999999m"},  // more than 64 bits
        {"@every 9223372036854775807d", "9223372036854775807d"},    // the product overflows
        {"@every 5é", "5é"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        const auto due = next_run_at(c.schedule, at("2025-03-01T10:00:00Z"));
        ASSERT_FALSE(due);
        EXPECT_EQ(due.error().kind, Error::Kind::InvalidCron);
        EXPECT_EQ(due.error().message(), interval_message(c.rest));
    }
}

TEST(ScheduleTest, OtherTextsGoToTheCronParser)
{
    struct Case {
        const char* schedule;
        const char* message;
    };
    // The prefix is matched byte for byte, so "@Every" and the five-byte "@ever" are left to the
    // cron parser, whose message is passed on after "invalid cron: ".
    const Case cases[] = {
        {"@Every 5m", "invalid cron: unknown nickname \"@Every\""},
        {"", "invalid cron: empty pattern"},
        {"   ", "invalid cron: empty pattern"},
        {"@ever", "invalid cron: unknown nickname \"@ever\""},
        {"* * * *", "invalid cron: expected between 5 and 7 fields, found 4"},
        {"* * * * * * * *", "invalid cron: expected between 5 and 7 fields, found 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        const auto due = next_run_at(c.schedule, at("2025-03-01T10:00:00Z"));
        ASSERT_FALSE(due);
        EXPECT_EQ(due.error().message(), c.message);
    }
}

TEST(ScheduleTest, NothingBeyondTheClockIsDue)
{
    // The clock ends at 2262-04-11T23:47:16.854775807Z.
    struct Case {
        const char* schedule;
        const char* after;
    };
    // 30 February never comes, so that search stops after year 2262. The 13 April case fails in
    // every zone: even 14 hours ahead of UTC, its midnight is 12 April 10:00 UTC, past the end.
    // The blanks around "@every 1d" must survive in the message, which quotes the text as given.
    const Case cases[] = {
        {" @every 1d ", "2262-04-11T00:00:00Z"},       {"0 0 1 5 *", "2262-01-01T00:00:00Z"},
        {"0 0 30 2 *", "2025-03-01T00:00:00Z"},        {"0 0 0 1 1 * 2300", "2025-03-01T00:00:00Z"},
        {"0 0 0 13 4 * 2262", "2262-04-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        const auto due = next_run_at(c.schedule, at(c.after));
        ASSERT_FALSE(due) << base::rfc3339_utc(*due);
        EXPECT_EQ(due.error().message(), std::string("invalid cron: ") + c.schedule + ": out of range");
    }
    // Starts exactly one day before the end. The range check refuses only a later start, so the
    // sum reaches Instant::max() without overflowing.
    const auto last = next_run_at("@every 1d", at("2262-04-10T23:47:16.854775807Z"));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, Instant::max());
}

}  // namespace
}  // namespace tavelin::scheduler

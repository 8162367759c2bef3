// Cron schedules read in the zone CTest gives the process (TZ): each zone has
// its own table, and the corpus holds answers of an independent parser for
// three zones.

#include "core/scheduler/schedule.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/scheduler/test_time.h"

namespace tavelin::scheduler {
namespace {

// getenv gives null when TZ is unset, and a std::string must not be built from a null pointer,
// hence the fallback.
std::string zone()
{
    const char* tz = std::getenv("TZ");
    return tz ? tz : "";
}

// One expectation: the schedule is read as wall time in the zone, while after and due are UTC
// instants. The due text is compared character by character with the printed result, so a new row
// must spell it as rfc3339_utc does.
struct Case {
    const char* what;
    const char* schedule;
    const char* after;
    const char* due;
};

// Cases every zone shares: the same wall times map to instants by the zone,
// so only patterns whose answer is the same everywhere belong here.
const std::vector<Case> common_cases = {
    {"seconds field", "*/10 * * * * *", "2025-03-01T10:00:05Z", "2025-03-01T10:00:10Z"},
    {"an occurrence equal to after does not count", "*/10 * * * * *", "2025-03-01T10:00:10Z", "2025-03-01T10:00:20Z"},
    {"every minute", "* * * * *", "2025-03-01T10:00:59.999999999Z", "2025-03-01T10:01:00Z"},
    {"minutes of the hour", "15,45 * * * *", "2025-03-01T10:20:00Z", "2025-03-01T10:45:00Z"},
};

// Paris is one hour ahead of UTC in winter and two in summer, so 08:00 is due at 07:00Z in March
// and at 06:00Z in June. On 30 March 2025 the wall clock jumps from 02:00 to 03:00 at 01:00Z,
// which is where a 02:30 schedule falls due. On 26 October 02:30 comes at 00:30Z and again at
// 01:30Z; once the first has passed, the next is a day later. The leap day after March 2097 is in
// 2104, because 2100 is not a leap year.
const std::map<std::string, std::vector<Case>> zone_cases = {
    {"Europe/Paris",
     {
         {"daily at exactly its time gives the next day", "0 8 * * *", "2025-03-01T07:00:00Z", "2025-03-02T07:00:00Z"},
         {"daily just before its time gives the same day", "0 8 * * *", "2025-03-01T06:59:59.9Z",
          "2025-03-01T07:00:00Z"},
         {"summer time", "0 8 * * *", "2025-06-01T12:00:00Z", "2025-06-02T06:00:00Z"},
         {"skipped by the spring change: due where the gap ends", "30 2 * * *", "2025-03-29T01:30:00Z",
          "2025-03-30T01:00:00Z"},
         {"the hour the gap skips", "0 2 * * *", "2025-03-29T12:00:00Z", "2025-03-30T01:00:00Z"},
         {"just after the gap", "0 3 * * *", "2025-03-29T12:00:00Z", "2025-03-30T01:00:00Z"},
         {"hourly into the gap", "0 * * * *", "2025-03-30T00:30:00Z", "2025-03-30T01:00:00Z"},
         {"quarter hours after the gap", "*/15 * * * *", "2025-03-30T01:00:00Z", "2025-03-30T01:15:00Z"},
         {"repeated by the autumn change, from its first pass", "30 2 * * *", "2025-10-26T00:30:00Z",
          "2025-10-27T01:30:00Z"},
         {"repeated, from inside its second pass", "30 2 * * *", "2025-10-26T01:10:00Z", "2025-10-26T01:30:00Z"},
         {"repeated, from long before: the first pass", "30 2 26 10 *", "2025-01-01T00:00:00Z", "2025-10-26T00:30:00Z"},
         {"hourly over the repeated hour follows the wall clock", "0 * * * *", "2025-10-26T00:30:00Z",
          "2025-10-26T02:00:00Z"},
         {"a leap day decades away", "0 0 29 2 *", "2097-03-01T00:00:00Z", "2104-02-28T23:00:00Z"},
         {"weekday names", "0 9 * * mon-FRI", "2025-03-01T00:00:00Z", "2025-03-03T08:00:00Z"},
         {"Sunday as 7", "0 9 * * 7", "2025-03-03T00:00:00Z", "2025-03-09T08:00:00Z"},
         {"month names", "0 0 1 Jul *", "2025-03-01T00:00:00Z", "2025-06-30T22:00:00Z"},
         {"either day field when both are restricted", "0 12 13 * FRI", "2025-03-08T00:00:00Z", "2025-03-13T11:00:00Z"},
         {"seven fields", "0 30 6 1 1 * 2027", "2025-03-01T00:00:00Z", "2027-01-01T05:30:00Z"},
         {"@yearly", "@yearly", "2025-03-01T00:00:00Z", "2025-12-31T23:00:00Z"},
         {"@monthly", "@monthly", "2025-03-01T00:00:00Z", "2025-03-31T22:00:00Z"},
         {"@weekly", "@weekly", "2025-03-01T00:00:00Z", "2025-03-01T23:00:00Z"},
         {"@daily", "@daily", "2025-03-01T00:00:00Z", "2025-03-01T23:00:00Z"},
         {"@hourly", "@hourly", "2025-03-01T00:00:00Z", "2025-03-01T01:00:00Z"},
     }},
    {"UTC",
     {
         {"daily at exactly its time gives the next day", "0 8 * * *", "2025-03-01T08:00:00Z", "2025-03-02T08:00:00Z"},
         {"daily just before its time gives the same day", "0 8 * * *", "2025-03-01T07:59:59.9Z",
          "2025-03-01T08:00:00Z"},
         {"no gap in UTC", "30 2 * * *", "2025-03-29T01:30:00Z", "2025-03-29T02:30:00Z"},
         {"no repeat in UTC", "30 2 * * *", "2025-10-26T00:30:00Z", "2025-10-26T02:30:00Z"},
         {"a leap day decades away", "0 0 29 2 *", "2097-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
         {"weekday names", "0 9 * * mon-FRI", "2025-03-01T00:00:00Z", "2025-03-03T09:00:00Z"},
         {"month names", "0 0 1 Jul *", "2025-03-01T00:00:00Z", "2025-07-01T00:00:00Z"},
         {"seven fields", "0 30 6 1 1 * 2027", "2025-03-01T00:00:00Z", "2027-01-01T06:30:00Z"},
         {"@yearly", "@ANNUALLY", "2025-03-01T00:00:00Z", "2026-01-01T00:00:00Z"},
         {"@midnight", "@midnight", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
     }},
    {"America/New_York",
     {
         {"daily in winter", "0 8 * * *", "2025-03-01T13:00:00Z", "2025-03-02T13:00:00Z"},
         {"skipped by the spring change: due where the gap ends", "30 2 * * *", "2025-03-08T07:30:00Z",
          "2025-03-09T07:00:00Z"},
         {"repeated by the autumn change, from its first pass", "30 1 * * *", "2025-11-02T05:30:00Z",
          "2025-11-03T06:30:00Z"},
         {"repeated, from inside its second pass", "30 1 * * *", "2025-11-02T06:10:00Z", "2025-11-02T06:30:00Z"},
         {"a leap day decades away", "0 0 29 2 *", "2097-03-01T00:00:00Z", "2104-02-29T05:00:00Z"},
     }},
};

// Takes strings so that both the table's C strings and the corpus's JSON values convert at the
// call.
void expect_due(const std::string& schedule, const std::string& after, const std::string& expected)
{
    // Every case fails on the same source lines, so the trace is what tells which schedule and
    // start instant went wrong.
    SCOPED_TRACE(schedule + " after " + after);
    const auto due = next_run_at(schedule, at(after));
    // A fatal assertion leaves just this function: a schedule that fails to parse is recorded as a
    // failure and the caller's loop goes on to its next case. It also guards the dereference
    // below.
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(base::rfc3339_utc(*due), expected);
}

// Adds the row's description to the trace set by expect_due, so a failure prints both.
void check(const Case& c)
{
    SCOPED_TRACE(c.what);
    expect_due(c.schedule, c.after, c.due);
}

TEST(ScheduleZoneTest, CronTimesAreReadInTheLocalZone)
{
    const auto found = zone_cases.find(zone());
    // The loop over found->second needs a real entry, so a zone without a table has to end the
    // test here.
    ASSERT_NE(found, zone_cases.end()) << "no table for TZ=" << zone();
    for (const Case& c : common_cases)
        check(c);
    for (const Case& c : found->second)
        check(c);
}

// Each process checks the corpus entries of its own zone; the other zones are covered by running
// the binary again with another TZ.
TEST(ScheduleZoneTest, AgreesWithTheCorpus)
{
    std::ifstream file(std::string(TAVELIN_SOURCE_DIR) + "/core/scheduler/testdata/cron_corpus.json");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    // Malformed JSON throws here, as does a missing key in the at() calls below, and GoogleTest
    // reports the exception as a failure.
    const auto corpus = nlohmann::json::parse(text.str());
    std::size_t checked = 0;
    for (const auto& entry : corpus.at("cases")) {
        if (entry.at("zone") != zone())
            continue;
        expect_due(entry.at("pattern"), entry.at("after"), entry.at("due"));
        ++checked;
    }
    // Without this count, a zone name that matches no entry would pass with nothing compared.
    // Exactly 100 matches still fail.
    EXPECT_GT(checked, 100u) << "the corpus has no cases for TZ=" << zone();
}

}  // namespace
}  // namespace tavelin::scheduler

#pragma once
// Internal: cron patterns and the search for the wall-clock times they name.
// Pure, no time zones: the caller maps wall-clock times to instants. Any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tavelin::scheduler {

// A date and time of day on the proleptic Gregorian calendar, in no zone.
struct CivilTime {
    std::int64_t year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;

    // Seconds since 1970-01-01 00:00:00 on the same calendar, and back.
    [[nodiscard]] std::int64_t seconds() const;
    [[nodiscard]] static CivilTime from_seconds(std::int64_t seconds);

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The values first, first + step, ... up to last of one field.
struct CronSpan {
    int first;
    int last;
    int step;
};

class CronPattern {
public:
    // Reads 5 fields (minute, hour, day of month, month, day of week), 6
    // (seconds first) or 7 (seconds first, year last), separated by white
    // space, or one of @yearly, @annually, @monthly, @weekly, @daily,
    // @midnight, @hourly. Fields hold `*`, numbers, lists, ranges and steps;
    // month and weekday names (JAN, MON) in any letter case; weekday 0 and 7
    // are Sunday. Errors are messages such as "expected between 5 and 7
    // fields, found 4" or "hour: 24 is out of range 0-23".
    [[nodiscard]] static tl::expected<CronPattern, std::string> parse(std::string_view text);

    // The first wall-clock time at or after `start` that the pattern names,
    // looking no further than the end of `last_year`; none when there is none.
    // Day of month and day of week combine as in standard cron: when both are
    // restricted (neither begins with '*') a day matching either counts.
    [[nodiscard]] std::optional<CivilTime> first_at_or_after(CivilTime start, std::int64_t last_year) const;

private:
    bool day_matches(std::int64_t year, int month, int day) const;
    bool year_matches(std::int64_t year) const;

    std::uint64_t seconds_ = 0;  // bit n: second n
    std::uint64_t minutes_ = 0;
    std::uint32_t hours_ = 0;
    std::uint32_t days_ = 0;     // bits 1 to 31
    std::uint16_t months_ = 0;   // bits 1 to 12
    std::uint8_t weekdays_ = 0;  // bit 0 Sunday to bit 6 Saturday
    bool day_of_month_star_ = true;
    bool day_of_week_star_ = true;
    std::vector<CronSpan> years_;  // empty: every year
};

}  // namespace tavelin::scheduler

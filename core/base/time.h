#pragma once
// Wall-clock times as RFC 3339 text in UTC, as written in audit lines and read
// from stored records and peers. Conversions use civil-calendar arithmetic of
// our own (the standard library here has no time zone database), so they do
// not depend on the process's time zone. Any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tavelin::base {

using SystemTime = std::chrono::system_clock::time_point;

// Returns "YYYY-MM-DDTHH:MM:SS.mmmZ" exactly: the milliseconds are truncated
// toward the past, never rounded up into the next second.
std::string rfc3339_utc_millis(SystemTime t);

// Returns "YYYY-MM-DDTHH:MM:SSZ", the fraction truncated.
std::string rfc3339_utc_seconds(SystemTime t);

// Returns the time exactly: no fraction for a whole second, else the fewest of
// 3, 6 or 9 digits that hold it ("08:00:00Z", "08:00:00.120Z",
// "08:00:00.000001Z", "08:00:00.000000001Z").
std::string rfc3339_utc(SystemTime t);

// Returns the time with exactly nine fractional digits, so that the text order
// of such stamps is their time order.
std::string rfc3339_utc_nanos(SystemTime t);

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of digits
// (kept to the clock's resolution, the rest truncated), and "Z" or an offset
// "+hh:mm" / "-hh:mm"; the separators 'T' and 'Z' may be lower case. Fails with
// invalid_input on any other form, on a date or time that does not exist (Feb
// 30, hour 24, second 60: the clock has no leap seconds), and on a time outside
// the system clock's range (about the years 1678 to 2261).
[[nodiscard]] Result<SystemTime> parse_rfc3339(std::string_view text);

inline constexpr std::int64_t seconds_per_day = 86'400;

// Days since 1970-01-01 in the proleptic Gregorian calendar, after Howard
// Hinnant's "days_from_civil"; exact for negative years and days too. `month`
// is 1 to 12 and `day` 1 to 31.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

struct CivilDate {
    std::int64_t year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

// The inverse of days_from_civil.
constexpr CivilDate civil_from_days(std::int64_t days)
{
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) /
                                     365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Days in `month` (1 to 12) of `year`, leap years counted.
constexpr int days_in_month(std::int64_t year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Milliseconds since 1970-01-01T00:00:00Z, rounded toward the past (so times
// before 1970 are negative and keep their calendar second).
std::int64_t unix_millis(SystemTime t);
// The inverse; values beyond the system clock's range saturate at its ends.
SystemTime from_unix_millis(std::int64_t ms);

// The same text forms over Unix milliseconds, for stored times that may lie
// beyond the system clock's range: years 0000 to 9999. Formatting clamps to that
// range; parsing rejects what lies outside it (the fraction is truncated to
// milliseconds).
std::string rfc3339_utc_millis_from_unix(std::int64_t ms);
[[nodiscard]] Result<std::int64_t> parse_rfc3339_unix_millis(std::string_view text);

}  // namespace tavelin::base

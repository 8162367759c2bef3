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

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of digits
// (kept to the clock's resolution, the rest truncated), and "Z" or an offset
// "+hh:mm" / "-hh:mm"; the separators 'T' and 'Z' may be lower case. Fails with
// invalid_input on any other form, on a date or time that does not exist (Feb
// 30, hour 24, second 60: the clock has no leap seconds), and on a time outside
// the system clock's range (about the years 1678 to 2261).
[[nodiscard]] Result<SystemTime> parse_rfc3339(std::string_view text);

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

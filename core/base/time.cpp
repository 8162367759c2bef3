/*
 * Converts between clock times or Unix milliseconds and RFC 3339 text. Formatting ends in one
 * writer, which takes whole seconds rounded toward the past and a fraction that is never negative,
 * so times before 1970 need no special case there. Parsing goes through one reader that yields
 * seconds and nanoseconds with the offset already applied; each public parser then checks the
 * range of its own result type. Nothing here keeps state between calls.
 */
#include "core/base/time.h"

#include <algorithm>
#include <limits>
#include <ratio>

#include "core/base/text.h"

namespace tavelin::base {
namespace {

constexpr std::int64_t seconds_per_day = 86'400;
constexpr std::int64_t millis_per_day = seconds_per_day * 1000;

// The first and last milliseconds whose year has four digits, which is all the year field of the
// text can hold.
constexpr std::int64_t first_millis = days_from_civil(0, 1, 1) * millis_per_day;
constexpr std::int64_t last_millis = days_from_civil(9999, 12, 31) * millis_per_day + millis_per_day - 1;

// Division rounded down, where the built-in one rounds toward zero. For -1 second and 86'400 the
// built-in quotient is 0; the remainder is not zero and the signs differ, so the result is day -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Writes `value` as exactly `width` decimal digits ending just before `end`.
// `value` must fit.
void put_digits(char* end, int value, int width)
{
    // Fills from the last digit back, so small values get leading zeros: 7 with width 2 becomes
    // "07". A negative value would give characters below '0'.
    for (int i = 0; i < width; ++i, value /= 10)
        *--end = static_cast<char>('0' + value % 10);
}

// Writes "YYYY-MM-DDTHH:MM:SS", then `fraction_digits` digits of `fraction`
// (a count of 10^-digits seconds) after a '.', when there are any, then 'Z'.
// Written digit by digit: every audit line carries one, and the printf family
// costs more than the rest of the line.
std::string format_utc(std::int64_t seconds_since_epoch, std::int64_t fraction, int fraction_digits)
{
    const std::int64_t days = floor_div(seconds_since_epoch, seconds_per_day);
    // Within 0 to 86'399 because the day was rounded down: second -1 is day -1, second 86'399, or
    // 23:59:59.
    const auto seconds = static_cast<int>(seconds_since_epoch - days * seconds_per_day);
    const CivilDate date = civil_from_days(days);
    // The separators are already in place; each call below passes the index just past its field.
    char text[] = "0000-00-00T00:00:00.000000000Z";
    // The year fits four digits: callers pass either clamped milliseconds or a 64-bit count of
    // nanoseconds, which spans only 1677 to 2262.
    put_digits(text + 4, static_cast<int>(date.year), 4);
    put_digits(text + 7, date.month, 2);
    put_digits(text + 10, date.day, 2);
    put_digits(text + 13, seconds / 3600, 2);
    put_digits(text + 16, seconds / 60 % 60, 2);
    put_digits(text + 19, seconds % 60, 2);
    if (fraction_digits == 0) {
        // Overwrites the '.', so the text ends after 20 characters.
        text[19] = 'Z';
        return std::string(text, 20);
    }
    // put_digits writes whole ints; nine digits of nanoseconds fit one.
    put_digits(text + 20 + fraction_digits, static_cast<int>(fraction), fraction_digits);
    // With three digits the fraction fills 20 to 22 and 'Z' lands at 23, giving 24 characters.
    text[20 + fraction_digits] = 'Z';
    return std::string(text, static_cast<std::size_t>(21 + fraction_digits));
}

std::string format_unix_millis(std::int64_t ms, bool with_millis)
{
    ms = std::clamp(ms, first_millis, last_millis);
    const std::int64_t seconds = floor_div(ms, 1000);
    // The remainder is 0 to 999 even before 1970: -1 ms is second -1 and 999 ms.
    return format_utc(seconds, ms - seconds * 1000, with_millis ? 3 : 0);
}

struct SecondsAndNanos {
    std::int64_t seconds;
    std::int64_t nanos;  // 0 to 999'999'999
};

SecondsAndNanos split_nanos(SystemTime t)
{
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // By remainder: the earliest value's floored second times 10^9 would overflow.
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    // The remainder takes the sign of the count, so one second is borrowed: -1 ns becomes second
    // -1 and 999'999'999 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    return {seconds, nanos};
}

// An instant read from text: whole seconds since the epoch and nanoseconds.
struct Instant {
    std::int64_t seconds;
    std::int64_t nanos;  // 0 to 999'999'999
};

// A cursor over text it does not own. A failed match leaves the position alone, so calls can be
// chained with && and alternatives tried in turn.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool digits(std::size_t count, int& value)
    {
        // The position never passes the end, so this subtraction cannot wrap.
        if (text_.size() - pos_ < count)
            return false;
        // On a non-digit the caller's value is left partly read and must not be used.
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return true;
    }

    bool literal(char lower, char upper)
    {
        if (pos_ < text_.size() && (text_[pos_] == lower || text_[pos_] == upper)) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool literal(char c) { return literal(c, c); }

    bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    // Does not check for the end; call it only after at_digit() has returned true.
    char next() { return text_[pos_++]; }
    bool at_end() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Quotes at most 64 bytes of the input, cut between characters and then repaired, so the message
// stays short and valid UTF-8 whatever was passed in. The result converts to a Result of any value
// type, which lets all the parsers share it.
tl::unexpected<Error> parse_failure(std::string_view text, std::string_view reason)
{
    // Appended, not "\"" + a temporary: g++ 12 takes that for an overlapping copy (-Wrestrict).
    std::string message = "\"";
    message += repair_utf8(truncate_utf8(text, 64));
    if (text.size() > 64)
        message += "…";
    message += "\" is not an RFC 3339 time: ";
    message += reason;
    return make_error(ErrorCode::invalid_input, std::move(message));
}

Result<Instant> parse_instant(std::string_view text)
{
    Reader in(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!(in.digits(4, year) && in.literal('-') && in.digits(2, month) && in.literal('-') && in.digits(2, day) &&
          in.literal('T', 't') && in.digits(2, hour) && in.literal(':') && in.digits(2, minute) && in.literal(':') &&
          in.digits(2, second)))
        return parse_failure(text, "expected YYYY-MM-DDTHH:MM:SS");
    // The month must be tested first: days_in_month uses it as an array index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return parse_failure(text, "no such date");
    // Tested before the general time check, which would otherwise report it as no such time.
    if (second == 60)
        return parse_failure(text, "leap seconds are not supported");
    if (hour > 23 || minute > 59 || second > 59)
        return parse_failure(text, "no such time of day");

    std::int64_t nanos = 0;
    if (in.literal('.')) {
        if (!in.at_digit())
            return parse_failure(text, "expected digits after '.'");
        // The weight of the first fractional digit in nanoseconds, so ".5" gives 500'000'000.
        // After nine digits it reaches 0 and further digits add nothing, so a fraction of any
        // length is truncated without overflow.
        std::int64_t scale = 100'000'000;
        while (in.at_digit()) {
            nanos += (in.next() - '0') * scale;
            scale /= 10;
        }
    }

    int offset_seconds = 0;
    if (!in.literal('z', 'Z')) {
        int sign = 0;
        if (in.literal('+'))
            sign = 1;
        else if (in.literal('-'))
            sign = -1;
        int offset_hours = 0, offset_minutes = 0;
        if (sign == 0 || !in.digits(2, offset_hours) || !in.literal(':') || !in.digits(2, offset_minutes))
            return parse_failure(text, "expected \"Z\" or an offset such as \"+02:00\"");
        if (offset_hours > 23 || offset_minutes > 59)
            return parse_failure(text, "no such offset");
        // The sign covers the minutes too: "-05:30" is -19'800 seconds.
        offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
    if (!in.at_end())
        return parse_failure(text, "unexpected text after the time");

    // Local time is UTC plus the offset, so the offset is subtracted: 08:00:00+02:00 is 06:00:00Z.
    // This can move the instant outside the years 0000 to 9999, which callers must check.
    const std::int64_t seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 +
                                 second - offset_seconds;
    return Instant{seconds, nanos};
}

}  // namespace

std::string rfc3339_utc_millis(SystemTime t)
{
    return format_unix_millis(unix_millis(t), true);
}

std::string rfc3339_utc_seconds(SystemTime t)
{
    return format_unix_millis(unix_millis(t), false);
}

std::string rfc3339_utc(SystemTime t)
{
    const auto [seconds, nanos] = split_nanos(t);
    // Tested from coarse to fine, since a multiple of 1'000'000 is also one of 1000 and would
    // otherwise get six digits. 120'000'000 ns becomes 120 with three digits.
    if (nanos == 0)
        return format_utc(seconds, 0, 0);
    if (nanos % 1'000'000 == 0)
        return format_utc(seconds, nanos / 1'000'000, 3);
    if (nanos % 1000 == 0)
        return format_utc(seconds, nanos / 1000, 6);
    return format_utc(seconds, nanos, 9);
}

std::string rfc3339_utc_nanos(SystemTime t)
{
    const auto [seconds, nanos] = split_nanos(t);
    return format_utc(seconds, nanos, 9);
}

std::string rfc3339_utc_millis_from_unix(std::int64_t ms)
{
    return format_unix_millis(ms, true);
}

Result<SystemTime> parse_rfc3339(std::string_view text)
{
    const Instant instant = TRY(parse_instant(text));
    using Ticks = SystemTime::duration;
    // With a coarser clock, ticks_per_nano below would be 0 and drop the fraction.
    static_assert(std::ratio_less_equal_v<Ticks::period, std::nano>, "the clock must count nanoseconds or finer");
    constexpr auto ticks_per_second = static_cast<__int128>(Ticks::period::den / Ticks::period::num);
    constexpr auto ticks_per_nano = static_cast<__int128>(Ticks::period::den / Ticks::period::num / 1'000'000'000);
    // Computed in 128 bits because year 9999 in nanoseconds is about 2.5 * 10^20, beyond 64 bits.
    // The range test must come before the narrowing cast.
    const __int128 ticks = instant.seconds * ticks_per_second + instant.nanos * ticks_per_nano;
    if (ticks < std::numeric_limits<Ticks::rep>::min() || ticks > std::numeric_limits<Ticks::rep>::max())
        return parse_failure(text, "outside the range of the system clock");
    return SystemTime(Ticks(static_cast<Ticks::rep>(ticks)));
}

Result<std::int64_t> parse_rfc3339_unix_millis(std::string_view text)
{
    const Instant instant = TRY(parse_instant(text));
    // The nanoseconds count forward from the second, so dropping the rest rounds toward the past
    // before 1970 as well.
    const std::int64_t ms = instant.seconds * 1000 + instant.nanos / 1'000'000;
    // An offset can cross the limit even when the written year is fine: 9999-12-31T23:30:00-01:00
    // falls in year 10000.
    if (ms < first_millis || ms > last_millis)
        return parse_failure(text, "outside the years 0000 to 9999");
    return ms;
}

std::int64_t unix_millis(SystemTime t)
{
    // A plain duration_cast would round toward zero and turn -1 ns into 0 ms instead of -1.
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_unix_millis(std::int64_t ms)
{
    using namespace std::chrono;
    // Both limits round inward. Rounding the lowest down would give a millisecond that starts
    // before the clock's range, and converting it to ticks would overflow.
    constexpr std::int64_t lowest = ceil<milliseconds>(SystemTime::min().time_since_epoch()).count();
    constexpr std::int64_t highest = floor<milliseconds>(SystemTime::max().time_since_epoch()).count();
    return SystemTime(duration_cast<SystemTime::duration>(milliseconds(std::clamp(ms, lowest, highest))));
}

}  // namespace tavelin::base

/*
 * Turns a cron pattern's text into bit masks and searches them for the next matching wall-clock
 * time. parse splits the text into fields, swaps a nickname for its six-field form and sends each
 * field through parse_field, parse_item and parse_value, which yield CronSpans. mask_of folds
 * these into one mask per field, while years stay spans because their range is too wide for a
 * mask. first_at_or_after then checks a candidate time from the year down to the second. An error
 * inside a field comes back as a message starting with that field's name.
 */
#include "core/scheduler/cron.h"

#include <array>
#include <bit>
#include <charconv>

#include "core/base/text.h"
#include "core/base/time.h"

namespace tavelin::scheduler {
namespace {

using base::seconds_per_day;

struct FieldSpec {
    std::string_view name;
    int min;
    int max;
    const std::array<std::string_view, 12>* names;  // value min + i is names[i]; may be null
    // The value of names[0]: "mar" at index 2 gives 1 + 2 = 3, "tue" at index 2 gives 0 + 2 = 2.
    int name_base;
};

constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Has twelve slots to share its type with month_names. The last five are empty and parse_value
// skips them; otherwise the empty end of "1-" would match slot 7 and read as Sunday.
constexpr std::array<std::string_view, 12> weekday_names = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec second_field{"second", 0, 59, nullptr, 0};
constexpr FieldSpec minute_field{"minute", 0, 59, nullptr, 0};
constexpr FieldSpec hour_field{"hour", 0, 23, nullptr, 0};
constexpr FieldSpec day_field{"day of month", 1, 31, nullptr, 0};
constexpr FieldSpec month_field{"month", 1, 12, &month_names, 1};
// Goes up to 7 so that Sunday can be written as 0 or 7; CronPattern::parse folds the two together.
constexpr FieldSpec weekday_field{"day of week", 0, 7, &weekday_names, 0};
constexpr FieldSpec year_field{"year", 1970, 9999, nullptr, 0};

using Parsed = tl::expected<std::vector<CronSpan>, std::string>;

tl::unexpected<std::string> field_error(const FieldSpec& spec, std::string_view what)
{
    std::string message(spec.name);
    message += ": ";
    message += what;
    return tl::unexpected(std::move(message));
}

// Names must match whole, in any letter case: "JAN" is 1, while "JANUARY" falls through to the
// number check and is refused.
tl::expected<int, std::string> parse_value(const FieldSpec& spec, std::string_view text)
{
    if (spec.names) {
        const std::string lower = base::ascii_lowercase(text);
        for (std::size_t i = 0; i < spec.names->size(); ++i)
            if (!(*spec.names)[i].empty() && lower == (*spec.names)[i])
                return spec.name_base + static_cast<int>(i);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tells a number too large for int from text that is no number: 99999999999 makes from_chars
    // fail but is all digits, so it gets the range message. It also refuses "-5", which from_chars
    // would accept.
    const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only || end != text.data() + text.size() || error != std::errc()) {
        if (digits_only)
            return field_error(spec, std::string(text) + " is out of range " + std::to_string(spec.min) + "-" +
                                         std::to_string(spec.max));
        return field_error(spec,
                           "\"" + base::repair_utf8(text) + "\" is not a number" + (spec.names ? " or a name" : ""));
    }
    if (value < spec.min || value > spec.max)
        return field_error(spec, std::to_string(value) + " is out of range " + std::to_string(spec.min) + "-" +
                                     std::to_string(spec.max));
    return value;
}

// One list item: "*", "v", "a-b", each optionally followed by "/step".
tl::expected<CronSpan, std::string> parse_item(const FieldSpec& spec, std::string_view item)
{
    if (item.empty())
        return field_error(spec, "empty list item");
    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
        range = item.substr(0, slash);
        const std::string_view step_text = item.substr(slash + 1);
        const auto [end, error] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
        // from_chars stops at the first character it can't use, so `end` must reach the end of the
        // text or "5x" would pass as 5. A step of 0 would keep the loop in mask_of from ever
        // ending.
        if (step_text.empty() || error != std::errc() || end != step_text.data() + step_text.size() || step < 1)
            return field_error(spec, "\"" + base::repair_utf8(step_text) + "\" is not a step (a whole number from 1)");
        stepped = true;
    }
    if (range.empty())
        return field_error(spec, "nothing before \"/\"");
    if (range == "*")
        return CronSpan{spec.min, spec.max, step};
    int first = 0;
    int last = 0;
    // A leading dash leaves an empty first value, so "-5" fails in parse_value as not a number.
    if (const auto dash = range.find('-'); dash != std::string_view::npos) {
        auto a = parse_value(spec, range.substr(0, dash));
        if (!a)
            return tl::unexpected(std::move(a).error());
        auto b = parse_value(spec, range.substr(dash + 1));
        if (!b)
            return tl::unexpected(std::move(b).error());
        first = *a;
        last = *b;
        // "FRI-SUN": Sunday closes a weekday range as 7.
        if (&spec == &weekday_field && last == 0 && first > 0)
            last = 7;
        // Comes after the Sunday adjustment: "fri-sun" is 5-7 by now and passes, "sun-sun" stays
        // 0-0, and "5-1" is refused.
        if (first > last)
            return field_error(spec, "range " + std::string(range) + " runs backwards");
    } else {
        auto a = parse_value(spec, range);
        if (!a)
            return tl::unexpected(std::move(a).error());
        first = *a;
        // "5/15" counts from 5 to the end of the field.
        last = stepped ? spec.max : first;
    }
    return CronSpan{first, last, step};
}

// Splits at commas and keeps empty items, so "1,,2" and "1," reach parse_item with an empty text
// and are refused there. The result has at least one span.
Parsed parse_field(const FieldSpec& spec, std::string_view text)
{
    std::vector<CronSpan> terms;
    std::size_t at = 0;
    while (true) {
        const auto comma = text.find(',', at);
        const std::string_view item = text.substr(at, comma == std::string_view::npos ? text.npos : comma - at);
        auto term = parse_item(spec, item);
        if (!term)
            return tl::unexpected(std::move(term).error());
        terms.push_back(*term);
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return terms;
}

template <class Mask>
Mask mask_of(const std::vector<CronSpan>& terms)
{
    Mask mask = 0;
    for (const CronSpan& t : terms)
        for (int v = t.first; v <= t.last; v += t.step)
            mask |= static_cast<Mask>(Mask{1} << v);
    return mask;
}

// The lowest set bit at or above `from`, or -1.
template <class Mask>
int next_bit(Mask mask, int from)
{
    // Shifting by the full width of the type or more is undefined. With bits 0, 15, 30 and 45, a
    // start of 16 leaves bit 14 lowest after the shift, giving 30; a start of 46 leaves nothing,
    // giving -1.
    if (from >= static_cast<int>(sizeof(Mask) * 8))
        return -1;
    const auto rest = static_cast<std::uint64_t>(mask) >> from;
    return rest == 0 ? -1 : from + std::countr_zero(rest);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields are views into `text`, which must outlive them. A run of white space separates once,
// and space at either end makes no field.
std::vector<std::string_view> split_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_space(text[at]))
            ++at;
        if (at > start)
            fields.push_back(text.substr(start, at - start));
    }
    return fields;
}

// Returns views of string literals, so they stay valid after `lower` is gone. An empty view means
// the word is unknown.
std::string_view nickname_pattern(std::string_view word)
{
    const std::string lower = base::ascii_lowercase(word);
    if (lower == "@yearly" || lower == "@annually")
        return "0 0 0 1 1 *";
    if (lower == "@monthly")
        return "0 0 0 1 * *";
    if (lower == "@weekly")
        return "0 0 0 * * 0";
    if (lower == "@daily" || lower == "@midnight")
        return "0 0 0 * * *";
    if (lower == "@hourly")
        return "0 0 * * * *";
    return {};
}

// 0 Sunday to 6 Saturday; 1970-01-01 was a Thursday.
int weekday_of(std::int64_t year, int month, int day)
{
    const std::int64_t days = base::days_from_civil(year, month, day);
    // days % 7 lies in -6 to 6, and adding 11 keeps it positive for dates before 1970. Day 0 gives
    // 11 % 7 = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
    return static_cast<int>(((days % 7) + 11) % 7);
}

}  // namespace

std::int64_t CivilTime::seconds() const
{
    return base::days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
}

CivilTime CivilTime::from_seconds(std::int64_t seconds)
{
    std::int64_t days = seconds / seconds_per_day;
    std::int64_t in_day = seconds % seconds_per_day;
    // Division rounds toward zero, so times before 1970 need a correction: -1 gives day 0 and -1
    // s, which becomes day -1 and 86399 s, or 1969-12-31 23:59:59.
    if (in_day < 0) {
        in_day += seconds_per_day;
        --days;
    }
    const base::CivilDate date = base::civil_from_days(days);
    const auto s = static_cast<int>(in_day);
    return {date.year, date.month, date.day, s / 3600, s / 60 % 60, s % 60};
}

tl::expected<CronPattern, std::string> CronPattern::parse(std::string_view text)
{
    std::vector<std::string_view> fields = split_fields(text);
    if (fields.empty())
        return tl::unexpected(std::string("empty pattern"));
    if (fields[0].starts_with('@')) {
        const std::string_view expanded = nickname_pattern(fields[0]);
        if (expanded.empty())
            return tl::unexpected("unknown nickname \"" + base::repair_utf8(fields[0]) + "\"");
        // Checked after the lookup, so "@every 5m" is reported as an unknown nickname rather than
        // as one that stands alone.
        if (fields.size() > 1)
            return tl::unexpected("\"" + std::string(fields[0]) + "\" stands alone");
        fields = split_fields(expanded);
    }
    if (fields.size() < 5 || fields.size() > 7)
        return tl::unexpected("expected between 5 and 7 fields, found " + std::to_string(fields.size()));
    // The added "0" moves the minutes to index 1, where specs expects them, and makes the pattern
    // match at second 0 only. From here on there are 6 or 7 fields.
    if (fields.size() == 5)
        fields.insert(fields.begin(), "0");

    const FieldSpec* specs[] = {&second_field, &minute_field,  &hour_field, &day_field,
                                &month_field,  &weekday_field, &year_field};
    std::vector<CronSpan> terms[7];
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto parsed = parse_field(*specs[i], fields[i]);
        if (!parsed)
            return tl::unexpected(std::move(parsed).error());
        terms[i] = std::move(*parsed);
    }

    CronPattern p;
    p.seconds_ = mask_of<std::uint64_t>(terms[0]);
    p.minutes_ = mask_of<std::uint64_t>(terms[1]);
    p.hours_ = mask_of<std::uint32_t>(terms[2]);
    p.days_ = mask_of<std::uint32_t>(terms[3]);
    p.months_ = mask_of<std::uint16_t>(terms[4]);
    const auto weekdays = mask_of<std::uint16_t>(terms[5]);
    // "fri-sun" has set bits 5, 6 and 7; the shift copies bit 7 to bit 0 and the mask drops bit 7,
    // leaving 0, 5 and 6.
    p.weekdays_ = static_cast<std::uint8_t>((weekdays | (weekdays >> 7)) & 0x7F);  // 7 is Sunday too
    p.day_of_month_star_ = fields[3].starts_with('*');
    p.day_of_week_star_ = fields[5].starts_with('*');
    if (fields.size() == 7) {
        const std::vector<CronSpan>& years = terms[6];
        // A plain "*" is stored as no spans, which year_matches takes as every year, even one
        // outside 1970-9999.
        const bool every_year = years.size() == 1 && years[0].first == year_field.min &&
                                years[0].last == year_field.max && years[0].step == 1;
        if (!every_year)
            p.years_ = years;
    }
    return p;
}

bool CronPattern::year_matches(std::int64_t year) const
{
    if (years_.empty())
        return true;
    // 2030-2040/5 accepts 2030, 2035 and 2040. The lower bound is tested first, so the remainder
    // is never taken of a negative number.
    for (const CronSpan& t : years_)
        if (year >= t.first && year <= t.last && (year - t.first) % t.step == 0)
            return true;
    return false;
}

bool CronPattern::day_matches(std::int64_t year, int month, int day) const
{
    const bool by_date = (days_ >> day) & 1u;
    const bool by_weekday = (weekdays_ >> weekday_of(year, month, day)) & 1u;
    if (day_of_month_star_ || day_of_week_star_)
        return by_date && by_weekday;
    return by_date || by_weekday;
}

// The start must be a valid date and time, since its fields are used as shift counts and carried
// without a range check.
std::optional<CivilTime> CronPattern::first_at_or_after(CivilTime t, std::int64_t last_year) const
{
    // Each step either accepts the current field or moves it to its next
    // candidate, resetting the smaller fields; the loop ends when all fields
    // accept or the years run out.
    auto next_day = [&t] {
        t.hour = t.minute = t.second = 0;
        if (++t.day > base::days_in_month(t.year, t.month)) {
            t.day = 1;
            if (++t.month > 12) {
                t.month = 1;
                ++t.year;
            }
        }
    };
    // Each pass starts again at the year, because a carry from a smaller field may have changed
    // any larger one. For a date that doesn't exist, such as February 30, this bound is what ends
    // the search.
    while (t.year <= last_year) {
        if (!year_matches(t.year)) {
            t = CivilTime{t.year + 1, 1, 1, 0, 0, 0};
            continue;
        }
        if (!((months_ >> t.month) & 1u)) {
            const int month = next_bit(months_, t.month);
            t = month < 0 ? CivilTime{t.year + 1, 1, 1, 0, 0, 0} : CivilTime{t.year, month, 1, 0, 0, 0};
            continue;
        }
        // Days are tried one by one, not through next_bit, because a match also depends on the
        // weekday and the month's length.
        if (!day_matches(t.year, t.month, t.day)) {
            next_day();
            continue;
        }
        const int hour = next_bit(hours_, t.hour);
        if (hour < 0) {
            next_day();
            continue;
        }
        // The smaller fields restart only when the hour moves. From 8:30 with hour 9 wanted the
        // search must go on at 9:00, or 9:00 to 9:29 would be missed; in an hour that already
        // fits, the start's minutes still count.
        if (hour != t.hour) {
            t.hour = hour;
            t.minute = t.second = 0;
        }
        const int minute = next_bit(minutes_, t.minute);
        if (minute < 0) {
            t.minute = t.second = 0;
            if (++t.hour > 23)
                next_day();
            continue;
        }
        if (minute != t.minute) {
            t.minute = minute;
            t.second = 0;
        }
        const int second = next_bit(seconds_, t.second);
        if (second < 0) {
            t.second = 0;
            // The carry may land on a minute, hour or day the pattern excludes; the next pass
            // moves on from there.
            if (++t.minute > 59) {
                t.minute = 0;
                if (++t.hour > 23)
                    next_day();
            }
            continue;
        }
        t.second = second;
        return t;
    }
    return std::nullopt;
}

}  // namespace tavelin::scheduler

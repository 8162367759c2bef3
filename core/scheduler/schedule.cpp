#include "core/scheduler/schedule.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/scheduler/cron.h"

namespace tavelin::scheduler {
namespace {

using base::seconds_per_day;
constexpr std::int64_t shortest_interval = 60;
constexpr std::int64_t longest_interval = 366 * seconds_per_day;
// No wall-clock time after this year maps into the clock's range.
constexpr std::int64_t last_clock_year = 2262;

Error out_of_range(std::string_view schedule)
{
    return Error::invalid_cron(base::repair_utf8(schedule) + ": out of range");
}

// The seconds of an interval schedule's rest: a whole number and one unit,
// from a minute to 366 days.
Result<std::int64_t> interval_seconds(std::string_view trimmed)
{
    const std::string_view rest = base::trim_white_space(trimmed.substr(6));
    auto refuse = [rest] {
        return tl::unexpected(Error::invalid_cron("@every " + base::repair_utf8(rest) +
                                                  ": expected a whole number of s, m, h or d, at least one minute"));
    };
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0 || rest.size() != digits + 1)
        return refuse();
    std::int64_t count = 0;
    if (std::from_chars(rest.data(), rest.data() + digits, count).ec != std::errc())
        return refuse();
    std::int64_t unit = 0;
    switch (rest[digits]) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = seconds_per_day;
        break;
    default:
        return refuse();
    }
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(count, unit, &seconds) || seconds < shortest_interval || seconds > longest_interval)
        return refuse();
    return seconds;
}

struct LocalTime {
    std::int64_t wall;    // seconds since 1970-01-01 00:00:00 on the local calendar
    std::int64_t offset;  // wall minus UTC
};

std::optional<LocalTime> local_at(std::int64_t seconds)
{
    const std::time_t t = seconds;
    std::tm local{};
    if (!localtime_r(&t, &local))
        return std::nullopt;
    return LocalTime{seconds + local.tm_gmtoff, local.tm_gmtoff};
}

// The first second in [low, high] whose wall time is at least `wall`: where a
// gap in the local times that contains `wall` ends.
std::int64_t gap_end(std::int64_t low, std::int64_t high, std::int64_t wall)
{
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        const auto local = local_at(middle);
        if (local && local->wall >= wall)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

Result<Instant> cron_after(const CronPattern& pattern, std::string_view schedule, Instant after)
{
    tzset();
    const std::int64_t after_second = std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count();
    const auto at_after = local_at(after_second);
    if (!at_after)
        return tl::unexpected(out_of_range(schedule));

    // Occurrences are whole seconds, so the first candidate wall time is one
    // second past `after`'s, and an instant is later than `after` exactly
    // when it is later than `after_second`.
    std::int64_t wall_from = at_after->wall + 1;
    while (true) {
        const auto found = pattern.first_at_or_after(CivilTime::from_seconds(wall_from), last_clock_year);
        if (!found)
            return tl::unexpected(out_of_range(schedule));
        const std::int64_t wall = found->seconds();

        // Every instant later than `after` showing `wall` has the offset in
        // force at `after` or a day past `wall`: zones change their offset at
        // most once in such a span. A wall time further off than a day takes
        // the offset from a day before it instead.
        std::int64_t offset_before = at_after->offset;
        if (wall - seconds_per_day > at_after->wall) {
            const auto before = local_at(wall - seconds_per_day);
            if (!before)
                return tl::unexpected(out_of_range(schedule));
            offset_before = before->offset;
        }
        const auto later = local_at(wall + seconds_per_day);
        if (!later)
            return tl::unexpected(out_of_range(schedule));
        const std::int64_t offset_after = later->offset;

        std::optional<std::int64_t> due;
        if (offset_before == offset_after) {
            const std::int64_t candidate = wall - offset_before;
            if (candidate > after_second)
                due = candidate;
        } else {
            const std::int64_t candidates[] = {wall - offset_before, wall - offset_after};
            bool shown = false;
            for (const std::int64_t candidate : candidates) {
                const auto local = local_at(candidate);
                if (!local || local->wall != wall)
                    continue;
                shown = true;
                if (candidate > after_second && (!due || candidate < *due))
                    due = candidate;
            }
            if (!shown) {
                const auto [low, high] = std::minmax(candidates[0], candidates[1]);
                const std::int64_t end = gap_end(low, high, wall);
                if (end > after_second)
                    due = end;
            }
        }
        if (due) {
            constexpr std::int64_t last_second =
                std::chrono::floor<std::chrono::seconds>(Instant::max().time_since_epoch()).count();
            if (*due > last_second)
                return tl::unexpected(out_of_range(schedule));
            return Instant(std::chrono::seconds(*due));
        }
        wall_from = wall + 1;
    }
}

}  // namespace

Result<Schedule> Schedule::parse(std::string_view text)
{
    Schedule schedule;
    schedule.text_ = std::string(text);
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.size() >= 6 && trimmed.starts_with("@every")) {
        schedule.interval_seconds_ = TRY(interval_seconds(trimmed));
        return schedule;
    }
    auto pattern = CronPattern::parse(text);
    if (!pattern)
        return tl::unexpected(Error::invalid_cron(std::move(pattern).error()));
    schedule.pattern_ = std::make_shared<const CronPattern>(std::move(*pattern));
    return schedule;
}

Result<Instant> Schedule::next_after(Instant after) const
{
    if (pattern_)
        return cron_after(*pattern_, text_, after);
    const auto step = std::chrono::seconds(interval_seconds_);
    if (after > Instant::max() - step)
        return tl::unexpected(out_of_range(text_));
    return after + step;
}

Result<Instant> next_run_at(std::string_view schedule, Instant after)
{
    return TRY(Schedule::parse(schedule)).next_after(after);
}

}  // namespace tavelin::scheduler

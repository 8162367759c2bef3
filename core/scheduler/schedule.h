#pragma once
// When a routine's schedule next falls due. Pure apart from reading the
// operating system's time zone at each call; any thread.

#include <memory>
#include <string>
#include <string_view>

#include "core/scheduler/records.h"

namespace tavelin::scheduler {

class CronPattern;

// Returns the first instant strictly after `after` at which `schedule` falls
// due. Two forms:
// - "@every" (exact bytes, after trimming white space), a whole number and one
//   of the units s, m, h, d, from one minute to 366 days: `after` plus that
//   many seconds of real time, the fraction kept. Any other text after
//   "@every" fails with "@every {rest}: expected a whole number of s, m, h or
//   d, at least one minute".
// - a cron pattern (see CronPattern::parse) read in the local time zone: the
//   next matching wall-clock time after `after`'s local time, as the earliest
//   instant after `after` showing it; a time a spring-forward skips falls due
//   where the gap ends. Whole seconds.
// Every failure is InvalidCron: the messages above, the pattern's own, or
// "{schedule}: out of range" when the result lies beyond the clock (about
// 2262).
[[nodiscard]] Result<Instant> next_run_at(std::string_view schedule, Instant after);

// A schedule read once, for callers that evaluate one schedule many times
// (catching up on a year of missed times). next_run_at(text, after) is
// Schedule::parse(text) and then next_after(after), with the same errors.
class Schedule {
public:
    [[nodiscard]] static Result<Schedule> parse(std::string_view text);
    [[nodiscard]] Result<Instant> next_after(Instant after) const;

private:
    Schedule() = default;

    std::string text_;                   // as given, for messages
    std::int64_t interval_seconds_ = 0;  // an interval schedule when not 0
    std::shared_ptr<const CronPattern> pattern_;
};

}  // namespace tavelin::scheduler

/*
 * Reads the wall clock and turns a wait for an instant into one short sleep.
 */
#include "core/scheduler/clock.h"

#include <algorithm>
#include <chrono>

namespace tavelin::scheduler {

Instant utc_now()
{
    return std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now());
}

Instant SystemClock::now()
{
    return utc_now();
}

base::Task<void> SystemClock::sleep_until(Instant t)
{
    // A past t gives zero; with t 90 s ahead, one call sleeps 1 s.
    const auto left =
        std::clamp<std::chrono::nanoseconds>(t - now(), std::chrono::nanoseconds::zero(), std::chrono::seconds(1));
    co_await base::sleep_for(left);
}

}  // namespace tavelin::scheduler

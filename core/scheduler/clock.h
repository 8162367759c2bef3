#pragma once
// Where the scheduler's "now" comes from, and how it sleeps, so that tests and
// the phone server can drive time by hand. Any thread.

#include "core/base/runtime.h"
#include "core/scheduler/records.h"

namespace tavelin::scheduler {

// The wall clock's time in UTC.
[[nodiscard]] Instant utc_now();

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    // Completes once `t` has come, or earlier (callers re-read now()); throws
    // operation_aborted when cancelled.
    virtual base::Task<void> sleep_until(Instant t) = 0;
};

// The wall clock in UTC. sleep_until never waits longer than one second, so a
// clock set back does not stall the caller.
class SystemClock final : public Clock {
public:
    Instant now() override;
    base::Task<void> sleep_until(Instant t) override;
};

}  // namespace tavelin::scheduler

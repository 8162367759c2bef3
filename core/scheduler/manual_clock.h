#pragma once
// A clock that moves only when told, for tests of whatever drives routines.
// Sleepers look at it every few milliseconds. Any thread.

#include <chrono>
#include <mutex>

#include "core/scheduler/clock.h"

namespace tavelin::scheduler {

class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start) : now_(start) {}

    Instant now() override
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void set(Instant t)
    {
        std::lock_guard lock(mutex_);
        now_ = t;
    }

    void advance(std::chrono::nanoseconds d)
    {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

    base::Task<void> sleep_until(Instant t) override
    {
        while (now() < t)
            co_await base::sleep_for(std::chrono::milliseconds(2));
    }

private:
    std::mutex mutex_;
    Instant now_;
};

}  // namespace tavelin::scheduler

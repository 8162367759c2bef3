#pragma once
// Internal to the tests: a runner whose runs wait until the test ends them,
// a log that keeps its lines, and a wait for a condition with a deadline.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/scheduler/scheduler.h"

namespace tavelin::scheduler::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration deadline = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each run waits until the test gives it an outcome (or a throw), or its
// task is cancelled.
class GatedRunner final : public RoutineRunner {
public:
    struct Call {
        std::string routine_id;
        std::string run_id;
        base::CancellationToken token;
    };

    // Outcomes given before a run starts apply to every later run.
    void release(const std::string& run_id, RunOutcome outcome)
    {
        std::lock_guard lock(mutex_);
        outcomes_[run_id] = std::move(outcome);
    }
    void release_all(RunOutcome outcome)
    {
        std::lock_guard lock(mutex_);
        every_ = std::move(outcome);
    }
    // Until `released` is ready, every run's task waits before it ends,
    // however it ends, holding its worker.
    void hold_ends(std::shared_future<void> released)
    {
        std::lock_guard lock(mutex_);
        held_ = std::move(released);
    }
    void throw_in(const std::string& run_id)
    {
        std::lock_guard lock(mutex_);
        throws_.push_back(run_id);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Runs whose task has ended (finished, thrown or torn down).
    int ended() const
    {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    base::Task<RunOutcome> run(Routine routine, std::string run_id, base::CancellationToken token) override
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({routine.id, run_id, token});
        }
        struct Ended {
            GatedRunner* self;
            ~Ended()
            {
                std::shared_future<void> held;
                {
                    std::lock_guard lock(self->mutex_);
                    held = self->held_;
                }
                if (held.valid())
                    held.wait();
                std::lock_guard lock(self->mutex_);
                ++self->ended_;
            }
        } ended{this};
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (std::find(throws_.begin(), throws_.end(), run_id) != throws_.end())
                    throw std::runtime_error("runner broke down");
                if (auto found = outcomes_.find(run_id); found != outcomes_.end())
                    co_return found->second;
                if (every_)
                    co_return *every_;
            }
            co_await base::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, RunOutcome> outcomes_;
    std::optional<RunOutcome> every_;
    std::vector<std::string> throws_;
    std::shared_future<void> held_;
    int ended_ = 0;
};

class KeptLines final : public base::LogSink {
public:
    void write(const base::LogRecord& record) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(record.category + ": " + record.message);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tavelin::scheduler::test

#pragma once
// Calls recorded as lines of text in arrival order, with waits that end at a
// deadline. For the recorders of agent events. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tavelin::test {

class CallLog {
public:
    void add(std::string call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    [[nodiscard]] std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until `count` calls starting with `prefix` have arrived; false
    // when `limit` passed first.
    [[nodiscard]] bool wait_for(const std::string& prefix, std::size_t count = 1,
                                std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& call : calls_)
                seen += call.starts_with(prefix) ? 1 : 0;
            return seen >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace tavelin::test

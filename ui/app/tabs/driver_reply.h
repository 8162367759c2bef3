#pragma once
// Reply: a one-shot answer slot for a driver operation, which a thread waits
// on with a time-out while the main thread answers.
//
// Threads: any; see the class.

#include <chrono>
#include <mutex>
#include <optional>
#include <semaphore>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::tabs {

// One answer, shared by one waiting thread and whoever answers. The first
// answer is kept and signals once; later ones are dropped. Held by shared
// pointers: the waiter and every pending answer path.
//
// Threads: any; the lock is held only to store or copy the answer.
template <class T>
class Reply {
public:
    // True when this was the first answer and so stored.
    bool answer(DriverResult<T> value)
    {
        {
            std::lock_guard lock(mutex_);
            if (value_)
                return false;
            value_ = std::move(value);
        }
        done_.release();
        return true;
    }

    // The answer once one came within `timeout`; nothing otherwise.
    std::optional<DriverResult<T>> wait(std::chrono::milliseconds timeout)
    {
        if (!done_.try_acquire_for(timeout))
            return std::nullopt;
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::optional<DriverResult<T>> value_;
    std::counting_semaphore<> done_{0};
};

}  // namespace tavelin::tabs

#pragma once
// PendingAnswer: one permission question a core thread waits on. The first
// answer is kept and wakes the waiter; later answers are dropped.
//
// Threads: any. The value has its own lock, held only to read or store it;
// the waiter blocks on the semaphore, never under the lock.

#include <mutex>
#include <optional>
#include <semaphore>

namespace tavelin::panel {

class PendingAnswer {
public:
    // True when this was the first answer and so kept.
    bool answer(bool approved);
    // Blocks until an answer came, without a time-out, and returns it.
    [[nodiscard]] bool wait();
    // The answer, none before it came.
    [[nodiscard]] std::optional<bool> value();

private:
    std::mutex mutex_;
    std::optional<bool> value_;
    std::binary_semaphore done_{0};
};

}  // namespace tavelin::panel

#pragma once
// Blocking calls that a signal may interrupt, for tests, benchmarks and fuzz
// harnesses: a caught signal (a fuzzer's time-out alarm, a child's end)
// makes poll(), read(), recv() and accept() fail with EINTR, which is no
// answer and no missed deadline. These resume the call instead, a wait with
// the time that is left.
//
// Threads: any.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace tavelin::test {

// Calls `call` again while it fails with EINTR; its first other result.
template <typename Call>
auto retry_interrupted(Call call)
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// poll() on `fds` until one is ready or `timeout` has passed since the call:
// the number ready, 0 once the time is up, -1 with errno for any error but
// EINTR. A negative timeout waits without end.
inline int poll_within(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        int wait = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        }
        const int ready = ::poll(fds, count, wait);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

}  // namespace tavelin::test

#pragma once
// The runtime tests' fixture: a runtime of two workers, a gate that blocking
// calls wait behind, and bounded polling.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/base/cancellation.h"
#include "core/base/runtime.h"

namespace tavelin::base::runtime_test {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Long enough never to fire on a loaded machine; a test that reaches it has failed.
inline constexpr auto deadline = 30s;

// A gate that blocking calls wait behind, and a count of how many arrived.
// Waits are bounded so that a broken runtime fails the test instead of hanging it.
class Gate {
public:
    // Called by the blocked side: counts itself in, then waits to be let through.
    bool arrive_and_wait()
    {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, deadline, [&] { return open_; });
    }
    bool wait_for_arrivals(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return arrived_ >= n; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

inline std::string thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Polls `condition` until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = start({.worker_threads = 2}); }

    static std::unique_ptr<Runtime> start(RuntimeOptions options)
    {
        auto runtime = Runtime::create(std::move(options));
        if (!runtime) {
            ADD_FAILURE() << runtime.error().message;
            return nullptr;
        }
        return std::move(*runtime);
    }

    std::unique_ptr<Runtime> runtime_;
};

}  // namespace tavelin::base::runtime_test

#include "core/base/runtime.h"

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

namespace tavelin::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Long enough never to fire on a loaded machine; a test that reaches it has failed.
constexpr auto deadline = 30s;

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

std::string thread_name()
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

TEST_F(RuntimeTest, WorkerAndBlockingThreadsCarryTheRuntimeName)
{
    Runtime* runtime = runtime_.get();
    auto [worker, blocking] = runtime->block_on([runtime]() -> Task<std::pair<std::string, std::string>> {
        EXPECT_EQ(Runtime::current(), runtime);
        auto blocking = co_await runtime->spawn_blocking([runtime] {
            EXPECT_EQ(Runtime::current(), runtime);
            return thread_name();
        });
        co_return std::pair{thread_name(), blocking.value_or("failed")};
    }());
    EXPECT_EQ(worker, "tavelin-core");
    EXPECT_EQ(blocking, "tavelin-core");
    EXPECT_FALSE(Runtime::on_runtime_thread());
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(RuntimeTest, CreateRejectsUnusableThreadNames)
{
    for (std::string name : {"", "sixteen-bytes-xx"}) {
        SCOPED_TRACE(name);
        auto runtime = Runtime::create({.thread_name = name});
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().code, ErrorCode::invalid_input);
    }
}

TEST_F(RuntimeTest, CreateRejectsNegativeTimes)
{
    const struct {
        const char* name;
        RuntimeOptions options;
    } cases[] = {
        {"idle time-out", {.blocking_idle_timeout = -1ms}},
        {"blocking spin", {.blocking_spin = -1us}},
        {"inline grace", {.inline_grace = -1us}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = Runtime::create(c.options);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().code, ErrorCode::invalid_input);
    }
}

TEST_F(RuntimeTest, BlockOnReturnsTheValueOrRethrows)
{
    // Neither move-only nor non-default-constructible values may trouble it.
    auto moved = runtime_->block_on([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(*moved, 7);
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    EXPECT_EQ(runtime_->block_on([]() -> Task<NoDefault> { co_return NoDefault(3); }()).value, 3);

    EXPECT_THROW(runtime_->block_on([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }()),
                 std::runtime_error);
}

struct DeathCase {
    const char* name;
    void (*run)(Runtime& runtime);
    const char* message;
};

constexpr DeathCase death_cases[] = {
    {.name = "block_on on a worker",
     .run =
         [](Runtime& runtime) {
             runtime.block_on([&]() -> Task<void> {
                 runtime.block_on([]() -> Task<int> { co_return 1; }());
                 co_return;
             }());
         },
     .message = "block_on was called on one of the runtime's own threads"},
    {.name = "block_on on a blocking thread",
     .run =
         [](Runtime& runtime) {
             runtime.block_on([&]() -> Task<void> {
                 co_await runtime.spawn_blocking([&] { runtime.block_on([]() -> Task<int> { co_return 1; }()); });
             }());
         },
     .message = "block_on was called on one of the runtime's own threads"},
    {.name = "block_on after shutdown",
     .run =
         [](Runtime& runtime) {
             runtime.shutdown();
             runtime.block_on([]() -> Task<int> { co_return 1; }());
         },
     .message = "shut down before the task finished"},
};

TEST_F(RuntimeTest, MisuseOfBlockOnAbortsWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : death_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                auto runtime = start({.worker_threads = 2});
                c.run(*runtime);
            },
            c.message);
    }
}

TEST_F(RuntimeTest, SpawnBlockingReturnsValuesAndTurnsExceptionsIntoErrors)
{
    Runtime& runtime = *runtime_;
    EXPECT_EQ(runtime.block_on(runtime.spawn_blocking([] { return 42; })), 42);

    bool ran = false;
    Result<void> done = runtime.block_on(runtime.spawn_blocking([&ran] { ran = true; }));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(ran);

    auto move_only =
        runtime.block_on(runtime.spawn_blocking([p = std::make_unique<int>(5)]() mutable { return std::move(p); }));
    ASSERT_TRUE(move_only.has_value());
    EXPECT_EQ(**move_only, 5);

    Result<int> thrown =
        runtime.block_on(runtime.spawn_blocking([]() -> int { throw std::runtime_error("driver gone"); }));
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().code, ErrorCode::internal);
    EXPECT_NE(thrown.error().message.find("driver gone"), std::string::npos) << thrown.error().message;
}

TEST_F(RuntimeTest, AwaitingCoroutineResumesOnAWorkerThread)
{
    struct Hop {
        std::thread::id blocking;
        std::thread::id resumed;
        Runtime* current;
    };
    Runtime* runtime = runtime_.get();
    auto hops = runtime->block_on([runtime]() -> Task<std::vector<Hop>> {
        std::vector<Hop> hops;
        for (int i = 0; i < 20; ++i) {
            auto blocking = co_await runtime->spawn_blocking([] { return std::this_thread::get_id(); });
            hops.push_back({blocking.value_or(std::thread::id()), std::this_thread::get_id(), Runtime::current()});
        }
        co_return hops;
    }());
    for (const auto& hop : hops) {
        EXPECT_NE(hop.blocking, std::thread::id());
        EXPECT_NE(hop.resumed, hop.blocking) << "resumed on the blocking thread";
        EXPECT_EQ(hop.current, runtime);
    }
}

// Approvals hold a blocking thread for many minutes; 63 of them waiting must
// not keep a 64th call from running.
TEST_F(RuntimeTest, BlockingPoolGrowsSoWaitingCallsNeverStarveANewOne)
{
    constexpr int waiting = 63;
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < waiting; ++i) {
        runtime_->spawn([](Runtime* runtime, Gate* gate, std::atomic<int>* finished) -> Task<void> {
            auto opened = co_await runtime->spawn_blocking([gate] { return gate->arrive_and_wait(); });
            if (opened.value_or(false))
                ++*finished;
        }(runtime_.get(), &gate, &finished));
    }
    ASSERT_TRUE(gate.wait_for_arrivals(waiting));

    Runtime* runtime = runtime_.get();
    auto answer = runtime->block_on(
        with_timeout(runtime->spawn_blocking([] { return std::string("answered"); }), deadline));
    ASSERT_TRUE(answer.has_value()) << "the 64th blocking call starved";
    EXPECT_EQ(*answer, "answered");
    EXPECT_GE(runtime->blocking_thread_count(), static_cast<std::size_t>(waiting + 1));

    gate.open();
    EXPECT_TRUE(eventually([&] { return finished == waiting; }));
}

TEST_F(RuntimeTest, CallsOneAfterAnotherKeepOneBlockingThread)
{
    // Each call resumes its caller, which submits the next one at once,
    // often before the thread that ran the last call is back waiting.
    Runtime* runtime = runtime_.get();
    int calls = runtime->block_on([](Runtime* runtime) -> Task<int> {
        int done = 0;
        for (int i = 0; i < 2000; ++i) {
            auto value = co_await runtime->spawn_blocking([i] { return i; });
            if (value && *value == i)
                ++done;
        }
        co_return done;
    }(runtime));
    EXPECT_EQ(calls, 2000);
    EXPECT_EQ(runtime->blocking_thread_count(), 1u);
}

TEST_F(RuntimeTest, IdleBlockingThreadsExitAndThePoolStartsAgain)
{
    auto runtime = start({.worker_threads = 2, .blocking_idle_timeout = 20ms});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Gate gate;
        std::atomic<int> finished{0};
        for (int i = 0; i < 2; ++i) {
            runtime->spawn([](Runtime* runtime, Gate* gate, std::atomic<int>* finished) -> Task<void> {
                auto opened = co_await runtime->spawn_blocking([gate] { return gate->arrive_and_wait(); });
                if (opened.value_or(false))
                    ++*finished;
            }(runtime.get(), &gate, &finished));
        }
        ASSERT_TRUE(gate.wait_for_arrivals(2));
        EXPECT_EQ(runtime->blocking_thread_count(), 2u);
        gate.open();
        EXPECT_TRUE(eventually([&] { return finished == 2; }));
        EXPECT_TRUE(eventually([&] { return runtime->blocking_thread_count() == 0; }));
    }
}

struct TimeoutCase {
    const char* name;
    std::chrono::milliseconds work;
    std::chrono::milliseconds limit;
    bool finishes;
};

constexpr TimeoutCase timeout_cases[] = {
    {.name = "finishes in time", .work = 0ms, .limit = 30000ms, .finishes = true},
    {.name = "deadline first", .work = 30000ms, .limit = 5ms, .finishes = false},
};

TEST_F(RuntimeTest, WithTimeoutPassesThroughOrGivesUp)
{
    for (const auto& c : timeout_cases) {
        SCOPED_TRACE(c.name);
        auto value = runtime_->block_on(with_timeout(
            [](std::chrono::milliseconds work) -> Task<int> {
                co_await sleep_for(work);
                co_return 9;
            }(c.work),
            c.limit));
        EXPECT_EQ(value.has_value(), c.finishes);
        if (c.finishes) {
            EXPECT_EQ(value, 9);
        }

        bool in_time = runtime_->block_on(with_timeout(sleep_for(c.work), c.limit));
        EXPECT_EQ(in_time, c.finishes);
    }
}

TEST_F(RuntimeTest, WithTimeoutRethrowsInsteadOfWaitingForTheDeadline)
{
    // With a wait-for-success race the failure would be reported as a
    // time-out once the deadline passed.
    EXPECT_THROW(runtime_->block_on(with_timeout(
                     []() -> Task<int> {
                         co_await sleep_for(1ms);
                         throw std::runtime_error("boom");
                     }(),
                     deadline)),
                 std::runtime_error);
}

enum class Cancel { never, before, from_another_thread };

struct CancellationCase {
    const char* name;
    Cancel cancel;
    std::chrono::milliseconds work;
    bool finishes;
};

constexpr CancellationCase cancellation_cases[] = {
    {.name = "never cancelled", .cancel = Cancel::never, .work = 1ms, .finishes = true},
    {.name = "cancelled before", .cancel = Cancel::before, .work = 30000ms, .finishes = false},
    {.name = "cancelled meanwhile", .cancel = Cancel::from_another_thread, .work = 30000ms, .finishes = false},
};

TEST_F(RuntimeTest, WithCancellationEndsTheTaskWhenTheTokenIsCancelled)
{
    for (const auto& c : cancellation_cases) {
        SCOPED_TRACE(c.name);
        CancellationToken token;
        if (c.cancel == Cancel::before)
            token.cancel();
        std::jthread canceller;
        if (c.cancel == Cancel::from_another_thread) {
            canceller = std::jthread([token] {
                std::this_thread::sleep_for(5ms);
                token.cancel();
            });
        }
        auto value = runtime_->block_on(with_cancellation(
            [](std::chrono::milliseconds work) -> Task<int> {
                co_await sleep_for(work);
                co_return 4;
            }(c.work),
            token));
        EXPECT_EQ(value.has_value(), c.finishes);

        bool finished = runtime_->block_on(with_cancellation(sleep_for(c.work), token));
        EXPECT_EQ(finished, c.finishes);
    }
}

TEST_F(RuntimeTest, CancellingTheAwaitOfARunningBlockingCallEndsTheWait)
{
    Gate gate;
    Runtime* runtime = runtime_.get();
    // The second branch wins only once the first call is running, so the
    // cancellation reaches a call that is in the middle of blocking.
    auto winner = runtime->block_on([](Runtime* runtime, Gate* gate) -> Task<std::size_t> {
        auto won = co_await (runtime->spawn_blocking([gate] { return gate->arrive_and_wait(); }) ||
                             runtime->spawn_blocking([gate] { return gate->wait_for_arrivals(1); }));
        co_return won.index();
    }(runtime, &gate));
    EXPECT_EQ(winner, 1u);
    gate.open();
    runtime_.reset();  // The abandoned call still uses the gate until it returns.
}

TEST_F(RuntimeTest, BlockingCallCancelledWhileQueuedNeverRuns)
{
    auto runtime = start({.worker_threads = 2, .max_blocking_threads = 1});
    Gate gate;
    runtime->spawn_blocking_detached([&gate] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_for_arrivals(1));

    std::atomic<bool> ran{false};
    auto value = runtime->block_on(with_timeout(runtime->spawn_blocking([&ran] { ran = true; }), 5ms));
    EXPECT_FALSE(value.has_value());
    gate.open();
    runtime.reset();  // Joins the pool: a queued call would have run by now.
    EXPECT_FALSE(ran);
}

// A coroutine on a foreign executor (here the test's own io_context) resumes
// there, and shutdown ends every queued wait with an error.
TEST_F(RuntimeTest, ShutdownWithPendingBlockingWorkEndsQueuedWaitsAndNeverHangs)
{
    auto runtime = start({.worker_threads = 2, .max_blocking_threads = 1});
    boost::asio::io_context test_context;
    const auto test_thread = std::this_thread::get_id();
    Gate gate;
    std::vector<Result<bool>> results;
    auto call = [&](Runtime* r, std::function<bool()> f) -> Task<void> {
        auto result = co_await r->spawn_blocking(std::move(f));
        EXPECT_EQ(std::this_thread::get_id(), test_thread);
        results.push_back(std::move(result));
    };
    auto run_until = [&](std::size_t n) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (results.size() < n && std::chrono::steady_clock::now() < until)
            test_context.run_for(5ms);
        return results.size() >= n;
    };

    boost::asio::co_spawn(test_context, call(runtime.get(), [&] { return gate.arrive_and_wait(); }),
                          boost::asio::detached);
    test_context.run_for(1ms);
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    boost::asio::co_spawn(test_context, call(runtime.get(), [] { return true; }), boost::asio::detached);
    test_context.run_for(1ms);

    runtime->shutdown();
    ASSERT_TRUE(run_until(1));
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().code, ErrorCode::cancelled);

    boost::asio::co_spawn(test_context, call(runtime.get(), [] { return true; }), boost::asio::detached);
    ASSERT_TRUE(run_until(2));
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().code, ErrorCode::cancelled);

    std::atomic<bool> detached_ran{false};
    runtime->spawn_blocking_detached([&] { detached_ran = true; });

    // The running call finishes after shutdown; destruction waits for it.
    gate.open();
    runtime.reset();
    ASSERT_TRUE(run_until(3));
    EXPECT_EQ(results[2], true);
    EXPECT_FALSE(detached_ran);
}

TEST_F(RuntimeTest, SpawnReportsTheEndOfATask)
{
    struct Case {
        const char* name;
        bool throws;
    };
    for (auto c : {Case{"succeeds", false}, Case{"throws", true}}) {
        SCOPED_TRACE(c.name);
        std::promise<std::exception_ptr> ended;
        runtime_->spawn(
            [](bool throws) -> Task<void> {
                co_await sleep_for(1ms);
                if (throws)
                    throw std::runtime_error("task failed");
            }(c.throws),
            [&ended](std::exception_ptr error) { ended.set_value(error); });
        auto future = ended.get_future();
        ASSERT_EQ(future.wait_for(deadline), std::future_status::ready);
        EXPECT_EQ(future.get() != nullptr, c.throws);
    }
}

TEST_F(RuntimeTest, DetachedBlockingCallRunsOnThePool)
{
    std::promise<std::string> name;
    runtime_->spawn_blocking_detached([&name] { name.set_value(thread_name()); });
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(future.get(), "tavelin-core");
}

// Only a dedicated loop's own executor runs its handlers one at a time
// without a strand; the worker pool, a strand over either, an outside loop
// and another runtime's dedicated loop do not count.
TEST_F(RuntimeTest, IsDedicatedTellsADedicatedLoopsExecutorFromTheOthers)
{
    boost::asio::io_context outside(1);
    auto other = start({.worker_threads = 2});
    auto dedicated = runtime_->dedicated_executor();
    auto others = other->dedicated_executor();
    ASSERT_TRUE(dedicated && others);
    struct Case {
        const char* name;
        boost::asio::any_io_executor executor;
        bool dedicated;
    };
    const Case cases[] = {
        {"a dedicated loop's", *dedicated, true},
        {"the same, not tracking work",
         boost::asio::prefer(*dedicated, boost::asio::execution::outstanding_work.untracked), true},
        {"the workers'", runtime_->executor(), false},
        {"a strand of a dedicated loop", boost::asio::make_strand(*dedicated), false},
        {"a strand of the workers", boost::asio::make_strand(runtime_->executor()), false},
        {"an io_context of one thread outside", outside.get_executor(), false},
        {"another runtime's dedicated loop", *others, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_->is_dedicated(c.executor), c.dedicated);
    }
}

struct Seen {
    std::vector<std::thread::id> steps;     // before the first and after each blocking call
    std::vector<std::thread::id> blocking;  // where each blocking call ran
    Runtime* current = nullptr;
    std::string name;
};

// Records where a coroutine and the blocking calls it awaits run.
Task<Seen> visit(Runtime* runtime)
{
    Seen seen{{std::this_thread::get_id()}, {}, Runtime::current(), thread_name()};
    for (int i = 0; i < 5; ++i) {
        auto blocking = co_await runtime->spawn_blocking([] { return std::this_thread::get_id(); });
        seen.blocking.push_back(blocking.value_or(std::thread::id()));
        seen.steps.push_back(std::this_thread::get_id());
    }
    co_return seen;
}

template <class T>
std::optional<T> run_on(const boost::asio::any_io_executor& executor, Task<T> task)
{
    std::promise<T> done;
    boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr error, T value) {
        EXPECT_EQ(error, nullptr);
        done.set_value(std::move(value));
    });
    auto future = done.get_future();
    if (future.wait_for(deadline) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// On a dedicated loop a coroutine and the blocking calls it awaits all run
// on the loop's one thread (none outlasts the grace here); each loop has a
// thread of its own; on the workers a blocking call always goes to the pool.
TEST_F(RuntimeTest, BlockingCallsRunOnTheDedicatedLoopsOwnThreadAndNowhereElse)
{
    auto runtime = start({.worker_threads = 2, .inline_grace = std::chrono::microseconds(30s)});
    std::vector<std::thread::id> homes;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto executor = runtime->dedicated_executor();
        ASSERT_TRUE(executor) << executor.error().message;
        auto seen = run_on(*executor, visit(runtime.get()));
        ASSERT_TRUE(seen);
        for (std::thread::id step : seen->steps)
            EXPECT_EQ(step, seen->steps.front());
        for (std::thread::id blocking : seen->blocking)
            EXPECT_EQ(blocking, seen->steps.front());
        EXPECT_EQ(seen->current, runtime.get());
        EXPECT_EQ(seen->name, "tavelin-core");
        EXPECT_EQ(std::count(homes.begin(), homes.end(), seen->steps.front()), 0) << "a loop shares its thread";
        homes.push_back(seen->steps.front());
    }
    auto seen = run_on(runtime->executor(), visit(runtime.get()));
    ASSERT_TRUE(seen);
    for (std::thread::id blocking : seen->blocking)
        EXPECT_EQ(std::count(seen->steps.begin(), seen->steps.end(), blocking), 0) << "a worker ran a blocking call";
}

// A blocking call that outlasts the grace lets the loop go on: here the call
// waits for what a second coroutine on the same loop does, which would never
// happen while the call held the loop. The handed-over loop keeps running
// its coroutines one at a time, and round after round a standby is there,
// also when the runtime sat idle long enough before for its watch to sleep.
TEST_F(RuntimeTest, ALongBlockingCallHandsTheLoopToAStandby)
{
    auto runtime = start({.worker_threads = 2, .inline_grace = 1ms});
    auto executor = runtime->dedicated_executor();
    ASSERT_TRUE(executor) << executor.error().message;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 1)
            std::this_thread::sleep_for(100ms);
        auto released = std::make_shared<std::promise<void>>();
        auto waited = [](Runtime* runtime, std::shared_future<void> released) -> Task<bool> {
            // Named: g++ 12 destroys a capturing temporary in a co_await twice.
            auto wait = [released] { return released.wait_for(deadline) == std::future_status::ready; };
            auto outcome = co_await runtime->spawn_blocking(std::move(wait));
            co_return outcome.value_or(false);
        }(runtime.get(), released->get_future().share());
        std::promise<bool> first;
        boost::asio::co_spawn(*executor, std::move(waited),
                              [&first](std::exception_ptr, bool value) { first.set_value(value); });
        auto second = run_on(*executor, [](std::shared_ptr<std::promise<void>> released) -> Task<bool> {
            released->set_value();
            co_return true;
        }(released));
        ASSERT_TRUE(second) << "the loop waited for the blocking call";
        auto outcome = first.get_future();
        ASSERT_EQ(outcome.wait_for(deadline), std::future_status::ready);
        EXPECT_TRUE(outcome.get());
        // Short calls keep working on the loop afterwards.
        auto seen = run_on(*executor, visit(runtime.get()));
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->blocking.size(), 5u);
    }
}

std::size_t live_threads()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Calls that all block at once on one loop take at most the thread limit of
// loop threads, the rest going to the pool (which queues past the same
// limit), and every one is answered once they can go on.
TEST_F(RuntimeTest, BlockedCallsOnALoopStopTakingThreadsAtTheLimit)
{
    constexpr std::size_t limit = 4;
    constexpr int calls = 8;
    auto runtime = start({.worker_threads = 2, .max_blocking_threads = limit, .inline_grace = 1ms});
    const std::size_t before = live_threads();
    Gate gate;
    std::atomic<int> answered{0};
    {
        auto executor = runtime->dedicated_executor();
        ASSERT_TRUE(executor) << executor.error().message;
        for (int i = 0; i < calls; ++i)
            boost::asio::co_spawn(
                *executor,
                [](Runtime* runtime, Gate* gate, std::atomic<int>* answered) -> Task<void> {
                    auto wait = [gate] { return gate->arrive_and_wait(); };
                    auto passed = co_await runtime->spawn_blocking(std::move(wait));
                    if (passed && *passed)
                        ++*answered;
                }(runtime.get(), &gate, &answered),
                boost::asio::detached);
    }
    // Three calls hold loop threads and the fourth leads; four more run on the pool.
    ASSERT_TRUE(gate.wait_for_arrivals(static_cast<int>(2 * limit - 1)));
    EXPECT_LE(live_threads(), before + 2 * limit);
    gate.open();
    EXPECT_TRUE(eventually([&] { return answered == calls; }));
}

// A loop ends, and its threads with it, once its work and every copy of its
// executor are gone; one that a blocking call still holds at destruction is
// waited for.
TEST_F(RuntimeTest, ADedicatedLoopEndsWithItsWork)
{
    auto runtime = start({.worker_threads = 2});
    {
        auto executor = runtime->dedicated_executor();
        ASSERT_TRUE(executor) << executor.error().message;
        EXPECT_EQ(runtime->dedicated_loop_count(), 1u);
        ASSERT_TRUE(run_on(*executor, visit(runtime.get())));
    }
    EXPECT_TRUE(eventually([&] { return runtime->dedicated_loop_count() == 0; }));

    std::atomic<bool> finished{false};
    Gate gate;
    {
        auto executor = runtime->dedicated_executor();
        ASSERT_TRUE(executor);
        boost::asio::co_spawn(
            *executor,
            [](Runtime* runtime, Gate* gate, std::atomic<bool>* finished) -> Task<void> {
                auto wait = [gate, finished] {
                    gate->arrive_and_wait();
                    *finished = true;
                };
                (void)co_await runtime->spawn_blocking(std::move(wait));
            }(runtime.get(), &gate, &finished),
            boost::asio::detached);
    }
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    std::thread opener([&gate] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    runtime.reset();
    EXPECT_TRUE(finished);
    opener.join();
}

// Many callers at once against idle threads that spin, sleep, or both: every
// call is run exactly once and answered, so no hand-over of a call to an idle
// thread is ever lost.
TEST(RuntimeBlockingPoolTest, EveryCallIsAnsweredWhateverIdleThreadsDo)
{
    const struct {
        const char* name;
        std::chrono::microseconds spin;
        std::chrono::milliseconds idle_timeout;
    } cases[] = {
        {"sleeping only", 0us, 10000ms},
        {"spinning, then sleeping", 50us, 10000ms},
        {"spinning longer than threads live", 20000us, 1ms},
    };
    constexpr int callers = 32;
    constexpr int calls_each = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = Runtime::create({.worker_threads = 2,
                                        .blocking_idle_timeout = c.idle_timeout,
                                        .max_blocking_threads = 8,
                                        .blocking_spin = c.spin});
        ASSERT_TRUE(created) << created.error().message;
        std::unique_ptr<Runtime> runtime = std::move(*created);
        std::atomic<int> ran{0};
        std::atomic<int> answered{0};
        std::atomic<int> finished{0};
        for (int i = 0; i < callers; ++i) {
            auto dedicated = runtime->dedicated_executor();
            ASSERT_TRUE(dedicated) << dedicated.error().message;
            auto executor = i % 2 == 0 ? runtime->executor() : *dedicated;
            boost::asio::co_spawn(
                executor,
                [](Runtime* runtime, std::atomic<int>* ran, std::atomic<int>* answered) -> Task<void> {
                    for (int call = 0; call < calls_each; ++call) {
                        auto value = co_await runtime->spawn_blocking([ran, call] {
                            ++*ran;
                            return call;
                        });
                        if (value && *value == call)
                            ++*answered;
                    }
                }(runtime.get(), &ran, &answered),
                [&finished](std::exception_ptr) { ++finished; });
        }
        EXPECT_TRUE(eventually([&] { return finished == callers; }));
        EXPECT_EQ(answered, callers * calls_each);
        runtime.reset();
        EXPECT_EQ(ran, callers * calls_each);
    }
}

// Coroutines left suspended at destruction may own I/O objects of another
// loop (a connection's task on its own loop holds a timer of the shared
// loop, and the other way round); destroying them must find every loop still
// there, which AddressSanitizer checks.
TEST(RuntimeShutdownTest, SuspendedTasksHoldingAnotherLoopsObjectsAreDestroyedSafely)
{
    auto created = Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(created) << created.error().message;
    std::unique_ptr<Runtime> runtime = std::move(*created);
    auto wait_on = [](boost::asio::any_io_executor timer_home, std::atomic<int>* waiting) -> Task<void> {
        boost::asio::steady_timer timer(timer_home, std::chrono::steady_clock::time_point::max());
        ++*waiting;
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    std::atomic<int> waiting{0};
    {
        // Dropped before the runtime: a dedicated loop's executor tracks work.
        auto dedicated = [&runtime] { return runtime->dedicated_executor().value(); };
        const std::pair<boost::asio::any_io_executor, boost::asio::any_io_executor> placements[] = {
            {dedicated(), runtime->executor()},
            {runtime->executor(), dedicated()},
            {dedicated(), dedicated()},
        };
        for (const auto& [task_home, timer_home] : placements)
            boost::asio::co_spawn(task_home, wait_on(timer_home, &waiting), boost::asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return waiting == 3; }));
    runtime.reset();
}

TEST(CancellationTokenTest, CancellingReachesChildrenButNeverParents)
{
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();

    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    CancellationToken copy = parent;
    copy.cancel();
    EXPECT_TRUE(parent.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTokenTest, CallbacksRunOnceAndNotAfterReset)
{
    CancellationToken token;
    int kept = 0;
    int dropped = 0;
    auto registration = token.on_cancel([&] { ++kept; });
    auto removed = token.on_cancel([&] { ++dropped; });
    removed.reset();
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST_F(RuntimeTest, CancelledCompletesWhenAnotherThreadCancels)
{
    CancellationToken token;
    std::jthread canceller([token] {
        std::this_thread::sleep_for(5ms);
        token.cancel();
    });
    // Racing real work against the token, the way callers stop a long wait.
    EXPECT_FALSE(runtime_->block_on(with_cancellation(sleep_for(deadline), token)));

    // Already cancelled: completes at once.
    EXPECT_TRUE(runtime_->block_on(with_timeout(token.cancelled(), deadline)));
}

TEST_F(RuntimeTest, CancelledEndsWhenItsWaitIsCancelled)
{
    CancellationToken token;
    EXPECT_FALSE(runtime_->block_on(with_timeout(token.cancelled(), 5ms)));
    EXPECT_FALSE(token.is_cancelled());
}

// A race inside another one is cancelled from outside when the outer one
// gives up first: it must pass the cancellation on to its task and end.
TEST_F(RuntimeTest, ARaceCancelledFromOutsideCancelsItsTaskAndEnds)
{
    struct Case {
        const char* name;
        Task<bool> (*run)();
    };
    const Case cases[] = {
        {"a time-out inside a time-out",
         []() -> Task<bool> {
             auto inner = with_timeout(sleep_for(deadline), deadline);
             co_return co_await with_timeout(std::move(inner), 1ms);
         }},
        {"a cancellation inside a time-out",
         []() -> Task<bool> {
             CancellationToken never;
             auto inner = with_cancellation(sleep_for(deadline), never);
             co_return co_await with_timeout(std::move(inner), 1ms);
         }},
        {"a time-out inside a cancellation",
         []() -> Task<bool> {
             CancellationToken token;
             std::jthread canceller([token] {
                 std::this_thread::sleep_for(1ms);
                 token.cancel();
             });
             auto inner = with_timeout(sleep_for(deadline), deadline);
             co_return co_await with_cancellation(std::move(inner), token);
         }},
        {"a time-out losing an awaitable-operator race",
         []() -> Task<bool> {
             auto inner = with_timeout(sleep_for(deadline), deadline);
             auto first = co_await (std::move(inner) || sleep_for(1ms));
             co_return first.index() == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(runtime_->block_on(c.run()));
    }
}

Task<int> answer_at_once()
{
    co_return 42;
}

// Races whose deadline or token lands just as their task ends, many at a time
// on more workers than cores so that a thread is now and then preempted in
// the middle of one. Every race must end with one of its two outcomes; under
// AddressSanitizer a race that touches its timer or its task after the other
// side has finished and freed it fails the run. The racing stops after a
// budget of rounds or of time, whichever is spent first, so that a loaded
// machine still finishes it; a loaded machine preempts more often anyway.
TEST(RuntimeStressTest, RacesThatEndAsTheyAreCancelledStaySound)
{
    const std::size_t workers = 4 * std::max(2u, std::thread::hardware_concurrency());
    auto created = Runtime::create({.worker_threads = workers});
    ASSERT_TRUE(created) << created.error().message;
    std::unique_ptr<Runtime> runtime = std::move(*created);

    constexpr int racers = 64;
    constexpr int max_rounds = 200;
    const auto stop_at = std::chrono::steady_clock::now() + 3s;
    std::atomic<int> finished{0};
    std::atomic<int> wrong{0};
    for (int i = 0; i < racers; ++i) {
        runtime->spawn(
            [](Runtime* runtime, std::atomic<int>* wrong, std::chrono::steady_clock::time_point stop_at) -> Task<void> {
                for (int round = 0; round < max_rounds && std::chrono::steady_clock::now() < stop_at; ++round) {
                    auto quick = co_await with_timeout(answer_at_once(), 0ms);
                    if (quick && *quick != 42)
                        ++*wrong;

                    auto call = runtime->spawn_blocking([] { return 7; });
                    auto blocking = co_await with_timeout(std::move(call), 0ms);
                    if (blocking && blocking->value_or(7) != 7)
                        ++*wrong;

                    CancellationToken token;
                    runtime->spawn([](CancellationToken token) -> Task<void> {
                        token.cancel();
                        co_return;
                    }(token));
                    auto raced = co_await with_cancellation(answer_at_once(), token);
                    if (raced && *raced != 42)
                        ++*wrong;

                    CancellationToken never;
                    bool waited = co_await with_timeout(never.cancelled(), 0ms);
                    if (waited)
                        ++*wrong;
                }
            }(runtime.get(), &wrong, stop_at),
            [&finished](std::exception_ptr error) {
                EXPECT_EQ(error, nullptr) << detail::describe_exception(error);
                ++finished;
            });
    }
    EXPECT_TRUE(eventually([&] { return finished == racers; }));
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tavelin::base

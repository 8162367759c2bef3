#include "core/base/runtime.h"

#include "core/base/runtime_test_fixture.h"

namespace tavelin::base {
namespace {

using namespace runtime_test;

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
    // Every loop lives to the end: the thread of one that had ended could pass
    // its id on to the next loop's thread.
    std::vector<boost::asio::any_io_executor> loops;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto executor = runtime->dedicated_executor();
        ASSERT_TRUE(executor) << executor.error().message;
        loops.push_back(*executor);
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

// Runs on `executor` a blocking call that waits for what a second coroutine
// on the same loop does, which would never happen while the call held the
// loop; succeeds once both ended.
testing::AssertionResult a_long_call_lets_the_loop_go_on(Runtime* runtime, const boost::asio::any_io_executor& executor)
{
    auto released = std::make_shared<std::promise<void>>();
    auto waited = [](Runtime* runtime, std::shared_future<void> released) -> Task<bool> {
        // Named: g++ 12 destroys a capturing temporary in a co_await twice.
        auto wait = [released] { return released.wait_for(deadline) == std::future_status::ready; };
        auto outcome = co_await runtime->spawn_blocking(std::move(wait));
        co_return outcome.value_or(false);
    }(runtime, released->get_future().share());
    auto first = std::make_shared<std::promise<bool>>();
    boost::asio::co_spawn(executor, std::move(waited),
                          [first](std::exception_ptr, bool value) { first->set_value(value); });
    auto second = run_on(executor, [](std::shared_ptr<std::promise<void>> released) -> Task<bool> {
        released->set_value();
        co_return true;
    }(released));
    if (!second)
        return testing::AssertionFailure() << "the loop waited for the blocking call";
    auto outcome = first->get_future();
    if (outcome.wait_for(deadline) != std::future_status::ready || !outcome.get())
        return testing::AssertionFailure() << "the blocking call was not answered";
    return testing::AssertionSuccess();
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
        ASSERT_TRUE(a_long_call_lets_the_loop_go_on(runtime.get(), *executor));
        // Short calls keep working on the loop afterwards.
        auto seen = run_on(*executor, visit(runtime.get()));
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->blocking.size(), 5u);
    }
}

// Calls that outlast the grace by a little often end after the watch woke a
// standby and before it could take the loop. Such a near miss must not keep
// a later call from being handed over: after hundreds of them a call that
// waits for another coroutine of the same loop still lets that one run.
TEST_F(RuntimeTest, NearMissesOfTheGraceNeverKeepALaterCallFromHandingTheLoopOver)
{
    constexpr auto grace = 100us;
    auto runtime = start({.worker_threads = 2, .inline_grace = grace});
    auto executor = runtime->dedicated_executor();
    ASSERT_TRUE(executor) << executor.error().message;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each call works (never sleeps) for the grace and up to one more,
        // so its end falls at every point of the watch's round.
        auto near_misses = [](Runtime* runtime, std::chrono::microseconds grace) -> Task<int> {
            int ran = 0;
            for (int i = 0; i < 500; ++i) {
                const auto busy = grace + grace * (i % 25) / 25;
                auto work = [busy] {
                    const auto until = std::chrono::steady_clock::now() + busy;
                    while (std::chrono::steady_clock::now() < until) {}
                };
                if (co_await runtime->spawn_blocking(std::move(work)))
                    ++ran;
            }
            co_return ran;
        };
        EXPECT_EQ(run_on(*executor, near_misses(runtime.get(), grace)), std::optional<int>(500));

        ASSERT_TRUE(a_long_call_lets_the_loop_go_on(runtime.get(), *executor));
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

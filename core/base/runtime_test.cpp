/*
 * Exercises a runtime from outside: coroutines run to their end by block_on, blocking calls moved
 * to a pool, tasks raced against deadlines and tokens, and shutdown. Most tests use the fixture's
 * runtime_ and start another where they need other limits or destroy it midway. To catch a call in
 * the middle of blocking, a test parks it on a Gate, waits for the arrival, checks, then opens the
 * gate. Tasks reach gates, counters and flags through pointers or references to the test's locals,
 * so a test must wait for its tasks or destroy the runtime before those locals go.
 */
#include "core/base/runtime.h"

#include "core/base/runtime_test_fixture.h"

namespace tavelin::base {
namespace {

using namespace runtime_test;

TEST_F(RuntimeTest, WorkerAndBlockingThreadsCarryTheRuntimeName)
{
    Runtime* runtime = runtime_.get();
    // The coroutine body runs on a worker and the inner lambda on a blocking thread, so one round
    // trip brings back both names.
    auto [worker, blocking] = runtime->block_on([runtime]() -> Task<std::pair<std::string, std::string>> {
        EXPECT_EQ(Runtime::current(), runtime);
        auto blocking = co_await runtime->spawn_blocking([runtime] {
            EXPECT_EQ(Runtime::current(), runtime);
            return thread_name();
        });
        // An error from spawn_blocking turns into "failed", which then shows up in the name
        // comparison below.
        co_return std::pair{thread_name(), blocking.value_or("failed")};
    }());
    EXPECT_EQ(worker, "tavelin-core");
    EXPECT_EQ(blocking, "tavelin-core");
    // The test's thread waited in block_on but never became one of the runtime's own, so it has no
    // current runtime.
    EXPECT_FALSE(Runtime::on_runtime_thread());
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(RuntimeTest, CreateRejectsUnusableThreadNames)
{
    // The second name has 16 characters, one more than Linux allows: a thread name there is at
    // most 15 plus the terminating null.
    for (std::string name : {"", "sixteen-bytes-xx"}) {
        SCOPED_TRACE(name);
        auto runtime = Runtime::create({.thread_name = name});
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().code, ErrorCode::invalid_input);
    }
}

TEST_F(RuntimeTest, CreateRejectsNegativeTimes)
{
    // Each row makes one option negative and leaves the rest at their defaults, so a rejection can
    // only come from that option.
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
    // Without a default constructor the result cannot be kept in a T made beforehand and assigned
    // later; it has to be built from the returned value.
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    EXPECT_EQ(runtime_->block_on([]() -> Task<NoDefault> { co_return NoDefault(3); }()).value, 3);

    // The throw comes after a sleep, so the exception arises on a worker and has to be carried
    // over to the thread waiting in block_on.
    EXPECT_THROW(runtime_->block_on([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }()),
                 std::runtime_error);
}

// One misuse that must end the process. The run member is a plain function pointer, so the lambdas
// in the table capture nothing and take the runtime as a parameter; message is matched against
// what the dying process writes to stderr.
struct DeathCase {
    const char* name;
    void (*run)(Runtime& runtime);
    const char* message;
};

constexpr DeathCase death_cases[] = {
    {.name = "block_on on a worker",
     .run =
         [](Runtime& runtime) {
             // The outer block_on gets the coroutine onto a worker; the inner one is then called
             // from that worker, which it would hold while waiting for a task of the same runtime.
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
                 // The same from the pool: the worker's coroutine awaits a blocking call, and that
                 // call is what enters block_on.
                 co_await runtime.spawn_blocking([&] { runtime.block_on([]() -> Task<int> { co_return 1; }()); });
             }());
         },
     .message = "block_on was called on one of the runtime's own threads"},
    {.name = "block_on after shutdown",
     .run =
         [](Runtime& runtime) {
             // Here the caller is a thread of its own, so the check for runtime threads passes and
             // the abort comes from a task that can no longer finish, hence the other message.
             runtime.shutdown();
             runtime.block_on([]() -> Task<int> { co_return 1; }());
         },
     .message = "shut down before the task finished"},
};

TEST_F(RuntimeTest, MisuseOfBlockOnAbortsWithAMessage)
{
    // Threads are already running here, and a plain fork copies only the calling one. This style
    // starts the test binary afresh for the child, which then runs up to the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : death_cases) {
        SCOPED_TRACE(c.name);
        // The runtime is started inside the statement, so it and its threads exist only in the
        // process that is meant to die.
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
    // A plain bool is enough: block_on returns only after the call has ended, so the write comes
    // before the read.
    Result<void> done = runtime.block_on(runtime.spawn_blocking([&ran] { ran = true; }));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(ran);

    // Both the callable, through its capture, and its result are move-only, so a copy anywhere on
    // the way would not compile.
    auto move_only =
        runtime.block_on(runtime.spawn_blocking([p = std::make_unique<int>(5)]() mutable { return std::move(p); }));
    ASSERT_TRUE(move_only.has_value());
    EXPECT_EQ(**move_only, 5);

    // The return type is spelled out because a body that only throws would be deduced as void.
    Result<int> thrown =
        runtime.block_on(runtime.spawn_blocking([]() -> int { throw std::runtime_error("driver gone"); }));
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().code, ErrorCode::internal);
    EXPECT_NE(thrown.error().message.find("driver gone"), std::string::npos) << thrown.error().message;
}

TEST_F(RuntimeTest, AwaitingCoroutineResumesOnAWorkerThread)
{
    // The threads of one round trip: where the blocking call ran, and where the coroutine went on
    // afterwards.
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
        // A failed call leaves the default id, which belongs to no thread. Without this check it
        // would pass the next one, as it differs from any real thread.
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
    // Only when all 63 have arrived is each of them holding a thread, so the next call finds none
    // of those free.
    ASSERT_TRUE(gate.wait_for_arrivals(waiting));

    Runtime* runtime = runtime_.get();
    // Two layers come back: the outer optional is empty if the deadline passed, and the Result
    // inside holds the call's text or error.
    auto answer =
        runtime->block_on(with_timeout(runtime->spawn_blocking([] { return std::string("answered"); }), deadline));
    ASSERT_TRUE(answer.has_value()) << "the 64th blocking call starved";
    EXPECT_EQ(*answer, "answered");
    // The 63 held threads and the one that answered make at least 64.
    EXPECT_GE(runtime->blocking_thread_count(), static_cast<std::size_t>(waiting + 1));

    gate.open();
    // Also keeps gate and finished alive until the last task has used them.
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
            // Comparing with i shows that each answer belongs to its own call and not to an
            // earlier one.
            auto value = co_await runtime->spawn_blocking([i] { return i; });
            if (value && *value == i)
                ++done;
        }
        co_return done;
    }(runtime));
    EXPECT_EQ(calls, 2000);
    // A pool that started a thread whenever the last one was not yet back waiting would have grown
    // beyond one here.
    EXPECT_EQ(runtime->blocking_thread_count(), 1u);
}

TEST_F(RuntimeTest, IdleBlockingThreadsExitAndThePoolStartsAgain)
{
    auto runtime = start({.worker_threads = 2, .blocking_idle_timeout = 20ms});
    // The second round begins with no blocking threads, since the first ends by waiting for the
    // count to reach 0.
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
        // Both calls are now held at the same time, which takes two threads, so the count below is
        // exact.
        ASSERT_TRUE(gate.wait_for_arrivals(2));
        EXPECT_EQ(runtime->blocking_thread_count(), 2u);
        gate.open();
        EXPECT_TRUE(eventually([&] { return finished == 2; }));
        // With no calls left, both threads go 20 ms without work and exit; the count is polled
        // because nothing reports their end.
        EXPECT_TRUE(eventually([&] { return runtime->blocking_thread_count() == 0; }));
    }
}

// Work raced against a limit; finishes says which side must win.
struct TimeoutCase {
    const char* name;
    std::chrono::milliseconds work;
    std::chrono::milliseconds limit;
    bool finishes;
};

// The two sides lie far apart, 0 ms against 30 s and 30 s against 5 ms, so a slow machine does not
// change the winner.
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

        // A task without a value gives a bool in place of an optional: true if it ended before the
        // limit.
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

// When the token is cancelled relative to the race: not at all, before it starts, or while it
// runs.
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
        // Declared outside the if so that it is joined at the end of the round. Inside, its
        // destructor would wait for the cancel before the race began, and the case would be the
        // same as "cancelled before".
        std::jthread canceller;
        if (c.cancel == Cancel::from_another_thread) {
            // The thread holds a copy of the token; copies share one state, so cancelling it
            // reaches the race on the original.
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

        // In the "cancelled meanwhile" case the token is already cancelled by now, so this race
        // starts with a cancelled token.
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
        // The operator ends with the first branch to succeed, cancels the other and tells by index
        // which one won. Both branches are blocking calls, so they occupy two pool threads at
        // once.
        auto won = co_await (runtime->spawn_blocking([gate] { return gate->arrive_and_wait(); }) ||
                             runtime->spawn_blocking([gate] { return gate->wait_for_arrivals(1); }));
        co_return won.index();
    }(runtime, &gate));
    // Index 0 would mean that the gated call came back although nobody had opened the gate.
    EXPECT_EQ(winner, 1u);
    // Must come before the reset, which waits for the running call; the other way round that call
    // would still be waiting for the gate.
    gate.open();
    runtime_.reset();  // The abandoned call still uses the gate until it returns.
}

TEST_F(RuntimeTest, BlockingCallCancelledWhileQueuedNeverRuns)
{
    // With a single blocking thread, held by the gated call, any further call has to stay queued.
    auto runtime = start({.worker_threads = 2, .max_blocking_threads = 1});
    Gate gate;
    runtime->spawn_blocking_detached([&gate] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_for_arrivals(1));

    std::atomic<bool> ran{false};
    // The 5 ms pass while the call is still queued, so the time-out cancels a wait whose work has
    // not begun.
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
    // One blocking thread again: the gated call takes it and the second call queues behind it.
    auto runtime = start({.worker_threads = 2, .max_blocking_threads = 1});
    // Only the test's thread runs this context, inside run_for, so results needs no lock and
    // coroutines resume just when the test lets them.
    boost::asio::io_context test_context;
    const auto test_thread = std::this_thread::get_id();
    Gate gate;
    std::vector<Result<bool>> results;
    // The coroutines refer to this lambda's captures through the lambda object itself, so it has
    // to be a named local that outlives them; r and f are copied into each coroutine's frame.
    auto call = [&](Runtime* r, std::function<bool()> f) -> Task<void> {
        auto result = co_await r->spawn_blocking(std::move(f));
        EXPECT_EQ(std::this_thread::get_id(), test_thread);
        results.push_back(std::move(result));
    };
    // An io_context that runs out of work stops, and run_for then returns at once. The gated
    // coroutine stays pending until the last result, which keeps the context going between calls.
    auto run_until = [&](std::size_t n) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (results.size() < n && std::chrono::steady_clock::now() < until)
            test_context.run_for(5ms);
        return results.size() >= n;
    };

    boost::asio::co_spawn(test_context, call(runtime.get(), [&] { return gate.arrive_and_wait(); }),
                          boost::asio::detached);
    // co_spawn only queues the coroutine; this runs it as far as its spawn_blocking, so that the
    // call reaches the pool.
    test_context.run_for(1ms);
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    boost::asio::co_spawn(test_context, call(runtime.get(), [] { return true; }), boost::asio::detached);
    test_context.run_for(1ms);

    // Has to return while the gated call is still running, as the gate is opened only further
    // down.
    runtime->shutdown();
    ASSERT_TRUE(run_until(1));
    // Results are stored in the order in which calls end, so the first entry is the queued second
    // call, not the gated one.
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().code, ErrorCode::cancelled);

    // A call made after shutdown must end with the same error instead of waiting for a thread.
    boost::asio::co_spawn(test_context, call(runtime.get(), [] { return true; }), boost::asio::detached);
    ASSERT_TRUE(run_until(2));
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().code, ErrorCode::cancelled);

    std::atomic<bool> detached_ran{false};
    runtime->spawn_blocking_detached([&] { detached_ran = true; });

    // The running call finishes after shutdown; destruction waits for it.
    gate.open();
    runtime.reset();
    // The runtime is gone, but the gated call's resumption goes to the test's context, which is
    // still there to run it.
    ASSERT_TRUE(run_until(3));
    // The gated call keeps its own answer: shutdown cancels what is queued, not what already runs.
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
        // The handler gets a null pointer when the task ended normally and the exception
        // otherwise.
        std::promise<std::exception_ptr> ended;
        runtime_->spawn(
            [](bool throws) -> Task<void> {
                co_await sleep_for(1ms);
                if (throws)
                    throw std::runtime_error("task failed");
            }(c.throws),
            [&ended](std::exception_ptr error) { ended.set_value(error); });
        auto future = ended.get_future();
        // The bounded wait turns a handler that is never called into a failure instead of a hang.
        ASSERT_EQ(future.wait_for(deadline), std::future_status::ready);
        EXPECT_EQ(future.get() != nullptr, c.throws);
    }
}

TEST_F(RuntimeTest, DetachedBlockingCallRunsOnThePool)
{
    // A detached call hands back nothing to await, so the promise both carries the name and tells
    // that the call has run.
    std::promise<std::string> name;
    runtime_->spawn_blocking_detached([&name] { name.set_value(thread_name()); });
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(future.get(), "tavelin-core");
}

}  // namespace
}  // namespace tavelin::base

#pragma once
// The core's task runtime: one io_context run by a fixed set of worker
// threads for coroutines, event loops of their own for one client's work each
// (dedicated_executor), plus a pool of blocking threads that grows on demand
// for calls that hold a thread (browser-driver calls, approvals that wait for
// a person for up to half an hour).
//
// Threads: a Runtime is created and destroyed on a thread that is none of its
// own (normally main or a test). Every other member may be called from any
// thread unless its comment says otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/cancellation.h"
#include "core/base/result.h"

namespace tavelin::base {

template <class T>
using Task = boost::asio::awaitable<T>;

// A completion token for co_await that hands back the error code with the
// result instead of throwing it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct RuntimeOptions {
    // 0: std::thread::hardware_concurrency(), at least 2.
    std::size_t worker_threads = 0;
    // Set on every worker and blocking thread; at most 15 bytes (the kernel's limit).
    std::string thread_name = "tavelin-core";
    // A blocking thread that has had nothing to do for this long exits.
    std::chrono::milliseconds blocking_idle_timeout{10000};
    // Past this many blocking threads, further calls queue until one is free.
    // The threads of all dedicated loops together stay below this too: past
    // it, a loop's blocking calls go to the pool.
    std::size_t max_blocking_threads = 512;
    // An idle blocking thread looks for a new call this long before it
    // sleeps: the next call then needs no wake-up, which costs more than most
    // calls.
    std::chrono::microseconds blocking_spin{50};
    // A blocking call run by a dedicated loop's own thread holds that loop
    // this long, and up to half as long again (the runtime looks at running
    // calls each half grace); then a standby thread goes on with the loop.
    std::chrono::microseconds inline_grace{100};
};

namespace detail {
class BlockingJob;
template <class T>
struct BlockOnState;
}  // namespace detail

class Runtime {
public:
    // Starts the worker threads. Fails with invalid_input for a thread name
    // longer than 15 bytes or empty, and with internal when a thread cannot be
    // started (nothing is left running then).
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

    // shutdown(), then joins every thread, waiting for blocking calls that are
    // still running to return. Coroutines still suspended are destroyed
    // (their destructors run) on the destroying thread. Aborts when called on
    // one of this runtime's own threads.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the worker threads (not a strand: coroutines on it run
    // in parallel with each other).
    boost::asio::any_io_executor executor() const;

    // A new event loop with a thread of its own, for the work of one client
    // alone (one connection). The executor tracks work: the loop lives while
    // it or a copy of it does, or work is queued or waiting there, and its
    // threads end with it; every copy must be gone before the runtime is. Its handlers run one at a time, on one thread
    // between blocking calls, so a coroutine there reads, computes and
    // writes without a hand-off to another thread.
    //
    // A blocking call awaited there (spawn_blocking) runs on the loop's own
    // thread, which then counts as a blocking thread: the loop waits for it
    // about `inline_grace`, after which a standby thread of the loop leads it
    // on. Only work of one client may go on such a loop, since all of it
    // waits while a call runs there; calls awaited on any other runtime
    // thread go to the pool. Handlers must not block other than through
    // spawn_blocking. Fails with cancelled after shutdown() and with internal
    // when no loop or thread can be made (descriptors or threads run out).
    Result<boost::asio::any_io_executor> dedicated_executor();

    // True when `executor` is the executor of one of this runtime's
    // dedicated loops: its handlers then never run in parallel with each
    // other, as on a strand, without the strand's cost. False for a strand of
    // one.
    bool is_dedicated(const boost::asio::any_io_executor& executor) const;

    // Dedicated loops whose threads have not all ended yet. Those that ended
    // are joined first, so at 0 no thread of any loop is still leaving.
    std::size_t dedicated_loop_count() const;

    // Starts a coroutine on the worker threads and returns at once. `on_done`
    // is called on a worker thread when the task ends, with null or with the
    // exception that escaped it; without a handler an escaping exception is
    // written to stderr, never dropped silently. After shutdown() the task
    // never starts.
    void spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done = {});

    // Runs a coroutine on the workers to completion, blocking the calling
    // thread, and returns its value (an exception escaping the task is
    // rethrown here). Must not be called on one of this runtime's threads
    // (worker or blocking): that would deadlock, so it aborts with a message.
    // Also aborts when the runtime shuts down before the task finished.
    template <class T>
    T block_on(Task<T> task);

    // Runs `f` on the blocking pool (or, awaited on a dedicated loop, on that
    // loop's thread, see dedicated_executor), starting a thread when none is
    // idle so blocking calls never wait for each other (an idle thread that
    // has just finished a call takes the next without being woken), and resumes the awaiting
    // coroutine on its own executor with f's value (Result<void> for a void
    // f). A join failure is an Error instead: internal when f threw,
    // cancelled when the runtime shut down before f ran or the await was
    // cancelled (terminal cancellation, as with_timeout sends; f may then
    // still run, and its value is dropped).
    template <class F>
    Task<Result<std::invoke_result_t<F>>> spawn_blocking(F f);

    // Runs `f` on the blocking pool without waiting for it, for clean-up
    // outside a coroutine (a guard's destructor). An exception from f is
    // written to stderr. After shutdown() f is dropped without running.
    template <class F>
    void spawn_blocking_detached(F f);

    // Stops accepting work: queued blocking calls fail with cancelled, the
    // worker threads and dedicated loops stop (suspended coroutines are not
    // resumed again) and, when called from a thread that is not this
    // runtime's, the workers are joined. Blocking calls already running go
    // on; the destructor waits for them and joins the rest. Idempotent.
    void shutdown();

    // Live blocking threads, idle or busy.
    std::size_t blocking_thread_count() const;

    // True on a worker, dedicated-loop or blocking thread of any Runtime.
    static bool on_runtime_thread();

    // The runtime whose worker, dedicated-loop or blocking thread is calling, or nullptr.
    static Runtime* current();

private:
    class Impl;
    explicit Runtime(RuntimeOptions options);

    // Hands a job to the blocking pool, or, when `here_if_dedicated` and the
    // caller leads one of this runtime's dedicated loops, to that thread to
    // run once the current handler returns; rejects it at once (on the
    // calling thread) when the runtime is shutting down.
    void submit_blocking(std::shared_ptr<detail::BlockingJob> job, bool here_if_dedicated);
    // Aborts with a message naming `what` when called on this runtime's own thread.
    void check_not_own_thread(const char* what) const;
    // Marks a block_on state done and wakes its waiter.
    void finish_block_on(bool& done);
    // Waits until `done` or shutdown; aborts in the latter case.
    void wait_block_on(const bool& done);

    template <class T>
    static Task<void> run_block_on(Task<T> task, std::shared_ptr<detail::BlockOnState<T>> state, Runtime* runtime);

    std::mutex block_on_mutex_;
    std::condition_variable block_on_changed_;
    bool block_on_stopped_ = false;
    std::unique_ptr<Impl> impl_;
};

// Suspends the calling coroutine for `d` on its executor. Throws
// boost::system::system_error (operation_aborted) when the wait is cancelled.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task` with a deadline and returns its value, or nullopt when the
// deadline came first; the task is then cancelled (terminal cancellation)
// and awaited, so it must honour cancellation for the time-out to end the
// wait promptly (timers, sockets, sleep_for and spawn_blocking do). An
// exception escaping the task is rethrown. The task runs on a new strand of
// the caller's executor, and its timer and its cancellation stay on that
// strand, so they never race. Terminal cancellation of the await itself (an
// outer with_timeout or `||`) is passed on to the task, whose outcome is then
// returned or rethrown.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d);

// The same for a task without a value: true when it finished in time.
Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration d);

// Runs `task` until it finishes or `token` is cancelled, whichever comes
// first: nullopt for the latter, and the task is then cancelled the same way
// as by with_timeout.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_cancellation(Task<T> task, CancellationToken token);

// The same for a task without a value: true when it finished first.
Task<bool> with_cancellation(Task<void> task, CancellationToken token);

}  // namespace tavelin::base

// The templates' internals, kept out of the contract above.
#include "core/base/runtime_detail.h"

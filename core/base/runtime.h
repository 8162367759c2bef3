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
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

    // Dedicated loops whose threads have not all ended yet.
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
    static Task<void> run_block_on(Task<T> task, std::shared_ptr<detail::BlockOnState<T>> state,
                                   Runtime* runtime);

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
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d);

// The same for a task without a value: true when it finished in time.
Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration d);

// Runs `task` until it finishes or `token` is cancelled, whichever comes
// first: nullopt for the latter, and the task is then cancelled the same way
// as by with_timeout.
template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_cancellation(Task<T> task, CancellationToken token);

// The same for a task without a value: true when it finished first.
Task<bool> with_cancellation(Task<void> task, CancellationToken token);

// ---------------------------------------------------------------------------
// Implementation details of the templates above.

namespace detail {

// Text for an exception that escaped user code, for errors and stderr.
std::string describe_exception(std::exception_ptr error);

// Writes "tavelin: <context>: <description>" to stderr in one write.
void report_escaped_exception(const char* context, std::exception_ptr error);

// A unit of work for the blocking pool. Either run() and then deliver() (on a
// blocking thread) or reject() (the pool could not or will no longer run it)
// is called, once. run() does the work; deliver() hands its outcome on, after
// the pool has counted the thread as about to be free again.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
    virtual void deliver() noexcept {}
    virtual void reject(Error error) noexcept = 0;
};

template <class F>
Result<std::invoke_result_t<F>> invoke_catching(F&& f) noexcept
{
    using Value = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<Value>) {
            std::invoke(std::forward<F>(f));
            return {};
        } else {
            return Result<Value>(tl::in_place, std::invoke(std::forward<F>(f)));
        }
    } catch (...) {
        return make_error(ErrorCode::internal,
                          "the blocking call failed: " + describe_exception(std::current_exception()));
    }
}

// A spawn_blocking call in flight. The handler is taken exactly once, by
// whichever comes first: f's value, a rejection, or the await's cancellation.
template <class F, class Handler>
class BlockingCall final : public BlockingJob,
                           public std::enable_shared_from_this<BlockingCall<F, Handler>> {
public:
    using Value = std::invoke_result_t<F>;

    BlockingCall(F f, Handler handler)
        : f_(std::move(f)), handler_(std::move(handler)), work_(boost::asio::make_work_guard(*handler_))
    {
    }

    // Call once, on the initiating thread, before the job is submitted.
    void watch_cancellation()
    {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected())
            slot.template emplace<CancelHandler>(CancelHandler{this->weak_from_this()});
    }

    void run() noexcept override
    {
        {
            std::lock_guard lock(mutex_);
            if (!handler_)
                return;  // Cancelled before it started: do not run f at all.
        }
        outcome_.emplace(invoke_catching(std::move(f_)));
    }

    void deliver() noexcept override
    {
        if (outcome_)
            complete(std::move(*outcome_));
    }

    void reject(Error error) noexcept override { complete(tl::unexpected<Error>(std::move(error))); }

private:
    struct CancelHandler {
        std::weak_ptr<BlockingCall> call;
        void operator()(boost::asio::cancellation_type_t type)
        {
            if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none)
                return;
            if (auto strong = call.lock())
                strong->complete(make_error(ErrorCode::cancelled, "the blocking call was cancelled"));
        }
    };

    void complete(Result<Value> outcome) noexcept
    {
        std::optional<Handler> handler;
        std::optional<Work> work;
        {
            std::lock_guard lock(mutex_);
            if (!handler_)
                return;
            // Neither type is move-assignable, so move-construct and reset.
            handler.emplace(std::move(*handler_));
            handler_.reset();
            work.emplace(std::move(*work_));
            work_.reset();
        }
        // The stale cancellation handler may stay in the slot: it holds only a
        // weak reference and finds the handler gone. Clearing it here would
        // race with the coroutine's next operation on another thread.
        auto executor = boost::asio::get_associated_executor(*handler);
        boost::asio::post(executor, [handler = std::move(*handler), outcome = std::move(outcome),
                                     work = std::move(*work)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

    using Work = decltype(boost::asio::make_work_guard(std::declval<Handler&>()));

    F f_;
    std::optional<Result<Value>> outcome_;  // run()'s, on the blocking thread until deliver()
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<Work> work_;
};

template <class F>
class DetachedCall final : public BlockingJob {
public:
    explicit DetachedCall(F f) : f_(std::move(f)) {}
    void run() noexcept override
    {
        try {
            std::invoke(std::move(f_));
        } catch (...) {
            report_escaped_exception("a detached blocking call failed", std::current_exception());
        }
    }
    void reject(Error) noexcept override {}

private:
    F f_;
};

template <class T>
struct BlockOnState {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};

template <>
struct BlockOnState<void> {
    bool done = false;
    std::exception_ptr error;
};

template <class T>
Task<std::optional<T>> wrap_optional(Task<T> task)
{
    co_return std::optional<T>(co_await std::move(task));
}

inline Task<bool> wrap_true(Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

// What a task races against: a deadline after this long, or a token.
using Rival = std::variant<std::chrono::steady_clock::duration, CancellationToken>;

// One with_timeout or with_cancellation in flight. Every member below start()
// runs on `strand_`, which also runs the task, the timer and the token's
// hand-off, so the task is only ever cancelled on its own strand and never
// after it finished. The race owns its timer and outlives every operation
// that can still point at it. (Asio 1.81's parallel_group may emit its
// cancellation signals from the launching thread after the group completed
// elsewhere, reaching into a timer that the awaiting frame already freed.)
template <class Wrapped, class Handler>
class Race final : public std::enable_shared_from_this<Race<Wrapped, Handler>> {
public:
    Race(boost::asio::any_io_executor strand, Handler handler)
        : strand_(std::move(strand)), handler_(std::move(handler)), work_(boost::asio::make_work_guard(*handler_))
    {
    }

    // Call once, on the initiating thread, right after construction.
    void start(Task<Wrapped> task, Rival rival)
    {
        // Connected before the launch is posted: from then on the handler may
        // be invoked, and moved away, on another thread.
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected())
            slot.template emplace<OuterCancel>(OuterCancel{this->weak_from_this()});
        boost::asio::post(strand_, [self = this->shared_from_this(), task = std::move(task),
                                    rival = std::move(rival)]() mutable {
            self->launch(std::move(task), std::move(rival));
        });
    }

private:
    enum class End { open, task, rival, outer };

    // In the awaiting coroutine's slot; it may fire on any thread, and it may
    // stay there after the race ended, so it only posts, holding the race weakly.
    struct OuterCancel {
        std::weak_ptr<Race> race;
        void operator()(boost::asio::cancellation_type_t type)
        {
            if (auto strong = race.lock())
                boost::asio::post(strong->strand_, [strong, type] { strong->cancelled_from_outside(type); });
        }
    };

    void launch(Task<Wrapped> task, Rival rival)
    {
        auto self = this->shared_from_this();
        // The task runs here up to its first suspension; its end is posted,
        // never reported inline.
        boost::asio::co_spawn(strand_, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  task_cancel_.slot(), [self](std::exception_ptr error, Wrapped&& value) {
                                      self->task_ended(std::move(error), std::move(value));
                                  }));
        launched_ = true;
        if (end_ == End::outer) {
            // Cancelled from outside before the launch: the task still starts
            // so that its outcome is what the caller gets, as it would later.
            task_cancel_.emit(outer_cancel_);
            return;
        }
        if (auto* after = std::get_if<std::chrono::steady_clock::duration>(&rival)) {
            timer_.emplace(strand_, *after);
            timer_->async_wait([self](boost::system::error_code error) {
                if (!error)
                    self->rival_won();
            });
        } else {
            std::weak_ptr<Race> weak = self;
            auto& token = std::get<CancellationToken>(rival);
            registration_ = token.on_cancel([weak] {
                if (auto strong = weak.lock())
                    boost::asio::post(strong->strand_, [strong] { strong->rival_won(); });
            });
        }
    }

    void rival_won()
    {
        if (end_ != End::open)
            return;  // A fired timer's handler may arrive after the task ended.
        end_ = End::rival;
        registration_.reset();
        task_cancel_.emit(boost::asio::cancellation_type::terminal);
    }

    void cancelled_from_outside(boost::asio::cancellation_type_t type)
    {
        // The task only reacts to terminal cancellation (co_spawn filters the
        // rest), so a milder request leaves the race to its deadline or token.
        using boost::asio::cancellation_type;
        if (end_ != End::open || (type & cancellation_type::terminal) == cancellation_type::none)
            return;
        end_ = End::outer;
        outer_cancel_ = type;
        stop_rival();
        if (launched_)
            task_cancel_.emit(type);
    }

    void task_ended(std::exception_ptr error, Wrapped&& value)
    {
        if (end_ == End::open)
            end_ = End::task;
        stop_rival();
        if (end_ == End::rival) {
            // The task was cancelled by the rival: its value or the exception
            // it unwound with is dropped.
            error = nullptr;
            value = Wrapped{};
        }
        auto handler = std::move(*handler_);
        handler_.reset();
        auto work = std::move(*work_);
        work_.reset();
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, [handler = std::move(handler), error = std::move(error),
                                     value = std::move(value), work = std::move(work)]() mutable {
            std::move(handler)(std::move(error), std::move(value));
        });
    }

    void stop_rival()
    {
        if (timer_)
            timer_->cancel();
        registration_.reset();
    }

    using Work = decltype(boost::asio::make_work_guard(std::declval<Handler&>()));

    boost::asio::any_io_executor strand_;
    // Neither type is move-assignable, so they are optionals that are
    // move-constructed out and reset.
    std::optional<Handler> handler_;
    std::optional<Work> work_;
    boost::asio::cancellation_signal task_cancel_;
    std::optional<boost::asio::steady_timer> timer_;
    CancellationRegistration registration_;
    End end_ = End::open;
    bool launched_ = false;
    boost::asio::cancellation_type_t outer_cancel_ = boost::asio::cancellation_type::none;
};

// Runs `wrapped` (which yields an optional or a bool) on a new strand of the
// awaiting coroutine's executor against `rival`; yields `Wrapped{}` when the
// rival came first.
template <class Wrapped>
Task<Wrapped> race(Task<Wrapped> wrapped, Rival rival)
{
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Wrapped)>(
        [](auto handler, Task<Wrapped> wrapped, Rival rival) {
            boost::asio::any_io_executor strand =
                boost::asio::make_strand(boost::asio::get_associated_executor(handler));
            auto state = std::make_shared<Race<Wrapped, decltype(handler)>>(std::move(strand), std::move(handler));
            state->start(std::move(wrapped), std::move(rival));
        },
        boost::asio::use_awaitable, std::move(wrapped), std::move(rival));
}

}  // namespace detail

template <class T>
Task<void> Runtime::run_block_on(Task<T> task, std::shared_ptr<detail::BlockOnState<T>> state,
                                 Runtime* runtime)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    runtime->finish_block_on(state->done);
}

template <class T>
T Runtime::block_on(Task<T> task)
{
    check_not_own_thread("Runtime::block_on");
    auto state = std::make_shared<detail::BlockOnState<T>>();
    boost::asio::co_spawn(executor(), run_block_on<T>(std::move(task), state, this), boost::asio::detached);
    wait_block_on(state->done);
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

template <class F>
Task<Result<std::invoke_result_t<F>>> Runtime::spawn_blocking(F f)
{
    using Value = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<Value>)>(
        [this](auto handler, F f) {
            using Call = detail::BlockingCall<F, decltype(handler)>;
            auto call = std::make_shared<Call>(std::move(f), std::move(handler));
            call->watch_cancellation();
            submit_blocking(std::move(call), true);
        },
        boost::asio::use_awaitable, std::move(f));
}

template <class F>
void Runtime::spawn_blocking_detached(F f)
{
    submit_blocking(std::make_shared<detail::DetachedCall<F>>(std::move(f)), false);
}

template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d)
{
    return detail::race(detail::wrap_optional(std::move(task)), detail::Rival(d));
}

template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_cancellation(Task<T> task, CancellationToken token)
{
    return detail::race(detail::wrap_optional(std::move(task)), detail::Rival(std::move(token)));
}

}  // namespace tavelin::base

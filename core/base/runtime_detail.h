#pragma once
// The internals of the runtime's templates (the blocking pool's calls,
// block_on's state, the race behind with_timeout and with_cancellation).
// Included at the end of core/base/runtime.h only; read that header for the
// contract. Threads: as stated there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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

#include "core/base/runtime.h"

namespace tavelin::base {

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
class BlockingCall final : public BlockingJob, public std::enable_shared_from_this<BlockingCall<F, Handler>> {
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
                                     work = std::move(*work)]() mutable { std::move(handler)(std::move(outcome)); });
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
        boost::asio::post(strand_,
                          [self = this->shared_from_this(), task = std::move(task),
                           rival = std::move(rival)]() mutable { self->launch(std::move(task), std::move(rival)); });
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
        boost::asio::co_spawn(
            strand_, std::move(task),
            boost::asio::bind_cancellation_slot(task_cancel_.slot(), [self](std::exception_ptr error, Wrapped&& value) {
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
        boost::asio::post(
            executor, [handler = std::move(handler), error = std::move(error), value = std::move(value),
                       work = std::move(work)]() mutable { std::move(handler)(std::move(error), std::move(value)); });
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
Task<void> Runtime::run_block_on(Task<T> task, std::shared_ptr<detail::BlockOnState<T>> state, Runtime* runtime)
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
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration d)
{
    return detail::race(detail::wrap_optional(std::move(task)), detail::Rival(d));
}

template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_cancellation(Task<T> task, CancellationToken token)
{
    return detail::race(detail::wrap_optional(std::move(task)), detail::Rival(std::move(token)));
}

}  // namespace tavelin::base

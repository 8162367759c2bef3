#include "core/base/cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavelin::base {
namespace asio = boost::asio;

namespace detail {

struct CancellationState {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // A child's hook into its parent, dropped with the child.
    CancellationRegistration parent_link;
};

}  // namespace detail

namespace {

void cancel_state(detail::CancellationState& state)
{
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled.exchange(true))
            return;
        callbacks.swap(state.callbacks);
    }
    // Outside the lock: a callback may cancel further tokens or register anew.
    for (auto& [id, callback] : callbacks)
        callback();
}

// The wait proper. It runs on the awaiting coroutine's executor, which must be
// a strand so that the timer is touched by one thread at a time even when
// cancel() comes from elsewhere. It used to hop onto a strand of its own with
// a nested co_spawn, but Boost 1.81 then runs the outer cancellation signal on
// freed memory when the wait ends just as it is cancelled.
asio::awaitable<void> wait_on_strand(CancellationToken token)
{
    auto strand = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    CancellationRegistration registration =
        token.on_cancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
    if (token.is_cancelled())
        co_return;
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!token.is_cancelled())
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

CancellationRegistration::CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id)
{
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0))
{
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept
{
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration()
{
    reset();
}

void CancellationRegistration::reset()
{
    if (auto state = state_.lock()) {
        std::function<void()> dropped;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->callbacks.find(id_);
            if (found != state->callbacks.end()) {
                dropped = std::move(found->second);
                state->callbacks.erase(found);
            }
        }
        // `dropped` dies outside the lock, in case it owns the last
        // reference to something that unregisters in turn.
    }
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const
{
    cancel_state(*state_);
}

bool CancellationToken::is_cancelled() const
{
    return state_->cancelled.load();
}

CancellationToken CancellationToken::child() const
{
    CancellationToken child;
    std::weak_ptr<detail::CancellationState> weak = child.state_;
    child.state_->parent_link = on_cancel([weak] {
        if (auto state = weak.lock())
            cancel_state(*state);
    });
    return child;
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> callback) const
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancellationRegistration(state_, id);
        }
    }
    callback();
    return {};
}

asio::awaitable<void, asio::any_io_executor> CancellationToken::cancelled() const
{
    return wait_on_strand(*this);
}

}  // namespace tavelin::base

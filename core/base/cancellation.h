#pragma once
// Cancellation that crosses threads and tasks: a token is a cheap shared
// handle; cancelling any copy cancels them all and every child made from them.
// All members may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tavelin::base {

namespace detail {
struct CancellationState;
}

// Keeps a callback registered with a token; destroying or resetting it
// unregisters the callback.
class [[nodiscard]] CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    ~CancellationRegistration();

    // After this returns the callback will not start; it may still be running
    // on the cancelling thread if cancel() got to it first, so what it touches
    // must be kept alive by the callback itself (a shared or weak pointer).
    void reset();

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id);

    std::weak_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

class CancellationToken {
public:
    // A new token, not cancelled, with no parent.
    CancellationToken();

    // Cancels this token and all its children. Registered callbacks run on
    // the calling thread, once. Idempotent.
    void cancel() const;

    bool is_cancelled() const;

    // A new token that is cancelled when this one is (at once if it already
    // is) and may also be cancelled on its own without affecting this one.
    CancellationToken child() const;

    // Runs `callback` once when the token is cancelled: on the cancelling
    // thread, or right now on the calling thread if it already is. The
    // callback must not throw.
    CancellationRegistration on_cancel(std::function<void()> callback) const;

    // Completes on the awaiting coroutine's executor, which must be a strand,
    // once the token is cancelled (at once if it already is). For racing work
    // against the token use with_cancellation (runtime.h). Throws
    // boost::system::system_error (operation_aborted) when the wait itself
    // is cancelled first.
    boost::asio::awaitable<void, boost::asio::any_io_executor> cancelled() const;

private:
    std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace tavelin::base

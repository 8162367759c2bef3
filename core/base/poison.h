#pragma once
// A value behind a mutex that remembers a holder left by an exception: once an
// exception has passed through a guard, every later lock fails with the
// poisoned error and the value is never reached again. Any thread.
//
// The error is an `E`, made by `poisoned_error(std::type_identity<E>)`, which
// a library with an error type of its own defines beside it; for base::Error
// it is internal, "internal lock poisoned".

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/base/result.h"

namespace tavelin::base {

[[nodiscard]] inline Error poisoned_error(std::type_identity<Error>)
{
    return Error{ErrorCode::internal, "internal lock poisoned"};
}

template <class T, class E = Error>
class Poisonable {
public:
    template <class... Args>
    explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }

    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // The value while the lock is held. Leaving the scope during stack
    // unwinding that began while it was held marks the lock poisoned.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true);
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

        // For waits on a condition variable bound to this lock; check
        // poisoned() after each wake-up.
        std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions())
        {
        }

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Blocks until the lock is free; the poisoned error when a holder left by
    // an exception.
    [[nodiscard]] tl::expected<Guard, E> lock()
    {
        Guard guard(*this);
        if (poisoned_.load())
            return tl::unexpected(poisoned_error(std::type_identity<E>{}));
        return guard;
    }

    // The same lock for a holder that may go on with a poisoned value.
    [[nodiscard]] Guard lock_ignoring_poison() { return Guard(*this); }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace tavelin::base

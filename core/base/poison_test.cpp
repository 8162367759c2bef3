/*
 * Checks when a Poisonable becomes poisoned: when an exception leaves through a guard, but not on
 * a normal release or when the exception was already in flight as the lock was taken. The last
 * test lets two threads take turns through a condition variable bound to the guard's lock.
 */
#include "core/base/poison.h"

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

TEST(PoisonTest, AnExceptionThroughAGuardPoisonsTheLockForGood)
{
    Poisonable<int> value(1);
    {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
    }
    EXPECT_FALSE(value.poisoned());
    EXPECT_THROW(
        {
            auto guard = value.lock();
            ASSERT_TRUE(guard);
            **guard = 3;
            throw std::runtime_error("half done");
        },
        std::runtime_error);
    EXPECT_TRUE(value.poisoned());
    // The second attempt shows that a failed lock() neither clears the poison nor keeps the mutex
    // held.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto again = value.lock();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), (Error{ErrorCode::internal, "internal lock poisoned"}));
    }
}

TEST(PoisonTest, AGuardTakenWhileUnwindingPoisonsOnlyForItsOwnException)
{
    Poisonable<int> value(0);
    // One exception is in flight both when the guard is taken and when it is released, and 1 > 1
    // is false, so no poison is set.
    struct LocksOnTheWayOut {
        Poisonable<int>& value;
        ~LocksOnTheWayOut()
        {
            // Taken and released during another exception's unwinding, with
            // no exception of its own: the lock stays sound.
            auto guard = value.lock();
            if (guard)
                **guard = 1;
        }
    };
    EXPECT_THROW(
        {
            LocksOnTheWayOut locker{value};
            throw std::runtime_error("elsewhere");
        },
        std::runtime_error);
    EXPECT_FALSE(value.poisoned());
    EXPECT_EQ(**value.lock(), 1);
}

TEST(PoisonTest, WaitersSeeAPoisonThatHappenedWhileTheySlept)
{
    enum Step { started, waiting, done };
    Poisonable<Step> step(started);
    std::condition_variable changed;
    bool woke_poisoned = false;
    std::thread waiter([&] {
        auto guard = step.lock();
        ASSERT_TRUE(guard);
        **guard = waiting;
        changed.notify_all();
        // The predicates let either thread start first: a notification sent before the other one
        // waits is not needed, as the step is already set.
        changed.wait(guard->lock(), [&] { return **guard == done; });
        woke_poisoned = step.poisoned();
    });
    try {
        auto guard = step.lock();
        ASSERT_TRUE(guard);
        changed.wait(guard->lock(), [&] { return **guard == waiting; });
        **guard = done;
        changed.notify_all();
        // Unwinding destroys the guard, which stores the poison before its lock is released. The
        // waiter needs that lock to return from its wait, so it cannot miss the flag.
        throw std::runtime_error("while held");
    } catch (const std::runtime_error&) {
    }
    waiter.join();
    EXPECT_TRUE(woke_poisoned);
}

}  // namespace
}  // namespace tavelin::base

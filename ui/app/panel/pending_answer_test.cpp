/*
 * Checks with real threads that one waiter gets the first answer, for both approval and refusal,
 * and that later answers change nothing.
 */
#include "ui/app/panel/pending_answer.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

TEST(PendingAnswer, TheFirstAnswerWakesTheWaiterAndLaterOnesAreDropped)
{
    for (bool first : {true, false}) {
        SCOPED_TRACE(first);
        PendingAnswer pending;
        EXPECT_EQ(pending.value(), std::nullopt);
        // This proves only that the waiter's thread runs, not that it blocks yet. Either order
        // must pass, since the semaphore keeps its signal.
        std::promise<void> started;
        auto waiter = std::async(std::launch::async, [&] {
            started.set_value();
            return pending.wait();
        });
        started.get_future().wait();
        std::vector<std::thread> answerers;
        EXPECT_TRUE(pending.answer(first));
        // The first answer is already stored, so each of these must be refused.
        for (int i = 0; i < 4; ++i)
            answerers.emplace_back([&pending, first] { EXPECT_FALSE(pending.answer(!first)); });
        for (auto& answerer : answerers)
            answerer.join();
        EXPECT_EQ(waiter.get(), first);
        EXPECT_EQ(pending.value(), first);
        EXPECT_EQ(pending.wait(), first);  // a late wait returns at once
    }
}

}  // namespace
}  // namespace tavelin::panel

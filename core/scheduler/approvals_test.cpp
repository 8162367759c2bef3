/*
 * Exercises duration_text and RunApprovals against a store file in a temporary directory. The
 * fixture saves routine "r" and claims a run for it, so each fixture test starts with a run in
 * progress. Where a test needs to act during the wait, it runs ask on a second thread, polls the
 * store until the question is listed, and then answers it or finishes the run. Results are read
 * from the value ask returns, the run's transcript and its status.
 */
#include "core/scheduler/approvals.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scheduler/scheduler_test_support.h"
#include "core/scheduler/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class ApprovalsTest : public ::testing::Test {
protected:
    ApprovalsTest()
    {
        value_of(store.save_routine(routine_named("r")));
        run_id = value_of(store.claim_run("r", at("2025-03-01T08:00:00Z"), false)).value().run.id;
    }

    // Returns the transcript texts in the store's order. The role check here means that a test
    // comparing notes also covers who they are attributed to.
    std::vector<std::string> notes()
    {
        std::vector<std::string> texts;
        for (const TranscriptEntry& entry : value_of(store.get_run(run_id)).transcript) {
            EXPECT_EQ(entry.role, TranscriptRole::System);
            texts.push_back(entry.text);
        }
        return texts;
    }

    RunStatus status() { return value_of(store.get_run(run_id)).summary.status; }

    // The id of the run's only waiting approval, once there is one.
    std::string waiting_approval(std::size_t count = 1)
    {
        std::vector<Approval> pending;
        // The question is written by another thread, so the list is polled until it holds exactly
        // `count` entries.
        EXPECT_TRUE(eventually([&] {
            pending = value_of(store.list_pending_approvals());
            return pending.size() == count;
        }));
        // With two questions waiting, back() is taken as the later one, which relies on the store
        // listing them in the order asked. A failed EXPECT_TRUE does not leave the function, so
        // the empty list has to be handled here.
        return pending.empty() ? std::string() : pending.back().id;
    }

    // Approvals and summary are copied into the lambda, so the caller may pass temporaries; it is
    // mutable because ask is not const. The destructor of a std::async future blocks until the
    // thread is done, so a test must bring the wait to an end before it returns.
    std::future<std::optional<bool>> ask_async(RunApprovals approvals, std::string summary = "Submit the form")
    {
        return std::async(std::launch::async, [this, approvals, summary]() mutable {
            return approvals.ask(run_id, types::ApprovalKind::SubmitForm, "http://127.0.0.1:1", summary, "click");
        });
    }

    ::tavelin::test::TempDir dir;
    // Declared after dir, whose path it needs; it is therefore also destroyed before dir.
    Store store = open_store(dir.path() / "routines.sqlite");
    std::string run_id;
};

TEST(ApprovalDurationTest, LimitsAreWrittenInTheLargestFittingUnit)
{
    // 120 s is the first limit told in minutes and 119 s the last in seconds. Fractions are
    // dropped, so 150 s reads "2 minutes" and 1500 ms "1 seconds".
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {1800s, "30 minutes"}, {120s, "2 minutes"},   {150s, "2 minutes"}, {119s, "119 seconds"},
        {90s, "90 seconds"},   {1500ms, "1 seconds"}, {250ms, "250 ms"},   {999ms, "999 ms"},
    };
    for (const auto& [limit, text] : cases)
        EXPECT_EQ(duration_text(limit), text) << limit.count();
}

TEST_F(ApprovalsTest, AnUnknownRunIsNoRoutinesQuestionAndAFinishedOneIsDenied)
{
    RunApprovals approvals(store, 250ms);
    EXPECT_EQ(approvals.ask("no-such-run", types::ApprovalKind::Other, "", "S", "click"), std::nullopt);
    ASSERT_TRUE(store.finish_run(run_id, RunStatus::Succeeded, "done", at("2025-03-01T08:01:00Z")));
    EXPECT_EQ(approvals.ask(run_id, types::ApprovalKind::Other, "", "S", "click"), false);
    EXPECT_TRUE(value_of(store.list_pending_approvals()).empty());
    EXPECT_TRUE(notes().empty());
}

TEST_F(ApprovalsTest, AnAnswerFromAnotherThreadAllowsTheAction)
{
    auto asked = ask_async(RunApprovals(store, 1800s));
    const std::string id = waiting_approval();
    const Approval approval = value_of(store.list_pending_approvals()).at(0);
    EXPECT_EQ(approval.requested_by, "routine:Routine r via click");
    EXPECT_EQ(approval.kind, types::ApprovalKind::SubmitForm);
    EXPECT_EQ(approval.origin, "http://127.0.0.1:1");
    EXPECT_EQ(approval.run_id, run_id);
    // The question can be listed before the run's status has changed, so the status is polled
    // rather than read once.
    ASSERT_TRUE(eventually([&] { return status() == RunStatus::WaitingApproval; }));

    ASSERT_TRUE(store.answer_approval(id, true));
    // Thirty seconds is far below the 1800 s limit, so a ready future shows that the answer ended
    // the wait.
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), true);
    EXPECT_EQ(notes(),
              (std::vector<std::string>{"Waiting for approval: Submit the form", "Approved: Submit the form"}));
    EXPECT_EQ(status(), RunStatus::Running);
}

TEST_F(ApprovalsTest, NoAnswerWithinTheLimitDenies)
{
    RunApprovals approvals(store, 250ms);
    EXPECT_EQ(approvals.ask(run_id, types::ApprovalKind::Other, "", "Delete it", "click"), false);
    EXPECT_EQ(notes(), (std::vector<std::string>{"Waiting for approval: Delete it",
                                                 "Denied (no answer within 250 ms): Delete it"}));
    EXPECT_TRUE(value_of(store.list_pending_approvals()).empty());
    EXPECT_EQ(status(), RunStatus::Running);
}

TEST_F(ApprovalsTest, ARunEndingWhileItWaitsEndsTheLongWait)
{
    auto asked = ask_async(RunApprovals(store, 1800s));
    const std::string id = waiting_approval();
    ASSERT_TRUE(store.finish_run(run_id, RunStatus::Cancelled, "Cancelled", at("2025-03-01T08:01:00Z")));
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), false);
    // Finishing the run stores a denial for its open question, so the note is a plain "Denied"
    // without the time limit.
    EXPECT_EQ(value_of(store.approval_answer(id)), false);
    EXPECT_EQ(notes().back(), "Denied: Submit the form");
    EXPECT_EQ(status(), RunStatus::Cancelled);
}

TEST_F(ApprovalsTest, TheRunWaitsUntilItsLastApprovalIsAnswered)
{
    auto first = ask_async(RunApprovals(store, 1800s), "first");
    const std::string first_id = waiting_approval(1);
    // Started only once the first question is listed, so that the two ids can be told apart.
    auto second = ask_async(RunApprovals(store, 1800s), "second");
    const std::string second_id = waiting_approval(2);

    ASSERT_TRUE(store.answer_approval(first_id, false));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), false);
    // The first ask has returned, but the second question is still open and must keep the run from
    // going back to Running.
    EXPECT_EQ(status(), RunStatus::WaitingApproval);

    ASSERT_TRUE(store.answer_approval(second_id, true));
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), true);
    EXPECT_EQ(status(), RunStatus::Running);
}

TEST_F(ApprovalsTest, ADeletedRoutineIsNamedByItsId)
{
    ASSERT_TRUE(store.delete_routine("r"));
    auto asked = ask_async(RunApprovals(store, 1800s));
    waiting_approval();
    EXPECT_EQ(value_of(store.list_pending_approvals()).at(0).requested_by, "routine:r via click");
    ASSERT_TRUE(store.answer_approval(value_of(store.list_pending_approvals()).at(0).id, false));
    EXPECT_EQ(asked.get(), false);
    EXPECT_EQ(notes().back(), "Denied: Submit the form");
}

}  // namespace
}  // namespace tavelin::scheduler

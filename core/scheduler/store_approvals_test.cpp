// Approvals, crash recovery and catch-up. The process runs with
// TZ=Europe/Paris, so the catch-up texts show Paris wall times.

#include "core/scheduler/store.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the same record for the same arguments, fixed created_at included, so a test can call it
// again to get the value it expects back from the store. A run_id of nullopt makes an approval
// that belongs to no run, which expiring a run's approvals must leave alone.
Approval approval_for(std::string id, std::optional<std::string> run_id)
{
    Approval a;
    a.id = std::move(id);
    a.kind = types::ApprovalKind::Purchase;
    a.origin = "https://shop.example";
    a.summary = "Buy it";
    a.requested_by = "routine:Shop";
    a.created_at = at("2025-03-01T08:00:00Z");
    a.run_id = std::move(run_id);
    return a;
}

// A store with one routine and its running run.
struct RunningStore {
    Store store = memory_store();
    std::string run_id;

    RunningStore()
    {
        EXPECT_TRUE(store.save_routine(routine_named("shop")));
        // A manual claim (scheduled = false) takes the routine whether or not it is due, so the
        // fixture does not depend on the next_run_at that save_routine worked out from the system
        // clock.
        run_id = (*value_of(store.claim_run("shop", at("2025-03-01T08:00:00Z"), false))).run.id;
    }
};

TEST(StoreApprovalsTest, AnswersAreWrittenOnce)
{
    RunningStore s;
    Store& store = s.store;
    ASSERT_TRUE(store.create_approval(approval_for("a", s.run_id)));
    ASSERT_TRUE(store.create_approval(approval_for("b", std::nullopt)));
    ASSERT_TRUE(store.create_approval(approval_for("c", s.run_id)));
    // The id alone must be unique: this second "a" differs in its run_id and is still refused. The
    // list below shows that the first "a" kept its run.
    EXPECT_EQ(store.create_approval(approval_for("a", std::nullopt)).error().message(),
              "sqlite: UNIQUE constraint failed: approvals.id");
    EXPECT_EQ(value_of(store.list_pending_approvals()),
              (std::vector<Approval>{approval_for("a", s.run_id), approval_for("b", std::nullopt),
                                     approval_for("c", s.run_id)}));
    // An unanswered approval is a successful result holding an empty optional, while an unknown
    // id, checked further down, is an error.
    EXPECT_EQ(value_of(store.approval_answer("a")), std::nullopt);

    ASSERT_TRUE(store.answer_approval("a", true));
    ASSERT_TRUE(store.answer_approval("b", false));
    EXPECT_EQ(value_of(store.approval_answer("a")), true);
    EXPECT_EQ(value_of(store.approval_answer("b")), false);
    // The second answer is the opposite of the first, so an overwrite would show when the answer
    // is read again below.
    const auto twice = store.answer_approval("a", false);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "approval already answered");
    EXPECT_EQ(value_of(store.approval_answer("a")), true);
    EXPECT_EQ(store.answer_approval("zz", true).error().message(), "not found: zz");
    EXPECT_EQ(store.approval_answer("zz").error().message(), "not found: zz");
    // Approved and denied approvals both leave the pending list, so only "c" remains.
    EXPECT_EQ(value_of(store.list_pending_approvals()), std::vector<Approval>{approval_for("c", s.run_id)});
}

TEST(StoreApprovalsTest, WaitersWakeOnAnswersAndTimeOut)
{
    RunningStore s;
    Store& store = s.store;
    ASSERT_TRUE(store.create_approval(approval_for("a", s.run_id)));
    ASSERT_TRUE(store.create_approval(approval_for("b", s.run_id)));

    // Zero checks once; a short time-out ends empty.
    EXPECT_EQ(value_of(store.wait_for_approval("a", 0s)), std::nullopt);
    EXPECT_EQ(value_of(store.wait_for_approval("a", 20ms)), std::nullopt);
    // An unknown id is reported as an error, not as the empty result that stands for a time-out.
    EXPECT_EQ(store.wait_for_approval("zz", 10s).error().message(), "not found: zz");

    // An answer from another thread ends a long wait.
    std::thread answerer([&] {
        // The pause gives the main thread time to be blocked in its wait before the answer
        // arrives. The expected value does not depend on it, since a wait that starts after the
        // answer returns that answer.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(store.answer_approval("a", true));
    });
    // The time-out is far longer than the 50 ms pause, so a lost wake-up would show as a stalled
    // test and an empty result.
    EXPECT_EQ(value_of(store.wait_for_approval("a", 600s)), true);
    answerer.join();

    // Expiry answers every waiter of the run with a denial, once.
    std::optional<bool> seen;
    std::thread waiter([&] { seen = value_of(store.wait_for_approval("b", 600s)); });
    std::this_thread::sleep_for(50ms);
    // The run has two approvals, but "a" was already answered above, so only "b" is counted.
    EXPECT_EQ(value_of(store.expire_run_approvals(s.run_id)), 1u);
    waiter.join();
    // Reading seen is free of a data race only after the join. A wait that had timed out would
    // leave nullopt, which does not equal false.
    EXPECT_EQ(seen, false);
    EXPECT_EQ(value_of(store.expire_run_approvals(s.run_id)), 0u);
    EXPECT_TRUE(value_of(store.list_pending_approvals()).empty());
}

// Two threads wait on different approvals of one run, so a single expiry has to wake both. The
// approval without a run checks that the denial stays within the given run.
TEST(StoreApprovalsTest, ExpiryDeniesEveryPendingApprovalOfTheRun)
{
    RunningStore s;
    Store& store = s.store;
    ASSERT_TRUE(store.create_approval(approval_for("a", s.run_id)));
    ASSERT_TRUE(store.create_approval(approval_for("b", s.run_id)));
    ASSERT_TRUE(store.create_approval(approval_for("other", std::nullopt)));
    std::optional<bool> seen[2];
    std::thread waiters[2];
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Each thread writes only its own element of seen.
    for (int i = 0; i < 2; ++i)
        waiters[i] = std::thread([&, i] { seen[i] = value_of(store.wait_for_approval(i == 0 ? "a" : "b", 600s)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(value_of(store.expire_run_approvals(s.run_id)), 2u);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(seen[0], false);
    EXPECT_EQ(seen[1], false);
    EXPECT_EQ(value_of(store.list_pending_approvals()), std::vector<Approval>{approval_for("other", std::nullopt)});
}

// Each round puts three writers against one pending approval and checks that the recorded answer
// agrees with what the writers reported. Repeating it on a fresh store gives different
// interleavings a chance to occur.
TEST(StoreApprovalsTest, AnAnswerAnExpiryAndARecoveryRacingLeaveOneAnswer)
{
    for (int round = 0; round < 30; ++round) {
        RunningStore s;
        Store& store = s.store;
        ASSERT_TRUE(store.create_approval(approval_for("a", s.run_id)));
        // The barrier holds each thread until all three have arrived, so thread start-up time does
        // not decide the order.
        std::barrier start(3);
        // Each of these three results is written by one thread and read only after the joins, so
        // they need no lock.
        bool answered = false;
        std::uint64_t expired = 0;
        std::size_t recovered = 0;
        std::thread racers[] = {
            std::thread([&] {
                start.arrive_and_wait();
                answered = store.answer_approval("a", true).has_value();
            }),
            std::thread([&] {
                start.arrive_and_wait();
                expired = value_of(store.expire_run_approvals(s.run_id));
            }),
            std::thread([&] {
                start.arrive_and_wait();
                recovered = value_of(store.recover_interrupted(at("2025-03-01T09:00:00Z"))).size();
            }),
        };
        for (auto& t : racers)
            t.join();
        // Neither answering nor expiring the approval ends the run, so recovery finds it active in
        // whatever order the three calls land.
        EXPECT_EQ(recovered, 1u);
        // The dereference relies on an answer being there: once recovery has finished, the
        // approval was either answered before it or denied by it.
        const bool answer = *value_of(store.approval_answer("a"));
        // Exactly one writer got the answer in: an approval by the user, or a
        // denial by the expiry or the recovery.
        if (answered) {
            EXPECT_TRUE(answer);
            EXPECT_EQ(expired, 0u);
        } else {
            // The expired count is left unchecked here because either value is valid: 1 if the
            // expiry wrote the denial, 0 if the recovery got there first.
            EXPECT_FALSE(answer);
        }
    }
}

// Uses one routine per run state, because claiming a routine that already has an active run would
// return that run instead of a new one.
TEST(StoreApprovalsTest, RecoveryFailsEveryActiveRun)
{
    Store store = memory_store();
    for (const char* id : {"queued", "running", "waiting", "done"})
        ASSERT_TRUE(store.save_routine(routine_named(id)));
    const Instant start = at("2025-03-01T08:00:00Z");
    const RunSummary queued = value_of(store.create_run("queued", start));
    const RunSummary running = (*value_of(store.claim_run("running", start, false))).run;
    const RunSummary waiting = (*value_of(store.claim_run("waiting", start, false))).run;
    ASSERT_TRUE(store.set_run_status(waiting.id, RunStatus::WaitingApproval));
    ASSERT_TRUE(store.create_approval(approval_for("pending", waiting.id)));
    const RunSummary done = (*value_of(store.claim_run("done", start, false))).run;
    // A run that is already final is the control: its summary must come through the recovery
    // unchanged.
    const RunSummary finished = value_of(store.finish_run(done.id, RunStatus::Succeeded, "ok", start + 1s));

    const Instant now = at("2025-03-02T10:00:00Z");
    const std::vector<RunSummary> failed = value_of(store.recover_interrupted(now));
    std::vector<std::string> ids;
    for (const RunSummary& s : failed) {
        ids.push_back(s.id);
        EXPECT_EQ(s.status, RunStatus::Failed);
        EXPECT_EQ(s.finished_at, now);
        EXPECT_EQ(s.summary, "tavelin quit while this run was in progress");
        EXPECT_EQ(s.error, "tavelin quit while this run was in progress");
        // The returned summary must equal the stored one, so callers can use the result without
        // reading the run again.
        EXPECT_EQ(value_of(store.get_run(s.id)).summary, s);
    }
    // Both id lists are sorted before comparing, so the test does not depend on the order in which
    // recovery returns the runs.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected = {queued.id, running.id, waiting.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(value_of(store.approval_answer("pending")), false);
    EXPECT_EQ(value_of(store.get_run(done.id)).summary, finished);
    // The first pass left the runs in a final state, so repeating the recovery finds nothing to
    // fail.
    EXPECT_TRUE(value_of(store.recover_interrupted(now)).empty());
}

// Recovery is tried on what a killed process really leaves in the file. SIGKILL cannot be caught,
// so the child gets no chance to finish its run or close its store.
TEST(StoreApprovalsTest, AKilledProcessesRunIsFailedAtTheNextOpen)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    // The temporary store closes at the end of this statement, so the parent holds no connection
    // to the file while the child works on it.
    ASSERT_TRUE(open_store(path).save_routine(routine_named("shop")));
    Child child([&](const std::function<void()>& ready) {
        auto store = Store::open(path);
        if (!store)
            return 10;
        const auto claim = store->claim_run("shop", at("2025-03-01T08:00:00Z"), false);
        // The child's return codes 10, 11 and 12 tell a failed open, a failed set-up and an
        // unexpected return from pause apart from the 128 + SIGKILL expected below.
        if (!claim || !*claim || !store->set_run_status((*claim)->run.id, RunStatus::WaitingApproval) ||
            !store->create_approval(approval_for("pending", (*claim)->run.id)))
            return 11;
        // Signals only after the run and its approval are written. The parent waits for this
        // before killing, or the kill could come before there is anything to recover.
        ready();
        ::pause();
        return 12;
    });
    ASSERT_TRUE(child.wait_ready());
    child.kill();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    Store store = open_store(path);
    const auto failed = value_of(store.recover_interrupted(at("2025-03-01T09:00:00Z")));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].summary, "tavelin quit while this run was in progress");
    EXPECT_EQ(value_of(store.approval_answer("pending")), false);
}

// Needs a database file rather than a memory store, because a second connection has to reach the
// same data to plant the broken row.
TEST(StoreApprovalsTest, RecoveryIsAllOrNothing)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    Store store = open_store(path);
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    ASSERT_TRUE(store.save_routine(routine_named("b")));
    const RunSummary good = (*value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), false))).run;
    auto c = raw_connection(path);
    // The row's status marks it as active, so recovery picks it up, but the JSON lacks the rest of
    // a run's fields and cannot be decoded.
    ASSERT_TRUE(c.exec("INSERT INTO runs VALUES ('bad', 'b', '2025', '{\"status\":\"running\"}')"));
    const auto recovered = store.recover_interrupted(at("2025-03-01T09:00:00Z"));
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().kind, Error::Kind::Json);
    // The valid run must still be running: failing it and then stopping at the broken row would
    // leave recovery half done.
    EXPECT_EQ(value_of(store.get_run(good.id)).summary.status, RunStatus::Running);
}

struct CatchUpCase {
    const char* what;
    const char* schedule;
    // Subtracted from now to give the routine's stored next_run_at.
    std::chrono::seconds due_before_now;
    CatchUp policy;
    bool enabled;
    const char* text;  // null: nothing recorded
    // The last missed occurrence, not the first, in UTC, while the text shows Paris time.
    const char* started_at;
    const char* next_run_at;  // after the catch-up
};

TEST(StoreApprovalsTest, CatchUpRecordsMissedRuns)
{
    const Instant now = at("2025-03-03T08:00:00Z");  // 09:00 in Paris
    // In the first case, 49 h before now is Mar 1 07:00 UTC, 08:00 in Paris. Occurrences on Mar 1,
    // 2 and 3 make three, the last at Mar 3 07:00 UTC. RunOnce then sets next_run_at to now, while
    // Skip moves it to the first scheduled time after now. The count includes the stored time
    // itself, even 08:58 for a daily 08:00 schedule, and an occurrence exactly at now. For "@every
    // 90m" from 04:00 UTC, it takes in 04:00, 05:30 and 07:00, as 08:30 lies ahead.
    const CatchUpCase cases[] = {
        {"daily, two days and an hour back", "0 8 * * *", 49h, CatchUp::RunOnce, true,
         "Missed 3 runs due from Mar 1 08:00 to Mar 3 08:00 while tavelin was not running; running it once now.",
         "2025-03-03T07:00:00Z", "2025-03-03T08:00:00Z"},
        {"within the grace", "0 8 * * *", 59s, CatchUp::RunOnce, true, nullptr, nullptr, nullptr},
        {"exactly the grace", "0 8 * * *", 60s, CatchUp::RunOnce, true, nullptr, nullptr, nullptr},
        {"every minute, two minutes back, skipped", "* * * * *", 120s, CatchUp::Skip, true,
         "Missed 3 runs due from Mar 3 08:58 to Mar 3 09:00 while tavelin was not running; waiting for the next "
         "scheduled time.",
         "2025-03-03T08:00:00Z", "2025-03-03T08:01:00Z"},
        {"daily, two minutes back, skipped", "0 8 * * *", 120s, CatchUp::Skip, true,
         "Missed the run due Mar 3 08:58 while tavelin was not running; waiting for the next scheduled time.",
         "2025-03-03T07:58:00Z", "2025-03-04T07:00:00Z"},
        {"daily skipped waits for tomorrow", "0 8 * * *", 3600s, CatchUp::Skip, true,
         "Missed the run due Mar 3 08:00 while tavelin was not running; waiting for the next scheduled time.",
         "2025-03-03T07:00:00Z", "2025-03-04T07:00:00Z"},
        {"intervals count in real time", "@every 90m", 4h, CatchUp::RunOnce, true,
         "Missed 3 runs due from Mar 3 05:00 to Mar 3 08:00 while tavelin was not running; running it once now.",
         "2025-03-03T07:00:00Z", "2025-03-03T08:00:00Z"},
        {"disabled", "0 8 * * *", 49h, CatchUp::RunOnce, false, nullptr, nullptr, "2025-03-01T07:00:00Z"},
    };
    for (const CatchUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        Store store = memory_store();
        Routine r = routine_named("a", c.schedule);
        r.catch_up = c.policy;
        r.enabled = c.enabled;
        // Set explicitly, because save_routine would fill an empty next_run_at from the system
        // clock and the case would no longer be fixed in time.
        r.next_run_at = now - c.due_before_now;
        const Routine saved = value_of(store.save_routine(r));
        const std::vector<RunSummary> missed = value_of(store.catch_up(now, 60s));
        const Routine after = value_of(store.get_routine("a"));
        if (!c.text) {
            EXPECT_TRUE(missed.empty());
            // Comparing the whole routine shows that neither next_run_at nor last_run was touched.
            EXPECT_EQ(after, saved);
            if (c.next_run_at) {
                EXPECT_EQ(after.next_run_at, at(c.next_run_at));
            }
            continue;
        }
        ASSERT_EQ(missed.size(), 1u);
        const RunSummary& run = missed[0];
        EXPECT_EQ(run.status, RunStatus::Missed);
        EXPECT_EQ(run.summary, c.text);
        EXPECT_EQ(run.started_at, at(c.started_at));
        EXPECT_EQ(run.finished_at, now);
        EXPECT_EQ(run.error, std::nullopt);
        // A missed run never executed, so it has no transcript and no screenshots. The qualified
        // name is needed because plain Run would find the member function of testing::Test inside
        // a test body.
        EXPECT_EQ(value_of(store.get_run(run.id)), (scheduler::Run{run, {}, {}}));
        EXPECT_EQ(after.next_run_at, at(c.next_run_at));
        EXPECT_EQ(after.last_run, run);
    }
}

TEST(StoreApprovalsTest, ARunOnceCatchUpIsClaimedByTheNextTick)
{
    Store store = memory_store();
    const Instant now = at("2025-03-03T08:00:00Z");
    Routine r = routine_named("a", "0 8 * * *");
    r.next_run_at = now - 49h;
    ASSERT_TRUE(store.save_routine(r));
    ASSERT_EQ(value_of(store.catch_up(now, 60s)).size(), 1u);
    // Catch-up set next_run_at to now, so one second later the routine is due and a scheduled
    // claim succeeds.
    const auto claim = value_of(store.claim_run("a", now + 1s, true));
    ASSERT_TRUE(claim);
    // The missed run is already final and does not count as active, so the claim creates a run of
    // its own.
    EXPECT_TRUE(claim->is_new);
    EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, at("2025-03-04T07:00:00Z"));
}

TEST(StoreApprovalsTest, CatchUpStopsCountingAtTheCap)
{
    Store store = memory_store();
    const Instant now = at("2025-03-03T08:00:00Z");
    Routine r = routine_named("a", "* * * * *");
    // One year of minutes is 365 * 1,440 = 525,600 occurrences, well past the cap of 100,000.
    r.next_run_at = at("2024-03-03T08:00:00Z");
    ASSERT_TRUE(store.save_routine(r));
    const auto missed = value_of(store.catch_up(now, 60s));
    ASSERT_EQ(missed.size(), 1u);
    // The 100,000th occurrence: 99,999 minutes (69 days, 10 hours and 39
    // minutes) later, the spring change skipping no real minute.
    EXPECT_EQ(missed[0].started_at, at("2024-05-11T18:39:00Z"));
    EXPECT_EQ(missed[0].started_at, at("2024-03-03T08:00:00Z") + 99'999min);
    // The start is shown in winter time (UTC+1) and the end in summer time (UTC+2), so 08:00 UTC
    // reads 09:00 and 18:39 UTC reads 20:39.
    EXPECT_EQ(missed[0].summary,
              "Missed more than 100000 runs due from Mar 3 09:00 to May 11 20:39 while tavelin was not running; "
              "running it once now.");
}

TEST(StoreApprovalsTest, CatchUpIsAllOrNothing)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    Store store = open_store(path);
    const Instant now = at("2025-03-03T08:00:00Z");
    for (const char* id : {"a", "b"}) {
        Routine r = routine_named(id, "0 8 * * *");
        r.next_run_at = now - 49h;
        ASSERT_TRUE(store.save_routine(r));
    }
    // A schedule that no longer parses, written behind the store's back.
    auto c = raw_connection(path);
    // Only the schedule inside the stored JSON changes. Routine "b" stays enabled and overdue, so
    // catch-up has to parse the schedule and fails there.
    ASSERT_TRUE(c.exec("UPDATE routines SET data=json_set(data, '$.schedule', '61 * * * *') WHERE id='b'"));
    const auto missed = store.catch_up(now, 60s);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().message(), "invalid cron: minute: 61 is out of range 0-59");
    // Routine "a" could have been caught up on its own, so an empty run list and its unmoved
    // next_run_at show that the failure on "b" undid or prevented its changes too.
    EXPECT_TRUE(value_of(store.list_runs(10, std::nullopt)).empty());
    EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, now - 49h);
}

}  // namespace
}  // namespace tavelin::scheduler

/*
 * Tests the scheduler against a real SQLite store, with a clock the test moves and a runner that
 * holds each run open until told how to end it. The tick loop and the runs live on runtime
 * workers, so tests poll for an effect with eventually and assert directly just where a lock or an
 * earlier wait settles the order. The cases cover ticking, manual runs, cancelling, shutdown,
 * recovery after an earlier launch and closes the database refuses. Two tests at the end use the
 * system clock, one of them with another process locking the database.
 */
#include "core/scheduler/scheduler.h"

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/manual_clock.h"
#include "core/scheduler/scheduler_test_support.h"
#include "core/scheduler/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// Store calls block the worker they run on, so the second worker lets a run proceed while a tick
// is waiting on the database.
std::unique_ptr<base::Runtime> make_runtime()
{
    base::RuntimeOptions options;
    options.worker_threads = 2;
    auto runtime = base::Runtime::create(options);
    if (!runtime)
        std::abort();
    return std::move(*runtime);
}

// Members are destroyed in reverse order, so the scheduler, declared last, goes before the runtime
// it refers to, and the store goes before the directory holding its file. Keep that order when
// adding members.
class SchedulerTest : public ::testing::Test {
protected:
    // Runs that a test left open would otherwise wait in the runner with nobody to release them.
    // Cancelling them and the tick loop first lets their tasks end before the runtime is torn
    // down.
    ~SchedulerTest() override { scheduler.shutdown(); }

    Routine save(Routine routine) { return value_of(store.save_routine(routine)); }

    // The hourly schedule decides where the next time moves after a dispatch; the first due time
    // is the one given here.
    Routine due_at(std::string id, Instant next, bool enabled = true)
    {
        Routine r = routine_named(std::move(id), "@every 1h");
        r.next_run_at = next;
        r.enabled = enabled;
        return save(r);
    }

    // Newest run first, which the tests rely on when they look at index 0. At most 100 runs are
    // returned.
    std::vector<RunSummary> runs_of(const std::string& routine_id)
    {
        return value_of(store.list_runs(100, std::string_view(routine_id)));
    }

    RunSummary run_of(const std::string& run_id) { return value_of(store.get_run(run_id)).summary; }

    bool has_status(const std::string& run_id, RunStatus status) { return run_of(run_id).status == status; }

    // Moves the clock on a second at a time until `condition` holds.
    bool tick_until(const std::function<bool()>& condition)
    {
        return eventually([&] {
            if (condition())
                return true;
            // The condition is tested before the clock moves, so the clock stays put once it
            // holds. The short real sleep gives the loop's task time to wake and finish a tick
            // before the next step.
            clock->advance(1s);
            std::this_thread::sleep_for(20ms);
            return false;
        });
    }

    ::tavelin::test::TempDir dir;
    fs::path path = dir.path() / "routines.sqlite";
    Store store = open_store(path);
    Instant start_time = at("2025-03-01T08:00:00Z");
    // Time stands still unless a test moves it, so after its first tick the loop waits for the
    // test.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_time);
    std::shared_ptr<test::GatedRunner> runner = std::make_shared<test::GatedRunner>();
    std::shared_ptr<test::KeptLines> lines = std::make_shared<test::KeptLines>();
    std::unique_ptr<base::Runtime> runtime = make_runtime();
    Scheduler scheduler{
        store, runner, clock, *runtime,
        base::Log(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines}), "routines")};
};

TEST_F(SchedulerTest, ATickStartsWhatIsDueAtItsNowAndNothingLater)
{
    // Due exactly at the clock's now, which checks that the comparison includes equality; the next
    // routine is one second too late.
    due_at("due", start_time);
    due_at("later", start_time + 1s);
    due_at("disabled", start_time, false);
    due_at("last", start_time);  // its run shows the first tick went through
    TickTask ticks = scheduler.start();

    ASSERT_TRUE(eventually([&] { return runs_of("last").size() == 1; }));
    EXPECT_EQ(runs_of("due").size(), 1u);
    EXPECT_EQ(runs_of("due").at(0).status, RunStatus::Running);
    EXPECT_TRUE(runs_of("later").empty());
    EXPECT_TRUE(runs_of("disabled").empty());

    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs_of("later").size() == 1; }));
    EXPECT_TRUE(runs_of("disabled").empty());

    // By hand a disabled routine runs all the same, its next time unchanged.
    const RunSummary manual = value_of(scheduler.run_now("disabled"));
    EXPECT_EQ(manual.status, RunStatus::Running);
    EXPECT_EQ(value_of(store.get_routine("disabled")).next_run_at, start_time);
    // The four calls are due, last, later and the manual run of disabled. The wait is needed
    // because run_now returns before the spawned task has reached the runner.
    EXPECT_TRUE(eventually([&] { return runner->calls().size() == 4; }));
}

TEST_F(SchedulerTest, TicksDuringAnActiveRunMoveTheNextTimeOnAndStartNoSecondRun)
{
    due_at("hourly", start_time);
    TickTask ticks = scheduler.start();
    ASSERT_TRUE(eventually([&] { return runs_of("hourly").size() == 1; }));
    // One hour after the first due time of 08:00. The time moves on when the run is claimed, not
    // when it ends.
    EXPECT_EQ(value_of(store.get_routine("hourly")).next_run_at, at("2025-03-01T09:00:00Z"));

    for (const char* next : {"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z"}) {
        // Jumps straight to the stored due time: at 09:00 the next becomes 10:00, at 10:00 it
        // becomes 11:00, while the 08:00 run is still open.
        clock->set(value_of(store.get_routine("hourly")).next_run_at.value());
        ASSERT_TRUE(eventually([&] { return value_of(store.get_routine("hourly")).next_run_at == at(next); })) << next;
    }
    // Both later dispatches were handed the open run, so neither the store nor the runner saw a
    // second one.
    EXPECT_EQ(runs_of("hourly").size(), 1u);
    EXPECT_EQ(runner->calls().size(), 1u);
}

TEST_F(SchedulerTest, RunNowGivesTheActiveRunOrNotFound)
{
    save(routine_named("manual"));
    const RunSummary first = value_of(scheduler.run_now("manual"));
    // The runner has not been released, so the first run is still active and is given back instead
    // of a new one.
    const RunSummary again = value_of(scheduler.run_now("manual"));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(runs_of("manual").size(), 1u);

    const auto missing = scheduler.run_now("nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not found: nobody");
}

TEST_F(SchedulerTest, RunNowBeforeStartRunsToTheEnd)
{
    save(routine_named("early"));
    const RunSummary run = value_of(scheduler.run_now("early"));
    // No tick loop exists in this test: run_now spawns the run itself, and the close happens in
    // that run's own task.
    runner->release(run.id, std::string("all done"));
    ASSERT_TRUE(eventually([&] { return has_status(run.id, RunStatus::Succeeded); }));
    EXPECT_EQ(run_of(run.id).summary, "all done");
    // Needs no wait: write_close holds the table lock from the status write to the erase, and
    // active_runs takes the same lock, so it cannot see the entry in between.
    EXPECT_TRUE(value_of(scheduler.active_runs()).empty());
}

TEST_F(SchedulerTest, CancellingAnActiveRunStopsItsRunnerAndDeniesItsApprovals)
{
    save(routine_named("long"));
    const RunSummary run = value_of(scheduler.run_now("long"));
    // The runner has to have received the call, since its token is looked at by index below.
    ASSERT_TRUE(eventually([&] { return runner->calls().size() == 1; }));
    // Carries the run's id as its last field, which is how expiring that run's approvals finds it.
    Approval approval{"a1", types::ApprovalKind::Other, "", "Send it", "routine:long", start_time, run.id};
    ASSERT_TRUE(store.create_approval(approval));

    const RunSummary cancelled = value_of(scheduler.cancel_run(run.id));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.summary, "Cancelled");
    EXPECT_TRUE(runner->calls().at(0).token.is_cancelled());
    // Expiring an unanswered approval answers it with false. cancel_run does this before it
    // returns, so no wait is needed.
    EXPECT_EQ(value_of(store.approval_answer("a1")), false);

    ASSERT_TRUE(eventually([&] { return runner->ended() == 1 && value_of(scheduler.active_runs()).empty(); }));
    // The task closes the run after cancel_run has already finished it. The record must come out
    // identical, which shows that the close does not overwrite a finished run.
    EXPECT_EQ(run_of(run.id), cancelled);
    EXPECT_NE(value_of(scheduler.run_now("long")).id, run.id);
}

TEST_F(SchedulerTest, RunNowRightAfterACancelStartsANewRunWhileTheCancelledOneEnds)
{
    save(routine_named("again"));
    std::promise<void> release;
    // Keeps a cancelled run's task from ending until the promise is set, holding open the stretch
    // in which the run is finished but its table entry is still there.
    runner->hold_ends(release.get_future().share());
    const RunSummary first = value_of(scheduler.run_now("again"));
    ASSERT_TRUE(eventually([&] { return runner->calls().size() == 1; }));
    ASSERT_TRUE(scheduler.cancel_run(first.id));

    // The cancelled run's task has not ended yet.
    const RunSummary second = value_of(scheduler.run_now("again"));
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.status, RunStatus::Running);
    // The second run has taken over the routine's entry, so a third request finds it active and
    // returns it.
    EXPECT_EQ(value_of(scheduler.run_now("again")).id, second.id);
    ASSERT_TRUE(eventually([&] { return runner->calls().size() == 2; }));
    EXPECT_FALSE(runner->calls().at(1).token.is_cancelled());
    // Confirms that the first run's task was still held during all the checks above; had it ended,
    // they would have proved nothing about the overlap.
    EXPECT_EQ(runner->ended(), 0);
    EXPECT_EQ(runs_of("again").size(), 2u);

    // A question the cancelled run still asked: its close denies it, and leaves the new run in place.
    ASSERT_TRUE(store.create_approval(
        {"late", types::ApprovalKind::Other, "", "Send it", "routine:again", start_time, first.id}));
    release.set_value();
    // The denied approval shows that the old run's close has got past its expiry step. That step
    // and the entry check share one hold of the table lock, so active_runs below sees the finished
    // close.
    ASSERT_TRUE(eventually([&] { return value_of(store.approval_answer("late")) == false; }));
    EXPECT_EQ(value_of(scheduler.active_runs()), (std::vector<ActiveRun>{{"again", second.id}}));
    EXPECT_EQ(run_of(first.id).status, RunStatus::Cancelled);
    runner->release(second.id, std::string("done"));
    ASSERT_TRUE(eventually([&] { return has_status(second.id, RunStatus::Succeeded); }));
}

TEST_F(SchedulerTest, CancellingAFinishedRunIsRefusedAndChangesNothing)
{
    save(routine_named("quick"));
    const RunSummary run = value_of(scheduler.run_now("quick"));
    runner->release(run.id, std::string("done"));
    ASSERT_TRUE(eventually([&] { return has_status(run.id, RunStatus::Succeeded); }));
    const scheduler::Run before = value_of(store.get_run(run.id));

    const auto refused = scheduler.cancel_run(run.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid status transition: Succeeded -> Cancelled");
    // Compares the whole record, so a refused cancel that still altered the text or the finish
    // time would be caught.
    EXPECT_EQ(value_of(store.get_run(run.id)), before);

    const auto missing = scheduler.cancel_run("no-such-run");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not found: no-such-run");
}

TEST_F(SchedulerTest, ShutdownCancelsEveryRunAndRefusesNewOnes)
{
    save(routine_named("one"));
    save(routine_named("two"));
    const RunSummary one = value_of(scheduler.run_now("one"));
    // Both runs are started before the tick loop, so shutdown has to reach them through the table
    // and not through the loop.
    const RunSummary two = value_of(scheduler.run_now("two"));
    TickTask ticks = scheduler.start();

    scheduler.shutdown();
    const auto refused = scheduler.run_now("one");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "scheduler is shut down");
    for (const RunSummary& run : {one, two}) {
        // shutdown cancels tokens and writes no records; each run's own task stores Cancelled
        // afterwards, hence the wait.
        ASSERT_TRUE(eventually([&] { return has_status(run.id, RunStatus::Cancelled); })) << run.routine_id;
        EXPECT_EQ(run_of(run.id).summary, "Cancelled");
    }
    ASSERT_EQ(ticks.ended().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ticks.ended().get());
}

TEST_F(SchedulerTest, ASecondStartEndsAtOnceWhileTheFirstKeepsTicking)
{
    TickTask first = scheduler.start();
    TickTask second = scheduler.start();
    // The second loop ends without the clock moving, because it returns before its first tick.
    ASSERT_EQ(second.ended().wait_for(30s), std::future_status::ready);
    ASSERT_FALSE(second.ended().get());
    EXPECT_EQ(second.ended().get().error().message(), "invalid input: scheduler already started");

    due_at("later", start_time + 5s);
    // At one second a step it takes five steps before the routine is due, so the first loop must
    // have survived the refused start and several sleeps.
    ASSERT_TRUE(tick_until([&] { return runs_of("later").size() == 1; }));
    // A zero wait just asks whether the future is ready; the first loop is still running, so it
    // must not be.
    EXPECT_NE(first.ended().wait_for(0s), std::future_status::ready);
}

TEST_F(SchedulerTest, TheRunnersEndBecomesTheRunsEnd)
{
    struct Case {
        const char* name;
        std::optional<RunOutcome> outcome;  // none: the runner throws
        RunStatus status;
        std::optional<std::string> summary;  // none: any non-empty text
        bool error_too;
    };
    // One row for each way a run can end without being cancelled: a summary, an error text and an
    // exception. The exception's wording is not fixed, so that row asks just for some text.
    const Case cases[] = {
        {"ok", RunOutcome("Checked 3 pages"), RunStatus::Succeeded, "Checked 3 pages", false},
        {"failed", RunOutcome(tl::unexpect, "the agent stopped early (MaxTokens)"), RunStatus::Failed,
         "the agent stopped early (MaxTokens)", true},
        {"threw", std::nullopt, RunStatus::Failed, std::nullopt, true},
    };
    for (const Case& c : cases) {
        save(routine_named(c.name));
        const RunSummary run = value_of(scheduler.run_now(c.name));
        if (c.outcome)
            runner->release(run.id, *c.outcome);
        else
            runner->throw_in(run.id);
        // Waits for the run to be finished in whatever way, so a wrong status shows up in the
        // comparison below and not as a timeout.
        ASSERT_TRUE(eventually([&] { return !is_active(run_of(run.id).status); })) << c.name;
        const RunSummary ended = run_of(run.id);
        EXPECT_EQ(ended.status, c.status) << c.name;
        ASSERT_TRUE(ended.summary) << c.name;
        if (c.summary) {
            EXPECT_EQ(*ended.summary, *c.summary) << c.name;
        }
        EXPECT_FALSE(ended.summary->empty()) << c.name;
        // A failed run carries its text both as summary and as error; a successful one has no
        // error.
        EXPECT_EQ(ended.error, c.error_too ? ended.summary : std::nullopt) << c.name;
        EXPECT_TRUE(ended.finished_at) << c.name;
    }
}

TEST_F(SchedulerTest, AMissedRunOnceRoutineGetsAMissedRunAndThenRunsAtTheFirstTick)
{
    // Two hours late is well past the 60 s grace, so the catch-up counts it as missed.
    due_at("missed", start_time - 2h);
    ASSERT_TRUE(scheduler.recover());
    const auto caught = value_of(scheduler.catch_up());
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0].status, RunStatus::Missed);

    TickTask ticks = scheduler.start();
    // The two records are the missed one and a real run. The catch-up made the routine due now, so
    // the loop's first tick starts it, and the loop's own catch-up adds no further missed record.
    ASSERT_TRUE(eventually([&] { return runs_of("missed").size() == 2; }));
    // The newer of the two is the real run; the missed record comes second.
    EXPECT_EQ(runs_of("missed").at(0).status, RunStatus::Running);
    EXPECT_TRUE(eventually([&] { return runner->calls().size() == 1; }));
}

TEST_F(SchedulerTest, RecoveryFailsOnlyTheRunsOfAnEarlierLaunch)
{
    save(routine_named("left"));
    save(routine_named("live"));
    // A run an earlier launch left open.
    const Claim left = value_of(store.claim_run("left", start_time - 1h, false)).value();
    ASSERT_TRUE(scheduler.recover());
    ASSERT_TRUE(scheduler.recover());  // once per launch

    // Started after the recovery, so it belongs to this launch and must stay out of the list of
    // failed runs.
    const RunSummary live = value_of(scheduler.run_now("live"));
    const auto caught = value_of(scheduler.catch_up());
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0].id, left.run.id);
    EXPECT_EQ(caught[0].summary, "tavelin quit while this run was in progress");

    // Once this routine has run, a tick has gone through with its catch-up included, which proves
    // that the catch-up left the live run alone.
    due_at("marker", start_time);
    TickTask ticks = scheduler.start();
    ASSERT_TRUE(eventually([&] { return runs_of("marker").size() == 1; }));
    EXPECT_EQ(run_of(live.id).status, RunStatus::Running);
    // The run left open was handed out by the first call, and the list was emptied then.
    EXPECT_TRUE(value_of(scheduler.catch_up()).empty());
    EXPECT_EQ(run_of(live.id).status, RunStatus::Running);
}

TEST_F(SchedulerTest, AFailedCloseKeepsItsOutcomeAndIsRetriedUntilItGoes)
{
    auto other = raw_connection(path);
    // Refuses just those updates that would store a succeeded status, so claiming the run and all
    // other writes still work.
    ASSERT_TRUE(other.exec("CREATE TRIGGER refuse_success BEFORE UPDATE ON runs "
                           "WHEN json_extract(NEW.data, '$.status') = 'succeeded' "
                           "BEGIN SELECT RAISE(ABORT, 'close refused'); END"));
    save(routine_named("stuck"));
    TickTask ticks = scheduler.start();
    const RunSummary run = value_of(scheduler.run_now("stuck"));
    runner->release(run.id, std::string("it worked"));
    ASSERT_TRUE(eventually([&] { return runner->ended() == 1; }));

    // Ticks go by with the close refused, which is logged once; the routine keeps its run.
    const auto refusals = [&] {
        // The run's own task logs its first failed close with a longer text that names the run,
        // which does not match here. The count covers the tick loop's reports alone.
        const auto logged = lines->lines();
        return std::count(logged.begin(), logged.end(), "routines: sqlite: close refused");
    };
    ASSERT_TRUE(tick_until([&] { return refusals() > 0; }));
    // Three more steps give the loop further refused attempts, which the count below must not
    // show.
    for (int i = 0; i < 3; ++i) {
        clock->advance(1s);
        std::this_thread::sleep_for(30ms);
    }
    // The refused write left the record active, so the routine is still taken and run_now returns
    // the same run.
    EXPECT_EQ(run_of(run.id).status, RunStatus::Running);
    EXPECT_EQ(value_of(scheduler.run_now("stuck")).id, run.id);
    EXPECT_EQ(refusals(), 1);

    ASSERT_TRUE(other.exec("DROP TRIGGER refuse_success"));
    // The outcome was kept in the close list through every refusal, so the run ends as succeeded
    // with its original summary.
    ASSERT_TRUE(tick_until([&] { return has_status(run.id, RunStatus::Succeeded); }));
    EXPECT_EQ(run_of(run.id).summary, "it worked");
    ASSERT_TRUE(eventually([&] { return value_of(scheduler.active_runs()).empty(); }));
    EXPECT_NE(value_of(scheduler.run_now("stuck")).id, run.id);
}

TEST_F(SchedulerTest, TheClockAtItsEndStopsTheTicks)
{
    // Half a second before the last representable instant, adding the loop's one-second step would
    // overflow, so the loop ends before its first tick.
    clock->set(Instant::max() - 500ms);
    TickTask ticks = scheduler.start();
    ASSERT_EQ(ticks.ended().wait_for(30s), std::future_status::ready);
    ASSERT_FALSE(ticks.ended().get());
    EXPECT_EQ(ticks.ended().get().error().message(), "invalid input: clock overflow");
}

TEST(SchedulerLockTest, AnotherProcessesLockIsLoggedOnceAndTheRunStartsATickLater)
{
    ::tavelin::test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    Store store = open_store(path);
    auto clock = std::make_shared<SystemClock>();
    Routine routine = routine_named("due", "@every 1h");
    // Due at once, so one working tick is enough to start it.
    routine.next_run_at = clock->now();
    ASSERT_TRUE(store.save_routine(routine));

    // Another program holds the database for 6 s, past the 5 s busy wait.
    const std::string command = "python3 -c \"import sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], "
                                "isolation_level=None); c.execute('BEGIN EXCLUSIVE'); print('ready', flush=True); "
                                "time.sleep(6); c.execute('COMMIT')\" '" +
                                path.string() + "'";
    FILE* holder = ::popen(command.c_str(), "r");
    ASSERT_NE(holder, nullptr);
    char ready[16] = {};
    // Blocks until the other process prints its line, which it does after taking the lock.
    // Starting the scheduler earlier could let the first tick slip in before the lock.
    ASSERT_NE(std::fgets(ready, sizeof ready, holder), nullptr);
    ASSERT_STREQ(ready, "ready\n");

    auto runner = std::make_shared<test::GatedRunner>();
    auto lines = std::make_shared<test::KeptLines>();
    auto runtime = make_runtime();
    Scheduler scheduler(
        store, runner, clock, *runtime,
        base::Log(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines}), "routines"));
    TickTask ticks = scheduler.start();
    // The first tick gives up after the busy wait and is reported. Its wake time is past by then,
    // so the next tick follows at once and waits out the rest of the lock.
    EXPECT_TRUE(eventually([&] { return runner->calls().size() == 1; }));
    // Waits for the other process to exit; zero means that its commit went through as well.
    EXPECT_EQ(::pclose(holder), 0);
    EXPECT_EQ(lines->lines(), std::vector<std::string>{"routines: sqlite: database is locked"});
    // No fixture does this here, and the run is still held open by the runner.
    scheduler.shutdown();
}

TEST(SystemClockTest, SleepsAtMostOneSecond)
{
    auto runtime = make_runtime();
    SystemClock clock;
    // Both return well within the test's own deadline.
    runtime->block_on(clock.sleep_until(clock.now() + 1h));
    // A wake time in the past must return and not wait, as happens to the tick loop after a tick
    // longer than a second.
    runtime->block_on(clock.sleep_until(clock.now() - 1h));
    // There is no value to compare: reaching this line is the result, since a sleep of a full hour
    // would run into the test's time limit.
    SUCCEED();
}

}  // namespace
}  // namespace tavelin::scheduler

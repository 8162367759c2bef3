/*
 * Drives the routine service from outside, over a real core with a fake browser driver and a store
 * in a temporary folder. Tests that run Claude script the agent through files named in
 * TAVELIN_AGENT_SCENARIO, which has to be set before run_now; Grok is used where a run should fail
 * for want of the agent. Runs go on after run_now returns, so the tests poll the service for the
 * state they need and check what was recorded. The fixture lets the service go before the core and
 * then waits for the core's threads.
 */
#include "core/entry/routines.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/sqlite.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::entry {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Compiles only as long as every alternative of the error has a `message` member.
std::string text_of(const ffi::RoutineError& error)
{
    return std::visit([](const auto& v) { return v.message; }, error.value);
}

// Checks every 10 ms for up to 60 s on the calling thread. Running out of time only returns false,
// so a test that depends on the condition has to assert the result.
bool eventually(const std::function<bool()>& condition)
{
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class RoutineServiceTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test's body, but TearDown still runs, perhaps with the
    // core or the service never set.
    void SetUp() override
    {
        // The core lives in the temporary folder, so "routines.sqlite" lands there too, where a
        // test below opens it by path.
        auto made =
            TavelinCoreObject::create(driver, {dir.path().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
        ASSERT_TRUE(made);
        core = std::move(*made);
        auto service = RoutineServiceObject::create(core);
        ASSERT_TRUE(service) << text_of(service.error());
        routines = std::move(*service);
    }

    void TearDown() override
    {
        // The service holds a reference to the core, so the core cannot go before it.
        routines = ffi::Ref<RoutineServiceObject>();
        // Watches the driver without owning it. Once the fixture's own reference is dropped,
        // expiry means that the core's side has let go of it as well.
        std::weak_ptr<::tavelin::test::FakeBrowserDriver> watched = driver;
        driver.reset();
        core = ffi::Ref<TavelinCoreObject>();
        eventually([&] { return watched.expired(); });
        // The core's runtime goes on a thread of its own: its threads must be
        // gone before the process ends, or the leak check misses what their
        // thread-local state holds (OpenSSL's random generator).
        eventually([] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                 std::filesystem::directory_iterator()) == 1;
        });
    }

    // The base that tests adapt: one sets the schedule to blanks, another turns require_approval
    // on.
    ffi::FfiRoutineDraft draft(ffi::FfiAgentKind agent = ffi::FfiAgentKind::Claude)
    {
        return {std::nullopt, "Check", "Look at the page",      agent, std::nullopt, {},
                false,        true,    ffi::FfiCatchUp::RunOnce};
    }

    // Asks the service again on each call, so it can be polled. An unknown run makes value()
    // throw, which fails the test.
    ffi::FfiRun run_of(const std::string& id) { return routines->get_run(id).value(); }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<::tavelin::test::FakeBrowserDriver> driver = std::make_shared<::tavelin::test::FakeBrowserDriver>();
    ffi::Ref<TavelinCoreObject> core;
    ffi::Ref<RoutineServiceObject> routines;
};

TEST_F(RoutineServiceTest, ARunGoesThroughTheCoresBridgeToItsSummary)
{
    // The script's one prompt sends a single text chunk, "All good", which has to come back as the
    // run's summary.
    auto files = ::tavelin::test::AgentFiles::write(
        dir.path(), "scenario",
        {{"bridge", true},
         {"prompts", json::array({json::array({{{"update",
                                                 {{"sessionUpdate", "agent_message_chunk"},
                                                  {"content", {{"type", "text"}, {"text", "All good"}}}}}}})})}});
    ::setenv("TAVELIN_AGENT_SCENARIO", files.scenario.c_str(), 1);
    const ffi::FfiRoutine routine = routines->save_routine(draft()).value();
    const ffi::FfiRunSummary run = routines->run_now(routine.id).value();
    // run_now does not wait for the end, and its result is a snapshot: later states have to be
    // read by the run's id.
    EXPECT_EQ(run.status, ffi::FfiRunStatus::Running);
    ASSERT_TRUE(eventually([&] { return run_of(run.id).summary.status != ffi::FfiRunStatus::Running; }));
    const ffi::FfiRun ended = run_of(run.id);
    EXPECT_EQ(ended.summary.status, ffi::FfiRunStatus::Succeeded) << ended.summary.summary.value_or("");
    EXPECT_EQ(ended.summary.summary, "All good");
    // The session is named "routine-" plus the run's id. Nothing waits here, so the secret has to
    // be given up before the final status can be read.
    EXPECT_FALSE(core->cells().secrets.is_used("routine-" + run.id));
}

TEST_F(RoutineServiceTest, TheServicesErrorsAndStates)
{
    // A fresh store holds no open or missed runs, so the first start has nothing to report.
    EXPECT_TRUE(routines->start().value().empty());
    EXPECT_EQ(text_of(routines->start().error()), "routines are already running");
    EXPECT_TRUE(std::holds_alternative<ffi::RoutineError::Conflict>(routines->start().error().value));

    ffi::FfiRoutineDraft blank = draft(ffi::FfiAgentKind::Grok);
    // A schedule of nothing but blanks is stored as no schedule at all.
    blank.schedule = "   ";
    const ffi::FfiRoutine saved = routines->save_routine(blank).value();
    EXPECT_EQ(saved.id.size(), 36u);
    EXPECT_EQ(saved.schedule, std::nullopt);

    // These bytes are no PNG either, yet the error must name the unknown run, so that finding
    // takes precedence.
    const std::vector<std::uint8_t> not_png = {'n', 'o'};
    const auto missing = routines->add_screenshot("nope", not_png, "");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<ffi::RoutineError::NotFound>(missing.error().value));
    EXPECT_EQ(text_of(missing.error()), "not found: nope");

    // Grok is not installed here: the run fails at once and stays finished.
    const ffi::FfiRunSummary run = routines->run_now(saved.id).value();
    ASSERT_TRUE(eventually([&] { return run_of(run.id).summary.status == ffi::FfiRunStatus::Failed; }));
    EXPECT_TRUE(run_of(run.id).summary.error.value_or("").starts_with("Grok Build is not installed."));
    // A finished run keeps its state: cancelling it is a conflict whose message names both states.
    const auto cancelled = routines->cancel_run(run.id);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(std::holds_alternative<ffi::RoutineError::Conflict>(cancelled.error().value));
    EXPECT_EQ(text_of(cancelled.error()), "invalid status transition: Failed -> Cancelled");

    // Stopping closes the scheduler but not the store: new runs are refused, while the saved
    // routine can still be listed.
    routines->stop();
    const auto refused = routines->run_now(saved.id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ffi::RoutineError::Storage>(refused.error().value));
    EXPECT_EQ(text_of(refused.error()), "scheduler is shut down");
    EXPECT_EQ(routines->list_routines().value().size(), 1u);
}

TEST_F(RoutineServiceTest, StopAndTheLastReleaseRecordTheCancelAndReturn)
{
    // The order matters: stop() is final for a service, so it comes last, on the service that the
    // release pass created.
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "the last release" : "stop");
        // The agent's script waits to be cancelled, so the run is still active when the service
        // goes. Each pass has files of its own and so waits for its own agent.
        auto files = ::tavelin::test::AgentFiles::write(
            dir.path(), release ? "released" : "stopped",
            {{"bridge", true}, {"prompts", json::array({json::array({{{"waitCancel", true}}})})}});
        ::setenv("TAVELIN_AGENT_SCENARIO", files.scenario.c_str(), 1);
        const ffi::FfiRoutine routine = routines->save_routine(draft()).value();
        const ffi::FfiRunSummary run = routines->run_now(routine.id).value();
        // The process record becomes an object once the agent is up; its pid is needed later to
        // see the agent end.
        ASSERT_TRUE(eventually([&] { return files.process().is_object(); }));
        const pid_t agent = files.process()["pid"].get<pid_t>();
        if (release) {
            // Dropping the last reference runs the destructor, which stops the service. The new
            // service reads the same store, and create() closes no open runs, so the Cancelled
            // seen below was written by the old one.
            routines = ffi::Ref<RoutineServiceObject>();
            routines = RoutineServiceObject::create(core).value();
        } else {
            routines->stop();
        }
        // Recorded by the time the call returns; the agent ends after.
        const ffi::FfiRun ended = run_of(run.id);
        EXPECT_EQ(ended.summary.status, ffi::FfiRunStatus::Cancelled);
        EXPECT_EQ(ended.summary.summary, "Cancelled");
        EXPECT_TRUE(::tavelin::test::ended_within(agent, 20s));
        // Read again once the agent is gone: whatever it sent while ending must not have
        // lengthened the transcript.
        const ffi::FfiRun later = run_of(run.id);
        EXPECT_EQ(later.transcript.size(), ended.transcript.size()) << later.transcript.back().text;
    }
}

TEST_F(RoutineServiceTest, ARecoveryThatFailsFailsStartAndStartMayBeTriedAgain)
{
    routines = ffi::Ref<RoutineServiceObject>();
    const std::string store = (dir.path() / "routines.sqlite").string();
    // This second connection stays open beside the service's own, so the row can be removed later
    // without another restart.
    auto raw = sqlite::Connection::open(store).value();
    // A run an earlier launch left open, no longer readable.
    ASSERT_TRUE(raw.exec("INSERT INTO runs(id,routine_id,started_at,data) "
                         "VALUES ('left','gone','2025-01-01T00:00:00Z','{\"status\":\"running\"}')"));

    // Creation succeeds despite the bad row, because open runs are not looked at until start() or
    // the first run.
    auto made = RoutineServiceObject::create(core);
    ASSERT_TRUE(made) << text_of(made.error());
    routines = std::move(*made);
    const ffi::FfiRoutine routine = routines->save_routine(draft(ffi::FfiAgentKind::Grok)).value();
    const auto refused = routines->start();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ffi::RoutineError::Storage>(refused.error().value));
    // The row's data holds nothing but a status, so decoding it fails and the store's JSON error
    // comes through.
    EXPECT_TRUE(text_of(refused.error()).starts_with("json: ")) << text_of(refused.error());
    // No run of this launch starts before the earlier ones are closed.
    const auto early = routines->run_now(routine.id);
    // run_now attempts the same recovery and fails with the same text. Saving and listing routines
    // do not depend on it.
    ASSERT_FALSE(early);
    EXPECT_EQ(text_of(early.error()), text_of(refused.error()));
    EXPECT_EQ(routines->list_routines().value().size(), 1u);

    // With the row gone the recovery passes. The result is empty because the only routine has no
    // schedule and so missed nothing.
    ASSERT_TRUE(raw.exec("DELETE FROM runs WHERE id = 'left'"));
    EXPECT_TRUE(routines->start().value().empty());
    EXPECT_TRUE(routines->run_now(routine.id));
}

TEST_F(RoutineServiceTest, ARunCancelledWhileItsQuestionWaitsWritesNothingMore)
{
    // The agent asks for permission, offering to allow or reject once; its title turns up in the
    // transcript line checked below.
    const json question = {{"permission",
                            {{"toolCall", {{"toolCallId", "p1"}, {"title", "Pay the invoice"}}},
                             {"options",
                              {{{"optionId", "once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                               {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}},
                           {"await", true}};
    ffi::FfiRoutineDraft asks = draft();
    asks.require_approval = true;
    const ffi::FfiRoutine routine = routines->save_routine(asks).value();
    // Cancelling races with the thread that waits for the answer, so a single good round would
    // prove little.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        auto files =
            ::tavelin::test::AgentFiles::write(dir.path(), "asks" + std::to_string(attempt),
                                               {{"bridge", true}, {"prompts", json::array({json::array({question})})}});
        ::setenv("TAVELIN_AGENT_SCENARIO", files.scenario.c_str(), 1);
        const ffi::FfiRunSummary run = routines->run_now(routine.id).value();
        // Exactly one: the round before must have left no approval behind. A waiting question also
        // means the agent is running, so its pid can be read without another wait.
        ASSERT_TRUE(eventually([&] { return routines->pending_approvals().value().size() == 1; }));
        const pid_t agent = files.process()["pid"].get<pid_t>();

        EXPECT_EQ(routines->cancel_run(run.id).value().status, ffi::FfiRunStatus::Cancelled);
        // Ended with its agent, the transcript still ends with the question.
        EXPECT_TRUE(::tavelin::test::ended_within(agent, 20s));
        // Read only after the agent's end, so that a late write by the run would show.
        const ffi::FfiRun ended = run_of(run.id);
        ASSERT_FALSE(ended.transcript.empty());
        EXPECT_EQ(ended.transcript.back().text, "Waiting for approval: Pay the invoice");
        EXPECT_EQ(ended.summary.summary, "Cancelled");
        EXPECT_TRUE(routines->pending_approvals().value().empty());
    }
}

TEST_F(RoutineServiceTest, TheApproverTakesRoutineSessionsUntilTheServiceGoes)
{
    std::shared_ptr<mcp::RoutineApprover> approver = core->cells().routine_approvals.get();
    ASSERT_NE(approver, nullptr);
    const types::ApprovalRequest request{"q", types::ApprovalKind::SubmitForm, std::nullopt, "", "Send", "click"};
    // No value means the approver does not take the request: the first session lacks the
    // "routine-" prefix, the second names no run. Both calls have to return at once, since a
    // request it takes blocks until answered.
    EXPECT_EQ(approver->request_approval("agent-0123", request), std::nullopt);
    EXPECT_EQ(approver->request_approval("routine-no-such-run", request), std::nullopt);

    // `approver` still keeps the object alive, so an empty cell shows that the service's
    // destructor cleared it.
    routines = ffi::Ref<RoutineServiceObject>();
    EXPECT_EQ(core->cells().routine_approvals.get(), nullptr);
}

}  // namespace
}  // namespace tavelin::entry

/*
 * Runs AcpRunner against a scripted agent process, and RunEvents on its own, then checks what each
 * leaves behind. A test turns json steps into a scenario file, start() claims a run in the store
 * and drives the runner on another thread, and the test compares the outcome, the stored
 * transcript and the messages the agent recorded. The fixture's store, token, files and run_id are
 * shared by these steps, so the script must be written before the agent starts and lines() reads
 * the most recently claimed run. One test puts a real Scheduler in place of start() to cover
 * cancelling from above.
 */
#include "core/scheduler/runner.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/scheduler/manual_clock.h"
#include "core/scheduler/scheduler_test_support.h"
#include "core/scheduler/store_test_support.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::eventually;

// Neighbouring chunks end up in one transcript line: "Looking at " and "the page" are stored as
// "Looking at the page".
json chunk(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// The id ties later updates to this title: an update for "t1" carries no title, yet is recorded as
// "Open dashboard: completed".
json tool_start(const std::string& id, const std::string& title)
{
    return {{"update",
             {{"sessionUpdate", "tool_call"},
              {"toolCallId", id},
              {"title", title},
              {"kind", "fetch"},
              {"status", "pending"}}}};
}

// A "completed" or "failed" status adds a transcript line, while "in_progress" adds none.
json tool_update(const std::string& id, const std::string& status)
{
    return {{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}}}};
}

// The allow_always option stands first on purpose for the checks: an answer of "once" then shows
// that the choice goes by kind and not by position.
json question(const std::string& title)
{
    return {{"permission",
             {{"toolCall", {{"toolCallId", "p1"}, {"title", title}}},
              {"options",
               {{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                {{"optionId", "once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}},
            {"await", true}};
}

// What the agent's transcript shows it was answered to its permission questions.
std::vector<json> permission_answers(const ::tavelin::test::AgentFiles& files)
{
    std::vector<json> answers;
    // The type checks come before the lookups because the transcript also holds messages of other
    // shapes; a result without an "outcome" is no permission answer and is skipped.
    for (json& message : files.read())
        if (message.is_object() && message.contains("result") && message["result"].is_object() &&
            message["result"].contains("outcome"))
            answers.push_back(message["result"]["outcome"]);
    return answers;
}

// Keeps just the role and text of a stored entry, so that a whole transcript can be compared with
// one ==.
struct Line {
    TranscriptRole role;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print readable lines when a
// comparison fails.
void PrintTo(const Line& line, std::ostream* out)
{
    *out << to_string(line.role) << ": " << line.text;
}

// The tool service's admission as the runner sees it: what was registered,
// and a bridge that never connects.
class RecordingSites final : public RunSites {
public:
    void start(const std::string& session, std::string_view secret, const std::vector<std::string>& origins) override
    {
        std::lock_guard lock(mutex_);
        registered[session] = {std::string(secret), origins};
    }
    // Erasing an unknown session does nothing, but the call is still noted in `ended`. That list
    // tells a session that was ended from one that was never registered.
    void end(const std::string& session) override
    {
        std::lock_guard lock(mutex_);
        registered.erase(session);
        ended.push_back(session);
    }
    // With this answer the runner waits out limits.connect_wait and gives up.
    bool connected(const std::string&) override { return false; }

    // Guards both containers while a run is in progress. The test reads them without the lock,
    // which holds only because it has already taken the run's outcome.
    std::mutex mutex_;
    // Session name to its secret and allowed origins.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> registered;
    std::vector<std::string> ended;
};

class RunnerTest : public ::testing::Test {
protected:
    RunnerTest()
    {
        base::RuntimeOptions options;
        options.worker_threads = 2;
        runtime = std::move(base::Runtime::create(options).value());
        fs::create_directories(dir.path() / "agent");
        // Short, because the test with a bridge that never connects has to sit through all of it.
        limits.connect_wait = 300ms;
        // Long enough for a test to find and answer a question, yet under the 60 s that tests wait
        // for an outcome.
        limits.approval = 30s;
    }

    // Saves the routine and returns the stored copy, whose id claim_run needs. The white space
    // around the prompt is there for run_prompt to trim.
    Routine routine(Agent agent = Agent::Claude, bool require_approval = false)
    {
        Routine r = routine_named("r");
        r.name = "Morning check";
        r.prompt = "  Check the dashboard.\n";
        r.agent = agent;
        r.require_approval = require_approval;
        return value_of(store.save_routine(r));
    }

    // Starts a run of `r` with the scripted agent playing `steps`.
    std::future<RunOutcome> start(const Routine& r, const json& steps, std::shared_ptr<RunSites> sites = nullptr)
    {
        script(steps);
        // The runner itself leaves a finished run's status at Running, so a second start() in one
        // test has to close the first run before claiming again.
        if (!run_id.empty())  // the scheduler's part: the last run ends before the next
            (void)store.finish_run(run_id, RunStatus::Succeeded, "", at("2025-03-01T08:00:01Z"));
        run_id = value_of(store.claim_run(r.id, at("2025-03-01T08:00:00Z"), false)).value().run.id;
        AcpRunner runner = make_runner();
        // Shared so that the thread below keeps the runner alive after this function returns.
        auto shared = std::make_shared<AcpRunner>(sites ? std::move(runner).with_sites(sites) : std::move(runner));
        // The thread reads run_id, token and runtime through `this`, so the fixture must outlive
        // it. The future from std::async sees to that: its destructor waits for the run, even when
        // a failed ASSERT leaves the test early.
        return std::async(std::launch::async,
                          [this, shared, r] { return runtime->block_on(shared->run(r, run_id, token)); });
    }

    AcpRunner make_runner()
    {
        // The socket path and the agent directory reappear in the agent's session/new request, as
        // the MCP server's arguments and the working directory. A test that changes `limits` does
        // so before this call.
        return AcpRunner(store, std::make_shared<InstalledAgents>(),
                         {std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp", dir.path() / "mcp.sock", dir.path() / "agent"},
                         *runtime, limits);
    }

    // The agent's next start plays `steps`; its files are named after `name`.
    void script(const json& steps, const std::string& name = "scenario")
    {
        // The steps become the single entry of "prompts". The environment variable belongs to the
        // whole process and is what the next agent picks up, so a later call redirects later
        // agents only.
        files = ::tavelin::test::AgentFiles::write(dir.path(), name, json{{"prompts", json::array({steps})}});
        ::setenv("TAVELIN_AGENT_SCENARIO", files.scenario.c_str(), 1);
    }

    RunOutcome run(const Routine& r, const json& steps, std::shared_ptr<RunSites> sites = nullptr)
    {
        auto outcome = start(r, steps, std::move(sites));
        // A run that takes longer is reported as a failure here, but get() still blocks until it
        // ends.
        EXPECT_EQ(outcome.wait_for(60s), std::future_status::ready);
        return outcome.get();
    }

    // Reads back from the store, so it shows what was really saved and not what the runner holds
    // in memory.
    std::vector<Line> lines()
    {
        std::vector<Line> found;
        for (const TranscriptEntry& entry : value_of(store.get_run(run_id)).transcript)
            found.push_back({entry.role, entry.text});
        return found;
    }

    // The first line of a run is the full text sent to the agent, with the note that run_prompt
    // adds, not the routine's bare prompt.
    Line user_line(const Routine& r) { return {TranscriptRole::User, run_prompt(r)}; }

    ::tavelin::test::TempDir dir;
    // Declaration order matters: members are destroyed in reverse, so the runtime goes before the
    // store its work uses, and the store closes before the directory holding its file is removed.
    Store store = open_store(dir.path() / "routines.sqlite");
    std::unique_ptr<base::Runtime> runtime;
    RunnerLimits limits;
    // Handed to each run that start() launches, so cancelling it also affects any run started
    // later in the same test.
    base::CancellationToken token;
    ::tavelin::test::AgentFiles files;
    // Empty until the first start(), which uses that to tell whether an earlier run needs closing.
    std::string run_id;
};

TEST(RunPromptTest, ThePromptNamesTheRoutineAndItsSites)
{
    Routine r;
    r.name = "Weekly report";
    r.prompt = "\n  Collect the numbers. \t";
    EXPECT_EQ(run_prompt(r), "Collect the numbers.\n\n---\ntavelin runs this as the scheduled routine \"Weekly "
                             "report\", with nobody watching. Use the tavelin tools to open and drive tabs. Work only "
                             "on these sites: any site the task needs. When you are done, reply with a short summary "
                             "of the result.");
    r.allowed_origins = {"https://a.example", "https://b.example"};
    // Searching up to ". When" also proves that no separator trails the last site.
    EXPECT_NE(run_prompt(r).find("Work only on these sites: https://a.example, https://b.example. When"),
              std::string::npos);
}

TEST(RunSummaryTest, TheReplyTrimmedAndCut)
{
    // The limit counts characters, not bytes: 1001 "é" take 2002 bytes in UTF-8 and are cut to
    // 1000 of them plus the ellipsis, never in the middle of one. Exactly 1000 characters pass
    // unchanged.
    const std::string thousand(1000, 'x');
    std::string accented;
    for (int i = 0; i < 1001; ++i)
        accented += "é";
    std::string accented_cut;
    for (int i = 0; i < 1000; ++i)
        accented_cut += "é";
    const std::pair<std::string, std::string> cases[] = {
        {"", "Morning check finished"}, {" \n\t ", "Morning check finished"}, {"  All fine.\n", "All fine."},
        {thousand, thousand},           {thousand + "y", thousand + "…"},     {accented, accented_cut + "…"},
    };
    for (const auto& [reply, summary] : cases)
        EXPECT_EQ(run_summary(reply, "Morning check"), summary) << reply.size();
}

TEST_F(RunnerTest, ARunRecordsItsPromptTheAgentsLinesAndToolsThenSummarises)
{
    const Routine r = routine();
    const RunOutcome outcome =
        run(r, {chunk("Looking at "), chunk("the page"), tool_start("t1", "Open dashboard"),
                tool_update("t1", "in_progress"), tool_update("t1", "completed"), tool_start("t2", "Read table"),
                tool_update("t2", "failed"), chunk("  3 alerts, "), chunk("all old.\n")});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "3 alerts, all old.");
    // Nine steps give six lines after the user's: each pair of chunks merges into one and
    // "in_progress" leaves none. The last line keeps its white space, which only the summary
    // trims.
    EXPECT_EQ(lines(), (std::vector<Line>{user_line(r),
                                          {TranscriptRole::Agent, "Looking at the page"},
                                          {TranscriptRole::Tool, "Open dashboard"},
                                          {TranscriptRole::Tool, "Open dashboard: completed"},
                                          {TranscriptRole::Tool, "Read table"},
                                          {TranscriptRole::Tool, "Read table: failed"},
                                          {TranscriptRole::Agent, "  3 alerts, all old.\n"}}));
    const auto sessions = files.received("session/new");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["params"]["cwd"], (dir.path() / "agent").string());
    const json server = sessions[0]["params"]["mcpServers"][0];
    // The session name is built from the run's id; RecordingSites sees the same name as its key.
    EXPECT_EQ(server["args"], (json{"--socket", (dir.path() / "mcp.sock").string(), "--session", "routine-" + run_id}));
}

TEST_F(RunnerTest, AnEmptyReplyGivesTheRoutinesNameAndAnEarlyStopFails)
{
    const Routine r = routine();
    // json::array is spelled out for one-step scripts because braces around a single json value
    // may copy that value instead of wrapping it in an array.
    EXPECT_EQ(run(r, json::array({{{"stop", "end_turn"}}})), RunOutcome("Morning check finished"));

    const RunOutcome early = run(r, {chunk("partial"), {{"stop", "max_tokens"}}});
    EXPECT_EQ(early, RunOutcome(tl::unexpect, "the agent stopped early (MaxTokens)"));
    // These are the second run's lines, since start() moved run_id on. Text received before the
    // early stop is kept, and the failure itself adds no line.
    EXPECT_EQ(lines(), (std::vector<Line>{user_line(r), {TranscriptRole::Agent, "partial"}}));
}

TEST_F(RunnerTest, AMissingAgentLeavesTheUserLineAlone)
{
    const Routine r = routine(Agent::Grok);
    const RunOutcome outcome = run(r, json::array());
    ASSERT_FALSE(outcome);
    // Only the start is compared, as the install command follows it. The prompt is stored although
    // no agent ran.
    EXPECT_TRUE(outcome.error().starts_with("Grok Build is not installed. Install it with: ")) << outcome.error();
    EXPECT_EQ(lines(), std::vector<Line>{user_line(r)});
}

TEST_F(RunnerTest, ABridgeThatNeverConnectsFailsTheRunAndEndsItsRegistration)
{
    Routine r = routine();
    // Changed on the local copy after saving. The runner and user_line() both get this copy, so
    // the expected prompt names the site too.
    r.allowed_origins = {"http://127.0.0.1:9"};
    auto sites = std::make_shared<RecordingSites>();
    const RunOutcome outcome = run(r, json::array(), sites);
    const std::string text = "tavelin tools didn't connect: the agent did not start tavelin's MCP server in time";
    EXPECT_EQ(outcome, RunOutcome(tl::unexpect, text));
    EXPECT_EQ(lines(), (std::vector<Line>{user_line(r), {TranscriptRole::System, text}}));
    EXPECT_TRUE(sites->registered.empty());
    EXPECT_EQ(sites->ended, std::vector<std::string>{"routine-" + run_id});
    // The prompt is held back until the tools connect, so the agent was never asked to do
    // anything.
    EXPECT_TRUE(files.received("session/prompt").empty());
}

TEST_F(RunnerTest, AnApprovedQuestionIsAllowedOnce)
{
    const Routine r = routine(Agent::Claude, true);
    // start() and not run(), because the test has to answer while the run is still waiting.
    auto outcome = start(r, {question("Run the export"), chunk("Exported.")});
    std::vector<Approval> pending;
    ASSERT_TRUE(eventually([&] {
        pending = value_of(store.list_pending_approvals());
        return pending.size() == 1;
    }));
    EXPECT_EQ(pending[0].requested_by, "routine:Morning check");
    EXPECT_EQ(pending[0].summary, "Run the export");
    // Polled separately: seeing the approval does not prove that the run's status has changed yet.
    ASSERT_TRUE(
        eventually([&] { return value_of(store.get_run(run_id)).summary.status == RunStatus::WaitingApproval; }));
    // Answers from another thread and joins it, so the answer is stored before the test goes on. A
    // failed ASSERT_TRUE in the lambda leaves only the lambda.
    std::thread([&] { ASSERT_TRUE(store.answer_approval(pending[0].id, true)); }).join();

    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), RunOutcome("Exported."));
    EXPECT_EQ(lines(), (std::vector<Line>{user_line(r),
                                          {TranscriptRole::System, "Waiting for approval: Run the export"},
                                          {TranscriptRole::System, "Approved: Run the export"},
                                          {TranscriptRole::Agent, "Exported."}}));
    EXPECT_EQ(permission_answers(files), std::vector<json>{json({{"outcome", "selected"}, {"optionId", "once"}})});
    // The answer moves the run from WaitingApproval back to Running, and the runner leaves it
    // there for the scheduler to finish.
    EXPECT_EQ(value_of(store.get_run(run_id)).summary.status, RunStatus::Running);
}

TEST_F(RunnerTest, AnUnansweredQuestionIsRejected)
{
    // Must be set before start() builds the runner.
    limits.approval = 250ms;
    const Routine r = routine(Agent::Claude, true);
    const RunOutcome outcome = run(r, json::array({question("Delete rows")}));
    // A denied question does not fail the run; the agent is told "no" and ends its turn normally.
    EXPECT_TRUE(outcome);
    // Index 0 is the prompt and 1 the "Waiting for approval" line. at() throws if the denial is
    // missing.
    EXPECT_EQ(lines().at(2), (Line{TranscriptRole::System, "Denied (no answer within 250 ms): Delete rows"}));
    EXPECT_EQ(permission_answers(files), std::vector<json>{json({{"outcome", "selected"}, {"optionId", "no"}})});
}

TEST_F(RunnerTest, WithoutApprovalAQuestionIsAllowedAndNoted)
{
    const Routine r = routine();
    EXPECT_EQ(run(r, json::array({question("Read file")})), RunOutcome("Morning check finished"));
    // The note follows the prompt directly, with no "Waiting for approval" line between them.
    EXPECT_EQ(lines().at(1), (Line{TranscriptRole::System, "Allowed: Read file"}));
    EXPECT_EQ(permission_answers(files), std::vector<json>{json({{"outcome", "selected"}, {"optionId", "once"}})});
}

TEST_F(RunnerTest, CancellingWhileAQuestionWaitsDeniesItAndEndsTheAgent)
{
    const Routine r = routine(Agent::Claude, true);
    auto outcome = start(r, json::array({question("Pay the invoice")}));
    std::vector<Approval> pending;
    ASSERT_TRUE(eventually([&] {
        pending = value_of(store.list_pending_approvals());
        return pending.size() == 1;
    }));
    // Taken while the agent is held at its question, to check later that this very process is
    // gone.
    const int pid = files.process()["pid"].get<int>();
    token.cancel();
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), RunOutcome(tl::unexpect, "Cancelled"));
    // The question's thread sees the cancel on its own and denies the approval.
    EXPECT_TRUE(eventually([&] { return value_of(store.approval_answer(pending[0].id)) == false; }));
    // Polled because the agent records the answer in its own process. A cancelled answer names no
    // option, unlike a denial, which selects "no".
    EXPECT_TRUE(eventually([&] {
        return permission_answers(files) == std::vector<json>{json({{"outcome", "cancelled"}})};
    }));
    // Signal 0 sends nothing and only tests whether the pid exists. A process that has exited but
    // was not waited for still exists, so ESRCH also proves that it was reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
    // Cancelling adds no "Denied" line after the question.
    EXPECT_EQ(lines().back(), (Line{TranscriptRole::System, "Waiting for approval: Pay the invoice"}));
}

TEST_F(RunnerTest, ARunCancelledThroughTheSchedulerAnswersItsWaitingQuestionCancelled)
{
    // Workers enough for the run's end and the question's answer to go on side by side.
    base::RuntimeOptions options;
    options.worker_threads = 8;
    // Replaced before make_runner(), which hands the runner a reference to the runtime.
    runtime = std::move(base::Runtime::create(options).value());
    Scheduler scheduler(store, std::make_shared<AcpRunner>(make_runner()),
                        std::make_shared<ManualClock>(at("2025-03-01T08:00:00Z")), *runtime);
    const Routine r = routine(Agent::Claude, true);
    // Repeated because the run's end and the question's answer can interleave differently each
    // time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        // The scheduler claims the run itself, so only the script is set here. A new name per
        // attempt keeps each agent's transcript apart, so one answer is expected every time.
        script(json::array({question("Pay the invoice")}), "asks" + std::to_string(attempt));
        const RunSummary run = value_of(scheduler.run_now(r.id));
        ASSERT_TRUE(eventually([&] { return value_of(store.list_pending_approvals()).size() == 1; }));
        const int pid = files.process()["pid"].get<int>();

        EXPECT_EQ(value_of(scheduler.cancel_run(run.id)).status, RunStatus::Cancelled);
        // cancel_run already reports Cancelled while the run is still winding down, so the next
        // attempt has to wait for this.
        ASSERT_TRUE(eventually([&] { return value_of(scheduler.active_runs()).empty(); }));
        ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
        // Needs no polling: the agent is gone and can write nothing more.
        EXPECT_EQ(permission_answers(files), std::vector<json>{json({{"outcome", "cancelled"}})});
    }
    scheduler.shutdown();
}

TEST_F(RunnerTest, ALineThatCannotBeStoredFailsTheRun)
{
    const Routine r = routine();
    auto other = raw_connection(dir.path() / "routines.sqlite");
    // A trigger belongs to the database file, so one made on this connection also hits the
    // runner's writes. The prompt, as the first entry, passes (1 > 1 is false); the agent's line
    // would make two and is refused.
    ASSERT_TRUE(other.exec("CREATE TRIGGER full BEFORE UPDATE ON runs "
                           "WHEN json_array_length(NEW.data, '$.transcript') > 1 "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_EQ(run(r, json::array({chunk("hello")})),
              RunOutcome(tl::unexpect, "could not save the run: sqlite: disk full"));
    EXPECT_EQ(lines(), std::vector<Line>{user_line(r)});
}

// The recorder alone, fed as a session would feed it.
class RunEventsTest : public RunnerTest {
protected:
    // Builds a recorder for a claimed run with no agent behind it. routine() must come first, as
    // it saves the "r" that is then claimed. The `false` means that questions are allowed without
    // an approval.
    std::shared_ptr<RunEvents> events()
    {
        routine();
        run_id = value_of(store.claim_run("r", at("2025-03-01T08:00:00Z"), false)).value().run.id;
        return std::make_shared<RunEvents>(run_id, "Morning check", store, token, false, limits);
    }
};

TEST_F(RunEventsTest, LongOrSlowMessagesAreCutIntoLines)
{
    auto recorder = events();
    // Stays in memory, being under the limit. The next chunk brings the text to 6000 bytes, which
    // are stored as one line and not split at 4096.
    recorder->on_message_chunk(std::string(3000, 'a'));
    recorder->on_message_chunk(std::string(3000, 'b'));  // past 4096 bytes
    recorder->on_message_chunk("c");
    std::this_thread::sleep_for(2100ms);
    // The chunk is added before the line's age is checked, so "d" still joins "c" and closes that
    // line, and "e" opens the next.
    recorder->on_message_chunk("d");  // more than a whole second after "c"
    recorder->on_message_chunk("e");
    // Ending the turn stores the "e" still held back.
    recorder->on_turn_end(acp::StopReason::EndTurn);
    EXPECT_EQ(lines(), (std::vector<Line>{{TranscriptRole::Agent, std::string(3000, 'a') + std::string(3000, 'b')},
                                          {TranscriptRole::Agent, "cd"},
                                          {TranscriptRole::Agent, "e"}}));
    // Cutting into lines does not touch the reply, which is all the text since the last tool call
    // or question.
    EXPECT_EQ(recorder->reply(), std::string(3000, 'a') + std::string(3000, 'b') + "cde");
}

TEST_F(RunEventsTest, OnlyTextAfterTheLastToolCallOrQuestionIsTheReply)
{
    auto recorder = events();
    recorder->on_message_chunk("before");
    // With no title given, the call's id "t" becomes the line's text.
    recorder->on_tool_call({acp::ToolCallPhase::Start, "t", std::nullopt, std::nullopt, std::nullopt});
    recorder->on_message_chunk("between");
    const acp::PermissionPrompt prompt{
        "t",
        std::nullopt,
        {{"always", "Always", acp::PermissionKind::AllowAlways}, {"no", "No", acp::PermissionKind::RejectOnce}}};
    // There is no allow_once option here, so allow_always is taken. The prompt has no title
    // either, so the stored line uses a general phrase.
    EXPECT_EQ(recorder->on_permission_request(prompt),
              (acp::PermissionDecision{acp::PermissionDecision::Selected{"always"}}));
    recorder->on_message_chunk("after");
    // The pending "after" is stored ahead of the error line, and the error leaves the reply as it
    // was.
    recorder->on_error("boom");
    EXPECT_EQ(recorder->reply(), "after");
    EXPECT_EQ(lines(), (std::vector<Line>{{TranscriptRole::Agent, "before"},
                                          {TranscriptRole::Tool, "t"},
                                          {TranscriptRole::Agent, "between"},
                                          {TranscriptRole::System, "Allowed: Let the agent use a tool"},
                                          {TranscriptRole::Agent, "after"},
                                          {TranscriptRole::System, "Error: boom"}}));
}

}  // namespace
}  // namespace tavelin::scheduler

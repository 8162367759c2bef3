// The core entry and its agent chats as the user interface meets them, through
// the core interface only: the core's start on its data folder, agent turns,
// shut-down, detection and the start's failures, with the scripted agent
// first in PATH as Claude Code and the in-memory browser behind the driver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings_generated.h"
#include "tests/support/bridge_probe.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_events_recorder.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavelin::bindings;
using namespace std::chrono_literals;

// Each call makes a fresh driver and returns the handle that owns it, so a test that gives the
// handle away can watch through a weak pointer when the driver is let go.
std::shared_ptr<FfiTestDriver> fake_driver()
{
    return std::make_shared<FfiTestDriver>(std::make_shared<FakeBrowserDriver>());
}

FfiCoreConfig config_for(const fs::path& data_dir)
{
    return {data_dir.string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"};
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits: a socket with st_mode 0140600 gives
// 0600. A path that can't be read gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Reads the raw bytes, whitespace included; a file that can't be opened gives an empty string.
std::string contents(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls every 10 ms until the last owner has let go of the object. The weak pointer doesn't keep
// it alive, and an object already gone gives true whatever the limit.
template <class T>
bool released_within(const std::weak_ptr<T>& object, std::chrono::steady_clock::duration limit)
{
    for (auto until = std::chrono::steady_clock::now() + limit; !object.expired();) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The variant's name and message, for comparing thrown errors.
std::string describe(const CoreError& error)
{
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The last branch takes whatever the others don't match, so a new error variant would
            // be called "Io" until it gets a row here.
            const char* name = std::is_same_v<V, CoreError::NotInstalled>   ? "NotInstalled"
                               : std::is_same_v<V, CoreError::AuthRequired> ? "AuthRequired"
                               : std::is_same_v<V, CoreError::Start>        ? "Start"
                               : std::is_same_v<V, CoreError::Agent>        ? "Agent"
                               : std::is_same_v<V, CoreError::Unsupported>  ? "Unsupported"
                               : std::is_same_v<V, CoreError::Busy>         ? "Busy"
                               : std::is_same_v<V, CoreError::Closed>       ? "Closed"
                                                                            : "Io";
            // Decided at compile time for each variant: one with a message gives "Io: text", one
            // without gives just its name, such as "Closed".
            if constexpr (requires { v.message; })
                return std::string(name) + ": " + v.message;
            else
                return name;
        },
        error.value());
}

// Runs `call` and returns the CoreError it threw, or none.
std::optional<std::string> thrown(const std::function<void()>& call)
{
    // Only CoreError is caught; any other exception passes through and fails the test.
    try {
        call();
    } catch (const CoreError& e) {
        return describe(e);
    }
    return std::nullopt;
}

// Waits for the cancel, then answers as an agent that obeys it.
const json until_cancelled = {{{"waitCancel", true}}, {{"stop", "cancelled"}}};

// A scenario step in which the agent sends a piece of its message; text_update("done") appears in
// the recorder as "chunk done".
json text_update(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// ---------------------------------------------------------------------------
// The core's start on its data folder

TEST(CoreStart, MakesItsFoldersAndFilesPrivateAndKeepsWhatExisted)
{
    // prepare runs before the core starts and sets up what an earlier run would have left. The
    // modes and the text are what must be found afterwards.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        mode_t agent_mode;
        mode_t audit_mode;
        const char* audit_before;
    };
    const Case cases[] = {
        {"nothing there yet", [](const fs::path&) {}, 0700, 0600, ""},
        {"an earlier run's folder and log",
         [](const fs::path& d) {
             // This also creates the data folder itself, with the process's default mode. The
             // start must still bring that folder to 0700, while the agent's folder and the log
             // keep the modes set here.
             fs::create_directories(d / "agent");
             ::chmod((d / "agent").c_str(), 0755);
             // The temporary stream closes at the end of the statement, so the line is in the file
             // before its mode is set and the core starts.
             std::ofstream(d / "mcp-audit.jsonl") << "{\"earlier\":true}\n";
             ::chmod((d / "mcp-audit.jsonl").c_str(), 0644);
         },
         0755, 0644, "{\"earlier\":true}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A folder below the temporary one, so in the first case the core has to create it.
        const fs::path d = dir.path() / "data";
        c.prepare(d);
        auto core = TavelinCore::create(fake_driver(), config_for(d));
        EXPECT_EQ(core->socketPath(), (d / "mcp.sock").string());
        EXPECT_EQ(mode_of(d), 0700u);
        EXPECT_EQ(mode_of(d / "mcp.sock") & 0777, 0600u);
        EXPECT_EQ(mode_of(d / "agent"), c.agent_mode);
        EXPECT_EQ(mode_of(d / "mcp-audit.jsonl"), c.audit_mode);

        // A call through an outside bridge appends its line to the log.
        ASSERT_TRUE(bridge_admitted(d / "mcp.sock"));
        std::string audit = contents(d / "mcp-audit.jsonl");
        EXPECT_TRUE(audit.starts_with(c.audit_before)) << audit;
        // The search starts after the earlier text, so only a line added by this run can match;
        // the check before it shows that the earlier text was neither cut nor overwritten.
        EXPECT_NE(audit.find("\"tool\":\"tabs_list\"", std::string(c.audit_before).size()), std::string::npos) << audit;
    }
}

TEST(CoreStart, AnAgentsFolderThatIsAFileFailsAndLeavesNothingRunning)
{
    TempDir dir;
    std::ofstream(dir.path() / "agent") << "not a folder";
    auto driver = fake_driver();
    std::weak_ptr<FfiTestDriver> watched = driver;
    // The driver is moved in, leaving the test with just the weak pointer. That pointer can expire
    // only if the failed start keeps no owner of the driver behind.
    std::optional<std::string> error =
        thrown([&] { (void)TavelinCore::create(std::move(driver), config_for(dir.path())); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Io: ")) << *error;
    // symlink_status looks at the entry itself, so even a dangling link under the socket's name
    // would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "mcp.sock")));
    EXPECT_TRUE(watched.expired());
}

TEST(CoreStart, ASecondCoreOnTheSameFolderIsRefusedAndTheFirstServesOn)
{
    TempDir dir;
    const fs::path socket = dir.path() / "mcp.sock";
    auto driver = fake_driver();
    std::weak_ptr<FfiTestDriver> watched = driver;
    auto first = TavelinCore::create(std::move(driver), config_for(dir.path()));

    auto other = fake_driver();
    std::weak_ptr<FfiTestDriver> other_watched = other;
    EXPECT_EQ(thrown([&] { (void)TavelinCore::create(std::move(other), config_for(dir.path())); }),
              "Io: another process is serving " + socket.string());
    // Checked without waiting: the refused core must have let go of its driver by the time the
    // error reaches the caller.
    EXPECT_TRUE(other_watched.expired());
    EXPECT_TRUE(bridge_admitted(socket));

    // Releasing the core removes its socket at once; the driver goes with the runtime.
    first.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_TRUE(released_within(watched, 30s));
}

// ---------------------------------------------------------------------------
// Agent chats

class ChatTest : public ::testing::Test {
protected:
    void SetUp() override { core = TavelinCore::create(driver, config_for(dir.path())); }

    // The runtime ends on a thread of its own; the test waits for it, through
    // the driver it lets go of, before the next one or the process ends.
    void TearDown() override
    {
        // The test's own handle has to go too, or the weak pointer would never expire. Chats are
        // local to the test bodies and are already gone here.
        std::weak_ptr<FfiTestDriver> watched = driver;
        driver.reset();
        core.reset();
        EXPECT_TRUE(released_within(watched, 30s));
    }

    // Replaces files, so agent_pid and agent_read_prompts refer to the agent started last. The
    // recorder in events at the time of the call is the one handed over, so a test that wants a
    // fresh one sets it first. Tests that start several agents in one folder give each a different
    // name.
    std::shared_ptr<AgentHandle> start(const std::string& name, json scenario)
    {
        files = AgentFiles::write(dir.path(), name, scenario);
        return core->startAgent(FfiAgentKind::Claude, files.scenario.string(), std::nullopt, events);
    }

    // Comes from the record the agent process leaves about itself, so it is of use only after an
    // agent has been started.
    pid_t agent_pid() const { return files.process()["pid"].get<pid_t>(); }

    // Waits until the agent has read `count` prompts.
    bool agent_read_prompts(std::size_t count) const
    {
        // Sending a prompt and the agent reading it are separate steps, so the agent's record is
        // polled every 10 ms for up to 30 seconds.
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (files.received("session/prompt").size() >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Declared first and so destroyed last, after the handles on the driver and the core whose
    // files lie in it. GoogleTest builds a new fixture for each test, so folder, driver and
    // recorder are never shared between tests.
    TempDir dir;
    std::shared_ptr<FfiTestDriver> driver = fake_driver();
    std::shared_ptr<TavelinCore> core;
    std::shared_ptr<FfiEventsRecorder> events = std::make_shared<FfiEventsRecorder>();
    AgentFiles files;
};

// Runs one turn per case, each with its own agent, and compares the full list of calls, so a
// second end, a missing error or an error after the end all show up.
TEST_F(ChatTest, EveryTurnEndsOnceAndAFailedOneReportsOneErrorFirst)
{
    enum class Then { wait, cancel };
    struct Case {
        const char* name;
        json steps;
        Then then;
        std::vector<std::string> calls;  // "error *" matches any error text
    };
    // The error answer's text is fixed by the scenario and compared whole. The exit case uses the
    // wildcard, so the wording for a vanished agent stays open, but an error must still come
    // between the chunk and the end.
    const Case cases[] = {
        {"end of turn", {text_update("done")}, Then::wait, {"chunk done", "end EndTurn"}},
        {"cancelled",
         {text_update("working"), until_cancelled[0], until_cancelled[1]},
         Then::cancel,
         {"chunk working", "end Cancelled"}},
        {"an error answer",
         {{{"fail", {{"code", -32603}, {"message", "the model is overloaded"}}}}},
         Then::wait,
         {"error agent error: the model is overloaded", "end Failed"}},
        {"the agent exits mid-turn",
         {text_update("bye"), {{"exit", 3}}},
         Then::wait,
         {"chunk bye", "error *", "end Failed"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case; otherwise the waits below could be met by calls from the
        // case before.
        events = std::make_shared<FfiEventsRecorder>();
        auto chat = start("turn-" + std::to_string(n++), {{"bridge", true}, {"prompts", {c.steps}}});
        chat->prompt("go", std::nullopt);
        if (c.then == Then::cancel) {
            // The chunk shows that the turn is under way, so the cancel meets a working agent and
            // not one that has yet to read the prompt.
            ASSERT_TRUE(events->log.wait_for("chunk working"));
            chat->cancel();
        }
        ASSERT_TRUE(events->log.wait_for("end "));
        chat->shutdown();
        std::vector<std::string> calls = events->log.calls();
        // The loop reads both lists by the same index, so differing sizes must stop the test here.
        ASSERT_EQ(calls.size(), c.calls.size()) << ::testing::PrintToString(calls);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (c.calls[i] == "error *")
                EXPECT_TRUE(calls[i].starts_with("error ")) << calls[i];
            else
                EXPECT_EQ(calls[i], c.calls[i]);
        }
    }
}

TEST_F(ChatTest, APromptDuringATurnIsBusyAndOfTwoAtOnceOnlyOneStarts)
{
    // The first prompt stays open until it is cancelled, which keeps the turn running through all
    // the refusals below; the second answers at once.
    auto chat = start("busy", {{"bridge", true}, {"prompts", {until_cancelled, {text_update("again")}}}});
    std::atomic<int> started{0};
    std::vector<std::string> refusals;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            // Each thread either starts the turn or is refused. Which one wins is open, so the
            // test counts outcomes: one start and one refusal, whatever the order.
            auto error = thrown([&] { chat->prompt("go", std::nullopt); });
            // Both threads may add to refusals, so the lock is needed; it is taken only after
            // prompt returns, so the two prompts can still overlap.
            std::lock_guard lock(mutex);
            if (error)
                refusals.push_back(*error);
            else
                ++started;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refusals, std::vector<std::string>{"Busy: the agent is still working on the previous message"});
    // Once the agent has read the prompt, the turn is open on its side too, and a further prompt
    // must still be refused.
    ASSERT_TRUE(agent_read_prompts(1));
    EXPECT_EQ(thrown([&] { chat->prompt("more", std::nullopt); }),
              "Busy: the agent is still working on the previous message");

    chat->cancel();
    ASSERT_TRUE(events->log.wait_for("end Cancelled"));
    // The turn's task has ended once its end is reported and it lets go.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        // A prompt sent right after the reported end may still be Busy, so it is retried until one
        // is accepted. The loop leaves at the first success, so exactly one more turn starts.
        if (!thrown([&] { chat->prompt("again", std::nullopt); }))
            break;
        std::this_thread::sleep_for(10ms);
    }
    // The cancelled turn already recorded one end, so the second is awaited; waiting for a single
    // one would return at once.
    ASSERT_TRUE(events->log.wait_for("end ", 2));
    EXPECT_EQ(events->log.calls(), (std::vector<std::string>{"end Cancelled", "chunk again", "end EndTurn"}));
    // Two prompts in all, the first one and the accepted retry: the refused ones never reached the
    // agent.
    EXPECT_EQ(files.received("session/prompt").size(), 2u);
    chat->shutdown();
}

// Covers an agent that obeys the cancel and one that ignores it. In both cases shutdown must end
// the process, but only the obedient agent's turn reports an end.
TEST_F(ChatTest, ShutDownDuringATurnEndsItAndTheAgentWhetherOrNotTheAgentObeys)
{
    struct Case {
        const char* name;
        bool ignores_cancel;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the agent stops when asked", false, {"chunk working", "end Cancelled"}},
        {"the agent ignores the cancel", true, {"chunk working"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<FfiEventsRecorder>();
        json scenario = {{"bridge", true},
                         {"ignoreCancel", c.ignores_cancel},
                         {"prompts", {{text_update("working"), until_cancelled[0], until_cancelled[1]}}}};
        auto chat = start("shutdown-" + std::to_string(n++), scenario);
        chat->prompt("go", std::nullopt);
        ASSERT_TRUE(events->log.wait_for("chunk working"));
        chat->shutdown();
        // The scripted agent may ignore the cancel, so its process is checked as well as the
        // recorded calls.
        EXPECT_TRUE(ended_within(agent_pid(), 30s));
        EXPECT_EQ(events->log.calls(), c.calls);

        // A second shutdown must do no harm. After it, prompt, cancel and setModel throw Closed,
        // while the plain queries still answer: no model, an empty list and the unchanged kind of
        // session id.
        chat->shutdown();
        EXPECT_EQ(thrown([&] { chat->prompt("more", std::nullopt); }), "Closed");
        EXPECT_EQ(thrown([&] { chat->cancel(); }), "Closed");
        EXPECT_EQ(thrown([&] { chat->setModel("a"); }), "Closed");
        EXPECT_EQ(chat->currentModel(), std::nullopt);
        EXPECT_TRUE(chat->availableModels().empty());
        EXPECT_TRUE(chat->sessionId().starts_with("agent-"));
        // Compared again to show that neither the repeated shutdown nor the refused calls added an
        // event.
        EXPECT_EQ(events->log.calls(), c.calls);
    }
}

TEST_F(ChatTest, AnAgentThatNeverStartsTheBridgeFailsTheStartAfterTwentySeconds)
{
    std::weak_ptr<FfiEventsRecorder> watched = events;
    // The scenario lacks the "bridge" entry that the other chats set to true, so the agent runs
    // but the tools never connect.
    files = AgentFiles::write(dir.path(), "no-bridge", {{"prompts", {{}}}});
    // The recorder is moved in so that the test holds no owner; it must be released once the start
    // has failed.
    std::optional<std::string> error = thrown([&] {
        (void)core->startAgent(FfiAgentKind::Claude, files.scenario.string(), std::nullopt, std::move(events));
    });
    EXPECT_EQ(error, "Start: tavelin tools didn't connect: the agent did not start tavelin's MCP server in time");
    EXPECT_TRUE(ended_within(agent_pid(), 30s));
    EXPECT_TRUE(watched.expired());

    std::vector<json> started = files.received("session/new");
    ASSERT_EQ(started.size(), 1u);
    const json& server = started.front()["params"]["mcpServers"][0];
    // Rebuilds the claim the agent was given: argument 3 is the session id, after --socket, its
    // path and --session, and the value comes from the server's environment. After the failed
    // start the core must no longer admit it, although the core itself is still running.
    BridgeClaim claim{server["args"][3], server["env"][0]["value"]};
    EXPECT_FALSE(bridge_admitted(dir.path() / "mcp.sock", claim));
}

TEST_F(ChatTest, AnAgentThatIsNotInstalledIsNamedWithItsInstallHint)
{
    // The test needs a machine without this agent. Where it is found the start would take another
    // course, so the test is skipped instead of failing.
    for (const FfiAgentAvailability& found : detectAgents())
        if (found.kind == FfiAgentKind::Grok && found.available)
            GTEST_SKIP() << "Grok Build is installed here: " << found.note;
    std::weak_ptr<FfiEventsRecorder> watched = events;
    std::optional<std::string> error =
        thrown([&] { (void)core->startAgent(FfiAgentKind::Grok, std::nullopt, std::nullopt, std::move(events)); });
    ASSERT_TRUE(error);
    // Only the fixed opening is compared; the install command after it may change without breaking
    // the test.
    EXPECT_TRUE(error->starts_with("NotInstalled: Grok Build is not installed. Install it with: ")) << *error;
    EXPECT_TRUE(watched.expired());
}

TEST(Detection, ReportsEveryKindAndTheScriptedAgentAsClaudeCode)
{
    std::vector<FfiAgentAvailability> found = detectAgents();
    ASSERT_EQ(found.size(), 4u);
    // Detection must list the kinds in this order. The size is asserted first because the loop and
    // the checks below read the results by index.
    const FfiAgentKind kinds[] = {FfiAgentKind::Claude, FfiAgentKind::Codex, FfiAgentKind::Copilot, FfiAgentKind::Grok};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(found[i].kind, kinds[i]);
    // Entry 0 is Claude, and its command must be the full path of the scripted agent, not a bare
    // name. The other entries are checked for their kind alone, since what else they hold depends
    // on what the machine has installed.
    const fs::path wrapper = fs::path(TAVELIN_AGENT_DIR) / "claude-agent-acp";
    EXPECT_TRUE(found[0].available);
    EXPECT_EQ(found[0].command, wrapper.string());
    EXPECT_EQ(found[0].version, TAVELIN_SCRIPTED_AGENT_VERSION);
    EXPECT_EQ(found[0].note, "found at " + wrapper.string());
}

}  // namespace
}  // namespace tavelin::test

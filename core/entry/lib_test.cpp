/*
 * Runs a real core against scripted agents in processes of their own and checks what a chat leaves
 * behind when it ends, fails to start or is dropped. The fixture builds the core over a fake
 * driver in a temporary folder. A test writes a scenario, starts a chat with the scenario's path
 * in the model argument, and then compares the recorder's calls, the agent's files and the core's
 * cells with what it expects. `files` describes the agent written last, so its process id must be
 * read before another scenario replaces it.
 */
#include "core/entry/lib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/entry/lib_test_support.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::entry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The recorder notes this update as "chunk TEXT", so text_update("hello") shows up as "chunk
// hello".
json text_update(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

json permission_step(const std::string& tool_call_id)
{
    // nlohmann turns a braced list into an object when each item is a pair that begins with a
    // string, and into an array otherwise. "options" holds two objects and so becomes an array;
    // dropping a pair of braces would change the JSON without a compile error.
    return {{"permission",
             {{"toolCall", {{"toolCallId", tool_call_id}, {"title", "Write a file"}}},
              {"options",
               {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}},
            {"await", true}};
}

class CoreEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoreOptions options;
        options.limits = {.agent_start = 30s, .bridge_connect = 30s, .turn_end = 5000ms};
        start_core(options);
    }

    // The runtime ends on a thread of its own; the test waits for it, through
    // the driver it lets go of, before the next one or the process ends.
    void TearDown() override
    {
        // A weak pointer, so that watching the driver doesn't keep it alive. The fixture's own
        // reference has to go as well, or the wait below could never succeed.
        std::weak_ptr<::tavelin::test::FakeBrowserDriver> watched = driver;
        driver.reset();
        core = ffi::Ref<TavelinCoreObject>();
        // Looks every 10 ms for at most 30 seconds and stops as soon as the driver is gone. Chats
        // are locals of the test bodies, so they are released before this runs.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             !watched.expired() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(watched.expired());
    }

    void start_core(CoreOptions options)
    {
        // The old core goes first because both use the same folder and socket path. Released only
        // by the assignment below, its shut-down could remove the socket file of the new core.
        core = ffi::Ref<TavelinCoreObject>();
        auto made = TavelinCoreObject::create(
            driver, {dir.path().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"}, std::move(options));
        // A failed ASSERT leaves only this function; the calling test goes on with an empty
        // `core`.
        ASSERT_TRUE(made) << debug(made.error());
        core = std::move(*made);
    }

    static std::string debug(const ffi::CoreError& error)
    {
        return std::visit(
            [](const auto& v) -> std::string {
                // Closed is the one variant without a message, so the member check picks the
                // branch and no variant has to be named.
                if constexpr (requires { v.message; })
                    return v.message;
                else
                    return "Closed";
            },
            error.value);
    }

    tl::expected<ffi::Ref<ffi::AgentHandle>, ffi::CoreError> start(const std::string& name, const json& scenario)
    {
        // Kept in the fixture, so that the test can later read the agent's process id and messages
        // from it.
        files = ::tavelin::test::AgentFiles::write(dir.path(), name, scenario);
        return core->start_agent(ffi::FfiAgentKind::Claude, files.scenario.string(), std::nullopt, recorder);
    }

    ffi::Ref<ffi::AgentHandle> started(const std::string& name, const json& scenario)
    {
        auto chat = start(name, scenario);
        // EXPECT doesn't end the test, so a failed start returns an empty Ref and callers must
        // check it with ASSERT_TRUE. The streamed text is evaluated only on failure, so error() is
        // never read from a chat that started.
        EXPECT_TRUE(chat) << debug(chat.error());
        return chat ? std::move(*chat) : ffi::Ref<ffi::AgentHandle>();
    }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<::tavelin::test::FakeBrowserDriver> driver = std::make_shared<::tavelin::test::FakeBrowserDriver>();
    std::shared_ptr<test::Recorder> recorder = std::make_shared<test::Recorder>();
    ffi::Ref<TavelinCoreObject> core;
    ::tavelin::test::AgentFiles files;
};

TEST_F(CoreEntryTest, AChatWhoseBridgeConnectsRunsTurnsUntilItIsShutDown)
{
    json scenario = {{"bridge", true}, {"prompts", {{text_update("hello")}}}};
    ffi::Ref<ffi::AgentHandle> chat = started("chat", scenario);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(chat->prompt("hi", std::nullopt));
    // prompt() returns while the turn still runs on the runtime, so the calls can be compared only
    // once the end has been recorded.
    ASSERT_TRUE(recorder->log.wait_for("end "));
    // The number after "end" is the stop reason's enumerator value. The order matters too: the
    // chunk has to arrive before the end.
    EXPECT_EQ(recorder->log.calls(), (std::vector<std::string>{"chunk hello", "end 1"}));
    chat->shutdown();
    EXPECT_TRUE(::tavelin::test::ended_within(files.process()["pid"].get<pid_t>(), 10s));
}

TEST_F(CoreEntryTest, AStartThatRunsOutOfTimeEndsTheAgentAndWithdrawsTheSecret)
{
    struct Case {
        const char* name;
        json scenario;
        CoreLimits limits;
        std::string message;
    };
    // Each case shortens one limit and leaves the other at 30 seconds, so the message shows which
    // wait ran out. The 1 in "within 1 seconds" is the second case's agent_start.
    const Case cases[] = {
        {"the bridge never connects",
         {{"prompts", {json::array()}}},
         {.agent_start = 30s, .bridge_connect = 1000ms},
         "tavelin tools didn't connect: the agent did not start tavelin's MCP server in time"},
        {"the agent stays silent",
         {{"silent", true}},
         {.agent_start = 1s, .bridge_connect = 30000ms},
         "the agent did not start within 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limits are fixed when a core is made, so each case needs a core of its own.
        start_core({.limits = c.limits, .log = {}});
        recorder = std::make_shared<test::Recorder>();
        // The recorder is moved into start_agent below, which leaves no strong reference in the
        // test. If `watched` has expired after the call, the failed start has released the events
        // before returning.
        std::weak_ptr<test::Recorder> watched = recorder;
        files = ::tavelin::test::AgentFiles::write(dir.path(), c.name, c.scenario);
        auto chat =
            core->start_agent(ffi::FfiAgentKind::Claude, files.scenario.string(), std::nullopt, std::move(recorder));
        ASSERT_FALSE(chat);
        EXPECT_EQ(chat.error(), (ffi::CoreError{ffi::CoreError::Start{c.message}}));
        EXPECT_TRUE(watched.expired());
        EXPECT_TRUE(::tavelin::test::ended_within(files.process()["pid"].get<pid_t>(), 10s));
        // The empty cell shows that the chat's secret was withdrawn along with the failed start.
        EXPECT_EQ(core->cells().secrets.debug_string(), "SessionSecrets{}");
    }
}

// Whether the agent has answered "session/new", so the core's start goes on
// to the bridge wait.
bool answered_session(const ::tavelin::test::AgentFiles& agent)
{
    std::ifstream in(agent.transcript());
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("send "))
            continue;
        // The agent may still be writing the line while it is read. Without exceptions a
        // half-written line parses to a discarded value, which is no object and is skipped; the
        // next poll reads the file afresh. The 5 is the length of "send ".
        json message = json::parse(line.substr(5), nullptr, /*allow_exceptions=*/false);
        if (message.is_object() && message.contains("result") && message["result"].contains("sessionId"))
            return true;
    }
    return false;
}

TEST_F(CoreEntryTest, ShuttingDownEndsTheStartsStillRunningAndRefusesLaterOnes)
{
    const ffi::CoreError shutting_down{ffi::CoreError::Start{"the core is shutting down"}};
    struct Case {
        const char* name;
        json scenario;
        // Tells when the start has got as far as the wait that the case wants to interrupt, so
        // that shutdown() doesn't come too early.
        std::function<bool(const ::tavelin::test::AgentFiles&)> reached;
    };
    // The first case stops a start whose agent has received "session/new" but holds back its
    // answer. The second stops one whose session is answered and which is waiting for the bridge.
    const Case cases[] = {
        {"the agent holds its session",
         {{"holdStart", (dir.path() / "never").string()}, {"bridge", true}},
         [](const ::tavelin::test::AgentFiles& agent) { return !agent.received("session/new").empty(); }},
        {"the bridge never connects", {{"prompts", {json::array()}}}, answered_session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Limits no test deadline below waits out.
        start_core({.limits = {.agent_start = 120s, .bridge_connect = 120000ms, .turn_end = 5000ms}, .log = {}});
        auto events = std::make_shared<test::Recorder>();
        std::weak_ptr<test::Recorder> watched = events;
        files = ::tavelin::test::AgentFiles::write(dir.path(), c.name, c.scenario);
        // start_agent blocks, so it runs on a thread of its own while the test watches and shuts
        // down. The lambda is mutable because it moves its captured events on into the call;
        // otherwise it would keep them alive and `watched` could not expire.
        auto start = std::async(std::launch::async, [this, events = std::move(events)]() mutable {
            return core->start_agent(ffi::FfiAgentKind::Claude, files.scenario.string(), std::nullopt,
                                     std::move(events));
        });
        bool reached = false;
        for (auto until = std::chrono::steady_clock::now() + 60s;
             !(reached = c.reached(files)) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(reached);
        const pid_t pid = files.process()["pid"].get<pid_t>();

        core->shutdown();
        // 60 seconds is half of the 120-second limits, so a start that comes back in time was
        // ended by shutdown() and not by its own limit.
        ASSERT_EQ(start.wait_for(60s), std::future_status::ready) << "the start still waits";
        auto chat = start.get();
        ASSERT_FALSE(chat);
        EXPECT_EQ(chat.error(), shutting_down);
        EXPECT_TRUE(watched.expired()) << "the chat's events are released";
        EXPECT_TRUE(::tavelin::test::ended_within(pid, 10s));
        EXPECT_EQ(core->cells().secrets.debug_string(), "SessionSecrets{}");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp.sock"));

        // A separate name gives the late agent its own files, so the first agent's process record
        // can't be mistaken for one of the late start.
        const auto late = ::tavelin::test::AgentFiles::write(dir.path(), std::string(c.name) + " late", c.scenario);
        auto refused = core->start_agent(ffi::FfiAgentKind::Claude, late.scenario.string(), std::nullopt, recorder);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), shutting_down);
        EXPECT_FALSE(late.process().is_object()) << "no agent was started";
        EXPECT_EQ(core->cells().secrets.debug_string(), "SessionSecrets{}");
    }
}

TEST_F(CoreEntryTest, SkippingConfirmationsAnswersTheAgentsQuestionsUntilTheChatIsShutDown)
{
    json scenario = {{"bridge", true}, {"prompts", {{permission_step("ask-1")}}}};
    ffi::Ref<ffi::AgentHandle> chat = started("skip", scenario);
    ASSERT_TRUE(chat);
    const std::string id = chat->session_id();
    chat->set_skip_confirmation(true);
    EXPECT_TRUE(core->cells().skip_confirmation.is_on(id));
    ASSERT_TRUE(chat->prompt("go", std::nullopt));
    ASSERT_TRUE(recorder->log.wait_for("end "));
    // The agent's question was answered without asking the user interface; had it got through,
    // "permission ask-1" would stand before the end.
    EXPECT_EQ(recorder->log.calls(), std::vector<std::string>{"end 1"});
    bool allowed = false;
    // "yes" is the id of the allow_once option in permission_step, so a result that contains it
    // shows that the agent was given permission and not merely some answer.
    for (const json& message : files.read())
        allowed = allowed ||
                  (message.contains("result") && message["result"].dump().find("\"yes\"") != std::string::npos);
    EXPECT_TRUE(allowed);

    chat->shutdown();
    EXPECT_FALSE(core->cells().skip_confirmation.is_on(id));
    EXPECT_FALSE(core->cells().secrets.contains(id));
    // A chat that is shut down must not turn the switch on again, or the cell would keep an entry
    // that nothing clears.
    chat->set_skip_confirmation(true);
    EXPECT_FALSE(core->cells().skip_confirmation.is_on(id));
}

TEST_F(CoreEntryTest, AChatReleasedWithoutShutDownLeavesNeitherSwitchNorSecret)
{
    ffi::Ref<ffi::AgentHandle> chat = started("released", {{"bridge", true}});
    ASSERT_TRUE(chat);
    const std::string id = chat->session_id();
    chat->set_skip_confirmation(true);
    ASSERT_TRUE(core->cells().secrets.contains(id));
    // Drops the only reference without calling shutdown(), so the destructor has to clean up.
    // Switch and secret are gone as soon as it returns, while the agent's process ends in its own
    // time and gets up to 30 seconds.
    chat = ffi::Ref<ffi::AgentHandle>();
    EXPECT_FALSE(core->cells().skip_confirmation.is_on(id));
    EXPECT_FALSE(core->cells().secrets.contains(id));
    EXPECT_TRUE(::tavelin::test::ended_within(files.process()["pid"].get<pid_t>(), 30s));
}

TEST_F(CoreEntryTest, TheBlockingCallsStopTheProcessWhenMadeOnARuntimeThread)
{
    // This style starts the test program afresh for each death check and runs the test again up to
    // that statement. Forking in place is unreliable here, because the core already has threads
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ffi::Ref<ffi::AgentHandle> chat = started("blocking", {{"bridge", true}});
    ASSERT_TRUE(chat);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // Each name must match the one in the abort message, since the expected text is built from it.
    const Case cases[] = {
        {"TavelinCore::new",
         [&] {
             (void)TavelinCoreObject::create(driver, {dir.path().string(), "tavelin-mcp"});
         }},
        {"TavelinCore::start_agent",
         [&] { (void)core->start_agent(ffi::FfiAgentKind::Claude, std::nullopt, std::nullopt, recorder); }},
        {"AgentHandle::shutdown", [&] { chat->shutdown(); }},
        {"AgentHandle::set_model", [&] { (void)chat->set_model("a"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                auto runtime = base::Runtime::create();
                auto on_runtime = [&]() -> base::Task<void> {
                    // The runtime is made for this check alone and isn't the core's own; the calls
                    // must refuse the threads of any core runtime.
                    c.call();
                    co_return;
                };
                (*runtime)->block_on(on_runtime());
            },
            std::string(c.name) + " called on a core runtime thread");
    }
    // The calls above ran only in the child processes, so the chat in this process is still open.
    chat->shutdown();
}

}  // namespace
}  // namespace tavelin::entry

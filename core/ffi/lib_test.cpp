/*
 * Runs the core entry end to end against an agent that plays a JSON scenario. The fixture builds a
 * core over a temporary folder and a fake browser driver; a test writes a scenario, starts a chat
 * from it and reads what the agent sent back from the recorder's log. Events arrive while the test
 * runs, so it has to wait for a line in the log before comparing the calls.
 */
#include "core/ffi/lib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ffi/lib_test_support.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace tavelin::ffi {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// nlohmann::json turns a braced list into an object when every item is a pair that begins with a
// string, which is why single members sit in double braces.
json text_update(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

json permission_step(const std::string& tool_call_id)
{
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

    void start_core(CoreOptions options)
    {
        // Lets go of the fixture's earlier core before another is created over the same folder.
        core = Ref<CoreEntry>();
        auto made = CoreEntry::create(driver, {dir.path().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"},
                                      std::move(options));
        ASSERT_TRUE(made) << debug(made.error());
        core = std::move(*made);
    }

    static std::string debug(const CoreError& error)
    {
        return std::visit(
            [](const auto& v) -> std::string {
                // Decided at compile time for each alternative of the error: one with a `message`
                // field prints it, one without prints "Closed".
                if constexpr (requires { v.message; })
                    return v.message;
                else
                    return "Closed";
            },
            error.value);
    }

    tl::expected<Ref<AgentHandle>, CoreError> start(const std::string& name, const json& scenario)
    {
        // The scenario has to be on disk before the agent starts, since its path is what
        // `start_agent` receives.
        files = ::tavelin::test::AgentFiles::write(dir.path(), name, scenario);
        return core->start_agent(FfiAgentKind::Claude, files.scenario.string(), std::nullopt, recorder);
    }

    Ref<AgentHandle> started(const std::string& name, const json& scenario)
    {
        auto chat = start(name, scenario);
        // EXPECT, because ASSERT returns without a value and this function returns one. After a
        // failure the caller gets an empty Ref and must check it.
        EXPECT_TRUE(chat) << debug(chat.error());
        return chat ? std::move(*chat) : Ref<AgentHandle>();
    }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<::tavelin::test::FakeBrowserDriver> driver = std::make_shared<::tavelin::test::FakeBrowserDriver>();
    std::shared_ptr<test::Recorder> recorder = std::make_shared<test::Recorder>();
    // Declared after the folder, driver and recorder, so it is destroyed before them.
    Ref<CoreEntry> core;
    ::tavelin::test::AgentFiles files;
};

TEST_F(CoreEntryTest, AChatWhoseBridgeConnectsRunsTurnsUntilItIsShutDown)
{
    json scenario = {{"bridge", true}, {"prompts", {{text_update("hello")}}}};
    Ref<AgentHandle> chat = started("chat", scenario);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(chat->prompt("hi", std::nullopt));
    // The turn's end is its last recorded call, so once it is there the full list can be compared.
    // The 1 in "end 1" is the stop reason's enumerator as a number.
    ASSERT_TRUE(recorder->log.wait_for("end "));
    EXPECT_EQ(recorder->log.calls(), (std::vector<std::string>{"chunk hello", "end 1"}));
    chat->shutdown();
    EXPECT_TRUE(::tavelin::test::ended_within(files.process()["pid"].get<pid_t>(), 10s));
}

}  // namespace
}  // namespace tavelin::ffi

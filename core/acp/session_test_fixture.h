/*
 * Turns a scenario into a live session: the helpers build the agent's command and start options,
 * then block on the runtime until the start has succeeded or failed. What happened is read back
 * from the event recorder and from the transcript file, whose path is handed to the agent. A test
 * that holds a session passes it to shutdown(), which needs the runtime still alive.
 */
#pragma once
// The agent session tests' fixture: a runtime, recorded events and the
// scripted agents' start options.

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/acp/session.h"
#include "core/acp/session_test_agents.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace tavelin::acp::session_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordingEvents;

using StartResult = tl::expected<std::unique_ptr<AgentSession>, AcpError>;

inline json model_option(const std::string& current)
{
    return json{
        {"id", "model"},           {"name", "Model"},
        {"type", "select"},        {"category", "model"},
        {"currentValue", current}, {"options", {{{"value", "a"}, {"name", "A"}}, {{"value", "b"}, {"name", "B"}}}}};
}

inline json text_update(const std::string& text)
{
    return json{
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() { fs::create_directory(cwd); }

    SessionStart setup(AgentConfig command)
    {
        SessionStart start;
        start.config = std::move(command);
        start.cwd = cwd;
        // Shares the recorder held at this moment, so a test that swaps `events` has to do it
        // before calling setup().
        start.events = events;
        return start;
    }

    StartResult start(SessionStart start) { return runtime->block_on(AgentSession::start(*runtime, std::move(start))); }

    StartResult start_scripted(const json& scenario)
    {
        return start(setup(test::scripted_agent(scenario, transcript)));
    }

    void shutdown(std::unique_ptr<AgentSession>& session)
    {
        runtime->block_on(session->shutdown());
        session.reset();
    }

    // Declared first and so destroyed last, after the recorder and the directory; `dir` must
    // likewise stay above the two paths built from it.
    std::unique_ptr<base::Runtime> runtime = std::move(*base::Runtime::create());
    tavelin::test::TempDir dir;
    fs::path cwd = dir.path() / "work";
    fs::path transcript = dir.path() / "transcript";
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

}  // namespace tavelin::acp::session_test

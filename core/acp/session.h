#pragma once
// An agent session: one agent program driven with the Agent Client Protocol,
// from its start and hand-shake through prompt turns, streamed updates,
// permission questions, model and effort choices, to its shut-down.
//
// Threads: start, prompt, select, set_model and shutdown are coroutines
// awaited on the session's base::Runtime; cancel and the queries may be called
// from any thread. Events come from the connection's own thread (streamed
// updates, one at a time, never on a runtime thread), from blocking workers
// (permission questions) and from the task that awaits prompt (turn ends,
// prompt errors).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/acp/config_options.h"
#include "core/acp/connection.h"
#include "core/acp/session_error.h"
#include "core/base/log.h"
#include "core/base/runtime.h"

namespace tavelin::acp {

// The waits of a session's end; shorter ones serve tests.
struct SessionTimes {
    CloseTimes close;
    // How long shutdown waits for the connection task before aborting it.
    std::chrono::steady_clock::duration shutdown_wait = std::chrono::seconds(5);
};

// Everything one start needs, already prepared.
struct SessionStart {
    AgentConfig config;  // with the launch variables applied
    std::optional<AgentKind> kind;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // Answer Claude Code's questions about the browser's own tools by itself.
    bool allow_tavelin_tools = false;
    nlohmann::json mcp_servers = nlohmann::json::array();  // ACP's form of the entries, in order
    std::filesystem::path cwd;
    std::shared_ptr<AgentEvents> events;
    base::Log log;
    SessionTimes times;
};

// The start of a kind's agent: the launch command's configuration with
// launch_env's variables set over it, the entries in ACP's form, and the
// browser's tool questions answered by the session only when
// allows_tavelin_tools holds and `options` do not ask for prompting.
SessionStart session_start(const LaunchCommand& command, std::optional<AgentKind> kind, const LaunchOptions& options,
                           std::vector<McpServerSpec> servers, std::filesystem::path cwd,
                           std::shared_ptr<AgentEvents> events);

struct SessionState;

class AgentSession {
public:
    // Spawns the agent and runs "initialize" and "session/new" in a
    // connection task that lives as long as the session, then applies the
    // model and then the effort asked for when the agent offers them (a
    // choice not offered, or refused, is skipped). Never times out by itself:
    // callers limit it. A start that fails, is cancelled or is destroyed ends
    // the agent at once.
    static base::Task<tl::expected<std::unique_ptr<AgentSession>, AcpError>> start(base::Runtime& runtime,
                                                                                   SessionStart setup);

    // Sends the stop signal; the connection task then ends the agent.
    ~AgentSession();

    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // One turn: the tab's context block (when given) and the text. Reports
    // on_turn_end with the agent's stop reason; on an error, on_error with the
    // error's text and Agent, without on_turn_end. When the connection ended,
    // on_error is the connection's own (none for a plain end of its stream),
    // reported before this returns.
    base::Task<tl::expected<StopReason, AcpError>> prompt(std::string text, std::optional<TabContext> tab);

    // Answers every open permission question "cancelled" and sends
    // "session/cancel"; Agent when it cannot be sent.
    tl::expected<void, AcpError> cancel();

    // Blocks the calling thread, never a runtime thread, until every
    // permission question the events were asked has had its answer written
    // to the agent, or `limit` has passed; false at the limit. Before a
    // cancel, so an answer already given is not overtaken by "cancelled".
    bool wait_for_answers(std::chrono::milliseconds limit);

    // Sends the stop signal and waits for the connection task (which ends the
    // agent) for the shut-down wait, then aborts it. Call once; the session
    // answers nothing afterwards.
    base::Task<void> shutdown();

    // Chooses a value of the model or effort option: Unsupported when the
    // agent offers no such option or not that value, Agent when it refuses.
    base::Task<tl::expected<void, AcpError>> select(Selector selector, std::string value);
    base::Task<tl::expected<void, AcpError>> set_model(std::string model);

    std::optional<std::string> current_model() const;
    std::optional<std::string> current_effort() const;
    std::vector<ModelChoice> available_models() const;
    std::vector<std::string> available_efforts() const;

    const std::string& session_id() const { return session_id_; }

private:
    AgentSession(base::Runtime& runtime, std::shared_ptr<SessionState> state, std::shared_ptr<Connection> connection,
                 std::string session_id, bool embedded_context);

    base::Runtime& runtime_;
    std::shared_ptr<SessionState> state_;
    std::shared_ptr<Connection> connection_;
    std::string session_id_;
    bool embedded_context_ = false;
    bool shut_down_ = false;
};

}  // namespace tavelin::acp

#pragma once
// The unattended runner: one routine run as an agent session with the
// browser's MCP server attached, limited to the routine's sites, the prompt
// sent as one turn, everything recorded into the run's transcript.
//
// Threads: run is a coroutine on the runner's runtime. RunEvents takes calls
// from the session's connection thread, the run's task and blocking threads
// (permission questions, which block for up to the approval limit) at once;
// each of its parts has its own lock, and the store is never called under
// one.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/base/runtime.h"
#include "core/scheduler/scheduler.h"

namespace tavelin::scheduler {

// What starts the routine's agent program.
struct AgentLaunch {
    acp::LaunchCommand command;
    std::optional<acp::AgentKind> kind;
};

class AgentLauncher {
public:
    virtual ~AgentLauncher() = default;
    // Blocks (detection probes the program's version). A failure's text is
    // the run's closing text.
    virtual tl::expected<AgentLaunch, std::string> command(Agent agent) = 0;
};

// The programs installed on this machine, looked for afresh on every call.
class InstalledAgents final : public AgentLauncher {
public:
    tl::expected<AgentLaunch, std::string> command(Agent agent) override;
};

// The tool service's admission of a run's session.
class RunSites {
public:
    virtual ~RunSites() = default;
    virtual void start(const std::string& session, std::string_view secret,
                       const std::vector<std::string>& allowed_origins) = 0;
    virtual void end(const std::string& session) = 0;
    // A bridge connection has presented the session's secret.
    virtual bool connected(const std::string& session) = 0;
};

// Ends a session's admission when released.
class SitesGuard {
public:
    SitesGuard(std::shared_ptr<RunSites> sites, std::string session)
        : sites_(std::move(sites)), session_(std::move(session))
    {
    }
    SitesGuard(const SitesGuard&) = delete;
    SitesGuard& operator=(const SitesGuard&) = delete;
    ~SitesGuard() { sites_->end(session_); }

private:
    std::shared_ptr<RunSites> sites_;
    std::string session_;
};

struct AcpRunnerConfig {
    std::filesystem::path bridge_program;  // tavelin-mcp
    std::filesystem::path socket;
    std::filesystem::path working_folder;
};

// The runner's waits; tests shorten them.
struct RunnerLimits {
    std::chrono::milliseconds agent_start{std::chrono::seconds(180)};
    std::chrono::milliseconds connect_wait{std::chrono::seconds(20)};
    std::chrono::milliseconds bridge_poll{25};
    std::chrono::milliseconds approval{std::chrono::seconds(1800)};
    // A pending agent message is written once it reaches this size.
    std::size_t line_bytes = 4096;
};

// The recorder of one run: agent events into transcript lines, and the
// agent's own permission questions through stored approvals when the routine
// asks for them.
class RunEvents final : public acp::AgentEvents {
public:
    RunEvents(std::string run_id, std::string routine_name, Store store, base::CancellationToken token,
              bool require_approval, RunnerLimits limits);

    void on_message_chunk(const std::string& text) override;
    void on_thought_chunk(const std::string& text) override;
    void on_tool_call(const acp::ToolCallEvent& event) override;
    acp::PermissionDecision on_permission_request(const acp::PermissionPrompt& prompt) override;
    void on_turn_end(acp::StopReason reason) override;
    void on_error(const std::string& message) override;

    // Writes the pending agent message, if any, as one line.
    void flush();
    void write(TranscriptRole role, std::string text);
    // Flushes, writes `text` as a system line and gives it as the failure;
    // after the run's cancel, writes nothing and gives "Cancelled".
    RunOutcome fail(std::string text);

    // The agent's text since its last tool call or permission question.
    std::string reply() const;
    // The display text of the first line that could not be stored.
    std::optional<std::string> first_error() const;

private:
    struct Pending {
        std::string text;
        std::chrono::steady_clock::time_point started;
        Instant at;
    };

    void check(const Result<void>& written);
    void check_error(const Error& error);
    void clear_reply();

    const std::string run_id_;
    const std::string routine_name_;
    Store store_;
    const base::CancellationToken token_;
    const bool require_approval_;
    const RunnerLimits limits_;

    mutable std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    mutable std::mutex reply_mutex_;
    std::string reply_;
    std::mutex titles_mutex_;
    std::map<std::string, std::string> titles_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> first_error_;
};

// The prompt a run sends: the routine's prompt, trimmed, and the paragraph
// telling the agent it runs unattended and on which sites.
[[nodiscard]] std::string run_prompt(const Routine& routine);

// The summary of a finished turn: the reply trimmed, cut to 1000 characters
// and "…", or "{name} finished" when empty.
[[nodiscard]] std::string run_summary(std::string_view reply, std::string_view routine_name);

class AcpRunner final : public RoutineRunner {
public:
    AcpRunner(Store store, std::shared_ptr<AgentLauncher> launcher, AcpRunnerConfig config, base::Runtime& runtime,
              RunnerLimits limits = {});

    // Registers each run's session and sites through `sites`, and waits for
    // its bridge before the prompt.
    AcpRunner&& with_sites(std::shared_ptr<RunSites> sites) &&;

    base::Task<RunOutcome> run(Routine routine, std::string run_id, base::CancellationToken token) override;

private:
    base::Task<bool> wait_connected(std::string session);

    Store store_;
    std::shared_ptr<AgentLauncher> launcher_;
    AcpRunnerConfig config_;
    base::Runtime& runtime_;
    RunnerLimits limits_;
    std::shared_ptr<RunSites> sites_;
};

}  // namespace tavelin::scheduler

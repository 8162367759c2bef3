#pragma once
// The core's entry object and its agent chats behind the core interface:
// `TavelinCoreObject` (the interface's TavelinCore) starts the task runtime, the audit
// log, the policy cells, the browser-control tool service and its socket, and
// starts agent chats; `AgentHandleObject` (the interface's AgentHandle) is one chat.
// The C++ objects take any BrowserDriver and any FfiAgentEvents, so tests
// hand in the fake driver and a recorder; the exports hand in the user
// interface's proxies.
//
// Threads: every call may come from any thread and several at once, but
// TavelinCoreObject::create, start_agent, AgentHandleObject::shutdown and set_model block on
// the runtime and abort with a message when called on one of its threads.
// Events reach the FfiAgentEvents on runtime threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/base/cancellation.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/ffi/ffi.h"
#include "core/mcp/policy.h"
#include "core/mcp/server.h"
#include "core/mcp/service.h"
#include "core/mcp/session_cells.h"
#include "core/types/types.h"

namespace tavelin::acp {
class AgentSession;
class Events;
struct AcpError;
}  // namespace tavelin::acp

namespace tavelin::mcp {
class AuditLog;
}

namespace tavelin::onepassword {
class OnePassword;
}

namespace tavelin::entry {

// The four shared cells that tie the tool service to the agent sessions;
// copies share their state.
struct PolicyCells {
    mcp::RoutineSites routine_sites;
    mcp::RoutineApprovals routine_approvals;
    mcp::SkipConfirmation skip_confirmation;
    mcp::SessionSecrets secrets;
};

// The policy the core serves with: every site allowed, no sign-in approved in
// advance, no cross-site confirmation, the user's tabs shared.
[[nodiscard]] mcp::Policy core_policy();

// The tool service as the core builds it, with the 1Password runner and the
// cells attached in the core's order. The test host builds its own the same way.
[[nodiscard]] mcp::McpService make_tool_service(std::shared_ptr<types::BrowserDriver> driver, mcp::Policy policy,
                                                std::shared_ptr<mcp::AuditLog> audit,
                                                std::shared_ptr<onepassword::OnePassword> one_password,
                                                const PolicyCells& cells, base::Log log);

// The waits of a core and its chats; tests shorten them.
struct CoreLimits {
    // An agent's whole start, its model and effort choice included.
    std::chrono::seconds agent_start{180};
    // From the start until the chat's bridge has presented its secret.
    std::chrono::milliseconds bridge_connect{20000};
    // How long a chat's shut-down waits for its running turn before aborting it.
    std::chrono::milliseconds turn_end{5000};
};

struct CoreOptions {
    CoreLimits limits;
    // Where the core's and the tool service's warnings go.
    base::Log log;
};

// The CoreError of a session error: the variant of the same name with the
// error's display text (Closed without one); Io with an operating-system
// failure's text.
[[nodiscard]] ffi::CoreError core_error(const acp::AcpError& error);
[[nodiscard]] ffi::CoreError io_error(std::string message);

// The interface's availability record of one detection result.
[[nodiscard]] ffi::FfiAgentAvailability availability_record(const acp::AgentAvailability& found);

class TavelinCoreObject final : public ffi::TavelinCore {
public:
    // Starts the core on `config.data_dir`: the runtime, the audit log
    // "mcp-audit.jsonl" (0600 when made), the cells, the tool service over
    // `driver`, the socket "mcp.sock" and the agents' folder "agent" (0700
    // when made). Io with the failing step's text; whatever was made before
    // it, `driver` included, is released before this returns.
    [[nodiscard]] static tl::expected<ffi::Ref<TavelinCoreObject>, ffi::CoreError> create(
        std::shared_ptr<types::BrowserDriver> driver, ffi::FfiCoreConfig config, CoreOptions options = {});

    // Shuts down as below; the runtime ends on a thread of its own once no
    // chat holds it either.
    ~TavelinCoreObject() override;

    // Ends the core's service for good and returns at once: the socket file
    // goes, so no new bridge may connect, and every agent start still running
    // fails with Start "the core is shutting down" as soon as its agent has
    // ended and its secret is withdrawn; a later start fails so at once.
    // Chats already started go on. A second call does nothing more.
    void shutdown() override;

    std::string socket_path() override;

    // Finds and starts the kind's agent with the tool service's entry for a
    // new chat, waits for its bridge to present the chat's secret and returns
    // the chat. NotInstalled "{name} is not installed. Install it with:
    // {hint}"; Start "the agent did not start within {n} seconds" or "tavelin
    // tools didn't connect: ..." after the bridge wait; the session's own
    // errors converted; Start "the core is shutting down" once shutdown() was
    // called. On failure the secret is withdrawn, the agent ended and `events`
    // released before this returns.
    tl::expected<ffi::Ref<ffi::AgentHandle>, ffi::CoreError> start_agent(
        ffi::FfiAgentKind kind, std::optional<std::string> model, std::optional<std::string> effort,
        std::shared_ptr<ffi::FfiAgentEvents> events) override;

    // The cells the tool service and every chat share.
    [[nodiscard]] const PolicyCells& cells() const { return cells_; }
    // For the routine service: the runtime, the agents' folder (inside the
    // data directory), the bridge program and the tool service's socket.
    [[nodiscard]] const std::shared_ptr<base::Runtime>& runtime() const { return runtime_; }
    [[nodiscard]] const std::filesystem::path& agent_dir() const { return agent_dir_; }
    [[nodiscard]] const std::filesystem::path& mcp_binary() const { return mcp_binary_; }
    [[nodiscard]] const std::filesystem::path& socket() const { return socket_path_; }
    [[nodiscard]] const base::Log& log() const { return options_.log; }

private:
    TavelinCoreObject(std::shared_ptr<base::Runtime> runtime, mcp::UnixServer server, std::filesystem::path socket_path,
                      std::filesystem::path agent_dir, std::filesystem::path mcp_binary, PolicyCells cells,
                      CoreOptions options);

    std::mutex server_mutex_;
    std::optional<mcp::UnixServer> server_;  // guarded by server_mutex_
    std::shared_ptr<base::Runtime> runtime_;
    const std::filesystem::path socket_path_;
    const std::filesystem::path agent_dir_;
    const std::filesystem::path mcp_binary_;
    PolicyCells cells_;  // handles; the cells lock inside
    const CoreOptions options_;
    // Cancelled by shutdown(); the starts in flight race it.
    const base::CancellationToken stopping_;
};

// Removes a chat's secret when released, so no further bridge is admitted.
class SecretGuard {
public:
    SecretGuard(std::string session_id, mcp::SessionSecrets secrets);
    SecretGuard(SecretGuard&& other) noexcept;
    SecretGuard& operator=(SecretGuard&&) = delete;
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;
    ~SecretGuard();

private:
    std::string session_id_;
    std::optional<mcp::SessionSecrets> secrets_;
};

class AgentHandleObject final : public ffi::AgentHandle {
public:
    AgentHandleObject(std::string session_id, std::shared_ptr<base::Runtime> runtime,
                      std::shared_ptr<acp::AgentSession> session, std::shared_ptr<acp::Events> events,
                      std::shared_ptr<ffi::FfiAgentEvents> ui, mcp::SkipConfirmation skip_confirmation,
                      SecretGuard guard, CoreLimits limits);
    // Turns the chat's skip-confirmation off and removes its secret; a turn
    // still running ends on its own.
    ~AgentHandleObject() override;

    // Starts a turn on the runtime and returns; Busy while the last one runs.
    tl::expected<void, ffi::CoreError> prompt(std::string text, std::optional<ffi::FfiTabContext> tab_context) override;
    tl::expected<void, ffi::CoreError> cancel() override;
    // Removes the secret, turns skip-confirmation off, cancels the turn and
    // waits for it (then aborts it), then ends the agent. A second call does
    // nothing.
    void shutdown() override;
    tl::expected<void, ffi::CoreError> set_model(std::string model_id) override;
    std::optional<std::string> current_model() override;
    std::vector<ffi::FfiModelChoice> available_models() override;
    void set_skip_confirmation(bool on) override;
    std::string session_id() override { return session_id_; }

private:
    struct Turn;

    [[nodiscard]] std::shared_ptr<acp::AgentSession> live_session();

    const std::string session_id_;
    const std::shared_ptr<base::Runtime> runtime_;
    const std::shared_ptr<acp::Events> events_;
    // The same object events_ forwards to, for the turn ends only the chat
    // reports (Failed).
    const std::shared_ptr<ffi::FfiAgentEvents> ui_;
    mcp::SkipConfirmation skip_confirmation_;  // a handle; the cell locks inside
    const CoreLimits limits_;
    std::mutex session_mutex_;
    std::shared_ptr<acp::AgentSession> session_;  // guarded by session_mutex_
    std::mutex turn_mutex_;
    std::shared_ptr<Turn> turn_;  // guarded by turn_mutex_
    std::mutex guard_mutex_;
    std::optional<SecretGuard> guard_;  // guarded by guard_mutex_
};

}  // namespace tavelin::entry

#include "core/entry/lib.h"

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "core/acp/callback_bridges.h"
#include "core/acp/session.h"
#include "core/base/text.h"
#include "core/ffi/runtime_guard.h"
#include "core/mcp/audit.h"
#include "core/onepassword/onepassword.h"

namespace tavelin::entry {

namespace fs = std::filesystem;

namespace {

// Ending an agent takes at most its kill delays (3 s) and the reaping.
constexpr auto release_wait = std::chrono::seconds(10);

constexpr const char* bridge_missing =
    "tavelin tools didn't connect: the agent did not start tavelin's MCP server in time";

ffi::CoreError shutting_down()
{
    return ffi::CoreError{ffi::CoreError::Start{"the core is shutting down"}};
}

// Makes `dir` and its missing ancestors; the folders made get mode 0700,
// existing ones keep theirs.
std::error_code make_private_dirs(const fs::path& dir)
{
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        if (fs::exists(at, error) || error)
            break;
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    if (error)
        return error;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
        // The umask may have taken bits away; a private folder is 0700.
        if (::chmod(it->c_str(), 0700) != 0)
            return {errno, std::generic_category()};
    }
    if (!fs::is_directory(dir, error))
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::string folder_error(const fs::path& dir, const std::error_code& error)
{
    return "cannot create " + dir.string() + ": " + error.message();
}

}  // namespace

tl::expected<ffi::Ref<TavelinCoreObject>, ffi::CoreError> TavelinCoreObject::create(
    std::shared_ptr<types::BrowserDriver> driver, ffi::FfiCoreConfig config, CoreOptions options)
{
    ffi::check_off_runtime("TavelinCore::new");
    fs::path data_dir = config.data_dir;

    // Until the last step succeeds, the runtime is destroyed here on failure,
    // so that every task holding the service (and the driver) is gone when
    // this returns.
    auto runtime = base::Runtime::create();
    if (!runtime)
        return tl::unexpected(io_error(runtime.error().message));

    auto audit = mcp::AuditLog::open(data_dir / "mcp-audit.jsonl");
    if (!audit)
        return tl::unexpected(io_error(audit.error().message));

    PolicyCells cells{.routine_sites = {},
                      .routine_approvals = {},
                      .skip_confirmation = {},
                      .secrets = mcp::SessionSecrets(options.log)};
    mcp::McpService service = make_tool_service(
        std::move(driver), core_policy(), std::make_shared<mcp::AuditLog>(std::move(*audit)),
        std::make_shared<onepassword::OnePassword>(onepassword::OnePassword::cli()), cells, options.log);

    fs::path socket_path = data_dir / "mcp.sock";
    auto server =
        (*runtime)->block_on(mcp::serve_unix(std::move(service), socket_path, mcp::ServerOptions{.log = options.log}));
    if (!server)
        return tl::unexpected(io_error(server.error().message));

    fs::path agent_dir = data_dir / "agent";
    if (auto error = make_private_dirs(agent_dir)) {
        // The socket goes first, then the runtime with every task it ran.
        {
            mcp::UnixServer stopped = std::move(*server);
        }
        runtime->reset();
        return tl::unexpected(io_error(folder_error(agent_dir, error)));
    }

    return ffi::Ref<TavelinCoreObject>::adopt(
        new TavelinCoreObject(ffi::share_runtime(std::move(*runtime)), std::move(*server), std::move(socket_path),
                              std::move(agent_dir), fs::path(config.mcp_binary), std::move(cells), std::move(options)));
}

TavelinCoreObject::TavelinCoreObject(std::shared_ptr<base::Runtime> runtime, mcp::UnixServer server,
                                     fs::path socket_path, fs::path agent_dir, fs::path mcp_binary, PolicyCells cells,
                                     CoreOptions options)
    : server_(std::move(server)),
      runtime_(std::move(runtime)),
      socket_path_(std::move(socket_path)),
      agent_dir_(std::move(agent_dir)),
      mcp_binary_(std::move(mcp_binary)),
      cells_(std::move(cells)),
      options_(std::move(options))
{
}

TavelinCoreObject::~TavelinCoreObject()
{
    shutdown();
}

void TavelinCoreObject::shutdown()
{
    stopping_.cancel();
    // No new bridge may connect from here on.
    std::lock_guard lock(server_mutex_);
    server_.reset();
}

std::string TavelinCoreObject::socket_path()
{
    return base::repair_utf8(socket_path_.native());
}

tl::expected<ffi::Ref<ffi::AgentHandle>, ffi::CoreError> TavelinCoreObject::start_agent(
    ffi::FfiAgentKind kind, std::optional<std::string> model, std::optional<std::string> effort,
    std::shared_ptr<ffi::FfiAgentEvents> events)
{
    ffi::check_off_runtime("TavelinCore::start_agent");
    const auto agent = static_cast<acp::AgentKind>(static_cast<int>(kind) - 1);
    if (stopping_.is_cancelled())
        return tl::unexpected(shutting_down());

    std::vector<fs::path> folders = acp::search_dirs();
    acp::AgentAvailability found = acp::detect_kind_in(agent, folders);
    // The version probe takes a while: no agent is started for a core that went meanwhile.
    if (stopping_.is_cancelled())
        return tl::unexpected(shutting_down());
    if (!found.path)
        return tl::unexpected(ffi::CoreError{ffi::CoreError::NotInstalled{
            std::string(acp::display_name(agent)) +
            " is not installed. Install it with: " + std::string(acp::install_hint(agent))}});

    acp::LaunchOptions launch = acp::LaunchOptions::for_agent(agent);
    if (model)
        launch.model = std::move(model);
    launch.effort = std::move(effort);
    acp::LaunchCommand command = acp::launch_spec_in(agent, folders);

    std::string session_id = acp::new_chat_session_id();
    base::Secret secret = acp::new_session_secret();
    std::vector<acp::McpServerSpec> servers;
    servers.push_back(acp::McpServerSpec::tavelin(mcp_binary_)
                          .with_socket(socket_path_)
                          .with_session(session_id)
                          .with_session_secret(secret.view()));
    cells_.secrets.insert(session_id, std::move(secret));
    std::optional<SecretGuard> guard(std::in_place, session_id, cells_.secrets);
    // Shutting down withdraws the secret at once, which also ends the bridge wait.
    base::CancellationRegistration withdraw =
        stopping_.on_cancel([secrets = cells_.secrets, session_id]() mutable { secrets.remove(session_id); });

    // A failed start's tasks may still hold the adapter for a moment while
    // they end the agent; the caller is told only once it is gone.
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> adapter_gone = released->get_future();
    std::shared_ptr<acp::Events> adapter(new acp::Events(events), [released](acp::Events* adapter) {
        delete adapter;
        released->set_value();
    });
    auto fail = [&](ffi::CoreError error) -> tl::expected<ffi::Ref<ffi::AgentHandle>, ffi::CoreError> {
        guard.reset();
        adapter.reset();
        if (adapter_gone.wait_for(release_wait) != std::future_status::ready)
            options_.log.warning("a failed agent start still holds the chat's events");
        return tl::unexpected(std::move(error));
    };

    acp::SessionStart setup = acp::session_start(command, agent, launch, std::move(servers), agent_dir_, adapter);
    setup.log = options_.log.with_category("acp");
    // A start cut short, by its limit or by the shut-down, ends its agent.
    auto timed = base::with_timeout(acp::AgentSession::start(*runtime_, std::move(setup)), options_.limits.agent_start);
    auto outcome = runtime_->block_on(base::with_cancellation(std::move(timed), stopping_));
    if (!outcome)
        return fail(shutting_down());
    auto& started = *outcome;
    if (!started)
        return fail(ffi::CoreError{ffi::CoreError::Start{
            "the agent did not start within " + std::to_string(options_.limits.agent_start.count()) + " seconds"}});
    if (!*started)
        return fail(core_error(started->error()));
    std::shared_ptr<acp::AgentSession> session = std::move(**started);

    // Blocks this thread, not a worker: the bridge's connection needs them.
    const bool connected = cells_.secrets.wait_used(session_id, options_.limits.bridge_connect);
    if (!connected || stopping_.is_cancelled()) {
        guard.reset();
        runtime_->block_on(session->shutdown());
        session.reset();
        return fail(stopping_.is_cancelled() ? shutting_down() : ffi::CoreError{ffi::CoreError::Start{bridge_missing}});
    }

    auto chat = ffi::make_ref<AgentHandleObject>(std::move(session_id), runtime_, std::move(session),
                                                 std::move(adapter), std::move(events), cells_.skip_confirmation,
                                                 std::move(*guard), options_.limits);
    return ffi::Ref<ffi::AgentHandle>::adopt(chat.leak());
}

}  // namespace tavelin::entry

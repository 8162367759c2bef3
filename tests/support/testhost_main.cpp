// tavelin-testhost: the tool service on `mcp.sock` in a data folder, built the
// way the core builds it at start-up, over an in-memory browser or a headless
// Chromium (--driver chromium). End-to-end suites start it, register agent
// and routine sessions on its command line, and read its answers to
// approvals and its warnings.
//
//   tavelin-testhost --data-dir DIR [--driver fake|chromium]
//                    [--session ID:SECRET]... [--routine ID:SECRET:SITE[,SITE...]]...
//                    [--approve yes|no] [--op PATH] [--auto-approve-login SITE]...
//                    [--browser-arg ARG]... [--decline-origin ORIGIN]...
//
// --op runs the 1Password CLI at PATH, trusted without the installation check
// (a fake `op` of the suites lives in a temporary folder, which no installed
// program passes); without it `op` is looked for where the core looks.
// --auto-approve-login adds a site on which sign-in needs no question.
// --browser-arg passes a switch to the headless Chromium (such as
// --ignore-certificate-errors, to show a page whose certificate it does not
// vouch for). --decline-origin refuses every approval for that origin (such
// as "http://localhost:8080"), whatever --approve says.
//
// Standard output carries "ready {socket path}" once serving and one line
// "approval {json}" per approval request; the logs go to standard error. It
// ends on SIGTERM or SIGINT, removing the socket.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/base/secret.h"
#include "core/entry/lib.h"
#include "core/mcp/audit.h"
#include "core/mcp/policy.h"
#include "core/mcp/server.h"
#include "core/mcp/service.h"
#include "core/mcp/session_cells.h"
#include "core/mcp/session_header.h"
#include "core/onepassword/onepassword.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fake_browser_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace tavelin;

constexpr std::string_view usage =
    "Usage: tavelin-testhost --data-dir DIR [--driver fake|chromium] [--session ID:SECRET]...\n"
    "                        [--routine ID:SECRET:SITE[,SITE...]]... [--approve yes|no]\n"
    "                        [--op PATH] [--auto-approve-login SITE]... [--browser-arg ARG]...\n"
    "                        [--decline-origin ORIGIN]...\n"
    "  --op PATH                  run this 1Password CLI, trusted without the installation check\n"
    "  --auto-approve-login SITE  sign in on SITE without asking (repeatable)\n"
    "  --browser-arg ARG          pass ARG to the headless Chromium (repeatable)\n"
    "  --decline-origin ORIGIN    refuse every approval for ORIGIN (repeatable)\n";

enum class DriverKind { fake, chromium };

struct SessionEntry {
    std::string id;
    base::Secret secret;
    std::vector<std::string> sites;  // routine runs only
};

struct Options {
    fs::path data_dir;
    DriverKind driver = DriverKind::fake;
    std::vector<SessionEntry> sessions;
    std::vector<SessionEntry> routines;
    bool approve = false;
    std::optional<std::string> op;
    std::vector<std::string> auto_approve_login;
    std::vector<std::string> browser_args;
    std::vector<std::string> decline_origins;
};

// A command-line mistake: the message, then the usage, on standard error.
struct UsageError {
    std::string message;
};

// Splits "ID:SECRET[:SITES]" and wipes the argument, which holds the secret,
// once it is copied out.
tl::expected<SessionEntry, UsageError> read_session(std::string_view option, char* value, bool with_sites)
{
    std::string_view text(value);
    SessionEntry entry;
    bool well_formed = false;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        entry.id = std::string(text.substr(0, colon));
        std::string_view rest = text.substr(colon + 1);
        std::string_view secret = rest;
        well_formed = !with_sites;
        if (with_sites) {
            auto second = rest.find(':');
            if (second != std::string_view::npos) {
                secret = rest.substr(0, second);
                std::string_view sites = rest.substr(second + 1);
                while (!sites.empty()) {
                    auto comma = sites.find(',');
                    if (std::string_view site = sites.substr(0, comma); !site.empty())
                        entry.sites.emplace_back(site);
                    sites = comma == std::string_view::npos ? std::string_view() : sites.substr(comma + 1);
                }
                well_formed = true;
            }
        }
        well_formed = well_formed && mcp::valid_session(entry.id) && mcp::valid_secret(secret);
        if (well_formed)
            entry.secret = base::Secret(secret);
    }
    ::explicit_bzero(value, text.size());
    if (!well_formed)
        return tl::unexpected(UsageError{"tavelin-testhost: " + std::string(option) + " needs " +
                                         (with_sites ? "ID:SECRET:SITE[,SITE...]" : "ID:SECRET") +
                                         " with a valid session id and a secret of 64 hex digits"});
    return entry;
}

tl::expected<Options, UsageError> parse_arguments(int argc, char** argv)
{
    Options options;
    bool have_data_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        std::string_view name = argument;
        char* value = nullptr;
        if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argv[i] + equals + 1;
        }
        auto take_value = [&]() -> char* {
            if (value == nullptr && i + 1 < argc)
                value = argv[++i];
            return value;
        };

        if (name == "--data-dir" || name == "--driver" || name == "--session" || name == "--routine" ||
            name == "--approve" || name == "--op" || name == "--auto-approve-login" || name == "--browser-arg" ||
            name == "--decline-origin") {
            if (take_value() == nullptr || *value == '\0')
                return tl::unexpected(UsageError{"tavelin-testhost: " + std::string(name) + " needs a value"});
        } else {
            return tl::unexpected(UsageError{"tavelin-testhost: unknown argument " + std::string(argument)});
        }

        std::string_view text(value);
        if (name == "--data-dir") {
            options.data_dir = text;
            have_data_dir = true;
        } else if (name == "--driver") {
            if (text == "fake")
                options.driver = DriverKind::fake;
            else if (text == "chromium")
                options.driver = DriverKind::chromium;
            else
                return tl::unexpected(UsageError{"tavelin-testhost: --driver is fake or chromium"});
        } else if (name == "--approve") {
            if (text != "yes" && text != "no")
                return tl::unexpected(UsageError{"tavelin-testhost: --approve is yes or no"});
            options.approve = text == "yes";
        } else if (name == "--op") {
            options.op = std::string(text);
        } else if (name == "--auto-approve-login") {
            options.auto_approve_login.emplace_back(text);
        } else if (name == "--browser-arg") {
            options.browser_args.emplace_back(text);
        } else if (name == "--decline-origin") {
            options.decline_origins.emplace_back(text);
        } else {
            bool routine = name == "--routine";
            auto entry = read_session(name, value, routine);
            if (!entry)
                return tl::unexpected(std::move(entry.error()));
            (routine ? options.routines : options.sessions).push_back(std::move(*entry));
        }
    }
    if (!have_data_dir)
        return tl::unexpected(UsageError{"tavelin-testhost: --data-dir is required"});
    return options;
}

// Writes one line to standard output, whole even when approvals arrive on
// several threads at once, and flushes it: the suites read it as it comes.
void print_line(std::string line)
{
    line += '\n';
    ::flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ::funlockfile(stdout);
}

// The in-memory browser: no tabs at first, every DevTools command refused by
// the fake, and every approval answered as the command line says and shown.
std::function<bool(const types::ApprovalRequest&)> show_approvals(const Options& options)
{
    return [approve = options.approve, declined = options.decline_origins](const types::ApprovalRequest& request) {
        nlohmann::ordered_json shown = request;
        print_line("approval " + shown.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return approve && std::find(declined.begin(), declined.end(), request.origin) == declined.end();
    };
}

std::shared_ptr<types::BrowserDriver> make_fake_driver(const Options& options)
{
    auto driver = std::make_shared<test::FakeBrowserDriver>();
    driver->set_approval_handler(show_approvals(options));
    return driver;
}

// A headless Chromium of its own, with approvals answered as for the fake.
base::Result<std::shared_ptr<types::BrowserDriver>> make_chromium_driver(const Options& options)
{
    auto driver = test::ChromiumDriver::launch(test::ChromiumOptions{.extra_arguments = options.browser_args});
    if (!driver)
        return base::make_error(driver.error().code,
                                "tavelin-testhost: cannot start the browser: " + driver.error().message);
    (*driver)->set_approval_handler(show_approvals(options));
    return std::shared_ptr<types::BrowserDriver>(std::move(*driver));
}

base::Result<std::shared_ptr<types::BrowserDriver>> make_driver(const Options& options)
{
    switch (options.driver) {
    case DriverKind::fake:
        return make_fake_driver(options);
    case DriverKind::chromium:
        return make_chromium_driver(options);
    }
    return base::make_error(base::ErrorCode::internal, "tavelin-testhost: unknown driver");
}

// The 1Password runner: the core's, or the one at --op, trusted as it is.
onepassword::OnePassword make_one_password(const Options& options)
{
    if (!options.op)
        return onepassword::OnePassword::cli();
    return onepassword::OnePassword::cli(onepassword::CliConfig{
        .places = {*options.op},
        .verify = [](const std::string&) { return onepassword::OpResult<void>(); },
    });
}

base::Task<int> wait_for_signal(boost::asio::signal_set& signals)
{
    co_return co_await signals.async_wait(boost::asio::use_awaitable);
}

int run(Options options)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::info)});
    base::Log log(logger, "mcp");

    auto driver = make_driver(options);
    if (!driver) {
        std::fprintf(stderr, "%s\n", driver.error().message.c_str());
        return 2;
    }

    auto runtime = base::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "tavelin-testhost: %s\n", runtime.error().message.c_str());
        return 1;
    }

    // The steps and their order are the core's at start-up.
    auto audit = mcp::AuditLog::open(options.data_dir / "mcp-audit.jsonl");
    if (!audit) {
        std::fprintf(stderr, "tavelin-testhost: %s\n", audit.error().message.c_str());
        return 1;
    }
    mcp::Policy policy = entry::core_policy();
    policy.auto_approve_login = std::move(options.auto_approve_login);
    entry::PolicyCells cells{
        .routine_sites = {}, .routine_approvals = {}, .skip_confirmation = {}, .secrets = mcp::SessionSecrets(log)};
    mcp::McpService service =
        entry::make_tool_service(*driver, std::move(policy), std::make_shared<mcp::AuditLog>(std::move(*audit)),
                                 std::make_shared<onepassword::OnePassword>(make_one_password(options)), cells, log);

    for (SessionEntry& session : options.sessions)
        cells.secrets.insert(session.id, std::move(session.secret));
    for (SessionEntry& routine : options.routines) {
        cells.routine_sites.insert(routine.id, std::move(routine.sites));
        cells.secrets.insert(routine.id, std::move(routine.secret));
    }

    // Taken before the socket exists, so a signal never finds the default action.
    boost::asio::signal_set signals((*runtime)->executor(), SIGTERM, SIGINT);
    fs::path socket_path = options.data_dir / "mcp.sock";
    auto server = (*runtime)->block_on(mcp::serve_unix(service, socket_path, mcp::ServerOptions{.log = log}));
    if (!server) {
        std::fprintf(stderr, "tavelin-testhost: %s\n", server.error().message.c_str());
        return 1;
    }
    print_line("ready " + server->path().string());

    (void)(*runtime)->block_on(wait_for_signal(signals));
    // The socket goes before the runtime that serves it.
    {
        mcp::UnixServer released = std::move(*server);
    }
    signals.cancel();
    (*runtime)->shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    auto options = parse_arguments(argc, argv);
    if (!options) {
        std::fprintf(stderr, "%s\n%.*s", options.error().message.c_str(), static_cast<int>(usage.size()), usage.data());
        return 2;
    }
    return run(std::move(*options));
}

// tavelin-corehost: the core as the user interface starts it, reached only
// through the core interface, over a headless Chromium of its own, with
// tavelin-mcp from this program's folder. For `make run` and end-to-end tests.
//
//   tavelin-corehost --data-dir DIR [--agent claude|codex|copilot|grok]
//                    [--model ID] [--effort ID] [--approve yes|no] [--routines]
//
// Standard output carries "ready {socket path}" once the core serves, then
// one JSON line per detected agent; with --agent one line
// {"event":"chat","session_id":...} once the chat has started, then each
// line of standard input is sent as one prompt, and every agent event,
// approval and refused prompt is one JSON line. --approve (default no)
// answers approvals and the agent's permission questions. A core or chat that
// fails to start prints {"event":"failed","message":...} and exits 1. At the
// end of input (after the running turn), or on SIGINT or SIGTERM, it shuts
// the chat and the core down and exits 0.
//
// --routines makes the core's routine service (not started) and reads each
// input line as one call to it instead of a prompt (tests/support/routine_lines.h).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "bindings_generated.h"
#include "tests/support/core_events_printer.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/routine_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace tavelin;
using namespace tavelin::bindings;

constexpr std::string_view usage =
    "Usage: tavelin-corehost --data-dir DIR [--agent claude|codex|copilot|grok] [--model ID] [--effort ID]\n"
    "                        [--approve yes|no] [--routines]\n";

struct Options {
    fs::path data_dir;
    std::optional<FfiAgentKind> agent;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    test::HostAnswer answer = test::HostAnswer::no;
    bool routines = false;
};

// The options, or the mistake to show above the usage.
std::variant<Options, std::string> parse_arguments(int argc, char** argv)
{
    Options options;
    bool have_data_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view name(argv[i]);
        if (name == "--routines") {
            options.routines = true;
            continue;
        }
        if (name != "--data-dir" && name != "--agent" && name != "--model" && name != "--effort" && name != "--approve")
            return "tavelin-corehost: unknown argument " + std::string(name);
        if (i + 1 >= argc || *argv[i + 1] == '\0')
            return "tavelin-corehost: " + std::string(name) + " needs a value";
        std::string value(argv[++i]);
        if (name == "--data-dir") {
            options.data_dir = value;
            have_data_dir = true;
        } else if (name == "--agent") {
            options.agent = test::agent_kind_named(value);
            if (!options.agent)
                return std::string("tavelin-corehost: --agent is claude, codex, copilot or grok");
        } else if (name == "--model") {
            options.model = value;
        } else if (name == "--effort") {
            options.effort = value;
        } else if (value == "yes" || value == "no") {
            options.answer = value == "yes" ? test::HostAnswer::yes : test::HostAnswer::no;
        } else {
            return std::string("tavelin-corehost: --approve is yes or no");
        }
    }
    if (!have_data_dir)
        return std::string("tavelin-corehost: --data-dir is required");
    return options;
}

fs::path own_folder()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(".") : self.parent_path();
}

// Everything the host started, ended once, by the end of input or a signal.
class Host {
public:
    Host(std::shared_ptr<test::FfiChromiumDriver> driver, std::shared_ptr<test::PrintingAgentEvents> events)
        : driver_(std::move(driver)), events_(std::move(events))
    {
    }

    void set_core(std::shared_ptr<TavelinCore> core)
    {
        std::lock_guard lock(mutex_);
        core_ = std::move(core);
    }
    std::shared_ptr<TavelinCore> core()
    {
        std::lock_guard lock(mutex_);
        return core_;
    }
    void set_chat(std::shared_ptr<AgentHandle> chat)
    {
        std::lock_guard lock(mutex_);
        chat_ = std::move(chat);
    }
    std::shared_ptr<AgentHandle> chat()
    {
        std::lock_guard lock(mutex_);
        return chat_;
    }
    void set_routines(std::shared_ptr<RoutineService> routines)
    {
        std::lock_guard lock(mutex_);
        routines_ = std::move(routines);
    }
    std::shared_ptr<RoutineService> routines()
    {
        std::lock_guard lock(mutex_);
        return routines_;
    }

    // Ends an agent start still waiting, shuts the chat down, releases the
    // core (its socket goes at once) and waits a while for the core to let
    // go of the browser, which then closes.
    void finish()
    {
        std::call_once(finished_, [this] {
            if (auto core = this->core())
                core->shutdown();
            // Its runs end before the core it runs them on goes.
            if (auto routines = this->routines())
                routines->stop();
            set_routines(nullptr);
            if (auto chat = this->chat())
                chat->shutdown();
            set_chat(nullptr);
            set_core(nullptr);
            events_.reset();
            std::weak_ptr<test::FfiChromiumDriver> driver = driver_;
            driver_.reset();
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 !driver.expired() && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    }

private:
    std::once_flag finished_;
    std::shared_ptr<test::FfiChromiumDriver> driver_;
    std::shared_ptr<test::PrintingAgentEvents> events_;
    std::mutex mutex_;
    std::shared_ptr<TavelinCore> core_;         // guarded by mutex_
    std::shared_ptr<AgentHandle> chat_;         // guarded by mutex_
    std::shared_ptr<RoutineService> routines_;  // guarded by mutex_
};

int run(const Options& options, const sigset_t& stop_signals)
{
    test::LinePrinter out;
    auto driver = test::FfiChromiumDriver::launch();
    if (!driver) {
        out.line(test::failed_line("cannot start the browser: " + driver.error().message));
        return 1;
    }
    (*driver)->set_approval_rule([&out, answer = options.answer](const FfiApprovalRequest& request) {
        out.line(test::approval_line(request));
        return answer == test::HostAnswer::yes;
    });
    auto events = std::make_shared<test::PrintingAgentEvents>(out, options.answer);
    Host host(*driver, events);

    try {
        auto core = TavelinCore::create(
            *driver, FfiCoreConfig{options.data_dir.string(), (own_folder() / "tavelin-mcp").string()});
        std::printf("ready %s\n", core->socketPath().c_str());
        std::fflush(stdout);
        host.set_core(std::move(core));
    } catch (const CoreError& e) {
        out.line(test::failed_line(e));
        return 1;
    }
    if (options.routines) {
        try {
            host.set_routines(RoutineService::create(host.core()));
        } catch (const RoutineError& e) {
            out.line(test::failed_line(e.message()));
            host.finish();
            return 1;
        }
    }
    driver->reset();

    // A signal ends the host from its own thread, whatever the input does.
    std::thread([&host, stop_signals] {
        int signal = 0;
        ::sigwait(&stop_signals, &signal);
        host.finish();
        std::fflush(stdout);
        ::_exit(0);
    }).detach();

    for (const FfiAgentAvailability& found : detectAgents())
        out.line(test::detect_line(found));

    if (options.agent) {
        // Kept only by the core once the chat has started.
        std::shared_ptr<test::PrintingAgentEvents> chat_events = events;
        try {
            std::shared_ptr<AgentHandle> chat =
                host.core()->startAgent(*options.agent, options.model, options.effort, std::move(chat_events));
            out.line(test::chat_line(chat->sessionId()));
            host.set_chat(std::move(chat));
        } catch (const CoreError& e) {
            out.line(test::failed_line(e));
            host.finish();
            return 1;
        }
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (auto routines = host.routines()) {
            out.line(test::routine_line(*routines, line));
            continue;
        }
        auto chat = host.chat();
        if (!chat)
            continue;
        try {
            chat->prompt(line, std::nullopt);
            events->turn_started();
        } catch (const CoreError& e) {
            out.line(test::refused_line(e.message()));
        }
    }
    events->wait_idle();
    events.reset();
    host.finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    auto parsed = parse_arguments(argc, argv);
    if (auto* mistake = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n%.*s", mistake->c_str(), static_cast<int>(usage.size()), usage.data());
        return 2;
    }
    // Blocked before any thread starts, so only the host's own thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return run(std::get<Options>(parsed), stop_signals);
}

// The tools on real tabs of the desktop application beside the test host:
// `snapshot` and `click` on one small page (a counting button: no
// navigation, no approval) through tavelin-apphost and through
// tavelin-testhost --driver chromium, both started in this run over one
// fixture server, the calls of the two hosts taking turns; then the round
// trip of one trivial DevTools command through TabManager.cdp from a worker
// thread, beside the test driver's.
//
// Targets, p50 against the test host's: snapshot at most 2x, click at most 3x.
//
// A small driver rather than Google Benchmark: the hosts are processes, and
// the in-process engine needs its event loop on the main thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include <nlohmann/json.hpp>

#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"
#include "tests/support/interrupted.h"
#include "tests/support/temp_dir.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/page_view.h"
#include "ui/engine/engine.h"

// POSIX leaves this declaration to the program. Child hands it to posix_spawn, so the hosts get
// the variables that main sets before starting them.
extern char** environ;

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Calls made before the recorded ones: with 10 and 150, each host answers 160 snapshots and 150 of
// them count.
constexpr int warmupCalls = 10;
constexpr int toolCalls = 150;
constexpr int devToolsCalls = 300;
// Already serialized, and the same text for both DevTools paths, so neither is charged for
// building it.
constexpr char evaluateParams[] = R"({"expression":"1","returnByValue":true})";

// Ends the whole process, from the worker thread too. Being noreturn, it lets callers use a
// checked value right after the check.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "app_tools_bench: %s\n", what.c_str());
    std::exit(1);
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
    double p50 = 0;
    double p95 = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. Needs at least one
// sample.
Percentiles percentiles(std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) {
        // The sample at floor(q * n), held to the last index. With 150 samples p50 is index 75,
        // and p95 is index 142, from 142.5.
        return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
    };
    return {at(0.50), at(0.95)};
}

void report(const char* what, const Percentiles& p)
{
    std::printf("%-52s p50 %8.3f ms   p95 %8.3f ms\n", what, p.p50, p.p95);
}

// A child process with its standard input and output on pipes, read as
// lines; SIGTERM and reaped when it goes.
class Child {
public:
    // Starts argv[0], which has to be a path, as posix_spawn does not search PATH. `args` points
    // into the strings of `argv`, which the by-value parameter keeps alive until the spawn is
    // done.
    explicit Child(std::vector<std::string> argv)
    {
        int in[2];
        int out[2];
        // Close-on-exec keeps these ends out of children started later. Otherwise another child
        // could hold a copy of this one's input open, and closing it here would not be seen as end
        // of input. The dup2 copies made below do not carry the flag, so the child keeps its
        // standard input and output.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            fail("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            fail("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's two ends are closed in this process by now. If the output end were still
        // open here, a read would not report the end of the stream after the child has gone, and
        // readLine could only time out.
        input_ = in[1];
        output_ = out[0];
    }
    // A copy would close the same descriptors and signal the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The input closes first, so a child that reads it sees the end, then comes SIGTERM. The wait
    // has no time limit. The output is closed only after the child is reaped, so what it prints on
    // its way out does not meet a broken pipe.
    ~Child()
    {
        ::close(input_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);
    }

    // Sends one message as one line, so the text must hold no newline of its own; Json::dump()
    // without indentation gives none.
    void write(std::string line)
    {
        line += '\n';
        // A pipe may take only part of a long line, so the loop goes on from `done`. main ignores
        // SIGPIPE, which makes a write to a child that has gone return -1 and end in fail()
        // instead of killing the benchmark silently.
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(input_, line.data() + done, line.size() - done);
            if (n <= 0)
                fail("a child stopped reading");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line, failing the run after `deadline`.
    std::string readLine(std::chrono::seconds deadline = std::chrono::seconds(120))
    {
        // Fixed once for the whole line: each pass waits only for what is left of it, so a child
        // that trickles bytes cannot stretch the deadline.
        const auto until = Clock::now() + deadline;
        for (;;) {
            // Looks at the buffer before waiting, because one read can bring several lines. After
            // reading "a\nb\n" this call returns "a" and leaves "b\n", which the next call returns
            // without polling for data that has already arrived.
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
            if (left <= 0 || test::poll_within(&ready, 1, std::chrono::milliseconds(left)) != 1)
                fail("a child did not answer in time");
            char chunk[65536];
            // At most 64 KiB in one go; a longer line, such as a big snapshot, is gathered over
            // several passes.
            const ssize_t n = test::retry_interrupted([&] { return ::read(output_, chunk, sizeof chunk); });
            // Zero means that the child closed its output, a negative count that the read failed.
            if (n <= 0)
                fail("a child ended");
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    // Bytes read but not yet returned: whole lines, the start of one, or both.
    std::string pending_;
};

// One MCP client through tavelin-mcp on a host's socket.
class Client {
public:
    // Starts the bridge process and does the MCP handshake, so a constructed Client is ready for
    // tool calls. The host must already be listening on `socket`, which is why openBenchPage waits
    // for its ready line first.
    explicit Client(const std::string& socket)
        : bridge_({std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp", "--socket", socket})
    {
        request("initialize", {{"protocolVersion", "2025-06-18"},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "app-bench"}, {"version", "1"}}}});
        // A notification has no id and gets no answer, so it is written directly; request() would
        // wait for a reply until the deadline.
        bridge_.write(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
    }

    // The tool's text; a failed call fails the run.
    std::string call(const std::string& tool, Json arguments)
    {
        Json result = request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
        // Read before the error check because a failed tool call puts its reason in the same text.
        // Only the first content item is used.
        const std::string text = result.at("content").at(0).value("text", "");
        if (result.value("isError", false))
            fail(tool + " failed: " + text);
        return text;
    }

private:
    // Sends one request and blocks until its answer comes. Only one is outstanding at a time, so
    // there is no table of pending ids.
    Json request(const std::string& method, Json params)
    {
        const int id = ++lastID_;
        bridge_.write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        for (;;) {
            Json answer = Json::parse(bridge_.readLine());
            // Ids start at 1, so a message without an id, such as a notification, reads as -1 and
            // is skipped. Each skipped line starts a new readLine deadline.
            if (answer.value("id", -1) != id)
                continue;
            // A refusal at the protocol level. A tool that ran and failed comes back as a result
            // with isError, which call() handles.
            if (answer.contains("error"))
                fail(method + " was refused: " + answer["error"].dump());
            return answer.at("result");
        }
    }

    Child bridge_;
    int lastID_ = 0;
};

// A host with the bench page open in one tab and the button's ref.
struct HostUnderTest {
    HostUnderTest(const char* name, std::vector<std::string> argv)
        : name(name), host(std::make_unique<Child>(std::move(argv)))
    {
    }

    const char* name;
    std::unique_ptr<Child> host;
    // Declared after `host` and so destroyed before it: the bridge ends while its host is still
    // running. It stays empty until openBenchPage has learned the socket from the host.
    std::unique_ptr<Client> client;
    std::uint64_t tab = 0;
    std::string ref;
    // Milliseconds per recorded call; warm-up calls are left out.
    std::vector<double> snapshots;
    std::vector<double> clicks;
};

// Has to come before the other calls on a host, since it fills `client` and `tab`. The host's
// first line must be "ready " followed by its socket path; substr(6) drops those six characters.
void openBenchPage(HostUnderTest& under, const std::string& url)
{
    const std::string ready = under.host->readLine();
    if (!ready.starts_with("ready "))
        fail(std::string(under.name) + " did not start: " + ready);
    under.client = std::make_unique<Client>(ready.substr(6));
    under.tab = Json::parse(under.client->call("tab_open", {{"url", url}})).at("tab").get<std::uint64_t>();
    // Waits for the counter's text, so the page's loading does not leak into the timings. The
    // tool's limit of 60 seconds is shorter than readLine's 120, so a slow page is reported by the
    // tool with its own message.
    under.client->call("wait_for", {{"tab", under.tab}, {"text", "clicks: 0"}, {"timeout_ms", 60000}});
}

// The Tap button's ref in a fresh snapshot: clicks act on the latest one.
void findTap(HostUnderTest& under)
{
    const std::string outline = under.client->call("snapshot", {{"tab", under.tab}});
    // With no such button `line` is npos, the search from there finds nothing either, and the
    // check below fails the run.
    const auto line = outline.find("- button \"Tap\"");
    const auto ref = outline.find("[ref=", line);
    // The last test rejects a ref that belongs to a later line. If the button is on the final line
    // with no newline after it, find gives npos, the largest value, and the ref is accepted.
    if (line == std::string::npos || ref == std::string::npos || ref > outline.find('\n', line))
        fail(std::string(under.name) + " shows no Tap button with a ref:\n" + outline);
    // From `- button "Tap" [ref=e5]`, for instance, this takes "e5": from just after "[ref=" up to
    // the closing bracket.
    const auto start = ref + std::strlen("[ref=");
    under.ref = outline.substr(start, outline.find(']', start) - start);
}

// Times one whole round trip: the request's JSON, the bridge, the host and the way back. A null
// `into` marks a warm-up call, which runs the same way but is not recorded.
void timeCall(HostUnderTest& under, const char* tool, std::vector<double>* into)
{
    Json arguments = {{"tab", under.tab}};
    // Only click takes a ref. The arguments are built before the clock starts.
    if (std::strcmp(tool, "click") == 0)
        arguments["ref"] = under.ref;
    const auto start = Clock::now();
    under.client->call(tool, std::move(arguments));
    if (into)
        into->push_back(millisSince(start));
}

// Runs the loop until `done`, failing the run after a minute.
void runUntil(const std::function<bool()>& done)
{
    const auto end = Clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (Clock::now() > end)
            fail("the engine did not answer in time");
        // Handles events in short slices, so `done` and the time limit are looked at again between
        // them. It must run on the main thread, whose loop the engine needs.
        QEventLoop().processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Declared before the hosts, the engine and the driver, so the folder that serves as HOME
    // outlives them. The variables are set before anything starts, because children copy the
    // environment when spawned.
    test::TempDir home;
    const std::string folder = home.path().string();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("HOME", folder.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, folder.c_str(), 1);

    // Runs in this process and serves the same page to both hosts, the in-process engine and the
    // test driver, so it has to last to the end of main.
    auto server = test::FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
    if (!server)
        fail(server.error().message);
    const std::string url = (*server)->url("/click/bench.html");

    {
        // Declared before the hosts: at the end of this block the hosts are stopped and reaped
        // first, and their data folders go afterwards. Both have ended before the in-process
        // engine starts, so they do not compete with it.
        test::TempDir testData;
        test::TempDir appData;
        HostUnderTest hosts[] = {
            {"tavelin-testhost --driver chromium",
             {std::string(TAVELIN_BIN_DIR) + "/tavelin-testhost", "--data-dir", testData.path().string(), "--driver",
              "chromium"}},
            {"tavelin-apphost",
             {std::string(TAVELIN_BIN_DIR) + "/tavelin-apphost", "--data-dir", appData.path().string()}},
        };
        for (HostUnderTest& under : hosts)
            openBenchPage(under, url);
        // The hosts take turns call by call, so a change in the machine's load hits both alike.
        for (int i = 0; i < warmupCalls + toolCalls; ++i)
            for (HostUnderTest& under : hosts)
                timeCall(under, "snapshot", i < warmupCalls ? nullptr : &under.snapshots);
        // Only after the last snapshot, since a newer one would take the place of the one the ref
        // came from. No snapshot is taken from here to the end of the clicks, and the one ref
        // serves all 160 of them.
        for (HostUnderTest& under : hosts)
            findTap(under);
        for (int i = 0; i < warmupCalls; ++i)
            for (HostUnderTest& under : hosts)
                timeCall(under, "click", nullptr);
        for (int i = 0; i < toolCalls; ++i)
            for (HostUnderTest& under : hosts)
                timeCall(under, "click", &under.clicks);

        // The indices follow the order of `hosts`: 0 is the test host, 1 the application.
        const Percentiles testSnapshot = percentiles(hosts[0].snapshots);
        const Percentiles appSnapshot = percentiles(hosts[1].snapshots);
        const Percentiles testClick = percentiles(hosts[0].clicks);
        const Percentiles appClick = percentiles(hosts[1].clicks);
        std::printf("%d calls each, after %d to warm up\n", toolCalls, warmupCalls);
        report("snapshot, tavelin-testhost --driver chromium", testSnapshot);
        report("snapshot, tavelin-apphost (Qt WebEngine tab)", appSnapshot);
        report("click, tavelin-testhost --driver chromium", testClick);
        report("click, tavelin-apphost (Qt WebEngine tab)", appClick);
        // The application over the test host, so lower is better: 6 ms against 4 ms would print
        // 1.50x and "met".
        const double snapshotRatio = appSnapshot.p50 / testSnapshot.p50;
        const double clickRatio = appClick.p50 / testClick.p50;
        std::printf("target: snapshot p50 at most 2x the test host's: %.2fx, %s\n", snapshotRatio,
                    snapshotRatio <= 2.0 ? "met" : "MISSED");
        std::printf("target: click p50 at most 3x the test host's: %.2fx, %s\n", clickRatio,
                    clickRatio <= 3.0 ? "met" : "MISSED");
    }

    // One trivial DevTools command: through the tab manager from a worker
    // thread (the hop to the main thread, the view's channel and back), and
    // through the test driver's pipe.
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    // Started on the main thread, after the environment is complete.
    auto started = engine::VXEngine::start(argc, argv, std::make_shared<base::Logger>());
    if (!started)
        fail(started.error().description);
    engine::VXEngine& engine = **started;
    std::vector<double> managerRounds;
    {
        // The enclosing block destroys the window, and the tab manager with it, before
        // engine.shutdown() runs.
        shell::MainWindowController window(
            true, shell::WindowServices{.tabs = tabs::TabManager::Services{
                                            .makePageView = tabs::makeEnginePageViews(engine),
                                            .history = tabs::noHistory(),
                                            .notifications = std::make_shared<tabs::NotificationHub>(),
                                            .logger = std::make_shared<base::Logger>(),
                                        }});
        window.show();
        tabs::TabManager& manager = window.tabManager();
        const tabs::TabID tab =
            manager.open(QString::fromStdString(url), true, nullptr, std::nullopt, tabs::FirstVisit::record, false)
                .id();
        // Set by the worker and polled by the main thread, hence atomic. `managerRounds` needs no
        // lock: only the worker writes it, and the main thread reads it after the join.
        std::atomic<bool> done = false;
        std::thread worker([&] {
            for (int i = 0; i < warmupCalls + devToolsCalls; ++i) {
                const auto start = Clock::now();
                if (!manager.cdp(tab, "Runtime.evaluate", evaluateParams))
                    fail("TabManager.cdp failed");
                if (i >= warmupCalls)
                    managerRounds.push_back(millisSince(start));
            }
            done = true;
        });
        // The main thread has to keep its loop turning here, since each cdp call from the worker
        // is served on it. Joining straight away would leave both threads waiting for each other.
        // The one-minute limit covers all 310 calls together.
        runUntil([&] { return done.load(); });
        worker.join();
        bool closed = false;
        // The callback arrives while the loop runs, so the loop is turned again until it has.
        // `closed` is captured by reference and must live until then.
        engine.closeAllBrowsers([&closed] { closed = true; });
        runUntil([&closed] { return closed; });
    }
    engine.shutdown();

    // Launched only after the engine has shut down, so the two browsers are not measured while
    // sharing the machine.
    auto launched = test::ChromiumDriver::launch();
    if (!launched)
        fail("no headless Chromium: " + launched.error().message);
    test::ChromiumDriver& chromium = **launched;
    const auto chromiumTab = chromium.open_tab(url, types::OpenTabOptions{});
    if (!chromiumTab)
        fail("the headless browser opened no tab");
    std::vector<double> pipeRounds;
    // The same command, warm-up and count as for the tab manager, but called directly on the main
    // thread with no hop between threads.
    for (int i = 0; i < warmupCalls + devToolsCalls; ++i) {
        const auto start = Clock::now();
        if (!chromium.cdp(*chromiumTab, "Runtime.evaluate", evaluateParams))
            fail("the test driver's cdp failed");
        if (i >= warmupCalls)
            pipeRounds.push_back(millisSince(start));
    }
    std::printf("%d DevTools round trips each\n", devToolsCalls);
    report("Runtime.evaluate 1, TabManager.cdp from a worker", percentiles(managerRounds));
    report("Runtime.evaluate 1, test driver (headless Chromium)", percentiles(pipeRounds));
    return 0;
}

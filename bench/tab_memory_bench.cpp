// What a tab costs and how soon the first window comes, tavelin beside
// Debian's Chromium in one run. Each browser opens 1, 10 and 30 loopback
// pages named on its command line, in a window on an Xvfb display of the
// run's own, from a fresh home and profile, as a new user starts it:
//  - PSS summed over the browser's process tree (smaps_rollup), once every
//    page has loaded and the tree has settled; "per extra tab" is the growth
//    from 1 tab divided by the further tabs;
//  - the first window: from the start of the process to the first top-level
//    window mapped on the display, with 30 addresses;
//  - the active page and all pages: from the start of the process to the
//    request of the active tab's (the first's) image, and of every page's,
//    with 30 addresses, and with 30 tabs restored from the last session
//    (tavelin's written into its profile, Chromium's left by a run of its own
//    on the 30 addresses that ended with SIGTERM, then --restore-last-session).
// Rounds alternate the browsers; medians are printed, with the last round's
// tree at 30 tabs by process kind.
//
// Targets: PSS per extra tab at most 1.5x Chromium's at 10 and 30 tabs; the
// first window with 30 addresses at most 1.2x Chromium's; the active page at
// most 1.2x Chromium's, on the command line and restored.
//
// Usage: tab_memory_bench [rounds [tavelin [launch]]]: 3 rounds by default,
// and the tavelin of this build's bin folder unless another program is named
// (an earlier build, to compare); with "launch", the runs of 30 tabs alone. Needs Xvfb and chromium. Filter lists are
// none (no download), and no session bus is reachable, for either browser.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/child_process.h"
#include "core/store/store.h"
#include "tests/support/fixture_server.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr const char* program = "tab_memory_bench";
constexpr int tabCounts[] = {1, 10, 30};
constexpr auto loadLimit = std::chrono::seconds(90);
constexpr auto windowLimit = std::chrono::seconds(60);
// After the last page's mark: the tree's own start-up work (a GC, the
// session's first save, lazily made caches) runs out before sampling.
constexpr auto settleTime = std::chrono::seconds(4);
constexpr int samples = 3;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// A page of some weight: styled text and a title, like a small article, and
// a one-pixel image whose request says the page has loaded.
std::string pageBody(int index)
{
    std::string body = "<!doctype html><html><head><meta charset=utf-8><title>Page " + std::to_string(index) +
                       "</title><style>body{font:16px/1.5 sans-serif;max-width:40em;margin:2em auto;color:#222}"
                       "h1{color:#246}p:nth-child(odd){background:#f4f6f8}</style></head><body><h1>Page " +
                       std::to_string(index) + "</h1>";
    for (int p = 0; p < 40; ++p)
        body += "<p>Paragraph " + std::to_string(p) +
                " of a loopback page: enough text to lay out, wrap and paint, as an ordinary article would "
                "need, with a <a href=\"#p" +
                std::to_string(p) + "\">link</a> and <b>some</b> <i>styled</i> words.</p>";
    body += "<img src=\"/mark/" + std::to_string(index) + "\" width=1 height=1 alt=\"\"></body></html>";
    return body;
}

constexpr char pixelGif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
                            "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An Xvfb display of the run's own, with a connection that hears of every
// top-level window mapped on it.
class Display {
public:
    Display()
    {
        // Xvfb takes display n by making /tmp/.X<n>-lock and refuses one whose
        // lock is there, so another server, or another run, keeps its own.
        // With -displayfd it would take the lowest free socket and write no
        // lock, and another program's server could be reached by our
        // browsers. Ours is ready once it answers and the lock names it.
        for (int number = 100; connection_ == nullptr; ++number) {
            if (number == 1000)
                fail("no free display from :100 to :999");
            const std::string n = std::to_string(number);
            const std::string lock = "/tmp/.X" + n + "-lock";
            if (std::filesystem::exists(lock) || std::filesystem::exists("/tmp/.X11-unix/X" + n))
                continue;
            auto xvfb = base::ChildProcess::spawn("/usr/bin/Xvfb",
                                                  {":" + n, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                                                  {.input = base::ChildStream::null,
                                                   .output = base::ChildStream::null,
                                                   .errors = base::ChildStream::null});
            if (!xvfb)
                fail("Xvfb could not start (scripts/install-deps installs xvfb)");
            const auto until = Clock::now() + std::chrono::seconds(20);
            while (Clock::now() < until) {
                siginfo_t ended{};
                if (::waitid(P_PID, xvfb->pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0)
                    break;  // the display was taken since we looked
                xcb_connection_t* connection = xcb_connect((":" + n).c_str(), nullptr);
                if (!xcb_connection_has_error(connection) && std::atol(readFile(lock).c_str()) == xvfb->pid()) {
                    connection_ = connection;
                    break;
                }
                xcb_disconnect(connection);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (connection_ == nullptr) {
                xvfb->kill_group(SIGTERM);
                xvfb->reap();
                continue;
            }
            xvfb_.emplace(std::move(*xvfb));
            name_ = ":" + n;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }

    ~Display()
    {
        xcb_disconnect(connection_);
        xvfb_->kill_group(SIGTERM);
        xvfb_->reap();
    }

    [[nodiscard]] const std::string& name() const { return name_; }

    // Forgets every window mapped so far.
    void drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            std::free(event);
    }

    // Waits for a top-level window that is not an override-redirect one
    // (menus, tooltips) to be mapped; false after `limit`.
    bool waitForWindow(Clock::duration limit)
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                    !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect &&
                                    reinterpret_cast<xcb_map_notify_event_t*>(event)->event == root_;
                std::free(event);
                if (mapped)
                    return true;
            }
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&descriptor, 1, 20);
        }
        return false;
    }

private:
    std::optional<base::ChildProcess> xvfb_;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

// The PSS of each kind of process in a tree, in KiB.
struct TreeMemory {
    long total = 0;
    std::map<std::string, long> byKind;
    std::map<std::string, int> countByKind;
};

std::string processKind(pid_t pid, pid_t root)
{
    if (pid == root)
        return "main";
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    for (const char* kind : {"renderer", "zygote", "gpu-process", "utility"})
        if (cmdline.find(std::string("--type=") + kind) != std::string::npos)
            return kind;
    return "other";
}

TreeMemory treeMemory(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0)
                continue;
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto end = stat.rfind(") ");
            if (end == std::string::npos)
                continue;
            // After the name: the state, then the parent's id.
            children[static_cast<pid_t>(std::atol(stat.c_str() + end + 4))].push_back(pid);
        }
        ::closedir(proc);
    }
    TreeMemory memory;
    std::vector<pid_t> walk{root};
    while (!walk.empty()) {
        const pid_t pid = walk.back();
        walk.pop_back();
        for (const pid_t child : children[pid])
            walk.push_back(child);
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            if (line.rfind("Pss:", 0) != 0)
                continue;
            const long kib = std::atol(line.c_str() + 4);
            const std::string kind = processKind(pid, root);
            memory.total += kib;
            memory.byKind[kind] += kib;
            memory.countByKind[kind] += 1;
            break;
        }
    }
    return memory;
}

class Bench;

struct Browser {
    std::string name;
    std::string path;
    // The command line's arguments for a fresh home.
    std::vector<std::string> (*arguments)(const std::filesystem::path& home);
    // The environment's entries for it, besides the shared ones.
    std::vector<std::string> (*environment)(const std::filesystem::path& home);
    // Leaves a last session of `urls` (the first active) in a fresh home,
    // and the arguments that restore it.
    void (*leaveSession)(Bench& bench, const Browser& browser, const std::filesystem::path& home,
                         const std::vector<std::string>& urls);
    std::vector<std::string> restoreArguments;
};

struct Run {
    double windowMillis = 0;
    double activeMillis = 0;  // the active (first) tab's page
    double allMillis = 0;     // the last page
    TreeMemory memory;
    int loaded = 0;
};

// How the tabs come: named on the command line, or restored from the last session.
enum class Launch { commandLine, restore };

class Bench {
public:
    Bench() : server_(startServer())
    {
        for (int i = 0; i < tabCounts[std::size(tabCounts) - 1]; ++i) {
            server_->route("/page/" + std::to_string(i), {.body = pageBody(i)});
            server_->route("/mark/" + std::to_string(i),
                           {.content_type = "image/gif", .body = std::string(pixelGif, sizeof pixelGif - 1)});
        }
        std::ofstream(noSources_.path() / "none");
    }

    Run run(const Browser& browser, int tabs, Launch launch = Launch::commandLine)
    {
        test::TempDir home;
        std::vector<std::string> urls;
        for (int i = 0; i < tabs; ++i)
            urls.push_back(server_->url("/page/" + std::to_string(i)));
        if (launch == Launch::restore && browser.leaveSession)
            browser.leaveSession(*this, browser, home.path(), urls);
        std::vector<std::string> args = browser.arguments(home.path());
        if (launch == Launch::restore)
            args.insert(args.end(), browser.restoreArguments.begin(), browser.restoreArguments.end());
        else
            args.insert(args.end(), urls.begin(), urls.end());
        Run result = runOnce(browser, home.path(), args, tabs, true);
        return result;
    }

    // Starts `browser` on `home` with `args` and waits for `tabs` pages;
    // with `measure`, samples the tree's memory, then ends it.
    Run runOnce(const Browser& browser, const std::filesystem::path& home, const std::vector<std::string>& args,
                int tabs, bool measure)
    {
        std::vector<std::string> env = browser.environment(home);
        for (const std::string& entry :
             {"HOME=" + home.string(), "DISPLAY=" + display_.name(),
              // No session bus for either: the same for both, and nothing of the user's.
              std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + (home / "no-bus").string(),
              "TAVELIN_FILTER_SOURCES=" + (noSources_.path() / "none").string(),
              std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")})
            env.push_back(entry);
        if (::geteuid() == 0)
            env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");

        const std::size_t requestsBefore = server_->requests().size();
        display_.drain();
        const auto start = Clock::now();
        auto child = base::ChildProcess::spawn(
            browser.path, args, env,
            {.input = base::ChildStream::null, .output = base::ChildStream::null, .errors = base::ChildStream::null});
        if (!child)
            fail(browser.name + " could not start: " + std::to_string(child.error()));
        Run result;
        if (!display_.waitForWindow(windowLimit))
            fail(browser.name + " showed no window within a minute");
        result.windowMillis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        const auto until = Clock::now() + loadLimit;
        std::set<std::string> marks;
        std::size_t seen = requestsBefore;
        while (static_cast<int>(marks.size()) < tabs && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::vector<test::FixtureRequest> requests = server_->requests();
            const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            for (; seen < requests.size(); ++seen) {
                if (requests[seen].path.rfind("/mark/", 0) != 0 || !marks.insert(requests[seen].path).second)
                    continue;
                if (requests[seen].path == "/mark/0")
                    result.activeMillis = now;
                result.allMillis = now;
            }
        }
        result.loaded = static_cast<int>(marks.size());
        if (!measure) {
            // Time for the browser to write down what it has, as it would in
            // use; then it alone is asked to quit, as a desktop's log-out does.
            std::this_thread::sleep_for(settleTime);
            ::kill(child->pid(), SIGTERM);
            if (!test::ended_within(child->pid(), std::chrono::seconds(20)))
                fail(browser.name + " did not quit within 20 s");
            child->kill_group(SIGKILL);
            child->reap();
            return result;
        }
        std::this_thread::sleep_for(settleTime);
        std::vector<TreeMemory> taken;
        for (int s = 0; s < samples; ++s) {
            if (s > 0)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            taken.push_back(treeMemory(child->pid()));
        }
        std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.total < b.total; });
        result.memory = taken[taken.size() / 2];

        child->kill_group(SIGTERM);
        if (!test::ended_within(child->pid(), std::chrono::seconds(20)))
            std::fprintf(stderr, "%s: %s did not quit within 20 s; killed\n", program, browser.name.c_str());
        child->kill_group(SIGKILL);
        child->reap();
        return result;
    }

private:
    static std::unique_ptr<test::FixtureServer> startServer()
    {
        auto server = test::FixtureServer::start();
        if (!server)
            fail(server.error().message);
        (*server)->set_keep_alive(true);
        return std::move(*server);
    }

    Display display_;
    std::unique_ptr<test::FixtureServer> server_;
    test::TempDir noSources_;
};

std::vector<std::string> tavelinArguments(const std::filesystem::path&)
{
    return {};
}

// Written into the profile as the window's own save would: one window, the first tab selected.
void tavelinSession(Bench&, const Browser&, const std::filesystem::path& home, const std::vector<std::string>& urls)
{
    const std::filesystem::path data = home / "share" / "tavelin";
    std::filesystem::create_directories(data);
    auto store = store::Store::open((data / "profile.db").string());
    if (!store)
        fail("cannot open tavelin's profile: " + store.error().text());
    store::SessionWindow window;
    for (const std::string& url : urls)
        window.tabs.push_back({url, "", false, std::nullopt});
    window.selected = 0;
    if (auto saved = store->save_session(store::Session{{window}}); !saved)
        fail("cannot save tavelin's session: " + saved.error().text());
}

// Chromium keeps its session as it goes and on SIGTERM: a run on the addresses leaves it.
void chromiumSession(Bench& bench, const Browser& browser, const std::filesystem::path& home,
                     const std::vector<std::string>& urls)
{
    std::vector<std::string> args = browser.arguments(home);
    args.insert(args.end(), urls.begin(), urls.end());
    const Run left = bench.runOnce(browser, home, args, static_cast<int>(urls.size()), false);
    if (left.loaded < static_cast<int>(urls.size()))
        fail("chromium loaded " + std::to_string(left.loaded) + " pages of the session it leaves");
}

std::vector<std::string> tavelinEnvironment(const std::filesystem::path& home)
{
    return {"XDG_DATA_HOME=" + (home / "share").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(), "QT_QPA_PLATFORM=xcb"};
}

std::vector<std::string> chromiumArguments(const std::filesystem::path& home)
{
    std::vector<std::string> args{"--user-data-dir=" + (home / "chromium").string(), "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync"};
    if (::geteuid() == 0)
        args.emplace_back("--no-sandbox");
    return args;
}

std::vector<std::string> chromiumEnvironment(const std::filesystem::path& home)
{
    return {"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string()};
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool launchesOnly = argc > 3 && std::string(argv[3]) == "launch";
    const Browser browsers[] = {
        {"tavelin",
         argc > 2 ? argv[2] : std::string(TAVELIN_BIN_DIR) + "/tavelin",
         tavelinArguments,
         tavelinEnvironment,
         tavelinSession,
         {}},
        {"chromium",
         "/usr/bin/chromium",
         chromiumArguments,
         chromiumEnvironment,
         chromiumSession,
         {"--restore-last-session"}},
    };
    for (const Browser& browser : browsers)
        if (::access(browser.path.c_str(), X_OK) != 0)
            fail(browser.path + " is not there (tavelin is built with the user interface; chromium by "
                                "scripts/install-deps)");

    Bench bench;
    // [browser][tab count] -> one value per round
    std::map<std::string, std::map<int, std::vector<double>>> pss;
    std::map<std::string, std::vector<double>> window;
    std::map<std::string, Run> lastAt30;
    std::map<std::string, std::map<Launch, std::vector<double>>> active, all;
    std::map<std::string, std::vector<double>> restoredPss, loadedRestored;
    for (int round = 0; round < rounds; ++round) {
        for (const int tabs : tabCounts) {
            if (launchesOnly && tabs != tabCounts[std::size(tabCounts) - 1])
                continue;
            // The browsers take turns at going first.
            for (int b = 0; b < 2; ++b) {
                const Browser& browser = browsers[(b + round) % 2];
                const Run run = bench.run(browser, tabs);
                if (run.loaded < tabs)
                    std::fprintf(stderr, "%s: %s loaded %d of %d pages in time\n", program, browser.name.c_str(),
                                 run.loaded, tabs);
                pss[browser.name][tabs].push_back(mib(run.memory.total));
                if (tabs == tabCounts[std::size(tabCounts) - 1]) {
                    window[browser.name].push_back(run.windowMillis);
                    active[browser.name][Launch::commandLine].push_back(run.activeMillis);
                    all[browser.name][Launch::commandLine].push_back(run.allMillis);
                    lastAt30[browser.name] = run;
                }
                std::fprintf(stderr,
                             "%s: round %d %s %d tabs: %.1f MiB, window %.0f ms, active page %.0f ms, all %.0f ms\n",
                             program, round + 1, browser.name.c_str(), tabs, mib(run.memory.total), run.windowMillis,
                             run.activeMillis, run.allMillis);
            }
        }
        for (int b = 0; b < 2; ++b) {
            const Browser& browser = browsers[(b + round) % 2];
            const int tabs = tabCounts[std::size(tabCounts) - 1];
            const Run run = bench.run(browser, tabs, Launch::restore);
            if (run.loaded < tabs)
                std::fprintf(stderr, "%s: %s restored and loaded %d of %d pages in time\n", program,
                             browser.name.c_str(), run.loaded, tabs);
            active[browser.name][Launch::restore].push_back(run.activeMillis);
            all[browser.name][Launch::restore].push_back(run.allMillis);
            restoredPss[browser.name].push_back(mib(run.memory.total));
            std::fprintf(stderr,
                         "%s: round %d %s restored %d tabs: %.1f MiB, window %.0f ms, active page %.0f ms, "
                         "%d pages by %.0f ms\n",
                         program, round + 1, browser.name.c_str(), tabs, mib(run.memory.total), run.windowMillis,
                         run.activeMillis, run.loaded, run.allMillis);
            loadedRestored[browser.name].push_back(run.loaded);
        }
    }

    if (!launchesOnly) {
        std::printf("PSS of the process tree, median of %d rounds (MiB)\n", rounds);
        std::printf("%-6s %12s %12s\n", "tabs", "tavelin", "chromium");
        for (const int tabs : tabCounts)
            std::printf("%-6d %12.1f %12.1f\n", tabs, median(pss["tavelin"][tabs]), median(pss["chromium"][tabs]));
        for (const int tabs : {10, 30}) {
            const double ours = (median(pss["tavelin"][tabs]) - median(pss["tavelin"][1])) / (tabs - 1);
            const double theirs = (median(pss["chromium"][tabs]) - median(pss["chromium"][1])) / (tabs - 1);
            std::printf("per extra tab at %2d tabs: tavelin %.1f MiB, chromium %.1f MiB, %.2fx (target at most 1.5x)\n",
                        tabs, ours, theirs, ours / theirs);
        }
    }
    const double ourWindow = median(window["tavelin"]);
    const double theirWindow = median(window["chromium"]);
    std::printf("first window with 30 addresses: tavelin %.0f ms, chromium %.0f ms, %.2fx (target at most 1.2x)\n",
                ourWindow, theirWindow, ourWindow / theirWindow);
    for (const Launch launch : {Launch::commandLine, Launch::restore}) {
        const char* how = launch == Launch::commandLine ? "30 addresses" : "30 restored tabs";
        const double ours = median(active["tavelin"][launch]);
        const double theirs = median(active["chromium"][launch]);
        std::printf("active page with %s: tavelin %.0f ms, chromium %.0f ms, %.2fx (target at most 1.2x); "
                    "all pages: tavelin %.0f ms, chromium %.0f ms, %.2fx\n",
                    how, ours, theirs, ours / theirs, median(all["tavelin"][launch]), median(all["chromium"][launch]),
                    median(all["tavelin"][launch]) / median(all["chromium"][launch]));
    }
    std::printf("with 30 restored tabs: pages loaded: tavelin %.0f, chromium %.0f; PSS: tavelin %.1f MiB, chromium "
                "%.1f MiB\n",
                median(loadedRestored["tavelin"]), median(loadedRestored["chromium"]), median(restoredPss["tavelin"]),
                median(restoredPss["chromium"]));
    for (const auto& [name, run] : lastAt30) {
        std::printf("%s at 30 tabs, last round, by process kind:", name.c_str());
        for (const auto& [kind, kib] : run.memory.byKind)
            std::printf(" %s %d: %.1f MiB;", kind.c_str(), run.memory.countByKind.at(kind), mib(kib));
        std::printf("\n");
    }
    return 0;
}

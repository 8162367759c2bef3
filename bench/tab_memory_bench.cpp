// What a tab costs and how soon the first window comes, tavelin beside
// Debian's Chromium in one run. Each browser opens 1, 10 and 30 loopback
// pages named on its command line, in a window on an Xvfb display of the
// run's own, from a fresh home and profile, as a new user starts it:
//  - PSS summed over the browser's process tree (smaps_rollup), once every
//    page has loaded and the tree has settled; "per extra tab" is the growth
//    from 1 tab divided by the further tabs;
//  - the first window: from the start of the process to the first top-level
//    window mapped on the display, with 30 addresses.
// Rounds alternate the browsers; medians are printed, with the last round's
// tree at 30 tabs by process kind.
//
// Targets: PSS per extra tab at most 1.5x Chromium's at 10 and 30 tabs; the
// first window with 30 addresses at most 1.2x Chromium's.
//
// Usage: tab_memory_bench [rounds [tavelin]]: 3 rounds by default, and the
// tavelin of this build's bin folder unless another program is named (an
// earlier build, to compare). Needs Xvfb and chromium. Filter lists are none
// (no download), and no session bus is reachable, for either browser.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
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

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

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

// An Xvfb display of the run's own, with a connection that hears of every
// top-level window mapped on it.
class Display {
public:
    Display()
    {
        // Xvfb takes display n by making /tmp/.X<n>-lock and refuses one whose
        // lock is there, so another server, or another run, keeps its own.
        // Without a number (-displayfd alone) it would take the lowest free
        // socket and write no lock, and another program's server could be
        // reached by our browsers. Its -displayfd says when it is ready.
        for (int number = 100; name_.empty(); ++number) {
            if (number == 1000)
                fail("no free display from :100 to :999");
            const std::string n = std::to_string(number);
            if (std::filesystem::exists("/tmp/.X" + n + "-lock") || std::filesystem::exists("/tmp/.X11-unix/X" + n))
                continue;
            auto xvfb = base::ChildProcess::spawn(
                "/usr/bin/Xvfb", {":" + n, "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                {.input = base::ChildStream::null,
                 .output = base::ChildStream::pipe,
                 .errors = base::ChildStream::null});
            if (!xvfb)
                fail("Xvfb could not start (scripts/install-deps installs xvfb)");
            const int out = xvfb->take_output();
            std::string ready;
            char c = 0;
            while (::read(out, &c, 1) == 1 && c != '\n')
                ready += c;
            ::close(out);
            if (ready != n) {
                // Taken since we looked: Xvfb found its lock and left.
                xvfb->kill_group(SIGTERM);
                xvfb->reap();
                continue;
            }
            xvfb_.emplace(std::move(*xvfb));
            name_ = ":" + n;
        }
        connection_ = xcb_connect(name_.c_str(), nullptr);
        if (xcb_connection_has_error(connection_))
            fail("could not connect to the Xvfb display " + name_);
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

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

struct Browser {
    std::string name;
    std::string path;
    // The command line's arguments for a fresh home.
    std::vector<std::string> (*arguments)(const std::filesystem::path& home);
    // The environment's entries for it, besides the shared ones.
    std::vector<std::string> (*environment)(const std::filesystem::path& home);
};

struct Run {
    double windowMillis = 0;
    TreeMemory memory;
    int loaded = 0;
};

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

    Run run(const Browser& browser, int tabs)
    {
        test::TempDir home;
        std::vector<std::string> args = browser.arguments(home.path());
        for (int i = 0; i < tabs; ++i)
            args.push_back(server_->url("/page/" + std::to_string(i)));
        std::vector<std::string> env = browser.environment(home.path());
        for (const std::string& entry :
             {"HOME=" + home.path().string(), "DISPLAY=" + display_.name(),
              // No session bus for either: the same for both, and nothing of the user's.
              std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + (home.path() / "no-bus").string(),
              "TAVELIN_FILTER_SOURCES=" + (noSources_.path() / "none").string(),
              std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")})
            env.push_back(entry);
        if (::geteuid() == 0)
            env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");

        const std::size_t requestsBefore = server_->requests().size();
        display_.drain();
        const auto start = Clock::now();
        auto child = base::ChildProcess::spawn(browser.path, args, env,
                                               {.input = base::ChildStream::null, .output = base::ChildStream::null,
                                                .errors = base::ChildStream::null});
        if (!child)
            fail(browser.name + " could not start: " + std::to_string(child.error()));
        Run result;
        if (!display_.waitForWindow(windowLimit))
            fail(browser.name + " showed no window within a minute");
        result.windowMillis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        const auto until = Clock::now() + loadLimit;
        std::set<std::string> marks;
        while (static_cast<int>(marks.size()) < tabs && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::vector<test::FixtureRequest> requests = server_->requests();
            for (std::size_t i = requestsBefore; i < requests.size(); ++i)
                if (requests[i].path.rfind("/mark/", 0) == 0)
                    marks.insert(requests[i].path);
        }
        result.loaded = static_cast<int>(marks.size());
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

std::vector<std::string> tavelinArguments(const std::filesystem::path&) { return {}; }

std::vector<std::string> tavelinEnvironment(const std::filesystem::path& home)
{
    return {"XDG_DATA_HOME=" + (home / "share").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(), "QT_QPA_PLATFORM=xcb"};
}

std::vector<std::string> chromiumArguments(const std::filesystem::path& home)
{
    std::vector<std::string> args{"--user-data-dir=" + (home / "chromium").string(), "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync"};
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
    const Browser browsers[] = {
        {"tavelin", argc > 2 ? argv[2] : std::string(TAVELIN_BIN_DIR) + "/tavelin", tavelinArguments,
         tavelinEnvironment},
        {"chromium", "/usr/bin/chromium", chromiumArguments, chromiumEnvironment},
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
    for (int round = 0; round < rounds; ++round) {
        for (const int tabs : tabCounts) {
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
                    lastAt30[browser.name] = run;
                }
                std::fprintf(stderr, "%s: round %d %s %d tabs: %.1f MiB, window %.0f ms\n", program, round + 1,
                             browser.name.c_str(), tabs, mib(run.memory.total), run.windowMillis);
            }
        }
    }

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
    const double ourWindow = median(window["tavelin"]);
    const double theirWindow = median(window["chromium"]);
    std::printf("first window with 30 addresses: tavelin %.0f ms, chromium %.0f ms, %.2fx (target at most 1.2x)\n",
                ourWindow, theirWindow, ourWindow / theirWindow);
    for (const auto& [name, run] : lastAt30) {
        std::printf("%s at 30 tabs, last round, by process kind:", name.c_str());
        for (const auto& [kind, kib] : run.memory.byKind)
            std::printf(" %s %d: %.1f MiB;", kind.c_str(), run.memory.countByKind.at(kind), mib(kib));
        std::printf("\n");
    }
    return 0;
}

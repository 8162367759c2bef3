// The engine view's DevTools channel beside headless Chromium's pipe, in one
// run on the same page: "Runtime.evaluate" of "1+1" and a JPEG screenshot,
// each as p50 and p99 of many round trips; then the time from placing a view
// in a window to its channel being ready, and the renderers' PSS per tab.
//
// Target: the channel's p50 for "Runtime.evaluate" at most twice the pipe's.
//
// A small driver rather than Google Benchmark: the engine needs its own
// event loop on the main thread for every round trip.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "bench/engine_bench.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

// The sample counts decide what p99 means: of 500 sorted times it is index 495, but of 40
// screenshots it is index 39, the slowest one.
constexpr int evaluateRounds = 500;
constexpr int screenshotRounds = 40;
constexpr int tabsForMemory = 4;
// Both browsers are sent these same parameter texts, so a difference in time does not come from
// the request.
constexpr char evaluateParams[] = R"({"expression":"1+1","returnByValue":true})";
constexpr char screenshotParams[] = R"({"format":"jpeg","quality":80})";
constexpr char page[] = "<!doctype html><title>Bench</title><h1>Bench</h1>"
                        "<p style=\"font-size:40px;color:#246\">A page with some text and colour.</p>";

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Takes its own copy to sort, so the caller's order stays as it was. There must be at least one
// value, since the size less one wraps around for an empty vector.
Percentiles percentiles(std::vector<double> millis)
{
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) {
        // Picks a measured value without interpolating: for three values, 0.5 gives index 1, the
        // middle; for four it gives index 2, the upper of the two middle ones. The clamp keeps the
        // index inside the vector.
        return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
    };
    return {at(0.50), at(0.99)};
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends one message at a time and starts the next only after the answer, so each time is a full
// round trip, including the turns of the event loop that deliver it.
std::vector<double> channelRounds(engine::VXBrowserView& view, const char* method, const char* params, int rounds)
{
    std::vector<double> millis;
    for (int i = 0; i < rounds; ++i) {
        bool answered = false;
        const auto start = Clock::now();
        // The callback refers to locals of this round. That holds because the wait below either
        // sees the answer or ends the process, so the round is never left with a callback still
        // pending.
        view.sendDevToolsMessage(method, std::string(params), [&](engine::VXResult<std::string> answer) {
            if (!answer) {
                std::fprintf(stderr, "engine_channel_bench: %s failed: %s\n", method,
                             answer.error().description.c_str());
                std::exit(1);
            }
            answered = true;
        });
        bench::runUntil("engine_channel_bench", [&] { return answered; });
        millis.push_back(millisSince(start));
    }
    return millis;
}

// The pipe's counterpart of channelRounds: the driver's call gives its result on return, so no
// event loop is run here.
std::vector<double> pipeRounds(test::ChromiumDriver& driver, types::TabId tab, const char* method, const char* params,
                               int rounds)
{
    std::vector<double> millis;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!driver.cdp(tab, method, params)) {
            std::fprintf(stderr, "engine_channel_bench: %s failed over the pipe\n", method);
            std::exit(1);
        }
        millis.push_back(millisSince(start));
    }
    return millis;
}

void report(const char* what, const Percentiles& p)
{
    std::printf("%-44s p50 %8.3f ms   p99 %8.3f ms\n", what, p.p50, p.p99);
}

// The parent of process `pid`, 0 when unknown.
long parentOf(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "42 (a b) S 17 1" it is at index 7, and four further on
    // starts "17", where the number ends at the next space. A process that has gone leaves the
    // line empty and gives 0.
    const std::size_t end = line.rfind(')');
    return end == std::string::npos ? 0 : std::atol(line.c_str() + end + 4);  // ") S ppid"
}

// The PSS of every renderer the engine started, in KiB. Renderers are forked
// by the engine's zygote and keep its command line, so they are the engine
// helpers that are not our own children.
long rendererPssKiB()
{
    long total = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the entries of /proc named entirely in digits are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        // The arguments are separated by NUL bytes, so the whole file is read into a string, which
        // can be searched past the first of them.
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.find("QtWebEngineProcess") == std::string::npos || parentOf(pid) == ::getpid())
            continue;
        std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
        // A process that ended since the listing, or whose file cannot be read, yields no lines
        // and adds nothing. The colon in the prefix keeps out fields such as "Pss_Anon:".
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                total += std::atol(line.c_str() + 4);
    }
    ::closedir(proc);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    test::TempDir home;
    // The environment has to be set before the engine starts, as the engine and its helper
    // processes take it from there.
    bench::useEngineHome(home.path());

    const std::unique_ptr<test::FixtureServer> server = bench::startServer("engine_channel_bench");
    server->route("/bench.html", test::FixtureResponse{.body = page});
    const std::string url = server->url("/bench.html");

    const auto started = bench::startEngine("engine_channel_bench", argc, argv, std::make_shared<base::Logger>());
    engine::VXEngine& engine = *started;

    // Tabs of the engine, each timed from entering its window to a ready channel.
    struct ReadyClock : engine::VXBrowserViewDelegate {
        std::optional<double> readyMillis;
        Clock::time_point placed;
        bool browserViewPrepareBeforeFirstNavigation(engine::VXBrowserView&, std::function<void()>) override
        {
            readyMillis = millisSince(placed);
            return false;
        }
    };
    // The clocks are the views' delegates and must outlive their use; the windows own the views as
    // Qt children, and the plain pointers only refer to them.
    std::vector<std::unique_ptr<ReadyClock>> clocks;
    std::vector<std::unique_ptr<QWidget>> windows;
    std::vector<engine::VXBrowserView*> views;
    for (int i = 0; i < tabsForMemory; ++i) {
        auto window = std::make_unique<QWidget>();
        window->resize(1000, 700);
        auto clock = std::make_unique<ReadyClock>();
        auto* view = new engine::VXBrowserView(engine, QString::fromStdString(url));
        // Set before the view enters its window, so the call that stops the clock cannot come too
        // early to be seen.
        view->setDelegate(clock.get());
        view->resize(1000, 700);
        // Creating and sizing the view is already done, so neither counts towards the time to
        // ready.
        clock->placed = Clock::now();
        view->setParent(window.get());
        view->show();
        window->show();
        // Each tab is ready before the next is created, so their start times do not overlap.
        bench::runUntil("engine_channel_bench", [&] { return clock->readyMillis.has_value(); });
        views.push_back(view);
        clocks.push_back(std::move(clock));
        windows.push_back(std::move(window));
    }
    engine::VXBrowserView& view = *views.front();
    // The clock stops before the first navigation, so a ready channel does not mean a loaded page;
    // the measured view must have finished loading first.
    bench::runUntil("engine_channel_bench", [&] { return view.title() == "Bench" && !view.isLoading(); });

    auto launched = test::ChromiumDriver::launch();
    if (!launched) {
        std::fprintf(stderr, "engine_channel_bench: no headless Chromium: %s\n", launched.error().message.c_str());
        return 1;
    }
    test::ChromiumDriver& chromium = **launched;
    const auto tab = chromium.open_tab(url, types::OpenTabOptions{});
    if (!tab) {
        std::fprintf(stderr, "engine_channel_bench: the headless browser opened no tab\n");
        return 1;
    }

    // Warm both before measuring.
    channelRounds(view, "Runtime.evaluate", evaluateParams, 20);
    // The times of these 20 rounds are dropped on both sides.
    pipeRounds(chromium, *tab, "Runtime.evaluate", evaluateParams, 20);

    const Percentiles channelEvaluate =
        percentiles(channelRounds(view, "Runtime.evaluate", evaluateParams, evaluateRounds));
    const Percentiles pipeEvaluate =
        percentiles(pipeRounds(chromium, *tab, "Runtime.evaluate", evaluateParams, evaluateRounds));
    const Percentiles channelShot =
        percentiles(channelRounds(view, "Page.captureScreenshot", screenshotParams, screenshotRounds));
    const Percentiles pipeShot =
        percentiles(pipeRounds(chromium, *tab, "Page.captureScreenshot", screenshotParams, screenshotRounds));

    report("Runtime.evaluate 1+1, engine channel", channelEvaluate);
    report("Runtime.evaluate 1+1, headless Chromium pipe", pipeEvaluate);
    report("Page.captureScreenshot jpeg, engine channel", channelShot);
    report("Page.captureScreenshot jpeg, headless Chromium pipe", pipeShot);
    std::vector<double> ready;
    // Every clock has its value here, since the loop that opened the tabs waited for each.
    for (const auto& clock : clocks)
        ready.push_back(*clock->readyMillis);
    // The first tab is shown apart, leaving three of the four for the median, which is then the
    // middle one. With fewer than two tabs there would be nothing to take it from.
    std::printf("%-44s first %.1f ms, later tabs p50 %.1f ms\n", "window to channel ready", ready.front(),
                percentiles(std::vector(ready.begin() + 1, ready.end())).p50);
    // Read while all the views are still open. A total of 819200 KiB over 4 tabs prints as 200.0
    // MiB.
    std::printf("%-44s %.1f MiB per tab (%d tabs, page and channel renderers)\n", "renderer PSS",
                rendererPssKiB() / 1024.0 / tabsForMemory, tabsForMemory);
    // For example, 0.9 ms against 0.6 ms gives 1.50x and "met". The verdict uses the unrounded
    // ratio, so 2.004 prints as 2.00x but "MISSED"; the exit code is 0 either way.
    const double ratio = channelEvaluate.p50 / pipeEvaluate.p50;
    std::printf("target: channel p50 at most 2x the pipe's for Runtime.evaluate: %.2fx, %s\n", ratio,
                ratio <= 2.0 ? "met" : "MISSED");

    // Detached first, so that closing the views makes no more calls into the clocks.
    for (engine::VXBrowserView* v : views)
        v->setDelegate(nullptr);
    bool closed = false;
    engine.closeAllBrowsers([&closed] { closed = true; });
    bench::runUntil("engine_channel_bench", [&closed] { return closed; });
    // Deletes the views along with their windows while the engine still runs; the plain view
    // pointers are not to be used after this.
    windows.clear();
    engine.shutdown();
    return 0;
}

// The request-block hook's own cost beside the engine's: one view loads a
// page of 300 images again and again, alternately without a block handler
// and with one that allows everything. With the handler, the hook's timing
// lines ("check {ns} ns allowed") give its time per request, from the
// handler being in hand to its answer (building the URL texts, the type and
// the call); the engine's mean time per request is the median load time over
// the requests of one load. Median load times are given with and without the
// handler.
//
// Target: the hook's p50 under 1% of the engine's mean time per request.
//
// A small driver rather than Google Benchmark: the engine needs its own
// event loop on the main thread for every load.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QWidget>

#include "bench/engine_bench.h"
#include "core/base/log.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr int images = 300;
constexpr int warmRounds = 3;
constexpr int rounds = 15;  // of each kind

// Keeps the nanoseconds of every "check {ns} ns allowed" line.
class CheckTimes final : public base::LogSink {
public:
    void write(const base::LogRecord& record) override
    {
        std::string_view text = record.message;
        if (record.category != "adblock" || !text.starts_with("check "))
            return;
        text.remove_prefix(6);
        std::uint64_t ns = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), ns).ec == std::errc{})
            times.push_back(static_cast<double>(ns));
    }

    std::vector<double> times;  // written under the logger's lock, read between loads
};

double at(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

std::string imagesPage()
{
    std::string html = "<!doctype html><title>loading</title><body>";
    for (int i = 0; i < images; ++i)
        html += "<img width=8 height=8 src=\"/img/" + std::to_string(i) + ".svg\">";
    html += "<script>addEventListener('load', () => { document.title = 'done ' + location.search; });</script>";
    return html;
}

}  // namespace

int main(int argc, char** argv)
{
    test::TempDir home;
    bench::useEngineHome(home.path());

    const std::unique_ptr<test::FixtureServer> server = bench::startServer("engine_block_bench");
    server->route("/images.html", test::FixtureResponse{.body = imagesPage()});
    for (int i = 0; i < images; ++i)
        server->route("/img/" + std::to_string(i) + ".svg",
                      test::FixtureResponse{.content_type = "image/svg+xml",
                                            .body = "<svg xmlns='http://www.w3.org/2000/svg' width='8' "
                                                    "height='8'><rect width='8' height='8' fill='#" +
                                                    std::to_string(100 + i % 800) + "'/></svg>"});

    auto times = std::make_shared<CheckTimes>();
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{times});
    const auto started = bench::startEngine("engine_block_bench", argc, argv, logger);
    engine::VXEngine& engine = *started;
    engine.setAdblockDebugLogging(true);

    auto window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    auto* view = new engine::VXBrowserView(engine, "about:blank");
    view->resize(1000, 700);
    view->setParent(window.get());
    view->show();
    window->show();

    std::atomic<std::uint64_t> asked{0};
    const engine::VXShouldBlockHandler allowAll = [&asked](const std::string&, const std::optional<std::string>&,
                                                           engine::VXResourceType) {
        asked.fetch_add(1, std::memory_order_relaxed);
        return false;
    };

    int round = 0;
    // Loads the page once and answers its time in milliseconds.
    auto load = [&](bool withHandler) {
        engine.setShouldBlockHandler(withHandler ? allowAll : engine::VXShouldBlockHandler());
        const std::string query = "?round=" + std::to_string(++round);
        const QString done = QString::fromStdString("done " + query);
        const auto start = Clock::now();
        view->loadURL(QString::fromStdString(server->url("/images.html" + query)));
        bench::runUntil("engine_block_bench", [&] { return view->title() == done; });
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    for (int i = 0; i < warmRounds; ++i)
        load(i % 2 == 0);
    times->times.clear();
    asked = 0;
    std::vector<double> without;
    std::vector<double> with;
    for (int i = 0; i < rounds; ++i) {
        without.push_back(load(false));
        with.push_back(load(true));
    }
    engine.setShouldBlockHandler({});

    const double requestsPerLoad = static_cast<double>(asked.load()) / rounds;
    const double medianWith = at(with, 0.5);
    const double engineNsPerRequest = medianWith * 1e6 / requestsPerLoad;
    const double hookP50 = at(times->times, 0.5);
    const double hookP99 = at(times->times, 0.99);
    std::printf("%-46s %.0f requests per load, %zu timed\n", "page of 300 images", requestsPerLoad,
                times->times.size());
    std::printf("%-46s p50 %.0f ns, p99 %.0f ns\n", "hook per request (handler allows)", hookP50, hookP99);
    std::printf("%-46s %.0f ns\n", "engine per request (median load / requests)", engineNsPerRequest);
    std::printf("%-46s without handler %.1f ms, with handler %.1f ms\n", "median load time", at(without, 0.5),
                medianWith);
    const double share = hookP50 / engineNsPerRequest * 100.0;
    std::printf("target: hook p50 under 1%% of the engine's time per request: %.3f%%, %s\n", share,
                share < 1.0 ? "met" : "MISSED");

    view->setDelegate(nullptr);
    bool closed = false;
    engine.closeAllBrowsers([&closed] { closed = true; });
    bench::runUntil("engine_block_bench", [&closed] { return closed; });
    window.reset();
    engine.shutdown();
    return 0;
}

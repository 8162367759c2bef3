// The browser window's cost over a bare engine view, on one engine, the two
// arms alternating:
//  - open to first contentful paint: a MainWindowController with one fixture
//    tab against a bare VXBrowserView in a top-level widget of the window's
//    size; the page titles itself from a "paint" PerformanceObserver and is
//    timed when the view reports the title. p50 of 10; target at most 1.1x.
//  - a tab switch: TabManager::activate to the new page's next reported
//    requestAnimationFrame, against raising one of two stacked bare views and
//    the same script. p50 of 200; target at most 1.25x.
// Each timed step starts from a quiet event loop, and the loop sleeps while
// it waits, as the application's does. The open arms take turns at going
// first, after one uncounted open each.
// The shell's synchronous part (making the window, opening the tab, the
// activation's own work) is printed beside.
//
// Runs offscreen with the sandbox off, in a temporary home.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "bench/loop_bench.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/page_view.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;
using namespace tavelin::bench;

const int openRuns = getenv("OPENRUNS") ? atoi(getenv("OPENRUNS")) : 10;
constexpr int switchRuns = 200;

// Lets the work the previous step left (repaints, the engine's own tasks)
// run before the next step is timed, so no arm pays for the other's. Gives
// up waiting for a quiet loop after 200 ms.
void settle()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (dispatcher->processEvents(QEventLoop::AllEvents) && Clock::now() < until) {}
}

// CPU time of the calling thread.
double threadMillis()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The page's next animation frame, reported through its title.
std::string frameScript(int run)
{
    return R"({"expression":"requestAnimationFrame(() => { document.title = 'frame )" + std::to_string(run) +
           R"('; }); true"})";
}

struct TitleDelegate final : engine::VXBrowserViewDelegate {
    QString title;
    void browserViewDidChangeTitle(engine::VXBrowserView&, const QString& newTitle) override { title = newTitle; }
};

tabs::TabManager::Services services(engine::VXEngine& engine)
{
    return {.makePageView = tabs::makeEnginePageViews(engine),
            .history = tabs::noHistory(),
            .notifications = std::make_shared<tabs::NotificationHub>(),
            .logger = std::make_shared<base::Logger>()};
}

void closeEverything(engine::VXEngine& engine)
{
    waitFor([&] { return engine.liveViewCount() == 0; });
}

}  // namespace

int main(int argc, char** argv)
{
    test::TempDir home;
    const std::string folder = home.path().string();
    runInFolder(folder);
    auto server = test::FixtureServer::start();
    if (!server)
        fail(server.error().message);
    (*server)->route("/paint.html", {.body = R"(<!doctype html><title>new</title><p>Painted text</p><script>
new PerformanceObserver((list) => {
  for (const entry of list.getEntries())
    if (entry.name === 'first-contentful-paint') document.title = 'painted';
}).observe({type: 'paint', buffered: true});
</script>)"});
    (*server)->route("/frame.html", {.body = "<!doctype html><title>ready</title><p>A page</p>"});
    auto started = engine::VXEngine::start(argc, argv, std::make_shared<base::Logger>());
    if (!started)
        fail(started.error().description);
    engine::VXEngine& engine = **started;
    const QString paintURL = QString::fromStdString((*server)->url("/paint.html"));
    const QString frameURL = QString::fromStdString((*server)->url("/frame.html"));
    const QSize size(shell::MainWindowController::contentWidth, shell::MainWindowController::contentHeight);

    // One open of each arm, from a quiet loop: the time to the first
    // contentful paint and the synchronous part.
    struct Open {
        double total = 0;
        double sync = 0;
    };
    auto openWindow = [&] {
        settle();
        const auto start = Clock::now();
        auto window =
            std::make_unique<shell::MainWindowController>(true, shell::WindowServices{.tabs = services(engine)});
        tabs::Tab& tab =
            window->tabManager().open(paintURL, true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        window->show();
        Open open{.sync = millisSince(start)};
        waitFor([&] { return tab.title == QLatin1String("painted"); });
        open.total = millisSince(start);
        window->tabManager().close(tab);
        closeEverything(engine);
        window.reset();
        return open;
    };
    auto openBare = [&] {
        settle();
        TitleDelegate delegate;
        const auto start = Clock::now();
        auto window = std::make_unique<QWidget>();
        window->resize(size);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new engine::VXBrowserView(engine, paintURL);
        view->setDelegate(&delegate);
        layout->addWidget(view);
        window->show();
        Open open{.sync = millisSince(start)};
        waitFor([&] { return delegate.title == QLatin1String("painted"); });
        open.total = millisSince(start);
        view->setDelegate(nullptr);
        view->closeBrowser();
        closeEverything(engine);
        window.reset();
        return open;
    };
    // The first open of each pays for what the process loads once (fonts,
    // icons, the renderer's start-up code): not counted. Then the arms take
    // turns at going first, so neither always follows the other.
    openWindow();
    openBare();
    std::vector<double> shellOpen, bareOpen, shellOpenSync, bareOpenSync;
    for (int run = 0; run < openRuns; ++run) {
        Open shellRun, bareRun;
        if (run % 2 == 0) {
            shellRun = openWindow();
            bareRun = openBare();
        } else {
            bareRun = openBare();
            shellRun = openWindow();
        }
        shellOpen.push_back(shellRun.total);
        shellOpenSync.push_back(shellRun.sync);
        bareOpen.push_back(bareRun.total);
        bareOpenSync.push_back(bareRun.sync);
    }

    // Tab switches: two loaded pages each.
    auto window = std::make_unique<shell::MainWindowController>(true, shell::WindowServices{.tabs = services(engine)});
    tabs::TabManager& manager = window->tabManager();
    tabs::Tab& first = manager.open(frameURL, true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    tabs::Tab& second = manager.open(frameURL, false, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    window->show();
    waitFor([&] { return first.title == QLatin1String("ready") && second.title == QLatin1String("ready"); });

    QWidget bare;
    bare.resize(size);
    TitleDelegate bareDelegates[2];
    engine::VXBrowserView* bareViews[2];
    for (int i = 0; i < 2; ++i) {
        bareViews[i] = new engine::VXBrowserView(engine, frameURL, &bare);
        bareViews[i]->setGeometry(QRect(QPoint(0, 0), size));
        bareViews[i]->setDelegate(&bareDelegates[i]);
    }
    bare.show();
    waitFor([&] {
        return bareDelegates[0].title == QLatin1String("ready") && bareDelegates[1].title == QLatin1String("ready");
    });

    // Each timed switch starts after a pause of its own length, so the two
    // arms, taking turns, never lock to the engine's frame clock at phases
    // of their own.
    std::mt19937 random(21);
    std::uniform_int_distribution<int> pauseMicros(0, 20'000);
    auto pause = [&] {
        const auto until = Clock::now() + std::chrono::microseconds(pauseMicros(random));
        waitFor([&] { return Clock::now() >= until; });
        settle();
    };
    std::vector<double> shellSwitch, bareSwitch, shellSwitchSync;
    double shellCPU = 0;
    double bareCPU = 0;
    for (int run = 0; run < switchRuns; ++run) {
        {
            tabs::Tab& next = (run % 2 == 0) ? second : first;
            const QString expected = QStringLiteral("frame %1").arg(run);
            pause();
            const double cpu = threadMillis();
            const auto start = Clock::now();
            manager.activate(next);
            shellSwitchSync.push_back(millisSince(start));
            next.browser()->sendDevToolsMessage("Runtime.evaluate", frameScript(run),
                                                [](engine::VXResult<std::string>) {});
            waitFor([&] { return next.title == expected; });
            shellSwitch.push_back(millisSince(start));
            shellCPU += threadMillis() - cpu;
        }
        {
            const int next = (run + 1) % 2;
            const QString expected = QStringLiteral("frame %1").arg(run);
            pause();
            const double cpu = threadMillis();
            const auto start = Clock::now();
            bareViews[next]->raise();
            bareViews[next]->sendDevToolsMessage("Runtime.evaluate", frameScript(run),
                                                 [](engine::VXResult<std::string>) {});
            waitFor([&] { return bareDelegates[next].title == expected; });
            bareSwitch.push_back(millisSince(start));
            bareCPU += threadMillis() - cpu;
        }
    }

    const double openRatio = p50(shellOpen) / p50(bareOpen);
    const double switchRatio = p50(shellSwitch) / p50(bareSwitch);
    std::printf("open to first contentful paint, window   p50 %8.2f ms (synchronous part %6.2f ms)\n", p50(shellOpen),
                p50(shellOpenSync));
    std::printf("open to first contentful paint, bare     p50 %8.2f ms (synchronous part %6.2f ms)\n", p50(bareOpen),
                p50(bareOpenSync));
    std::printf("tab switch to next frame, window         p50 %8.2f ms (activate itself %6.3f ms)\n", p50(shellSwitch),
                p50(shellSwitchSync));
    std::printf("raise to next frame, bare                p50 %8.2f ms\n", p50(bareSwitch));
    std::printf("main thread's CPU time a switch: window %.3f ms, bare %.3f ms\n", shellCPU / switchRuns,
                bareCPU / switchRuns);
    std::printf("target: open p50 at most 1.1x the bare view's: %.2fx, %s\n", openRatio,
                openRatio <= 1.1 ? "met" : "MISSED");
    std::printf("target: switch p50 at most 1.25x the bare raise's: %.2fx, %s\n", switchRatio,
                switchRatio <= 1.25 ? "met" : "MISSED");

    for (engine::VXBrowserView* view : bareViews) {
        view->setDelegate(nullptr);
        view->closeBrowser();
    }
    manager.close(first);
    manager.close(second);
    closeEverything(engine);
    window.reset();
    engine.shutdown();
    return 0;
}

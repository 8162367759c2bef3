// What web accessibility costs a page load, and what the start-up check
// that keeps it off costs. Each arm is a child copy of this program with an
// engine of its own (the engine decides once per process), started as users
// start it; before each, the accessibility bus is told what a screen reader
// tells it:
//  - off: no screen reader (IsEnabled and ScreenReaderEnabled false); the
//    engine keeps pages unexposed.
//  - on: a screen reader running (both true); the engine exposes pages and
//    Qt's accessibility is active.
// A load is timed from making a bare view of the window's size to its page's
// title set one animation frame after the load event; a page of 400 links,
// buttons and paragraphs. p50 of each child's 15 loads, after one uncounted
// load; the arms take turns, three children each. The engine's check of the
// bus is timed beside (once per start).
//
// The arms need a display and a session bus: run it as
//   xvfb-run -a dbus-run-session -- build-bench/bench/web_accessibility_bench
// Without a display only the off arm runs, offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QVBoxLayout>
#include <QWidget>

#include "bench/engine_bench.h"
#include "tests/support/temp_dir.h"
#include "ui/engine/engine.h"
#include "ui/engine/web_accessibility.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr int loadsPerChild = 15;
constexpr int childrenPerArm = 3;

constexpr char program[] = "web_accessibility_bench";

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::exit(1);
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void waitFor(const std::function<bool()>& done)
{
    bench::runUntil(program, done);
}

struct TitleDelegate final : engine::VXBrowserViewDelegate {
    QString title;
    void browserViewDidChangeTitle(engine::VXBrowserView&, const QString& newTitle) override { title = newTitle; }
};

std::string page()
{
    std::string body = "<!doctype html><title>loading</title><main>";
    for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(i);
        body += "<p>Paragraph " + n + " with <a href='#a" + n + "'>link " + n + "</a> and <button>button " + n +
                "</button>.</p>";
    }
    body += R"(</main><script>
addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => { document.title = 'loaded'; })));
</script>)";
    return body;
}

// One arm: prints "check MS" (the off arm) and "loads MS" (the p50).
int runChild(int argc, char** argv, bool on)
{
    test::TempDir home;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    bench::useEngineHome(home.path());
    // The parent chose the platform: offscreen only where there is no display.
    if (platform.isEmpty())
        ::unsetenv("QT_QPA_PLATFORM");
    auto server = bench::startServer(program);
    server->route("/page.html", {.body = page()});
    auto started = bench::startEngine(program, argc, argv, std::make_shared<base::Logger>());
    engine::VXEngine& engine = *started;
    // The check the engine made at its start, made again here to time it.
    const auto start = Clock::now();
    const bool active = engine::assistiveTechnologyActive(QDBusConnection::sessionBus(), 250);
    std::printf("check %.3f\n", millisSince(start));
    if (active != on || qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY") != on)
        fail(std::string("the engine did not turn web accessibility ") + (on ? "on" : "off"));
    if (on) {
        // Qt reaches the accessibility bus after the application starts.
        const auto until = Clock::now() + std::chrono::seconds(10);
        waitFor([&] { return QAccessible::isActive() || Clock::now() > until; });
        if (!QAccessible::isActive())
            fail("Qt's accessibility did not come on");
    }
    const QString url = QString::fromStdString(server->url("/page.html"));
    auto load = [&] {
        TitleDelegate delegate;
        const auto start = Clock::now();
        QWidget window;
        window.resize(1280, 820);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new engine::VXBrowserView(engine, url);
        view->setDelegate(&delegate);
        layout->addWidget(view);
        window.show();
        waitFor([&] { return delegate.title == QLatin1String("loaded"); });
        const double took = millisSince(start);
        view->setDelegate(nullptr);
        view->closeBrowser();
        waitFor([&] { return engine.liveViewCount() == 0; });
        return took;
    };
    load();
    std::vector<double> loads;
    for (int i = 0; i < loadsPerChild; ++i)
        loads.push_back(load());
    std::printf("loads %.2f\n", median(loads));
    std::fflush(stdout);
    engine.shutdown();
    return 0;
}

struct ArmResult {
    double loads = 0;
    double check = -1;
};

// Starts the accessibility bus (as a desktop does) and says whether a
// screen reader runs.
void tellAccessibilityBus(bool screenReader)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.a11y.Bus");
    const QString path = QStringLiteral("/org/a11y/bus");
    if (bus.call(QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetAddress")), QDBus::Block,
                 10'000)
            .type() != QDBusMessage::ReplyMessage)
        fail("the accessibility bus did not start (is at-spi2-core installed?)");
    for (const char* name : {"IsEnabled", "ScreenReaderEnabled"}) {
        QDBusMessage set = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        set << QStringLiteral("org.a11y.Status") << QString::fromLatin1(name)
            << QVariant::fromValue(QDBusVariant(screenReader));
        if (bus.call(set, QDBus::Block, 10'000).type() != QDBusMessage::ReplyMessage)
            fail("the accessibility bus took no status");
    }
}

ArmResult runArm(const char* self, bool on, bool offscreen)
{
    if (!offscreen)
        tellAccessibilityBus(on);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (offscreen)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QString::fromLocal8Bit(self),
                {QStringLiteral("--arm"), on ? QStringLiteral("on") : QStringLiteral("off")});
    if (!child.waitForFinished(300'000) || child.exitCode() != 0)
        fail(std::string("the ") + (on ? "on" : "off") + " arm failed");
    ArmResult result;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("loads "))
            result.loads = line.mid(6).toDouble();
        else if (line.startsWith("check "))
            result.check = line.mid(6).toDouble();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--arm") == 0)
        return runChild(argc, argv, std::strcmp(argv[2], "on") == 0);
    // Only the bus decides.
    ::unsetenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY");
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    const bool display = std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    QCoreApplication application(argc, argv);
    std::vector<double> off, on, checks, onChecks;
    for (int i = 0; i < childrenPerArm; ++i) {
        // Turns at going first.
        for (const bool arm : i % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
            if (arm && !display)
                continue;
            const ArmResult result = runArm(argv[0], arm, !display);
            (arm ? on : off).push_back(result.loads);
            (arm ? onChecks : checks).push_back(result.check);
        }
    }
    std::printf("page load, web accessibility off: p50 %.1f ms (children: ", median(off));
    for (const double value : off)
        std::printf("%.1f ", value);
    std::printf(")\nstart-up check of the accessibility bus, off: p50 %.3f ms\n", median(checks));
    if (on.empty()) {
        std::printf("page load, web accessibility on: not run (needs DISPLAY and a session bus)\n");
        return 0;
    }
    std::printf("page load, web accessibility on: p50 %.1f ms (children: ", median(on));
    for (const double value : on)
        std::printf("%.1f ", value);
    std::printf(")\nstart-up check of the accessibility bus, on: p50 %.3f ms\non / off: %.2fx\n", median(onChecks),
                median(on) / median(off));
    return 0;
}

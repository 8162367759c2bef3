#pragma once
// For the whole-window live tests: the application as tavelin assembles it,
// without the core, in the child's engine, over the pages of a loopback
// fixture server (LiveWindowTest), and the user's keys and clicks on it.

#include <functional>

#include <QApplication>
#include <QFile>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/engine/engine.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::test {

// Runs on `arguments` (after the program's name) with `options`' start and
// search addresses; `body` runs once the window is shown, and the application
// quits after it unless it already does.
inline void runWindowApplication(engine::VXEngine& engine, const QStringList& arguments, shell::LaunchOptions options,
                                 const std::function<void(shell::AppDelegate&)>& body)
{
    QStringList all{QStringLiteral("tavelin")};
    all << arguments;
    bool ran = false;
    options.urls = shell::launchURLs(all);
    options.mockAgent = true;
    options.didLaunch = [&](shell::AppDelegate& app) {
        ran = true;
        body(app);
        if (!engine.isTerminating())
            engine.application().terminate();
    };
    shell::runApplication(engine, std::make_shared<base::Logger>(), std::move(options));
    EXPECT_TRUE(ran);
}

// In the child, before its engine starts: one offscreen screen larger than
// the window, so the window keeps its size and popups have room.
inline void useLargeScreen()
{
    const QString config = qEnvironmentVariable("HOME") + "/screens.json";
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 1920, "height": 1200,
                   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
}

// A served engine test whose child runs the whole window. A test routes its
// pages in routePages() and launches with run(); launchOptions() says what
// run() launches with unless the test gives its own.
class LiveWindowTest : public engine::test::ServedEngineTest {
protected:
    // `large`: the child's one screen is larger than the window (useLargeScreen).
    enum class Screen { standard, large };
    explicit LiveWindowTest(Screen screen = Screen::standard) : screen_(screen) {}

    void SetUp() override
    {
        if (engine::test::inEngineChild() && screen_ == Screen::large)
            useLargeScreen();
        ServedEngineTest::SetUp();
        if (engine::test::inEngineChild())
            routePages();
    }

    // In the child, once its server runs: the routes the test's pages need.
    virtual void routePages() {}

    // A start tab of "/start.html" and searches at "/search?q=", both on the
    // test's server.
    virtual shell::LaunchOptions launchOptions()
    {
        shell::LaunchOptions options;
        options.startTab = true;
        options.startURL = url("/start.html");
        options.searchPrefix = url("/search?q=");
        return options;
    }

    // Runs the application on `arguments` (after the program's name) with
    // `options`, or launchOptions(); `body` runs once the window is shown,
    // and the application quits after it unless it already does.
    void run(const QStringList& arguments, const std::function<void(shell::AppDelegate&)>& body)
    {
        run(arguments, launchOptions(), body);
    }
    void run(const QStringList& arguments, shell::LaunchOptions options,
             const std::function<void(shell::AppDelegate&)>& body)
    {
        runWindowApplication(engine(), arguments, std::move(options), body);
    }

private:
    Screen screen_;
};

// Activates `window`; false when it did not become active in time.
inline bool activate(QWidget& window)
{
    window.activateWindow();
    window.raise();
    return engine::test::waitUntil([&] { return QApplication::activeWindow() == &window; });
}

// A page tab that finished loading a web page and has its title.
inline bool loaded(const tabs::Tab& tab)
{
    return !tab.isLoading && tab.url.startsWith(QLatin1String("http")) && !tab.title.isEmpty();
}

// The key as the user types it: to the focused widget.
inline void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key, modifiers);
}

}  // namespace tavelin::test

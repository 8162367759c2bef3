#include "ui/engine/engine_test_support.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tavelin::engine::test {

namespace {

constexpr char childVariable[] = "TAVELIN_ENGINE_TEST_CHILD";
// How long one child test may run, engine start-up on a loaded machine included.
constexpr std::chrono::minutes childDeadline{4};

int programArgc = 0;
char** programArgv = nullptr;

std::string quoted(const QString& text)
{
    return nlohmann::json(text.toStdString()).dump();
}

}  // namespace

QStringList engineEnvironment(const QString& home)
{
    QStringList environment;
    // The tests' surroundings go on: their locale, zone and fonts, the buses
    // that are not there, and no filter list to download.
    for (const char* name :
         {"PATH", "LANG", "LC_ALL", "LANGUAGE", "TZ", "FONTCONFIG_FILE", "DBUS_SESSION_BUS_ADDRESS",
          "DBUS_SYSTEM_BUS_ADDRESS", "TAVELIN_FILTER_SOURCES", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment << QString::fromLatin1(name) + '=' + QString::fromLocal8Bit(value);
    for (const char* folder : {"data", "config", "cache", "runtime"})
        QDir().mkpath(home + '/' + folder);
    environment << "HOME=" + home << "XDG_DATA_HOME=" + home + "/data"
                << "XDG_CONFIG_HOME=" + home + "/config"
                << "XDG_CACHE_HOME=" + home + "/cache"
                << "XDG_RUNTIME_DIR=" + home + "/runtime"
                << "QT_QPA_PLATFORM=offscreen"
                << "QTWEBENGINE_DISABLE_SANDBOX=1";
    return environment;
}

ChildOutcome runChild(const QString& program, const QStringList& arguments, const QStringList& environment,
                      std::chrono::milliseconds deadline, const std::function<void(qint64 pid)>& whileRunning)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setEnvironment(environment);
    process.start();
    ChildOutcome outcome;
    if (!process.waitForStarted(30000)) {
        outcome.err = "could not start " + program.toStdString();
        return outcome;
    }
    if (whileRunning)
        whileRunning(process.processId());
    if (!process.waitForFinished(static_cast<int>(deadline.count()))) {
        outcome.timedOut = true;
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        process.waitForFinished(30000);
    }
    outcome.crashed = process.exitStatus() == QProcess::CrashExit;
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    return outcome;
}

bool inEngineChild()
{
    return std::getenv(childVariable) != nullptr;
}

void setProgramArguments(int argc, char** argv)
{
    programArgc = argc;
    programArgv = argv;
}

void runCurrentTestInChild()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
    tavelin::test::TempDir home;
    QStringList environment = engineEnvironment(QString::fromStdString(home.path().string()));
    environment << QString::fromLatin1(childVariable) + "=1";
    const ChildOutcome outcome =
        runChild(QString::fromLocal8Bit(programArgv[0]), {"--gtest_filter=" + name}, environment, childDeadline);
    EXPECT_FALSE(outcome.timedOut) << "the child did not end in time";
    EXPECT_EQ(outcome.exitCode, 0) << "child output:\n" << outcome.out << "\nchild errors:\n" << outcome.err;
    EXPECT_FALSE(outcome.crashed) << outcome.err;
    EXPECT_EQ(outcome.err.find(secretMarker), std::string::npos) << "a secret reached stderr";
    EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

VXResult<std::string> devtools(VXBrowserView& view, const std::string& method, const std::optional<std::string>& params)
{
    std::optional<VXResult<std::string>> answer;
    view.sendDevToolsMessage(method, params, [&answer](VXResult<std::string> result) { answer = std::move(result); });
    if (!waitUntil([&answer] { return answer.has_value(); }))
        return tl::unexpected(VXError{-1, "no answer to " + method + " in time"});
    return *answer;
}

std::string evaluate(VXBrowserView& view, const std::string& expression)
{
    const auto result = devtools(view, "Runtime.evaluate",
                                 R"({"expression":)" + quoted(QString::fromStdString(expression)) +
                                     R"(,"returnByValue":true,"awaitPromise":true})");
    if (!result)
        return "error " + result.error().description;
    const auto value = nlohmann::json::parse(*result, nullptr, false);
    if (!value.is_object() || !value.contains("result"))
        return "unexpected " + *result;
    return value["result"].value("value", nlohmann::json()).dump();
}

std::vector<std::string> RecordingDelegate::matching(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& line : events)
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

bool RecordingDelegate::has(const std::string& line) const
{
    return std::find(events.begin(), events.end(), line) != events.end();
}

void RecordingDelegate::browserViewDidChangeURL(VXBrowserView&, const QString& url)
{
    events.push_back("url " + url.toStdString());
}

void RecordingDelegate::browserViewDidChangeTitle(VXBrowserView&, const QString& title)
{
    events.push_back("title " + title.toStdString());
}

void RecordingDelegate::browserViewDidChangeLoading(VXBrowserView&, bool loading, bool canGoBack, bool canGoForward)
{
    events.push_back("loading " + std::to_string(loading) + " " + std::to_string(canGoBack) + " " +
                     std::to_string(canGoForward));
}

void RecordingDelegate::browserViewRequestsNewTab(VXBrowserView&, const QString& url, bool foreground)
{
    events.push_back("new-tab " + url.toStdString() + " " + std::to_string(foreground));
}

void RecordingDelegate::browserViewDidCommitDocument(VXBrowserView&, const QString& frameID, const QString& url)
{
    events.push_back("document " + frameID.toStdString() + " " + url.toStdString());
}

void RecordingDelegate::browserViewDidCommitNavigation(VXBrowserView&, const QString& url,
                                                       VXNavigationTransition transition)
{
    events.push_back("navigation " + url.toStdString() + " " + std::to_string(static_cast<int>(transition)));
}

void RecordingDelegate::browserViewDidFindMatches(VXBrowserView&, int count, int activeMatch, bool finalUpdate)
{
    events.push_back("find " + std::to_string(count) + " " + std::to_string(activeMatch) + " " +
                     std::to_string(finalUpdate));
}

void RecordingDelegate::browserViewDidReceiveDevToolsEvent(VXBrowserView&, const std::string& method,
                                                           const std::string& params)
{
    devToolsEvents.emplace_back(method, params);
}

void RecordingDelegate::browserViewDidClose(VXBrowserView&)
{
    ++closes;
    events.push_back("close");
}

void EngineTest::SetUp()
{
    if (!inEngineChild())
        return;  // The parent only runs the child.
    log_ = std::make_shared<base::CaptureSink>();
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log_});
    auto started = VXEngine::start(programArgc, programArgv, logger);
    ASSERT_TRUE(started) << started.error().description;
    engine_ = std::move(*started);
}

void EngineTest::TearDown()
{
    if (!engine_)
        return;
    // The tests' delegates and block handlers are gone with their bodies;
    // the views still ask for a page's late requests while they close.
    for (const auto& window : windows_)
        for (VXBrowserView* view : window->findChildren<VXBrowserView*>())
            view->setDelegate(nullptr);
    engine_->setShouldBlockHandler({});
    if (!engine_->isTerminating())
        engine_->application().terminate();
    EXPECT_TRUE(waitUntil([this] { return engine_->liveViewCount() == 0; })) << "views still open at the end";
    windows_.clear();
    engine_->shutdown();
    engine_.reset();
}

void ServedEngineTest::SetUp()
{
    EngineTest::SetUp();
    if (!inEngineChild())
        return;
    auto started = tavelin::test::FixtureServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    server_->route("/page.html", {.body = "<!doctype html><title>page</title>"});
}

VXBrowserView& ServedEngineTest::openLoadedPage(RecordingDelegate& delegate)
{
    VXBrowserView& view = openView(url("/page.html"), &delegate);
    waitForLoad(view, delegate);
    return view;
}

VXBrowserView& EngineTest::openView(const QString& url, VXBrowserViewDelegate* delegate)
{
    auto window = std::make_unique<QWidget>();
    window->resize(800, 600);
    auto* view = new VXBrowserView(*engine_, url);
    view->setDelegate(delegate);
    view->setParent(window.get());
    view->resize(800, 600);
    view->show();
    window->show();
    windows_.push_back(std::move(window));
    return *view;
}

void EngineTest::waitForLoad(VXBrowserView& view, RecordingDelegate& delegate)
{
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("navigation ").empty() && !view.isLoading(); }))
        << "the page did not load";
}

}  // namespace tavelin::engine::test

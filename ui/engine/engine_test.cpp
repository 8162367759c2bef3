#include "ui/engine/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

using tavelin::test::FixtureRequest;
using tavelin::test::FixtureResponse;
using tavelin::test::FixtureServer;
using tavelin::test::TempDir;

constexpr auto tavelinDeadline = std::chrono::minutes(3);

class QuitTest : public EngineTest {};

// Answers every quit request as told and counts them.
struct TerminateDelegate : VXApplicationDelegate {
    VXTerminateReply reply = VXTerminateReply::now;
    int asked = 0;
    VXTerminateReply applicationShouldTerminate() override
    {
        ++asked;
        return reply;
    }
};

TEST_F(QuitTest, WithNoViewTheLoopEndsOnALaterTurn)
{
    ENGINE_TEST_IN_CHILD();
    TerminateDelegate delegate;
    engine().application().setDelegate(&delegate);
    engine().application().terminate();
    EXPECT_TRUE(engine().isTerminating());
    engine().runMessageLoop();  // returns only because the quit ran
    EXPECT_EQ(delegate.asked, 1);
    engine().application().setDelegate(nullptr);
}

TEST_F(QuitTest, WaitsForAViewStillBeingCreated)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate recorder;
    VXBrowserView& view = openView("about:blank", &recorder);
    engine().application().terminate();
    EXPECT_EQ(engine().liveViewCount(), 1u);
    engine().runMessageLoop();
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(engine().liveViewCount(), 0u);
    view.setDelegate(nullptr);
}

TEST_F(QuitTest, TwoWaitersRunInOrderAtOneFlush)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate recorder;
    openView("about:blank", &recorder);
    std::vector<std::string> ran;
    engine().closeAllBrowsers([&] { ran.push_back("first " + std::to_string(recorder.closes)); });
    engine().closeAllBrowsers([&] { ran.push_back("second " + std::to_string(recorder.closes)); });
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
    // Both ran when the view had left the table, before its delegate heard of it.
    EXPECT_EQ(ran, (std::vector<std::string>{"first 0", "second 0"}));
    EXPECT_TRUE(waitUntil([&] { return recorder.closes == 1; }));
}

TEST_F(QuitTest, ACancellingDelegateKeepsEverythingRunningAndIsAskedAgain)
{
    ENGINE_TEST_IN_CHILD();
    auto server = FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
    ASSERT_TRUE(server);
    TerminateDelegate delegate;
    delegate.reply = VXTerminateReply::cancel;
    engine().application().setDelegate(&delegate);
    RecordingDelegate recorder;
    VXBrowserView& view = openView(QString::fromStdString((*server)->url("/a.html")), &recorder);
    engine().application().terminate();
    EXPECT_FALSE(engine().isTerminating());
    waitForLoad(view, recorder);
    EXPECT_EQ(evaluate(view, "document.title"), "\"Page A\"");
    EXPECT_EQ(recorder.closes, 0);

    delegate.reply = VXTerminateReply::later;  // anything but cancel proceeds at once
    engine().application().terminate();
    EXPECT_EQ(delegate.asked, 2);
    engine().runMessageLoop();
    EXPECT_EQ(recorder.closes, 1);
    engine().application().setDelegate(nullptr);
}

TEST_F(QuitTest, ASecondQuitChangesNothing)
{
    ENGINE_TEST_IN_CHILD();
    TerminateDelegate delegate;
    engine().application().setDelegate(&delegate);
    RecordingDelegate recorder;
    openView("about:blank", &recorder);
    engine().application().terminate();
    engine().application().terminate();
    engine().runMessageLoop();
    EXPECT_EQ(delegate.asked, 1);
    EXPECT_EQ(recorder.closes, 1);
    engine().application().setDelegate(nullptr);
}

TEST_F(QuitTest, AViewMadeWhileQuittingClosesAndTheLoopEnds)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate first;
    RecordingDelegate late;
    openView("about:blank", &first);
    engine().application().terminate();
    VXBrowserView& lateView = openView("about:blank", &late);
    engine().runMessageLoop();
    EXPECT_EQ(first.closes, 1);
    EXPECT_EQ(late.closes, 1);
    lateView.setDelegate(nullptr);
}

TEST_F(QuitTest, ClosingTheLastWindowQuits)
{
    ENGINE_TEST_IN_CHILD();
    TerminateDelegate delegate;
    engine().application().setDelegate(&delegate);
    RecordingDelegate recorder;
    VXBrowserView& view = openView("about:blank", &recorder);
    QTimer::singleShot(0, view.window(), [&view] { view.window()->close(); });
    engine().runMessageLoop();
    EXPECT_EQ(delegate.asked, 1);
    EXPECT_EQ(recorder.closes, 1);
    engine().application().setDelegate(nullptr);
}

TEST(EngineStartTest, AnApplicationMadeFirstIsError2)
{
    ENGINE_TEST_IN_CHILD();
    int argc = 1;
    char name[] = "engine_test";
    char* argv[] = {name, nullptr};
    QApplication first(argc, argv);
    const auto started = VXEngine::start(argc, argv, std::make_shared<base::Logger>());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (VXError{2, "QApplication was created before VXApplication."}));
}

// The program itself, as a user starts it.
class TavelinTest : public ::testing::Test {
protected:
    QStringList environment() const { return engineEnvironment(QString::fromStdString(home_.path().string())); }

    // Runs tavelin on `url` until `whileRunning` returns, then sends SIGTERM.
    ChildOutcome runUntil(const QString& url, const std::function<void(qint64)>& whileRunning,
                          QStringList extraEnvironment = {}, QStringList extraArguments = {})
    {
        return runChild(QString::fromUtf8(TAVELIN_BIN_DIR) + "/tavelin", extraArguments << url,
                        environment() + extraEnvironment, tavelinDeadline, [&](qint64 pid) {
                            whileRunning(pid);
                            ::kill(static_cast<pid_t>(pid), SIGTERM);
                        });
    }

    // Waits until the fixture has seen a request for `path`.
    bool waitForRequest(const std::string& path)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            if (request(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::optional<FixtureRequest> request(const std::string& path) const
    {
        for (const FixtureRequest& r : server_->requests())
            if (r.path == path)
                return r;
        return std::nullopt;
    }

    TempDir home_;
    std::unique_ptr<FixtureServer> server_ = std::move(*FixtureServer::start());
};

TEST_F(TavelinTest, ShowsThePageWhoseBeaconArrivesAndEndsWith0OnSigterm)
{
    server_->route("/beacon.html", FixtureResponse{
                                       .body = "<title>Beacon</title><script>"
                                               "navigator.sendBeacon('/beacon', 'hello');"
                                               "console.log('page says hello'); console.error('and fails');"
                                               "</script>",
                                   });
    bool sawPage = false;
    bool sawBeacon = false;
    const ChildOutcome outcome = runUntil(QString::fromStdString(server_->url("/beacon.html")), [&](qint64) {
        sawPage = waitForRequest("/beacon.html");
        sawBeacon = waitForRequest("/beacon");
    });
    EXPECT_TRUE(sawPage);
    EXPECT_TRUE(sawBeacon);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_FALSE(outcome.crashed) << outcome.err;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("Release of profile requested"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("page says hello"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("and fails"), std::string::npos) << outcome.err;
}

TEST_F(TavelinTest, ASessionCookieSurvivesARestart)
{
    server_->route("/set.html", FixtureResponse{.body = "<title>Set</title>",
                                                .headers = {{"Set-Cookie", "session=kept-across-restarts; Path=/"}}});
    server_->route("/check.html", FixtureResponse{.body = "<title>Check</title>"});
    const ChildOutcome first = runUntil(QString::fromStdString(server_->url("/set.html")), [&](qint64) {
        // The cookie is on disk once a later request carries it.
        ASSERT_TRUE(waitForRequest("/set.html"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const ChildOutcome second = runUntil(QString::fromStdString(server_->url("/check.html")),
                                         [&](qint64) { ASSERT_TRUE(waitForRequest("/check.html")); });
    EXPECT_EQ(second.exitCode, 0) << second.err;
    const auto check = request("/check.html");
    ASSERT_TRUE(check);
    std::string cookie;
    for (const auto& [name, value] : check->headers)
        if (strcasecmp(name.c_str(), "Cookie") == 0)
            cookie = value;
    EXPECT_NE(cookie.find("session=kept-across-restarts"), std::string::npos) << "Cookie: " << cookie;
}

// A loopback port nothing listened on a moment ago.
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listening(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(TavelinTest, NoRemoteDebuggingPortOpensWhateverAsksForOne)
{
    server_->route("/plain.html", FixtureResponse{.body = "<title>Plain</title>"});
    const std::uint16_t byVariable = freePort();
    const std::uint16_t byFlags = freePort();
    const std::uint16_t byArgument = freePort();
    bool anyListening = true;
    const ChildOutcome outcome =
        runUntil(QString::fromStdString(server_->url("/plain.html")),
                 [&](qint64) {
                     ASSERT_TRUE(waitForRequest("/plain.html"));
                     anyListening = listening(byVariable) || listening(byFlags) || listening(byArgument);
                 },
                 {"QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + QString::number(byVariable),
                  "QTWEBENGINE_CHROMIUM_FLAGS=--remote-debugging-port=" + QString::number(byFlags)},
                 {"--remote-debugging-port=" + QString::number(byArgument)});
    EXPECT_FALSE(anyListening);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;

    // Without the variable, Qt reads the arguments after --webEngineArgs.
    server_->route("/marked.html", FixtureResponse{.body = "<title>Marked</title>"});
    const std::uint16_t byMarker = freePort();
    const ChildOutcome marked = runChild(QString::fromUtf8(TAVELIN_BIN_DIR) + "/tavelin",
                                         {QString::fromStdString(server_->url("/marked.html")), "--webEngineArgs",
                                          "--remote-debugging-port=" + QString::number(byMarker)},
                                         environment(), tavelinDeadline, [&](qint64 pid) {
                                             ASSERT_TRUE(waitForRequest("/marked.html"));
                                             anyListening = listening(byMarker);
                                             ::kill(static_cast<pid_t>(pid), SIGTERM);
                                         });
    EXPECT_FALSE(anyListening);
    EXPECT_EQ(marked.exitCode, 0) << marked.err;
}

TEST_F(TavelinTest, StartFailuresPrintOneLineAndExit1)
{
    struct Case {
        const char* name;
        QStringList environment;
        const char* line;
    };
    std::vector<Case> cases = {
        {"missing helper", environment() << "QTWEBENGINEPROCESS_PATH=/nonexistent/QtWebEngineProcess",
         "tavelin: could not start the web engine: Could not load Qt WebEngine.\n"},
        {"helper not executable",
         environment() << "QTWEBENGINEPROCESS_PATH=" + QString::fromUtf8(TAVELIN_SOURCE_DIR) + "/README.md",
         "tavelin: could not start the web engine: Could not load Qt WebEngine.\n"},
    };
    if (::geteuid() == 0) {
        QStringList sandboxOn = environment();
        sandboxOn.removeIf([](const QString& entry) { return entry.startsWith("QTWEBENGINE_DISABLE_SANDBOX="); });
        cases.push_back({"root with the sandbox on", sandboxOn,
                         "tavelin: could not start the web engine: Qt WebEngine cannot run as root with its "
                         "sandbox on. Start it as a user, or with QTWEBENGINE_DISABLE_SANDBOX=1 to run pages "
                         "without the sandbox.\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = runChild(QString::fromUtf8(TAVELIN_BIN_DIR) + "/tavelin", {"data:text/html,x"},
                                              c.environment, tavelinDeadline);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.err, c.line);
    }
}

}  // namespace
}  // namespace tavelin::engine::test

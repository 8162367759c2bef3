// The session across launches of the application on one data folder: each
// launch is a process of its own, one after the other, like tavelin run
// again; the test reads the folder's store only between them.

#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/profile.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;

constexpr char reportMark[] = "launched with: ";
constexpr char loadedMark[] = "typed and loaded: ";

// An MCP client of session "tester" (a name of its own, which needs no
// secret) through tavelin-mcp on `socket`: initialize, then tab_open of
// `url`; gives what the bridge wrote once the call is answered.
std::string openAsAgent(const std::filesystem::path& socket, const QString& url)
{
    QProcess bridge;
    bridge.start(QString::fromUtf8(TAVELIN_BIN_DIR) + "/tavelin-mcp",
                 {"--socket", QString::fromStdString(socket.string()), "--session", "tester"});
    if (!bridge.waitForStarted(30000))
        return "not started";
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"tester","version":"1"}}})"
                 "\n"
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                 "\n");
    bridge.write(QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tab_open",)") +
                 R"("arguments":{"url":")" + url.toUtf8() + "\"}}}\n");
    QByteArray said;
    // Open until the call is answered: the bridge ends with its input.
    while (!said.contains(R"("id":2)") && bridge.waitForReadyRead(30000))
        said += bridge.readAllStandardOutput();
    bridge.closeWriteChannel();
    bridge.waitForFinished(30000);
    return said.toStdString();
}

// One launch, in the child: the data folder, the start page and the
// addresses come from the environment. It pins the tab of the address to
// pin and activates that of the address to activate, if any, prints the strip's tabs once loaded and then the pins ("*"
// before the active one); with an agent's address, an MCP client of the core (session "tester") opens it in a
// tab and the launch waits for its visit; with a text to type, types it into the address field, presses Return and
// prints the address the active tab loads; then quits.
class SessionLaunch : public engine::test::EngineTest {};

TEST_F(SessionLaunch, Once)
{
    if (!engine::test::inEngineChild() || qEnvironmentVariableIsEmpty("TAVELIN_TEST_DATA"))
        GTEST_SKIP() << "run by SessionLiveTest";
    const QString urls = qEnvironmentVariable("TAVELIN_TEST_URLS");
    QStringList arguments{QStringLiteral("tavelin")};
    arguments << urls.split(' ', Qt::SkipEmptyParts);
    // An agent's tab needs the core, which serves MCP clients on the data folder's socket.
    const QString agentURL = qEnvironmentVariable("TAVELIN_TEST_AGENT_URL");
    const std::string data = qEnvironmentVariable("TAVELIN_TEST_DATA").toStdString();
    runApplication(
        engine(), std::make_shared<base::Logger>(),
        LaunchOptions{
            .core = {.dataDirectory = data,
                     .bridge = agentURL.isEmpty() ? std::string() : std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"},
            .urls = launchURLs(arguments),
            .startTab = true,
            .mockAgent = agentURL.isEmpty(),
            .startURL = qEnvironmentVariable("TAVELIN_TEST_START"),
            .searchPrefix = qEnvironmentVariable("TAVELIN_TEST_SEARCH"),
            .coreDriver = {},
            .didLaunch =
                [&](AppDelegate& app) {
                    tabs::TabManager& manager = app.windowController()->tabManager();
                    EXPECT_TRUE(waitUntil([&] {
                        return !manager.tabs().empty() && std::ranges::all_of(manager.tabs(), [](const auto& tab) {
                            return !tab->isLoading && !tab->title.isEmpty();
                        });
                    }));
                    // A DevTools round trip on each tab, so its commit event, which travels
                    // apart from the load's end, has been handled.
                    std::size_t answered = 0;
                    for (const auto& tab : manager.tabs())
                        if (tab->browser())
                            tab->browser()->sendDevToolsMessage("Runtime.evaluate", R"({"expression":"1"})",
                                                                [&](auto) { ++answered; });
                    EXPECT_TRUE(waitUntil([&] { return answered == manager.tabs().size(); }));
                    const QString pin = qEnvironmentVariable("TAVELIN_TEST_PIN");
                    const QString activate = qEnvironmentVariable("TAVELIN_TEST_ACTIVATE");
                    for (const auto& tab : std::vector(manager.tabs())) {
                        if (!pin.isEmpty() && tab->url == pin)
                            manager.pin(*tab, std::nullopt);
                        if (!activate.isEmpty() && tab->url == activate)
                            manager.activate(*tab);
                    }
                    auto active = [&](const tabs::Tab* tab) { return tab == manager.activeTab() ? "*" : ""; };
                    std::ostringstream report;
                    for (const auto& tab : manager.tabs())
                        if (std::ranges::none_of(manager.pins(), [&](const auto& p) { return p->tab == tab; }))
                            report << active(tab.get()) << tab->url.toStdString() << ' ';
                    report << "| pins:";
                    for (const auto& pinned : manager.pins())
                        report << ' ' << active(pinned->tab.get()) << pinned->url.toStdString();
                    std::cout << reportMark << report.str() << std::endl;
                    if (!agentURL.isEmpty()) {
                        // The bridge blocks while the core opens the tab on this thread.
                        std::future<std::string> answer = std::async(std::launch::async, [&] {
                            return openAsAgent(std::filesystem::path(data) / "mcp.sock", agentURL);
                        });
                        EXPECT_TRUE(waitUntil(
                            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
                        const std::string said = answer.get();
                        EXPECT_NE(said.find(R"("id":2,"result")"), std::string::npos) << said;
                        EXPECT_TRUE(waitUntil([&] {
                            return std::ranges::any_of(manager.tabs(), [&](const auto& tab) {
                                return tab->owner && tab->url == agentURL && !tab->isLoading && !tab->title.isEmpty();
                            });
                        }));
                    }
                    if (const QString typed = qEnvironmentVariable("TAVELIN_TEST_TYPE"); !typed.isEmpty()) {
                        MainWindowController& window = *app.windowController();
                        window.activateWindow();
                        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &window; }));
                        window.focusOmnibox();
                        QLineEdit& field = window.navigationBar().field();
                        EXPECT_TRUE(waitUntil([&] { return field.hasFocus(); }));
                        QTest::keyClicks(&field, typed);
                        QTest::keyClick(&field, Qt::Key_Return);
                        tabs::Tab* tab = manager.activeTab();
                        EXPECT_TRUE(waitUntil([&] { return tab && tab->url.contains(QLatin1String("q=")); }));
                        std::cout << loadedMark << (tab ? tab->url.toStdString() : "") << std::endl;
                    }
                    engine().application().terminate();
                },
            .loopDidEnd = {},
        });
}

class SessionLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = tavelin::test::FixtureServer::start();
        ASSERT_TRUE(started);
        server = std::move(*started);
        for (const char* page : {"start", "a", "b", "c", "d", "e"})
            server->route(std::string("/") + page + ".html",
                          {.body = std::string("<title>") + page + "</title><p>" + page + "</p>"});
    }

    std::string at(const std::string& page) const { return server->url("/" + page + ".html"); }

    // Runs one launch on the data folder and gives its report.
    std::string launch(const std::vector<std::string>& pages, const std::string& pin = {},
                       const std::string& activate = {}, const std::string& type = {},
                       const std::string& agentPage = {})
    {
        std::string urls;
        for (const auto& page : pages)
            urls += at(page) + " ";
        tavelin::test::TempDir home;
        QStringList environment = engine::test::engineEnvironment(QString::fromStdString(home.path().string()));
        environment << "TAVELIN_ENGINE_TEST_CHILD=1"
                    << "TAVELIN_TEST_START=" + QString::fromStdString(at("start"))
                    << "TAVELIN_TEST_URLS=" + QString::fromStdString(urls)
                    << "TAVELIN_TEST_PIN=" + QString::fromStdString(pin.empty() ? pin : at(pin))
                    << "TAVELIN_TEST_ACTIVATE=" + QString::fromStdString(activate.empty() ? activate : at(activate))
                    << "TAVELIN_TEST_SEARCH=" + QString::fromStdString(server->url("/fallback?q="))
                    << "TAVELIN_TEST_TYPE=" + QString::fromStdString(type)
                    << "TAVELIN_TEST_AGENT_URL=" + QString::fromStdString(agentPage.empty() ? agentPage : at(agentPage))
                    << "TAVELIN_TEST_DATA=" + QString::fromStdString(dataFolder().string());
        const auto outcome =
            engine::test::runChild(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                                   {"--gtest_filter=SessionLaunch.Once"}, environment, std::chrono::seconds(120));
        EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
        lastLoaded = line(outcome.out, loadedMark);
        return line(outcome.out, reportMark);
    }

    // The rest of the line after `mark` in `out`.
    static std::string line(const std::string& out, std::string_view mark)
    {
        const auto found = out.find(mark);
        if (found == std::string::npos)
            return "no report";
        const auto start = found + mark.size();
        return out.substr(start, out.find('\n', start) - start);
    }

    std::filesystem::path dataFolder() const { return dataOverride.empty() ? data.path() : dataOverride; }

    // The data folder's store, open only between launches.
    std::shared_ptr<bindings::TavelinStore> store() const
    {
        return bindings::TavelinStore::create((data.path() / "profile.db").string());
    }

    std::vector<std::string> visited(bool includeAgent = true) const
    {
        std::vector<std::string> out;
        for (const auto& visit : store()->recentVisits(std::nullopt, 100, includeAgent))
            out.push_back(visit.url);
        std::ranges::sort(out);
        return out;
    }

    std::unique_ptr<tavelin::test::FixtureServer> server;
    tavelin::test::TempDir data;
    // Launches use this folder instead when set.
    std::filesystem::path dataOverride;
    // What the last launch's typed text loaded.
    std::string lastLoaded;
};

TEST_F(SessionLiveTest, TheLastSessionComesBackUnrecordedUnlessTheSettingIsOff)
{
    if (engine::test::inEngineChild())
        GTEST_SKIP();
    const std::string a = at("a"), b = at("b"), c = at("c"), d = at("d"), e = at("e");
    // With the core: an MCP client of session "tester" opens e in a tab of its own.
    EXPECT_EQ(launch({"a", "b", "c"}, "b", "c", {}, "e"), a + " *" + c + " | pins: " + b);
    EXPECT_EQ(visited(false), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(visited(), (std::vector<std::string>{a, b, c, e}));
    const auto agentVisits = store()->recentVisits(std::nullopt, 100, true);
    const auto agents = std::ranges::find_if(agentVisits, [&](const auto& visit) { return visit.url == e; });
    ASSERT_NE(agents, agentVisits.end());
    EXPECT_TRUE(agents->agent);
    EXPECT_EQ(agents->agentSession, std::optional<std::string>("tester"));

    // No address: the strip and the pin as left, no start tab, no agent's tab, and their loads are no visits.
    EXPECT_EQ(launch({}), a + " *" + c + " | pins: " + b);
    EXPECT_EQ(visited(), (std::vector<std::string>{a, b, c, e}));

    // An address goes after the restored tabs and is the active one.
    EXPECT_EQ(launch({"d"}), a + " " + c + " *" + d + " | pins: " + b);
    EXPECT_EQ(visited(), (std::vector<std::string>{a, b, c, d, e}));

    store()->setRestoreSession(false);
    EXPECT_EQ(launch({}), "*" + at("start") + " | pins: " + b);
    EXPECT_EQ(store()->restoreSession(), false);
}

TEST_F(SessionLiveTest, ASearchGoesToTheStoresEngineOrWithoutAStoreUnderTheFallback)
{
    if (engine::test::inEngineChild())
        GTEST_SKIP();
    server->route("/results", {.body = "<title>results</title>"});
    server->route("/fallback", {.body = "<title>fallback</title>"});
    const std::string prefix = server->url("/results?q=");
    store()->setSearchEngine(prefix);
    const auto requested = [&](const std::string& target) {
        return std::ranges::any_of(server->requests(), [&](const auto& request) { return request.target == target; });
    };
    launch({"a"}, {}, {}, "a b");
    EXPECT_TRUE(requested("/results?q=a+b")) << lastLoaded;
    EXPECT_FALSE(requested("/fallback?q=a%20b"));

    // profile.db a folder: no store, so the window's own prefix, percent-encoded.
    tavelin::test::TempDir broken;
    std::filesystem::create_directory(broken.path() / "profile.db");
    dataOverride = broken.path();
    launch({"a"}, {}, {}, "a b");
    EXPECT_TRUE(requested("/fallback?q=a%20b")) << lastLoaded;
}

}  // namespace
}  // namespace tavelin::shell

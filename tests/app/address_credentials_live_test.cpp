// An address with a user name and password, typed into the address field of
// the application as tavelin assembles it, with its core: the page signs in,
// and no copy of the address the window keeps, shows or hands an agent holds
// the password.

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/bridge_probe.h"
#include "tests/support/live_window_support.h"
#include "ui/app/library/bookmark_editor.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/profile.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;

constexpr char password[] = "secret";

class AddressCredentialsLiveTest : public tavelin::test::LiveWindowTest {
protected:
    void routePages() override
    {
        server_->route("/start.html", {.body = "<title>Start</title><p>start</p>"});
        server_->route("/auth", {.status = 401,
                                 .body = "<title>Denied</title><p>who are you</p>",
                                 .headers = {{"WWW-Authenticate", "Basic realm=\"fixture\""}}});
        // "ada:secret" in Base64.
        server_->route_authorized("/auth",
                                  "Basic YWRhOnNlY3JldA==", {.body = "<title>Signed in</title><p>welcome</p>"});
    }

    // Every text a widget of `window` shows as its title, tooltip, label or field.
    static QStringList shownTexts(QWidget& window)
    {
        QStringList texts{window.windowTitle(), window.toolTip()};
        for (QWidget* widget : window.findChildren<QWidget*>()) {
            texts << widget->windowTitle() << widget->toolTip();
            if (auto* label = qobject_cast<QLabel*>(widget))
                texts << label->text();
            if (auto* field = qobject_cast<QLineEdit*>(widget))
                texts << field->text();
        }
        return texts;
    }

    static std::string contents(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(AddressCredentialsLiveTest, ThePageSignsInAndNoCopyOfItsAddressHoldsThePassword)
{
    ENGINE_TEST_IN_CHILD();
    const std::filesystem::path data = engine().dataDirectory().toStdString();
    const QString plain = url("/auth");
    const QString typed = QString(plain).replace(QLatin1String("http://"), QLatin1String("http://ada:secret@"));
    LaunchOptions options = launchOptions();
    options.core = {.dataDirectory = data.string(), .bridge = std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"};
    bool ran = false;
    const auto body = [&](AppDelegate& app) {
        ran = true;
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_TRUE(waitUntil([&] { return manager.activeTab() && test::loaded(*manager.activeTab()); }));
        ASSERT_TRUE(test::activate(window));
        window.focusOmnibox();
        QLineEdit& field = window.navigationBar().field();
        ASSERT_TRUE(waitUntil([&] { return field.hasFocus(); }));
        QTest::keyClicks(&field, typed);
        QTest::keyClick(&field, Qt::Key_Return);
        tabs::Tab* tab = manager.activeTab();
        ASSERT_TRUE(waitUntil([&] { return tab->title == QLatin1String("Signed in") && !tab->isLoading; }));
        // A DevTools round trip, so the commit, which travels apart from the load's end, is recorded.
        bool answered = false;
        tab->browser()->sendDevToolsMessage("Runtime.evaluate", R"({"expression":"1"})",
                                            [&](auto) { answered = true; });
        ASSERT_TRUE(waitUntil([&] { return answered; }));

        EXPECT_EQ(tab->url, plain);
        EXPECT_EQ(field.text(), plain);
        // Bookmarked with Ctrl+D and pinned: both from the tab's address.
        ASSERT_TRUE(test::activate(window));
        test::key(Qt::Key_D, Qt::ControlModifier);
        ASSERT_NE(window.bookmarkPopover(), nullptr);
        window.bookmarkPopover()->close();
        manager.pin(*tab, std::nullopt);
        ASSERT_EQ(manager.pins().size(), 1u);
        EXPECT_EQ(manager.pins()[0]->url, plain);
        const QStringList shown = shownTexts(window);
        EXPECT_TRUE(shown.filter(QLatin1String(password)).isEmpty()) << shown.join(" | ").toStdString();

        // The bridge blocks while the core lists the tabs on this thread.
        std::future<std::string> listed =
            std::async(std::launch::async, [&] { return tavelin::test::run_bridge(data / "mcp.sock"); });
        ASSERT_TRUE(waitUntil([&] { return listed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const std::string tabsList = listed.get();
        EXPECT_NE(tabsList.find(plain.toStdString()), std::string::npos) << tabsList;
        EXPECT_EQ(tabsList.find(password), std::string::npos) << tabsList;

        ASSERT_TRUE(test::activate(window));
        window.focusOmnibox();
        ASSERT_TRUE(waitUntil([&] { return field.hasFocus(); }));
        QTest::keyClicks(&field, QStringLiteral("127.0.0.1"));
        OmniboxSuggestions& list = window.suggestions();
        ASSERT_TRUE(waitUntil([&] {
            return std::ranges::any_of(list.suggestions(),
                                       [&](const auto& row) { return row.url == plain.toStdString(); });
        }));
        for (const auto& row : list.suggestions()) {
            EXPECT_EQ(row.url.find(password), std::string::npos) << row.url;
            EXPECT_EQ(row.title.find(password), std::string::npos) << row.title;
        }
        QTest::keyClick(&field, Qt::Key_Escape);
    };
    options.didLaunch = [&](AppDelegate& app) {
        body(app);
        engine().application().terminate();
    };
    runApplication(engine(), std::make_shared<base::Logger>(), std::move(options));
    ASSERT_TRUE(ran);

    // Once the window has quit and the store is closed: the visit, the
    // session's pin and the bookmark under the plain address, and the
    // password nowhere in the file.
    auto store = bindings::TavelinStore::create((data / "profile.db").string());
    std::vector<std::string> visited;
    for (const auto& visit : store->recentVisits(std::nullopt, 100, true))
        visited.push_back(visit.url + " " + visit.title);
    EXPECT_NE(std::ranges::find(visited, plain.toStdString() + " Signed in"), visited.end());
    const auto session = store->latestSession();
    ASSERT_TRUE(session);
    std::vector<std::string> saved;
    for (const auto& savedWindow : session->session.windows)
        for (const auto& savedTab : savedWindow.tabs)
            saved.push_back(savedTab.url);
    EXPECT_NE(std::ranges::find(saved, plain.toStdString()), saved.end());
    const auto bookmarks = store->bookmarkChildren(std::nullopt);
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks[0].url, plain.toStdString());
    for (const char* file : {"profile.db", "profile.db-wal"})
        EXPECT_EQ(contents(data / file).find(password), std::string::npos) << file;
}

}  // namespace
}  // namespace tavelin::shell

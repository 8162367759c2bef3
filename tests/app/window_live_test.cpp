// The browser window on live pages, assembled by runApplication as tavelin
// assembles it: launch, menu keys, the address field, find, loading and
// history, the navigation bar's tint, the panes' geometry, secondary windows
// and the quit. Keys go to the focused widget once the window is active.

#include <filesystem>
#include <fstream>
#include <future>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/panel/agent_inspector_view_controller.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/browser_container.h"
#include "ui/app/shell/find_bar.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/engine/browser_view.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using tabs::Tab;
using tavelin::test::FixtureResponse;
using test::activate;
using test::key;
using test::loaded;

// The browser window is driven here as a user would drive it, against pages from a local server.
// routePages() sets up the pages that several tests share, and a test with pages of its own adds
// them before run(), which launches the application with the given addresses and calls the test's
// body with its AppDelegate. Loads, focus changes and animations finish later than the call that
// starts them, so the bodies wait for each result with waitUntil before they send the next key.
// The static helpers answer the questions that come up in many tests: whether the page has the
// focus, and which action stands for a menu command.
class WindowLiveTest : public tavelin::test::LiveWindowTest {
protected:
    WindowLiveTest() : LiveWindowTest(Screen::large) {}

    void routePages() override
    {
        // The page a new tab opens with; the tests compare a fresh tab's address with it.
        server_->route("/start.html", {.body = "<title>Start</title><p>start</p>"});
        server_->route("/a.html", {.body = "<title>A</title><p>page a</p>"});
        server_->route("/b.html", {.body = "<title>B</title><p>page b</p>"});
        // Stands for the search engine: the route is the bare path, and the text searched for
        // arrives in the query, as in /search?q=hello%20world.
        server_->route("/search", {.body = "<title>Results</title>"});
    }

    static bool pageFocused(const Tab& tab)
    {
        // The focus may sit on the content view itself or on a widget inside it, and both count.
        // With no focused widget, or a tab without a content view, the answer is false, so this
        // can be polled while the page is still being set up.
        QWidget* focus = QApplication::focusWidget();
        return focus && tab.contentView() && (focus == tab.contentView() || tab.contentView()->isAncestorOf(focus));
    }

    static QAction* menuAction(AppDelegate& app, const char* name, int tag = 0)
    {
        // Several actions can share one name and differ in their tag: "selectTabByNumber" with tag
        // 4 is the item for the fourth tab. An action without data reads as 0, which is why the
        // default tag finds the plain commands. Gives null if nothing matches.
        for (QAction* action : app.menu().commandActions())
            if (action->objectName() == QLatin1String(name) && action->data().toInt() == tag)
                return action;
        return nullptr;
    }

    static std::vector<QString> urls(const tabs::TabManager& manager)
    {
        std::vector<QString> result;
        for (const auto& tab : manager.tabs())
            result.push_back(tab->url);
        return result;
    }
};

TEST_F(WindowLiveTest, LaunchAddressesOpenInOrderTheFirstActive)
{
    ENGINE_TEST_IN_CHILD();
    // Three arguments make two tabs: the flag is passed over and the two addresses keep their
    // order.
    run({"--flag", url("/a.html"), "data:text/html,<title>b</title>b"}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_EQ(manager.tabs().size(), 2u);
        EXPECT_EQ(manager.tabs()[0]->url, url("/a.html"));
        EXPECT_TRUE(manager.tabs()[1]->url.startsWith("data:text/html"));
        EXPECT_EQ(manager.activeTab(), manager.tabs()[0].get());
        // The title comes from the page, so it can be compared once the first tab has loaded.
        ASSERT_TRUE(waitUntil([&] { return loaded(*manager.tabs()[0]); }));
        EXPECT_EQ(window.windowTitle(), QStringLiteral("A"));
        EXPECT_EQ(window.windowTitle(), manager.activeTab()->displayTitle());
    });
}

TEST_F(WindowLiveTest, LaunchWithoutAddressesEditsTheStartTabsAddress)
{
    ENGINE_TEST_IN_CHILD();
    run({}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_EQ(manager.tabs().size(), 1u);
        const Tab& start = *manager.tabs()[0];
        EXPECT_EQ(start.url, url("/start.html"));
        EXPECT_EQ(start.firstVisit, tabs::FirstVisit::skip) << "the start page's load is not recorded";
        ASSERT_TRUE(activate(window));
        QLineEdit& field = window.navigationBar().field();
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
        EXPECT_TRUE(field.isVisible());
        EXPECT_EQ(field.text(), url("/start.html"));
        // With everything selected, the first key typed replaces the old address.
        EXPECT_EQ(field.selectedText(), field.text()) << "all selected";
    });
}

TEST_F(WindowLiveTest, MenuKeysReachTheWindowFromAFocusedPage)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_TRUE(activate(window));
        Tab& first = *manager.activeTab();
        // Both conditions matter: keys go to the focused widget, and a page that has not loaded
        // has no text to select. On failure the message names the widget that held the focus
        // instead.
        ASSERT_TRUE(waitUntil([&] { return loaded(first) && pageFocused(first); }))
            << "focus on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");

        // The Edit menu works on the focused page.
        app.router().validate();
        // QAction::trigger() does nothing on a disabled action, so validate() has to bring the
        // items up to date with the focused page first.
        menuAction(app, "selectAll")->trigger();
        menuAction(app, "copy")->trigger();
        // The page puts its text on the clipboard some time after the trigger, so the content is
        // waited for.
        EXPECT_TRUE(waitUntil([] { return QApplication::clipboard()->text().contains(QLatin1String("page a")); }))
            << QApplication::clipboard()->text().toStdString();

        key(Qt::Key_T, Qt::ControlModifier);
        ASSERT_EQ(manager.tabs().size(), 2u);
        EXPECT_EQ(manager.activeTab()->url, url("/start.html"));
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &window.navigationBar().field(); }))
            << "a new tab edits its address";

        // A third tab makes the last one, index 2, different from the first tab's neighbour at
        // index 1. With two tabs, "last" and "next" would be the same tab and the two key checks
        // below would prove less.
        manager.open(url("/b.html"), false, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        manager.activate(first);
        ASSERT_TRUE(waitUntil([&] { return pageFocused(first); }));
        // There are three tabs and no ninth, so landing on index 2 shows that 9 means the last tab
        // and not a position.
        key(Qt::Key_9, Qt::ControlModifier);
        EXPECT_EQ(manager.activeTab(), manager.tabs()[2].get()) << "Ctrl+9 selects the last";
        manager.activate(first);
        ASSERT_TRUE(waitUntil([&] { return pageFocused(first); }));
        // A shifted bracket arrives as a brace.
        key(Qt::Key_BraceLeft, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(manager.activeTab(), manager.tabs()[2].get()) << "previous tab from the first is the last";

        // The View menu names the panel's state whenever it opens.
        QMenu* view = app.menu().menus()[3];
        QAction* panel = menuAction(app, "toggleAgentPane");
        // The pane opens and closes with an animation, and its collapsed state is read after
        // isAnimating() has turned false.
        window.toggleAgentPane();
        ASSERT_TRUE(waitUntil([&] { return !window.isAnimating(); }));
        ASSERT_FALSE(window.isCollapsed(MainWindowController::Pane::panel))
            << window.splitView().sizes().value(2) << " " << window.inspector().width();
        // The menu is not opened here. Emitting its signal by hand runs the same update of the
        // item's text that opening it would.
        emit view->aboutToShow();
        EXPECT_EQ(panel->text(), QStringLiteral("Hide Chat Panel"));
        window.toggleAgentPane();
        ASSERT_TRUE(waitUntil([&] { return !window.isAnimating(); }));
        emit view->aboutToShow();
        EXPECT_EQ(panel->text(), QStringLiteral("Show Chat Panel"));

        // Ctrl+C in a focused text field copies its selection.
        window.focusOmnibox();
        QLineEdit& field = window.navigationBar().field();
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
        field.setText(QStringLiteral("copy me"));
        // Four characters from position 0 of "copy me" are "copy", which is what the clipboard
        // must hold, not the whole text.
        field.setSelection(0, 4);
        // The focus and the selection have changed since the last validate(), and the shortcut of
        // a disabled action does not fire.
        app.router().validate();
        key(Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("copy"));

        // The page gets a key no item takes, and hands it back unhandled a
        // moment later: the strip must not change meanwhile.
        tabs::Tab* chat = manager.tabs().back().get();
        // Opening the panel has added a chat as a fourth tab at the end of the strip. Closing it
        // leaves the three from before, so that "Tab 4" has nothing to select.
        manager.close(*chat);
        manager.activate(first);
        ASSERT_EQ(manager.tabs().size(), 3u);
        ASSERT_TRUE(waitUntil([&] { return pageFocused(first); }));
        app.router().validate();
        EXPECT_FALSE(menuAction(app, "selectTabByNumber", 4)->isEnabled()) << "Tab 4 with three tabs";
        key(Qt::Key_4, Qt::ControlModifier);
        // The condition cannot become true, so this is a pause of the full 500 ms. It gives the
        // page time to hand the key back before the next line checks that the active tab is still
        // the same.
        engine::test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(manager.activeTab(), &first) << "Ctrl+4 does nothing";
    });
}

TEST_F(WindowLiveTest, TheAddressFieldLoadsAddressesAndSearches)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(activate(window));
        ASSERT_TRUE(waitUntil([&] { return loaded(tab); }));
        QLineEdit& field = window.navigationBar().field();
        // The field has to have the focus before it is cleared and typed into, since
        // focusOmnibox() may take effect later. The ASSERT ends this lambda and not the test, so a
        // failure here is recorded and the calling body carries on.
        auto type = [&](const QString& text) {
            window.focusOmnibox();
            ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
            field.clear();
            QTest::keyClicks(&field, text);
        };
        // Looks at what reached the server, not at what the tab says. The target includes the
        // query, so a search can be told from a plain request for /search.
        auto requested = [&](const std::string& target) {
            return waitUntil([&] {
                for (const auto& request : server_->requests())
                    if (request.target == target)
                        return true;
                return false;
            });
        };

        // A host with a port and no scheme must be taken as an address; as a search it would
        // arrive at /search.
        const QString typed = QStringLiteral("127.0.0.1:%1/b.html").arg(server_->port());
        type(typed);
        key(Qt::Key_Return);
        ASSERT_TRUE(requested("/b.html"));
        // The address can change before the page is done, so both are waited for together.
        ASSERT_TRUE(waitUntil([&] { return tab.url == url("/b.html") && loaded(tab); }));
        EXPECT_TRUE(waitUntil([&] { return pageFocused(tab); })) << "the page takes the focus";
        EXPECT_FALSE(field.isVisible());
        const AddressView& address = window.navigationBar().address();
        // The address view takes the field's place and shows the host alone, without the port or
        // the path.
        EXPECT_EQ(address.domain().text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(address.content().symbolDescription, QStringLiteral("Not secure"));

        type(QStringLiteral("hello world"));
        key(Qt::Key_Return);
        // The space between the words has to arrive as %20 in the query.
        EXPECT_TRUE(requested("/search?q=hello%20world"));
        ASSERT_TRUE(waitUntil([&] { return tab.url.contains(QLatin1String("/search?q=")) && loaded(tab); }))
            << tab.url.toStdString();
        // The loaded results take the focus: typing before that could lose keys to the page.
        ASSERT_TRUE(waitUntil([&] { return pageFocused(tab); }));

        // The engine asks for a page's icon once the page has loaded, on a
        // loaded machine well after the load: only page requests count.
        const auto pageRequests = [&] {
            // Targets are kept in order, so comparing two of these lists would show an extra
            // request as well as a different one.
            std::vector<std::string> pages;
            for (const auto& request : server_->requests())
                if (request.path != "/favicon.ico")
                    pages.push_back(request.target);
            return pages;
        };
        // Taken after the results page has loaded and has the focus, so its own request is already
        // in the list.
        const std::vector<std::string> before = pageRequests();
        const QString shown = tab.url;
        type(QStringLiteral("   "));
        key(Qt::Key_Return);
        // Another fixed pause: a load that should not happen can't be waited for, so the server
        // gets 300 ms in which one would show up.
        engine::test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(pageRequests(), before) << "blank text loads nothing";
        EXPECT_EQ(tab.url, shown);

        type(QStringLiteral("something else"));
        key(Qt::Key_Escape);
        // The typed text is dropped without a load, and the field holds the tab's address again.
        EXPECT_EQ(field.text(), tab.url) << "Escape restores the address";
        EXPECT_TRUE(waitUntil([&] { return pageFocused(tab); }));
    });
}

TEST_F(WindowLiveTest, FindFollowsTheActiveTab)
{
    ENGINE_TEST_IN_CHILD();
    // The word is in three paragraphs, "apple pie", "apple tart" and "apple", which gives the "of
    // 3" below. "Apples" in the title is not part of the page's text and does not count.
    server_->route("/apples.html",
                   {.body = "<title>Apples</title><p>apple pie</p><p>banana</p><p>apple tart</p><p>apple</p>"});
    run({url("/apples.html"), url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        Tab& apples = *manager.tabs()[0];
        Tab& other = *manager.tabs()[1];
        FindBar& bar = window.findBar();
        ASSERT_TRUE(activate(window));
        ASSERT_TRUE(waitUntil([&] { return loaded(apples) && pageFocused(apples); }));

        key(Qt::Key_F, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &bar.field(); }));
        EXPECT_TRUE(bar.isVisible());
        QTest::keyClicks(&bar.field(), QStringLiteral("apple"));
        // The engine may report counts while it is still searching. Waiting for isFinal along with
        // the text keeps a passing count from being taken for the result. On a timeout this
        // returns false and the assertion prints what the bar did show.
        auto shows = [&](const char* status) {
            return waitUntil([&] { return apples.find.isFinal && bar.status().text() == QLatin1String(status); });
        };
        ASSERT_TRUE(shows("1 of 3")) << bar.status().text().toStdString();
        // Return steps forward from match 1 to 2, and Shift+Return below steps back to 1.
        key(Qt::Key_Return);
        ASSERT_TRUE(shows("2 of 3")) << bar.status().text().toStdString();
        key(Qt::Key_Return, Qt::ShiftModifier);
        ASSERT_TRUE(shows("1 of 3")) << bar.status().text().toStdString();

        // The other tab has no bar; coming back shows this one's again.
        manager.activate(other);
        // The bar belongs to the tab's own search, so its visibility, its text and its status are
        // checked again after coming back to the first tab.
        EXPECT_FALSE(bar.isVisible());
        manager.activate(apples);
        EXPECT_TRUE(bar.isVisible());
        EXPECT_EQ(bar.field().text(), QStringLiteral("apple"));
        EXPECT_EQ(bar.status().text(), QStringLiteral("1 of 3"));

        // Switching tabs need not put the focus back into the bar, so the field gets it here.
        // Selecting all makes the new word replace "apple" and not extend it.
        bar.field().setFocus();
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &bar.field(); }));
        bar.field().selectAll();
        QTest::keyClicks(&bar.field(), QStringLiteral("zzz"));
        // isFinal may still be true from the search for "apple", so the query is checked too;
        // otherwise the old result could pass for the new one.
        ASSERT_TRUE(waitUntil([&] { return apples.find.query == QLatin1String("zzz") && apples.find.isFinal; }));
        EXPECT_EQ(bar.status().text(), QStringLiteral("Not found"));

        bar.field().selectAll();
        QTest::keyClicks(&bar.field(), QStringLiteral("apple"));
        ASSERT_TRUE(shows("1 of 3"));
        key(Qt::Key_Escape);
        EXPECT_FALSE(bar.isVisible());
        EXPECT_TRUE(waitUntil([&] { return pageFocused(apples); })) << "the page takes the focus";
        auto& view = static_cast<engine::VXBrowserView&>(*apples.contentView());
        // The script's value comes back in written form with its quotation marks, hence the
        // escaped quotes around the word.
        EXPECT_TRUE(waitUntil([&] { return engine::test::evaluate(view, "getSelection().toString()") == "\"apple\""; }))
            << "the match stays selected";

        manager.activate(other);
        ASSERT_TRUE(waitUntil([&] { return loaded(other) && pageFocused(other); }));
        // This tab has had no search, so there is no next match to go to and the key opens the bar
        // with the focus in its field.
        key(Qt::Key_G, Qt::ControlModifier);
        EXPECT_TRUE(bar.isVisible()) << "Ctrl+G without a query opens the bar";
        EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &bar.field(); }));
    });
}

TEST_F(WindowLiveTest, LoadingHistoryAndTheBarsTint)
{
    ENGINE_TEST_IN_CHILD();
    // The two seconds leave enough time to see the Stop item, the Stop button and the spinner
    // before the page arrives.
    server_->route("/slow.html", {.body = "<title>Slow</title>", .delay = std::chrono::seconds(2)});
    server_->route("/white.html", {.body = R"(<meta name="theme-color" content="#ffffff"><title>W</title>)"});
    server_->route("/black.html", {.body = R"(<meta name="theme-color" content="#000000"><title>K</title>)"});
    // No theme colour and a transparent background: the page gives the bar nothing to tint itself
    // with, which is the last row of the table below.
    server_->route("/clear.html", {.body = "<title>C</title><style>html,body{background:transparent}</style>"});
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        NavigationBar& bar = window.navigationBar();
        QAction* stop = menuAction(app, "stopLoading");
        ASSERT_TRUE(activate(window));
        ASSERT_TRUE(waitUntil([&] { return loaded(tab); }));
        // The item's enabled state is renewed by validate(), so each check of Stop in this test
        // has a call just before it.
        app.router().validate();
        EXPECT_FALSE(stop->isEnabled()) << "Stop only while loading";

        window.load(url("/slow.html"));
        ASSERT_TRUE(waitUntil([&] { return tab.isLoading; }));
        app.router().validate();
        EXPECT_TRUE(stop->isEnabled());
        EXPECT_EQ(bar.reloadButton().accessibleName(), QStringLiteral("Stop"));
        EXPECT_TRUE(bar.address().content().spinning);
        // The tab still counts as the old page until the new one takes over, so the title "Slow"
        // is asked for as well as the end of the load.
        ASSERT_TRUE(waitUntil([&] { return loaded(tab) && tab.title == QLatin1String("Slow"); }));
        app.router().validate();
        EXPECT_FALSE(stop->isEnabled());
        EXPECT_EQ(bar.reloadButton().accessibleName(), QStringLiteral("Reload"));
        EXPECT_FALSE(bar.address().content().spinning);

        // The history now holds /a.html and then /slow.html, with the tab at its end: there is a
        // page to go back to and none to go forward to.
        EXPECT_TRUE(bar.backButton().isEnabled());
        EXPECT_FALSE(bar.forwardButton().isEnabled());
        QTest::mouseClick(&bar.backButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return tab.url == url("/a.html") && loaded(tab); }));
        // The button's state may follow the load a little later, and a click on a disabled button
        // would do nothing.
        EXPECT_TRUE(waitUntil([&] { return bar.forwardButton().isEnabled(); }));
        QTest::mouseClick(&bar.forwardButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return tab.url == url("/slow.html") && loaded(tab); }));

        // The foreground has to stand out from the page's colour: nearly opaque black on white,
        // nearly opaque white on black, and the palette's own text colour where the page names no
        // colour.
        const struct {
            const char* path;
            QColor foreground;
        } tints[] = {
            {"/white.html", QColor::fromRgbF(0, 0, 0, 0.85f)},
            {"/black.html", QColor::fromRgbF(1, 1, 1, 0.92f)},
            {"/clear.html", QApplication::palette(&bar).color(QPalette::WindowText)},
        };
        for (const auto& row : tints) {
            SCOPED_TRACE(row.path);
            window.load(url(row.path));
            EXPECT_TRUE(waitUntil([&] {
                // QColor::rgb() leaves the alpha out, so the alpha is compared apart, with a
                // tolerance of 0.01 because a colour's channels are stored rounded: 0.85 may come
                // back slightly off. Address, load and colour are polled as one condition, since
                // the tint can settle after the page has loaded.
                const QColor shown = bar.foreground();
                return tab.url == url(row.path) && loaded(tab) && shown.rgb() == row.foreground.rgb() &&
                       std::abs(shown.alphaF() - row.foreground.alphaF()) < 0.01;
            })) << bar.foreground().name(QColor::HexArgb).toStdString();
        }
    });
}

TEST_F(WindowLiveTest, PanesAndPagesTakeTheWindowsGeometry)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html"), url("/b.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_TRUE(activate(window));
        EXPECT_EQ(window.size(), QSize(1280, 820));
        BrowserContainerViewController& container = window.container();
        NavigationBar& bar = window.navigationBar();
        QWidget& area = container.pageArea();
        EXPECT_EQ(bar.geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(bar.width(), container.width()) << "the bar spans the page pane";
        EXPECT_GE(bar.height(), NavigationBar::minimumHeight);
        // QRect::bottom() is the last row inside the rectangle: a bar 40 high at the top has
        // bottom() 39, and the page area starts at 40. The + 1 in the checks below is there for
        // the same reason.
        EXPECT_EQ(area.geometry().top(), bar.geometry().bottom() + 1);

        Tab& active = *manager.tabs()[0];
        Tab& background = *manager.tabs()[1];
        // The background tab's view is neither hidden nor left at an old size; it has the full
        // page area and lies beneath the active one.
        for (const Tab* tab : {&active, &background}) {
            EXPECT_EQ(tab->contentView()->geometry(), area.rect()) << "a tab opened before the first layout too";
            EXPECT_TRUE(tab->contentView()->isVisible());
        }
        // Since both views are visible, the stacking order decides what the user sees. childAt()
        // gives the widget on top at the centre, which may be one inside the active view.
        QWidget* top = area.childAt(area.rect().center());
        EXPECT_TRUE(top == active.contentView() || active.contentView()->isAncestorOf(top)) << "the active on top";

        window.showFindBar();
        FindBar& find = window.findBar();
        // The find bar is put between the navigation bar and the page area, so the area has to
        // move down by the bar's height; the two lines after this check the bar's own place.
        ASSERT_TRUE(
            waitUntil([&] { return find.isVisible() && area.geometry().top() == find.geometry().bottom() + 1; }));
        EXPECT_EQ(find.height(), FindBar::barHeight);
        EXPECT_EQ(find.geometry().top(), bar.geometry().bottom() + 1);
        EXPECT_TRUE(waitUntil([&] { return active.contentView()->geometry() == area.rect(); }));
        // Closing the find bar gives its rows back to the page area, which again begins right
        // below the navigation bar.
        key(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return area.geometry().top() == bar.geometry().bottom() + 1; }));

        EXPECT_TRUE(window.isCollapsed(MainWindowController::Pane::sidebar));
        EXPECT_EQ(window.sidebarPane().width(), 0) << "the sidebar starts collapsed";
        // Index 2 of the splitter is the panel.
        EXPECT_EQ(window.splitView().sizes().value(2), 0) << "the panel starts collapsed";
        EXPECT_TRUE(bar.sidebarButton().isVisible());
        menuAction(app, "toggleSidebar")->trigger();
        // While the animation runs the width passes through values in between, so it is measured
        // once the pane is at rest.
        ASSERT_TRUE(waitUntil([&] { return !window.isAnimating(); }));
        const int width = window.sidebarPane().width();
        EXPECT_GE(width, MainWindowController::sidebarMinimum);
        EXPECT_LE(width, MainWindowController::sidebarMaximum);
        // The bar's left edge, in the window's coordinates, has moved right to make room for the
        // open sidebar.
        EXPECT_GT(bar.mapTo(&window, QPoint(0, 0)).x(), NavigationBar::windowEdgeDistance);
        EXPECT_TRUE(waitUntil([&] { return !bar.sidebarButton().isVisible(); }));
        EXPECT_TRUE(waitUntil([&] { return active.contentView()->geometry() == area.rect(); }))
            << "views follow the page area";
    });
}

TEST_F(WindowLiveTest, SecondaryWindowsAndTheClosedPrimary)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& primary = *app.windowController();
        ASSERT_TRUE(activate(primary));
        MainWindowController& secondary = app.makeSecondaryWindow();
        // A new window takes the primary's size and is set off by 30 pixels each way, so that it
        // doesn't cover it exactly.
        EXPECT_EQ(secondary.pos(), primary.pos() + QPoint(30, 30));
        EXPECT_EQ(secondary.size(), primary.size());
        EXPECT_EQ(secondary.objectName(), QStringLiteral("tavelin.secondary"));
        // Two tabs of its own, so that the count of 2 further down shows the chat was not opened
        // here.
        secondary.tabManager().open(url("/b.html"), true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        secondary.tabManager().open(url("/a.html"), false, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        secondary.show();
        ASSERT_TRUE(activate(secondary));
        EXPECT_EQ(app.currentWindow(), &secondary);
        ASSERT_EQ(app.secondaryWindows(), std::vector<MainWindowController*>{&secondary});

        // A chat from a secondary window opens in the primary.
        const std::size_t primaryTabs = primary.tabManager().tabs().size();
        key(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_EQ(primary.tabManager().tabs().size(), primaryTabs + 1);
        EXPECT_TRUE(primary.tabManager().activeTab()->chat() != nullptr);
        EXPECT_EQ(secondary.tabManager().tabs().size(), 2u);

        // Close Window closes its tabs, then it; it leaves the list once idle.
        ASSERT_TRUE(activate(secondary));
        // QPointer turns null when its object is deleted. It tells a window that has merely left
        // the list from one that is really gone, and it can be read after the deletion, when the
        // reference secondary no longer can.
        QPointer<MainWindowController> gone(&secondary);
        key(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_TRUE(secondary.tabManager().tabs().empty());
        ASSERT_TRUE(waitUntil([&] { return app.secondaryWindows().empty(); }));
        EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }));
        EXPECT_EQ(app.currentWindow(), &primary);

        // A second window keeps the application running while the primary closes.
        MainWindowController& other = app.makeSecondaryWindow();
        other.tabManager().open(url("/b.html"), true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        other.show();
        // A size other than the one at launch, so the frame compared below is the one from closing
        // time.
        primary.resize(1100, 700);
        primary.close();
        EXPECT_FALSE(primary.isVisible());
        EXPECT_EQ(QSettings().value(QString::fromLatin1(MainWindowController::frameKey)).toByteArray(),
                  primary.saveGeometry())
            << "the primary keeps its frame";
        // A pause of 200 ms in which a quit set off by the primary's close would show.
        engine::test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(engine().isTerminating());
        // The closed primary and its tab manager still exist, but the manager has no window any
        // more. Requests that reach it from other threads must get an answer and not wait for a
        // window.
        tabs::TabManager& closed = primary.tabManager();
        EXPECT_EQ(closed.window(), nullptr);
        const std::size_t before = closed.tabs().size();
        // The call is made on another thread, while this one keeps polling in waitUntil and stays
        // free to do work the call may need from it. get() is called once the future is ready, so
        // it doesn't block here.
        auto opened = std::async(std::launch::async, [&] {
            return closed.openTab(url("/b.html").toStdString(),
                                  {.focus = false, .owner = "agent-1", .background = true});
        });
        ASSERT_TRUE(waitUntil([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(opened.get(), tl::unexpected(tabs::DriverError::other("the browser window is closed")));
        EXPECT_EQ(closed.tabs().size(), before) << "no tab made";
        // The same for an approval: with no window to show a sheet in, the answer is a refusal and
        // not an endless wait.
        auto approved = std::async(std::launch::async, [&] {
            return closed.requestApproval({.id = "1",
                                           .kind = tabs::ApprovalKind::navigate,
                                           .tab = std::nullopt,
                                           .origin = "",
                                           .summary = "Go",
                                           .requestedBy = ""});
        });
        ASSERT_TRUE(waitUntil([&] { return approved.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_FALSE(approved.get()) << "no window: no";

        // The last window's close quits.
        other.close();
        // With the primary closed already, this was the last window, so the engine starts to
        // terminate.
        EXPECT_TRUE(waitUntil([&] { return engine().isTerminating(); }));
    });
}

TEST_F(WindowLiveTest, QuitFromASheetEndsItBeforeAnyViewCloses)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_TRUE(activate(window));
        ASSERT_TRUE(waitUntil([&] { return loaded(*manager.activeTab()); }));
        // The request is answered when its sheet ends, so it has to wait on a thread of its own
        // while this one shows the sheet and sends the key.
        auto answer = std::async(std::launch::async, [&] {
            return manager.requestApproval({.id = "1",
                                            .kind = tabs::ApprovalKind::purchase,
                                            .tab = std::nullopt,
                                            .origin = url("/a.html").toStdString(),
                                            .summary = "Buy",
                                            .requestedBy = ""});
        });
        QDialog* sheet = nullptr;
        // Being visible is not enough: the quit key goes to the active window, and this test is
        // about a quit while the sheet has it.
        ASSERT_TRUE(waitUntil([&] {
            sheet = window.findChild<QDialog*>();
            return sheet && sheet->isVisible() && QApplication::activeWindow() == sheet;
        }));
        // No count of views is -1, so if the sheet never reports its end, the comparison below
        // fails.
        int viewsWhenEnded = -1;
        int result = 0;
        // The count is read inside the signal, at the moment the sheet ends; afterwards views may
        // already be closing. The variables are captured by reference and live in this body, which
        // waits for the answer before it reads them.
        QObject::connect(sheet, &QDialog::finished, sheet, [&](int code) {
            result = code;
            viewsWhenEnded = engine().liveViewCount();
        });
        const int views = engine().liveViewCount();
        key(Qt::Key_Q, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // Quitting counts as a refusal: the waiting thread gets false, and the sheet's own result
        // is the abort code.
        EXPECT_FALSE(answer.get());
        EXPECT_EQ(result, tabs::abortResponse);
        EXPECT_EQ(viewsWhenEnded, views) << "the sheet ends before any view closes";
        EXPECT_TRUE(engine().isTerminating());
        // A second quit changes nothing.
        engine().application().terminate();
        EXPECT_TRUE(engine().isTerminating());
    });
}

// Threads named "tavelin-adblock" in this process.
int adblockThreads()
{
    // Linux keeps a directory for each thread under /proc/self/task, with its name in the file
    // comm. A thread's name there holds at most 15 characters, and "tavelin-adblock" has exactly
    // 15, so it is compared whole. If a thread ends during the walk its file can't be read, the
    // name stays empty and it is not counted.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "tavelin-adblock" ? 1 : 0;
    }
    return count;
}

TEST_F(WindowLiveTest, ContentBlockingCancelsListedRequestsAndHidesListedElements)
{
    ENGINE_TEST_IN_CHILD();
    // A cache from an earlier run: the lists are compiled at start, nothing is downloaded.
    const std::filesystem::path cache = std::filesystem::path(engine().dataDirectory().toStdString()) / "adblock";
    // The folder and the list have to be in place before run(), because the lists are read when
    // the application starts.
    std::filesystem::create_directories(cache);
    // Two rules: the first blocks addresses that contain "/ad-banner.", such as /ad-banner.gif,
    // and the second hides div elements of class ad-slot on the host 127.0.0.1. The stream is a
    // temporary, so the file is written and closed by the end of this statement.
    std::ofstream(cache / "easylist.txt") << "/ad-banner.\n127.0.0.1##div.ad-slot\n";
    // The length is given because the bytes include zeros; without it the string would end at the
    // first one.
    const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                          "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                          43);
    // Both routes send the same image, so the path is the one thing that can make one fail and the
    // other load.
    server_->route("/ad-banner.gif", {.content_type = "image/gif", .body = gif});
    server_->route("/fine.gif", {.content_type = "image/gif", .body = gif});
    // The page reports through its title, made of the first image's result, the second's, and
    // whether the slot is hidden. The title stays "wait" until both images have answered. The
    // timer goes on after that, so a rule that hides the slot late still turns "shown" into
    // "hidden".
    server_->route("/ads.html", {.body = R"html(<title>wait</title><div class="ad-slot" id="slot">ad</div>
        <script>var seen = {}; function done(k, v) { seen[k] = v; }
        setInterval(function () {
          if (!seen.a || !seen.b) return;
          var hidden = getComputedStyle(document.getElementById('slot')).display === 'none';
          document.title = seen.a + ',' + seen.b + ',' + (hidden ? 'hidden' : 'shown');
        }, 50);</script>
        <img src="/ad-banner.gif" onload="done('a','load')" onerror="done('a','error')">
        <img src="/fine.gif" onload="done('b','load')" onerror="done('b','error')">)html"});
    run({}, [&](AppDelegate& app) {
        ASSERT_NE(app.contentBlocker(), nullptr);
        // The lists are compiled after the start; a page loaded before that would get its requests
        // through unfiltered.
        ASSERT_TRUE(waitUntil([&] { return app.contentBlocker()->service()->isReady(); }));
        tabs::TabManager& manager = app.windowController()->tabManager();
        EXPECT_EQ(manager.contentBlocker, app.contentBlocker());
        Tab& tab = *manager.activeTab();
        auto* view = qobject_cast<engine::VXBrowserView*>(tab.contentView());
        ASSERT_NE(view, nullptr);
        tab.browser()->loadURL(url("/ads.html"));
        ASSERT_TRUE(waitUntil([&] { return tab.title == "error,load,hidden"; })) << tab.title.toStdString();
        // The banner is the one blocked request. Hiding the slot is done by style and adds nothing
        // to the count.
        EXPECT_EQ(view->blockedRequestCount(), 1u);

        app.setAdblock(false);
        EXPECT_EQ(manager.contentBlocker, nullptr);
        // The query makes this a new address on the same route, so the page is loaded afresh
        // without the blocker.
        tab.browser()->loadURL(url("/ads.html?off"));
        ASSERT_TRUE(waitUntil([&] { return tab.title == "load,load,shown"; })) << tab.title.toStdString();
        // The count is kept across loads and stays at 1, since nothing was blocked this time.
        EXPECT_EQ(view->blockedRequestCount(), 1u);

        // Switching off took the blocker away from the tab manager, but the application still
        // holds it and its service. Switching on again must use that same service, and the thread
        // count of 1 shows that no second one was started.
        const auto service = app.contentBlocker()->service();
        app.setAdblock(true);
        EXPECT_EQ(app.contentBlocker()->service(), service);
        EXPECT_EQ(adblockThreads(), 1);
        MainWindowController& second = app.makeSecondaryWindow();
        // A window made after the switch gets the blocker too, not just the one that was open.
        EXPECT_EQ(second.tabManager().contentBlocker, app.contentBlocker());
    });
}

}  // namespace
}  // namespace tavelin::shell

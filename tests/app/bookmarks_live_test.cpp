// Bookmarks and the import offer in the application as tavelin assembles
// it, on live pages: Ctrl+D and its popup, the Bookmarks menu, the Bookmarks
// window with Edit > Delete, and the first launch's offer.

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/library/bookmark_editor.h"
#include "ui/app/library/bookmarks_window_controller.h"
#include "ui/app/library/import_offer_view.h"
#include "ui/app/library/import_views.h"
#include "ui/app/library/keyed_outline_view.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using tabs::Tab;
using test::activate;
using test::key;
using test::loaded;

// Fixture for the bookmark tests: it serves two small pages, gives the launch its own data
// directory and can plant another browser's profile. Each test body runs inside run(), which hands
// it the launched application.
class BookmarksLiveTest : public tavelin::test::LiveWindowTest {
protected:
    BookmarksLiveTest() : LiveWindowTest(Screen::large) {}

    // The titles matter as much as the addresses: "Page A" comes back below as the bookmark's
    // title and as the text of its menu item.
    void routePages() override
    {
        server_->route("/start.html", {.body = "<title>Start</title><p>start</p>"});
        server_->route("/a.html", {.body = "<title>Page A</title><p>page a</p>"});
    }

    // Starts from the base fixture's options and changes just the data directory, so whatever else
    // the base sets stays in force. HOME is read when this is called, so it must already point at
    // the home the test is to use.
    LaunchOptions launchOptions() override
    {
        LaunchOptions options = LiveWindowTest::launchOptions();
        options.core.dataDirectory = (qEnvironmentVariable("HOME") + "/data/tavelin").toStdString();
        return options;
    }

    // A Chromium-style profile with one bookmark under the configuration folder.
    static void writeChromeProfile()
    {
        const std::string root = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString() + "/google-chrome";
        // The directories must exist first, because an ofstream does not create them and would
        // fail without a word.
        std::filesystem::create_directories(root + "/Default");
        // The stream is a temporary, so the file is flushed and closed at the end of the statement
        // and is complete before a launch looks for it. "Default" ties the folder to the name
        // "Person 1", which the offer's label shows.
        std::ofstream(root + "/Local State") << R"({"profile":{"info_cache":{"Default":{"name":"Person 1"}}}})";
        std::ofstream(root + "/Default/Bookmarks")
            << R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"Imported","url":"https://imported.example/"}]}}})";
    }
};

// Follows one bookmark through its life: made by shortcut, found again by the same shortcut,
// opened from the menu into another tab, then deleted in the bookmarks window. The store is read
// directly at the start and the end, so the checks do not rest on the widgets alone.
TEST_F(BookmarksLiveTest, APageBookmarkedWithCtrlDIsListedOpenedAndDeleted)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/a.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        ASSERT_TRUE(activate(window));
        Tab& page = *manager.activeTab();
        ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
        std::shared_ptr<bindings::TavelinStore> store = app.libraryServices().profile->store();
        ASSERT_TRUE(store);
        int posts = 0;
        // Counts change posts, to tell a shortcut that writes a bookmark from one that just opens
        // the editor.
        app.libraryServices().notifications->observe(tabs::bookmarksDidChange, [&] { ++posts; });
        app.router().validate();

        key(Qt::Key_D, Qt::ControlModifier);
        library::BookmarkEditor* popup = window.bookmarkPopover();
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(popup->heading().text(), QStringLiteral("Bookmark Added"));
        const QWidget& address = window.navigationBar().address();
        // The point at y = height lies on the first row below the address field, so the popup must
        // touch the field's lower edge. A field 30 high at screen row 40 puts the popup's top at
        // 70.
        EXPECT_EQ(popup->frameGeometry().top(), address.mapToGlobal(QPoint(0, address.height())).y());
        auto top = store->bookmarkChildren(std::nullopt);
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0].title, "Page A");
        EXPECT_EQ(top[0].url, url("/a.html").toStdString());
        EXPECT_EQ(posts, 1);
        popup->close();

        ASSERT_TRUE(activate(window));
        // The page is already bookmarked, so the same shortcut now edits. The count staying at 1
        // shows that nothing was written a second time.
        key(Qt::Key_D, Qt::ControlModifier);
        ASSERT_NE(window.bookmarkPopover(), nullptr);
        EXPECT_EQ(window.bookmarkPopover()->heading().text(), QStringLiteral("Edit Bookmark"));
        EXPECT_EQ(posts, 1);
        window.bookmarkPopover()->close();

        // A data address cannot be bookmarked; choosing the bookmark loads it there.
        Tab& data = manager.open(QStringLiteral("data:text/html,<title>D</title>d"), true, nullptr, std::nullopt,
                                 tabs::FirstVisit::record, false);
        ASSERT_TRUE(waitUntil([&] { return !data.isLoading && data.title == QLatin1String("D"); }));
        ASSERT_TRUE(activate(window));
        // Validation comes after the data tab is active and loaded, so that the state read next
        // belongs to that tab and not to Page A.
        app.router().validate();
        EXPECT_FALSE(app.router().stateOf(MenuAction::bookmarkPage, 0).enabled);
        QMenu& menu = app.bookmarksMenu().menu();
        // The signal is emitted by hand so that whatever listens for the menu's opening runs
        // without a menu popping up; the items are read after it.
        emit menu.aboutToShow();
        QAction* listed = nullptr;
        for (QAction* item : menu.actions())
            if (item->text() == QLatin1String("Page A"))
                listed = item;
        ASSERT_NE(listed, nullptr);
        listed->trigger();
        // The address is watched on the data tab itself, and the count of two tabs below shows
        // that the bookmark replaced its page and opened no third tab.
        EXPECT_TRUE(waitUntil([&] { return data.url == url("/a.html") && !data.isLoading; })) << data.url.toStdString();
        EXPECT_EQ(manager.tabs().size(), 2u);

        // Ctrl+Alt+B shows the window with it; Edit > Delete removes it.
        key(Qt::Key_B, Qt::ControlModifier | Qt::AltModifier);
        library::BookmarksWindowController* bookmarks = app.bookmarksWindow();
        ASSERT_NE(bookmarks, nullptr);
        ASSERT_TRUE(activate(*bookmarks));
        ASSERT_EQ(bookmarks->model().roots().size(), 1u);
        library::KeyedOutlineView& outline = bookmarks->outline();
        outline.setFocus();
        // Deleting acts on the selection, so the outline gets focus and a selected row before the
        // router validates. The Rows flag widens the single index to its whole row.
        outline.selectionModel()->select(bookmarks->model().index(0, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        app.router().validate();
        ASSERT_TRUE(app.router().stateOf(MenuAction::deleteSelection, 0).enabled);
        app.router().perform(MenuAction::deleteSelection, 0);
        EXPECT_TRUE(store->bookmarkChildren(std::nullopt).empty());
        EXPECT_TRUE(bookmarks->model().roots().empty());
        // isHidden() tells whether the label itself was hidden, whatever the visibility of its
        // parents, so this checks the empty state directly.
        EXPECT_FALSE(bookmarks->emptyLabel().isHidden());
    });
}

TEST_F(BookmarksLiveTest, TheFirstLaunchOffersAnotherBrowsersProfileOnce)
{
    ENGINE_TEST_IN_CHILD();
    writeChromeProfile();
    // Lives outside the callback because the second offer is ended by the quit, after the callback
    // has returned; the count is checked once run() is back.
    int ended = 0;
    run({}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        auto* offer = window.findChild<library::ImportOfferView*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(offer, nullptr);
        EXPECT_TRUE(offer->isVisible());
        EXPECT_EQ(offer->windowModality(), Qt::WindowModal);
        // The flag is already set while the offer is still open, so a launch that ends without an
        // answer counts as offered too.
        EXPECT_TRUE(QSettings().value(QString::fromLatin1(AppDelegate::importOfferedKey)).toBool());
        const auto* name = offer->findChild<QLabel*>(QStringLiteral("name"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), QStringLiteral("Google Chrome \u2013 Person 1"));
        // Escape closes it.
        QTest::keyClick(offer, Qt::Key_Escape);
        // Waits until the view is no longer a child of the window, which is more than being
        // hidden; otherwise the next lookup could find the old one.
        EXPECT_TRUE(waitUntil([&] { return !window.findChild<library::ImportOfferView*>(); }));

        // What the next launch does: nothing.
        app.offerImportOnFirstLaunch(window);
        EXPECT_EQ(window.findChild<library::ImportOfferView*>(), nullptr);

        // Offered again (a fresh user), imported from, then ended by the quit.
        QSettings().remove(QString::fromLatin1(AppDelegate::importOfferedKey));
        // With the flag removed the same call that did nothing a moment ago makes an offer, so the
        // flag alone decided it.
        app.offerImportOnFirstLaunch(window);
        auto* again = window.findChild<library::ImportOfferView*>();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->closeButton().text(), QStringLiteral("Not Now"));
        // Index 0 is the planted profile. The import finishes later, hence the wait before the
        // button's text and the store are read.
        app.importer().importSource(0);
        ASSERT_TRUE(waitUntil([&] { return app.importer().anyDone(); }));
        EXPECT_EQ(again->closeButton().text(), QStringLiteral("Done"));
        EXPECT_EQ(app.libraryServices().profile->store()->bookmarksForUrl("https://imported.example/").size(), 1u);
        // The offer is left open on purpose: the quit must finish it with the abort response. The
        // lambda writes to a local of the test, which outlives run().
        QObject::connect(again, &QDialog::finished, [&](int result) {
            EXPECT_EQ(result, tabs::abortResponse);
            ++ended;
        });
    });
    EXPECT_EQ(ended, 1);
}

// The counterpart without a planted profile. The flag is set all the same, so finding nothing uses
// up the first launch's offer, and the settings view says so in words instead of showing an empty
// list.
TEST_F(BookmarksLiveTest, NothingFoundOffersNothing)
{
    ENGINE_TEST_IN_CHILD();
    run({}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        EXPECT_EQ(window.findChild<library::ImportOfferView*>(), nullptr);
        EXPECT_TRUE(QSettings().value(QString::fromLatin1(AppDelegate::importOfferedKey)).toBool());
        EXPECT_TRUE(app.importer().detected());
        library::ImportSettings tab(app.importer(), {});
        const auto* empty = tab.findChild<QLabel*>(QStringLiteral("empty"));
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->text(), QStringLiteral("No other browsers found on this computer."));
    });
}

}  // namespace
}  // namespace tavelin::shell

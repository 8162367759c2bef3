// Downloads and site permission prompts in the window as tavelin assembles
// it, on pages of a loopback server: files land in $HOME/Downloads of the
// child's own home, and pages see the answers given in the window's sheets.

#include <sys/xattr.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/downloads/download_manager.h"
#include "ui/app/downloads/downloads_button.h"
#include "ui/app/downloads/downloads_view.h"
#include "ui/app/panel/dbus_test_support.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/permission_prompter.h"
#include "ui/app/updates/update_test_support.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using State = downloads::DownloadItem::State;
using tabs::Tab;

// The middle part holds a zero byte, so its length is given; a plain C string would end at once.
// The 12 takes in the literal's closing zero after its eleven characters, which makes 9 + 12 + 7 =
// 28 bytes in all. Such content shows up a transfer that treats the file as text.
const std::string reportBytes = std::string("%PDF-1.4\n") + std::string("\0\x01\x02\xff binary", 12) + "\n%%EOF\n";

// Fixture for downloads and permission prompts. Its pages report what they were told through their
// titles, so a test acts on the window, waits for a title with titled(), and looks at the sheets
// and the list through the helpers below. The media and notification tests build on the same
// parts.
class DownloadsLiveTest : public tavelin::test::LiveWindowTest {
protected:
    void routePages() override
    {
        // The attachment header makes the engine download the file instead of showing it, and sets
        // the name it is saved under.
        const std::vector<std::pair<std::string, std::string>> attachment{
            {"Content-Disposition", "attachment; filename=\"report.pdf\""}};
        server_->route("/files/report.pdf",
                       {.content_type = "application/pdf", .body = reportBytes, .headers = attachment});
        // 64 KiB in 4 KiB slices, one every 100 ms: long enough to act on.
        server_->route("/slow/report.pdf", {.content_type = "application/pdf",
                                            .body = std::string(64 * 1024, 'x'),
                                            .headers = attachment,
                                            .slice_bytes = 4096,
                                            .slice_interval = std::chrono::milliseconds(100)});
        server_->route("/links.html", {.body = "<title>Links</title><a id=dl href=\"/files/report.pdf\">report</a>"});
        // The page asks as soon as it loads, and its title turns from "asking" into the answer,
        // such as "granted".
        server_->route("/notify.html", {.body = "<title>asking</title><script>"
                                                "Notification.requestPermission().then(p => document.title = p);"
                                                "</script>"});
        // The title carries the error code of the geolocation standard: 1 for a refused
        // permission, 2 for a position that could not be found.
        server_->route("/where.html", {.body = "<title>asking</title><script>"
                                               "navigator.geolocation.getCurrentPosition("
                                               "() => document.title = 'located',"
                                               "e => document.title = 'error ' + e.code);"
                                               "</script>"});
        server_->route("/media.html", {.body = "<title>asking</title><script>"
                                               "navigator.mediaDevices.getUserMedia({video: true, audio: true})"
                                               ".then(() => document.title = 'streaming',"
                                               "e => document.title = 'error ' + e.name);"
                                               "</script>"});
    }

    // Built afresh and not from the base fixture's options, so settings made there do not carry
    // over.
    LaunchOptions launchOptions() override
    {
        LaunchOptions options;
        options.startTab = false;
        options.startURL = url("/links.html");
        return options;
    }

    // The tab must already have a browser whose widget is the engine's view, since the result of
    // the cast is dereferenced at once.
    static engine::VXBrowserView& page(Tab& tab)
    {
        return *qobject_cast<engine::VXBrowserView*>(&tab.browser()->widget());
    }

    // A notification server of the test's own on a bus of its own, and the
    // launch that sends to it.
    struct Desktop {
        // Declared before the server because the server's initializer connects to it; members are
        // destroyed in reverse, so the bus also outlasts the server.
        panel::test::PrivateBus bus;
        updates::test::FakeNotificationServer server{bus.connect(QStringLiteral("server"))};

        LaunchOptions options()
        {
            LaunchOptions options;
            options.startTab = false;
            // A second connection to the same private bus, so what the application sends reaches
            // the test's server and not the desktop of whoever runs the tests.
            options.notificationBus = bus.connect(QStringLiteral("app"));
            return options;
        }
    };

    // Asks for a finished load as well as the title, so a title set while the page is still
    // loading does not count yet.
    static bool titled(const Tab& tab, const QString& title) { return !tab.isLoading && tab.title == title; }

    static QString downloadsFolder() { return qEnvironmentVariable("HOME") + "/Downloads"; }

    // Gives null until the popover exists, so callers wait on it first. An existing popover may
    // still be closed, which is why one test checks its visibility as well.
    static downloads::DownloadsView* list(MainWindowController& window)
    {
        return window.downloadsPopover() ? window.downloadsPopover()->findChild<downloads::DownloadsView*>() : nullptr;
    }

    // Permission sheets are direct children of their window and are known by object name.
    // Visibility is part of the test, so a sheet that has been answered but not yet deleted counts
    // as gone.
    static QDialog* permissionSheet(MainWindowController& window)
    {
        for (QDialog* dialog : window.findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (dialog->objectName() == QLatin1String(tabs::PermissionPrompter::sheetName) && dialog->isVisible())
                return dialog;
        return nullptr;
    }

    // Clicks the first button whose text matches exactly and stops there. Without a match the
    // failure is recorded but the test goes on, so a later wait may fail as well.
    static void press(QDialog& sheet, const QString& title)
    {
        for (QPushButton* button : sheet.findChildren<QPushButton*>())
            if (button->text() == title)
                return button->click();
        ADD_FAILURE() << "no button " << title.toStdString();
    }
};

// Follows one download from a click in the page to the finished file: its place, its bytes, the
// origin stored with it and the row in the list.
TEST_F(DownloadsLiveTest, ALinksDownloadLandsInDownloadsWithItsOrigin)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "Links"); }));
        // The click is made by script inside the page, so the download starts from the link as a
        // user's would, and not through startDownload().
        engine::test::evaluate(page(tab), "document.getElementById('dl').click()");

        ASSERT_TRUE(waitUntil([&] { return list(window) && window.downloadsPopover()->isVisible(); }))
            << "the list opens as the download starts";
        downloads::DownloadManager& downloads = window.downloads();
        ASSERT_EQ(downloads.items().size(), 1u);
        const downloads::DownloadItem& item = *downloads.items().front();
        ASSERT_TRUE(waitUntil([&] { return item.state() != State::inProgress; }));
        EXPECT_EQ(item.state(), State::complete);
        const QString path = downloadsFolder() + "/report.pdf";
        EXPECT_EQ(item.fileURL().toLocalFile(), path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), reportBytes);

        char origin[512];
        // getxattr returns the length of the value, or -1 on failure, and adds no closing zero.
        // The size therefore has to be checked before it is used to build the string.
        const ssize_t size = ::getxattr(QFile::encodeName(path).constData(),
                                        downloads::DownloadManager::originAttribute, origin, sizeof origin);
        ASSERT_GT(size, 0) << "no origin attribute";
        EXPECT_EQ(std::string(origin, static_cast<std::size_t>(size)), url("/files/report.pdf").toStdString());

        downloads::DownloadsView& view = *list(window);
        ASSERT_EQ(view.rows().size(), 1);
        // The expected text is made with the same locale call, so the check holds in other
        // languages too; in English the 28 bytes read "28 bytes".
        EXPECT_EQ(view.rows()[0]->findChild<QLabel*>("status")->text(),
                  QLocale().formattedDataSize(static_cast<qint64>(reportBytes.size()), 2, QLocale::DataSizeSIFormat));
        EXPECT_EQ(view.rows()[0]->button().accessibleName(), "Show in File Manager");
        EXPECT_TRUE(window.downloadsButton().isVisible());
        // With nothing under way there is no progress to draw, so the button stays visible but has
        // no fraction.
        EXPECT_EQ(window.downloadsButton().fraction(), std::nullopt);
    });
}

// Starts the slow file twice so that both transfers overlap, then cancels one and retries it. The
// other must come through with its state and name untouched by that.
TEST_F(DownloadsLiveTest, TwoOfOneNameGetTwoNamesAndACanceledOneIsRetried)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "Links"); }));
        downloads::DownloadManager& downloads = window.downloads();
        tab.browser()->startDownload(url("/slow/report.pdf"));
        tab.browser()->startDownload(url("/slow/report.pdf"));
        ASSERT_TRUE(waitUntil([&] { return downloads.items().size() == 2; }));
        // The list is newest first: index 1 is the download started first and has the plain name,
        // index 0 the second, which got " 2" before the extension.
        EXPECT_EQ(downloads.items()[1]->fileURL().toLocalFile(), downloadsFolder() + "/report.pdf");
        EXPECT_EQ(downloads.items()[0]->fileURL().toLocalFile(), downloadsFolder() + "/report 2.pdf");
        EXPECT_EQ(downloads.items()[0]->state(), State::inProgress);
        EXPECT_EQ(downloads.items()[1]->state(), State::inProgress);

        ASSERT_TRUE(waitUntil([&] { return list(window) != nullptr; }));
        downloads::DownloadsView& view = *list(window);
        // A shared pointer and not a reference, because the retry drops this item from the list.
        // Holding it also keeps its address from being reused, so the comparisons below cannot
        // mistake the new item for the old one.
        const std::shared_ptr<downloads::DownloadItem> slow = downloads.items()[0];
        // Cancels only after some bytes have been reported, so the transfer is truly under way
        // when the button is clicked.
        ASSERT_TRUE(waitUntil([&] { return slow->receivedBytes() > 0; })) << "reported at least once";
        ASSERT_EQ(view.rows()[0]->button().accessibleName(), "Cancel");
        view.rows()[0]->button().click();
        ASSERT_TRUE(waitUntil([&] { return slow->state() == State::canceled; }));
        EXPECT_EQ(view.rows()[0]->findChild<QLabel*>("status")->text(), "Canceled");
        ASSERT_EQ(view.rows()[0]->button().accessibleName(), "Retry");

        view.rows()[0]->button().click();
        // The size alone would not do, as it is 2 before the retry as well; the changed front item
        // shows that the retry has taken the old one's place.
        ASSERT_TRUE(waitUntil([&] { return downloads.items().size() == 2 && downloads.items()[0] != slow; }));
        EXPECT_EQ(downloads.items()[0]->sourceURL(), url("/slow/report.pdf"));
        EXPECT_EQ(downloads.items()[0]->state(), State::inProgress);
        EXPECT_EQ(std::count(downloads.items().begin(), downloads.items().end(), slow), 0) << "the old one is gone";
        // The first download keeps its name and its row through the cancel and the retry of its
        // neighbour.
        EXPECT_EQ(downloads.items()[1]->fileURL().toLocalFile(), downloadsFolder() + "/report.pdf");
    });
}

// Checks that a transfer cut short shows as one failed row, leaves no file behind and can be
// retried under the same name once the server sends it whole.
TEST_F(DownloadsLiveTest, ABrokenTransferIsOneRowThatFailsAndRetriesUnderItsName)
{
    ENGINE_TEST_IN_CHILD();
    // The server closes the connection after half of this, at 131072 of 262144 bytes, so the
    // engine has had data when the transfer breaks.
    const std::string whole = std::string(256 * 1024, 'z');
    const std::vector<std::pair<std::string, std::string>> attachment{
        {"Content-Disposition", "attachment; filename=\"broken.zip\""}};
    // Every try breaks off half-way, the engine's own resumptions included.
    server_->route("/broken.zip", {.content_type = "application/zip",
                                   .body = whole,
                                   .headers = attachment,
                                   .close_after_bytes = whole.size() / 2});
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "Links"); }));
        downloads::DownloadManager& downloads = window.downloads();
        tab.browser()->startDownload(url("/broken.zip"));
        ASSERT_TRUE(waitUntil(
            [&] { return !downloads.items().empty() && downloads.items().front()->state() != State::inProgress; }));
        EXPECT_EQ(downloads.items().size(), 1u) << "one download, one row";
        // Kept alive past the retry, so that a new item can be told from this one by its pointer.
        const std::shared_ptr<downloads::DownloadItem> failed = downloads.items().front();
        EXPECT_EQ(failed->state(), State::failed);
        const QString path = downloadsFolder() + "/broken.zip";
        // The failed item still holds its target path, which is the name the retry must end up
        // with.
        EXPECT_EQ(failed->fileURL().toLocalFile(), path);
        // The engine deletes its partial file on its own file thread, after
        // it has reported the end: a moment later on a busy machine.
        const auto files = [&] { return QDir(downloadsFolder()).entryList(QDir::Files | QDir::Hidden); };
        // The listing includes hidden files, so a partial file with a leading dot would be noticed
        // too.
        EXPECT_TRUE(waitUntil([&] { return files().isEmpty(); }))
            << "no file of the failed tries is left: " << files().join(", ").toStdString();

        ASSERT_TRUE(waitUntil([&] { return list(window) != nullptr; }));
        downloads::DownloadsView& view = *list(window);
        ASSERT_EQ(view.rows().size(), 1);
        EXPECT_EQ(view.rows()[0]->findChild<QLabel*>("status")->text(), "Failed");
        ASSERT_EQ(view.rows()[0]->button().accessibleName(), "Retry");

        // The server mends; Retry fetches it whole under the same name.
        server_->route("/broken.zip", {.content_type = "application/zip", .body = whole, .headers = attachment});
        view.rows()[0]->button().click();
        // Three conditions together: still one row, a different item from the failed one, and that
        // item ended. The last one alone would already be true of the failed item.
        ASSERT_TRUE(waitUntil([&] {
            return downloads.items().size() == 1 && downloads.items().front() != failed &&
                   downloads.items().front()->state() != State::inProgress;
        }));
        EXPECT_EQ(downloads.items().front()->state(), State::complete);
        EXPECT_EQ(downloads.items().front()->fileURL().toLocalFile(), path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.size(), static_cast<qint64>(whole.size()));
        // The exact listing rules out a "broken 2.zip" and leftovers of the earlier tries, which a
        // check of the one path would miss.
        EXPECT_EQ(QDir(downloadsFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"broken.zip"});
    });
}

// A download started in a secondary window must appear in the primary window's list, with the
// secondary's own list empty and its button out of sight.
TEST_F(DownloadsLiveTest, ASecondaryWindowsDownloadsGoToThePrimaryList)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& primary = *app.windowController();
        MainWindowController& secondary = app.makeSecondaryWindow();
        secondary.show();
        Tab& tab = secondary.tabManager().open(url("/links.html"), true, nullptr, std::nullopt,
                                               tabs::FirstVisit::record, false);
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "Links"); }));
        engine::test::evaluate(page(tab), "document.getElementById('dl').click()");
        // Waits for completion in the primary before looking at the secondary, so its empty list
        // means that the download went elsewhere and not that it had yet to start.
        ASSERT_TRUE(waitUntil([&] {
            return !primary.downloads().items().empty() &&
                   primary.downloads().items().front()->state() == State::complete;
        }));
        EXPECT_TRUE(secondary.downloads().items().empty());
        EXPECT_FALSE(secondary.downloadsButton().isVisible());
    });
}

TEST_F(DownloadsLiveTest, AllowedNotificationsAreGrantedAndNotAskedAgain)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/notify.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        QDialog& sheet = *permissionSheet(window);
        // The sheet names the host without scheme or port, though the page comes from a server on
        // a port of its own.
        EXPECT_EQ(sheet.findChild<QLabel*>("message")->text(), "127.0.0.1 wants to show notifications.");
        EXPECT_EQ(sheet.findChild<QLabel*>("icon")->property(common::symbolProperty).toString(), "bell");
        press(sheet, "Allow");
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "granted"); })) << tab.title.toStdString();

        tab.reloadForUser();
        // The old page's title is already "granted", so the reload must be seen to begin first;
        // without this step the next wait could pass on the old page.
        ASSERT_TRUE(waitUntil([&] { return tab.isLoading || tab.title == "asking"; }));
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "granted"); })) << tab.title.toStdString();
        // The page asked again as it reloaded and was granted with no sheet open, so the first
        // answer was remembered.
        EXPECT_EQ(permissionSheet(window), nullptr);
    });
}

// Takes a page's notification to a desktop server and a click on it back to the page and its tab.
// The texts hold markup characters, to check how the title and the body are passed on.
TEST_F(DownloadsLiveTest, AnAllowedPagesNotificationReachesTheDesktopAndItsClickFrontsTheTab)
{
    ENGINE_TEST_IN_CHILD();
    // Declared outside the callback so that the bus and the server are still there while the
    // application shuts down.
    Desktop desktop;
    ASSERT_TRUE(desktop.bus.started()) << "dbus-daemon did not start";
    ASSERT_TRUE(desktop.server.registered());
    updates::test::FakeNotificationServer& server = desktop.server;
    server_->route("/tell.html", {.body = "<title>asking</title><script>"
                                          "Notification.requestPermission().then(p => {"
                                          " const n = new Notification('Build <b>done</b>',"
                                          "  {body: 'All & <img src=x> passed', tag: 'ci'});"
                                          " n.onshow = () => document.title = 'shown';"
                                          " n.onclick = () => document.title = 'clicked';"
                                          "});</script>"});
    LaunchOptions options = desktop.options();
    run({url("/tell.html"), url("/links.html")}, std::move(options), [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().tabs().front();
        window.tabManager().activate(tab);
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        press(*permissionSheet(window), "Allow");
        // Both ends are awaited: the server has received the notification, and the page has been
        // told that it was shown.
        ASSERT_TRUE(waitUntil([&] { return server.notified.size() == 1 && titled(tab, "shown"); }))
            << tab.title.toStdString();
        EXPECT_EQ(server.notified[0].summary, "Build <b>done</b>");
        // Taking off the final slash turns the address of the root page into the bare origin, with
        // scheme, host and port.
        const QString site = url("/").chopped(1);
        // Desktop notifications may read markup in the body but not in the summary. So the body
        // arrives escaped, "&" as "&amp;" and "<" as "&lt;", while the summary keeps its "<b>" as
        // typed.
        EXPECT_EQ(server.notified[0].body, site + "\nAll &amp; &lt;img src=x&gt; passed")
            << "the site first, then the text as the page typed it";

        // Another tab in front; the click brings the page's back.
        window.tabManager().activate(*window.tabManager().tabs().back());
        // "default" is the action that desktop notifications use for a click on the notification
        // itself.
        server.invoke(server.notified[0].id, "default");
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "clicked"); })) << tab.title.toStdString();
        // The page's own click handler and its report to the window are two
        // messages, so the tab comes to the front after, not with, the title.
        EXPECT_TRUE(waitUntil([&] { return window.tabManager().activeTab() == &tab; }))
            << "active: " << window.tabManager().activeTab()->url.toStdString();
    });
}

// The same path back from a harder start: another tab of the same site is in front and the window
// is minimised. Since both tabs share an origin, the click must find the tab that sent the
// notification and not just one of its site.
TEST_F(DownloadsLiveTest, ANotificationsClickFrontsTheTabThatShowedItOutOfTheDock)
{
    ENGINE_TEST_IN_CHILD();
    Desktop desktop;
    ASSERT_TRUE(desktop.bus.started()) << "dbus-daemon did not start";
    ASSERT_TRUE(desktop.server.registered());
    updates::test::FakeNotificationServer& server = desktop.server;
    server_->route("/send.html", {.body = "<title>sender</title><script>"
                                          "Notification.requestPermission().then(() => {"
                                          " const n = new Notification('Done', {body: 'All passed'});"
                                          " n.onshow = () => document.title = 'shown';"
                                          " n.addEventListener('click', () => document.title = 'clicked');"
                                          "});</script>"});
    LaunchOptions options = desktop.options();
    // Two tabs of one site; the second sends.
    run({url("/links.html"), url("/send.html")}, std::move(options), [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        // Tabs follow the order of the addresses given to run(), so index 1 is the sender.
        Tab& first = *manager.tabs()[0];
        Tab& sender = *manager.tabs()[1];
        manager.activate(sender);
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        press(*permissionSheet(window), "Allow");
        ASSERT_TRUE(waitUntil([&] { return server.notified.size() == 1 && titled(sender, "shown"); }))
            << sender.title.toStdString();
        EXPECT_EQ(server.notified[0].body, url("/").chopped(1) + "\nAll passed") << "the site's line first";

        manager.activate(first);
        window.showMinimized();
        // Minimising may take effect later, so it is awaited; otherwise the check for a restored
        // window could pass before the window had gone down.
        ASSERT_TRUE(waitUntil([&] { return window.isMinimized(); }));
        server.invoke(server.notified[0].id, "default");
        // The sender's tab must be in front and the window restored at the same moment. The page's
        // own click event is awaited separately, as it may come before or after.
        ASSERT_TRUE(waitUntil([&] { return manager.activeTab() == &sender && !window.isMinimized(); }))
            << "active: " << manager.activeTab()->url.toStdString() << ", minimised: " << window.isMinimized();
        EXPECT_TRUE(waitUntil([&] { return titled(sender, "clicked"); })) << "the page got its click";
    });
}

// A refusal in the sheet must reach the page as its error callback with code 1, not leave the
// request hanging.
TEST_F(DownloadsLiveTest, ADeniedLocationGivesThePageCodeOne)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/where.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        EXPECT_EQ(permissionSheet(window)->findChild<QLabel*>("message")->text(),
                  "127.0.0.1 wants to know your location.");
        press(*permissionSheet(window), "Don't Allow");
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "error 1"); })) << tab.title.toStdString();
    });
}

// Allowing the request gets past the permission, but with no source of positions the page still
// gets an error. Code 2 in place of 1 shows that the answer itself was passed on as a yes.
TEST_F(DownloadsLiveTest, AnAllowedLocationWithNoSourceHereGivesThePageCodeTwo)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/where.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        QDialog& sheet = *permissionSheet(window);
        EXPECT_EQ(sheet.windowTitle(), "tavelin") << "the message stands in the sheet";
        // Neither button hint may be set; either of the two would make the masked value non-zero
        // and fail the check.
        EXPECT_FALSE(sheet.windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
        press(sheet, "Allow");
        ASSERT_TRUE(waitUntil([&] { return titled(tab, "error 2"); })) << tab.title.toStdString();
    });
}

// Checks an order within quitting: an open permission sheet is ended with the abort response while
// the views are still alive, so its request can be answered before the view that made it goes.
TEST_F(DownloadsLiveTest, QuittingEndsAPermissionSheetBeforeAnyViewCloses)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/where.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        QDialog* sheet = permissionSheet(window);
        int result = 0;
        // Starts at -1, a value no count can have, so a sheet that was never finished fails the
        // comparison below.
        int viewsWhenEnded = -1;
        // The handler runs inside the call that finishes the sheet, so the count it takes is the
        // one at that very moment.
        QObject::connect(sheet, &QDialog::finished, sheet, [&](int code) {
            result = code;
            viewsWhenEnded = static_cast<int>(engine().liveViewCount());
        });
        const int views = static_cast<int>(engine().liveViewCount());
        // The results are checked straight after this call with no wait, so the sheet must have
        // ended by the time it returns.
        engine().application().terminate();
        EXPECT_EQ(result, tabs::abortResponse);
        EXPECT_EQ(viewsWhenEnded, views);
    });
}

// Adds simulated capture devices to the download fixture, so that the prompt for camera and
// microphone also appears on a machine that has neither.
class MediaLiveTest : public DownloadsLiveTest {
protected:
    void SetUp() override
    {
        // Without devices the engine fails getUserMedia before it asks.
        if (engine::test::inEngineChild())
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
        // Comes after the flag is set, because the engine takes its flags from the environment
        // when it starts. The flag is set just in the child process, where the engine runs.
        DownloadsLiveTest::SetUp();
    }
};

// A page that asks for video and audio in one call must get one sheet that names both, and one
// answer must settle both.
TEST_F(MediaLiveTest, CameraAndMicrophoneAreAskedForInOneSheet)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/media.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return permissionSheet(window) != nullptr; }));
        QDialog& sheet = *permissionSheet(window);
        EXPECT_EQ(sheet.findChild<QLabel*>("message")->text(), "127.0.0.1 wants to use your camera and microphone.");
        EXPECT_EQ(sheet.findChild<QLabel*>("icon")->property(common::symbolProperty).toString(), "video");
        press(sheet, "Don't Allow");
        // The title ends with the error's name, so just its start is compared and the test does
        // not depend on which name the engine chooses.
        ASSERT_TRUE(waitUntil([&] { return tab.title.startsWith("error"); })) << tab.title.toStdString();
        // No second sheet follows for the other device once the first has been refused.
        EXPECT_EQ(permissionSheet(window), nullptr);
    });
}

}  // namespace
}  // namespace tavelin::shell

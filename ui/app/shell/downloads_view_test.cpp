// The downloads button, list and rows over a real downloads model writing to a
// temporary folder, the launcher progress on a private bus, and the window's
// part over scripted pages.

#include "ui/app/downloads/downloads_view.h"

#include <fstream>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/downloads/download_manager.h"
#include "ui/app/downloads/downloads_button.h"
#include "ui/app/panel/dbus_test_support.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

using State = downloads::DownloadItem::State;
using tabs::test::runUntil;
using tabs::test::settle;

// A download still under way. A total of -1, the default, stands for a size that is not known.
engine::VXDownload running(std::uint32_t id, std::int64_t received = 0, std::int64_t total = -1)
{
    return tabs::test::runningDownload(id, received, total);
}

// Builds the last update of a download by setting one end flag from `state`. The total follows
// from the bytes: 4'000 bytes give a total of 4'000, while 0 bytes give -1, a size not known.
engine::VXDownload ended(std::uint32_t id, State state, std::int64_t bytes = 0)
{
    engine::VXDownload download = running(id, bytes, bytes > 0 ? bytes : -1);
    download.inProgress = false;
    download.complete = state == State::complete;
    download.canceled = state == State::canceled;
    download.interrupted = state == State::failed;
    return download;
}

// The downloads folder is $HOME/Downloads of a home of the test's own.
class ScopedHome {
public:
    // The old values are read in the initializers, before the body overwrites them, so the
    // destructor has something to put back.
    ScopedHome() : home_(qgetenv("HOME")), config_(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", QByteArray::fromStdString(dir_.path().string()));
        // The standard folders can be redirected by a user-dirs.dirs file in XDG_CONFIG_HOME. With
        // the variable unset the lookup falls back to .config under HOME, which is now the
        // temporary folder.
        qunsetenv("XDG_CONFIG_HOME");
    }
    ~ScopedHome()
    {
        qputenv("HOME", home_);
        // A null value means the variable was not set before, so it stays unset. One that was set
        // but empty is not null and is put back as empty.
        if (!config_.isNull())
            qputenv("XDG_CONFIG_HOME", config_);
    }
    // Gives the path only and does not make the folder, so a test can check that the first
    // download makes it.
    [[nodiscard]] QString downloads() const { return QString::fromStdString((dir_.path() / "Downloads").string()); }

private:
    test::TempDir dir_;
    QByteArray home_;
    QByteArray config_;
};

// Each case starts a download of its own, sends one update and reads the text for it. The sizes
// are decimal: 1'500'000 bytes read as 1.50 MB. A finished download of unknown size falls back to
// the bytes received, and canceled and failed ones show no size.
TEST(DownloadStatus, SaysHowFarEachStateGot)
{
    // A fixed locale keeps the decimal point and the unit names the same on every machine.
    const QLocale english(QStringLiteral("en_US"));
    struct Case {
        const char* name;
        State state;
        std::int64_t received, total;
        const char* expected;
    };
    const Case cases[] = {
        {"running, size known", State::inProgress, 1'500'000, 3'400'000, "1.50 MB of 3.40 MB"},
        {"running, size unknown", State::inProgress, 2'000, -1, "2.00 kB"},
        {"complete, size known", State::complete, 3'400'000, 3'400'000, "3.40 MB"},
        {"complete, size unknown", State::complete, 512, -1, "512 bytes"},
        {"canceled", State::canceled, 10, 100, "Canceled"},
        {"failed", State::failed, 10, 100, "Failed"},
    };
    test::TempDir temp;
    const QString folder = QString::fromStdString(temp.path().string());
    // No connection was ever made under the name "no bus", so this one is not connected and the
    // test needs no session bus.
    auto manager = downloads::DownloadManager::create({.logger = {},
                                                       .folder = [&] { return std::optional<QString>(folder); },
                                                       .launcherBus = QDBusConnection(QStringLiteral("no bus"))});
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // This call is what adds the item to the model. The update below finds it by the same id.
        ASSERT_FALSE(manager->destinationForDownload(running(id), QStringLiteral("f")).isEmpty());
        engine::VXDownload update = running(id, c.received, c.total);
        update.inProgress = c.state == State::inProgress;
        update.complete = c.state == State::complete;
        update.canceled = c.state == State::canceled;
        update.interrupted = c.state == State::failed;
        manager->downloadDidUpdate(update);
        // The newest item is at the front, so this reads the one just added although the earlier
        // cases are still in the list.
        EXPECT_EQ(downloads::downloadStatus(*manager->items().front(), english), c.expected);
    }
}

// The bar's pixels in the button's bottom rows: how many of a row are accent.
int accentWidth(downloads::DownloadsButton& button, int row)
{
    // Draws the button into an image without needing it on the screen, so it need not be shown
    // first.
    const QImage image = button.grab().toImage();
    int count = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor colour = image.pixelColor(x, row);
        // The comparison adds 0 or 1. The limits leave room for slight colour differences but
        // exclude greys and white, whose three channels are about equal.
        count += colour.red() > 200 && colour.green() < 80 && colour.blue() < 80;
    }
    return count;
}

// The track is 18 pixels wide. Half gives 9, while 0.05 would give 0.9 and is raised to the 2
// pixel stub, as is 0. A fraction of 1.7 is held at 18, and no fraction draws no bar.
TEST(DownloadsButtonDrawing, TheBarShowsFromAStubToTheFullTrack)
{
    downloads::DownloadsButton button;
    QPalette palette = button.palette();
    // accentWidth() looks for red, so the accent colour must be red here whatever the desktop's
    // theme is.
    palette.setColor(QPalette::Highlight, Qt::red);
    button.setPalette(palette);
    EXPECT_EQ(button.size(), QSize(28, 26));
    EXPECT_EQ(button.toolTip(), "Downloads");
    EXPECT_EQ(button.accessibleName(), "Downloads");

    struct Case {
        std::optional<double> fraction;
        int width;
    };
    const Case cases[] = {{std::nullopt, 0}, {0.0, 2}, {0.05, 2}, {0.5, 9}, {1.0, 18}, {1.7, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction ? c.fraction.value() : -1);
        button.setFraction(c.fraction);
        // The button is 26 pixels high, so the bar fills rows 23 and 24. The checks after the loop
        // make sure that rows 22 and 25 stay free of it.
        for (const int row : {button.height() - 3, button.height() - 2})
            EXPECT_EQ(accentWidth(button, row), c.width) << "row " << row;
        EXPECT_EQ(accentWidth(button, button.height() - 4), 0);
        EXPECT_EQ(accentWidth(button, button.height() - 1), 0);
    }
    EXPECT_FALSE(button.setFraction(1.7)) << "an equal value asks for nothing";
}

// A list on its own, without a window. Its cancel and reveal actions only note what was asked for,
// so a click on Cancel leaves the item running until the test ends it.
class DownloadsViewTest : public ::testing::Test {
protected:
    DownloadsViewTest()
    {
        manager = downloads::DownloadManager::create({.logger = {},
                                                      .folder = [this] { return std::optional<QString>(folder()); },
                                                      .launcherBus = QDBusConnection(QStringLiteral("no bus"))});
        view = std::make_unique<downloads::DownloadsView>(
            manager, downloads::DownloadActions{.cancel = [this](std::uint32_t id) { canceled.push_back(id); },
                                                .reveal = [this](const QString& path) { revealed.push_back(path); }});
        view->show();
    }

    [[nodiscard]] QString folder() const { return QString::fromStdString(temp.path().string()); }

    // Adds a running item. A failed assertion here returns from this helper only and the test goes
    // on, so tests that index the rows check their number first.
    void start(std::uint32_t id, const QString& name = QStringLiteral("report.pdf"))
    {
        ASSERT_FALSE(manager->destinationForDownload(running(id), name).isEmpty());
    }
    // Sends the last update for a download that start() added.
    void end(std::uint32_t id, State state, std::int64_t bytes = 0)
    {
        // The file has the default name of start(), so a download that is to complete should be
        // started under that name.
        if (state == State::complete)
            std::ofstream((temp.path() / "report.pdf").string()) << "x";
        manager->downloadDidUpdate(ended(id, state, bytes));
    }

    // Finds the label by its text. It still exists while there are rows and is merely hidden then,
    // so callers check isVisible() and not just the pointer.
    [[nodiscard]] QLabel* emptyLabel() const
    {
        for (QLabel* label : view->findChildren<QLabel*>())
            if (label->text() == "No downloads")
                return label;
        return nullptr;
    }
    // Index 0 is the newest download. The index must be below the number of rows.
    [[nodiscard]] downloads::DownloadRow& row(int index) const { return *view->rows().at(index); }
    // Relies on the row's label having the object name "status".
    static QString status(const downloads::DownloadRow& row) { return row.findChild<QLabel*>("status")->text(); }

    // Declared before the manager and the view, so the folder is removed only after both members
    // are gone.
    test::TempDir temp;
    std::shared_ptr<downloads::DownloadManager> manager;
    std::unique_ptr<downloads::DownloadsView> view;
    std::vector<std::uint32_t> canceled;
    std::vector<QString> revealed;
};

TEST_F(DownloadsViewTest, AnEmptyListSaysSoAndCannotBeCleared)
{
    EXPECT_EQ(view->width(), 360);
    ASSERT_NE(emptyLabel(), nullptr);
    EXPECT_TRUE(emptyLabel()->isVisible());
    EXPECT_FALSE(view->clearButton().isEnabled());
    EXPECT_TRUE(view->rows().isEmpty());
}

// One finished item is enough to enable Clear, even beside a running one. Both an empty list and a
// list of running items leave it disabled.
TEST_F(DownloadsViewTest, ClearIsEnabledOnlyWithSomethingFinished)
{
    start(1);
    EXPECT_FALSE(emptyLabel()->isVisible());
    EXPECT_FALSE(view->clearButton().isEnabled()) << "only running items";
    start(2);
    end(2, State::canceled);
    EXPECT_TRUE(view->clearButton().isEnabled()) << "one running among finished";
    end(1, State::complete, 10);
    EXPECT_TRUE(view->clearButton().isEnabled()) << "only finished items";
    // Both items have ended by now, so one click empties the model and brings the empty label
    // back.
    view->clearButton().click();
    EXPECT_TRUE(manager->items().empty());
    EXPECT_TRUE(emptyLabel()->isVisible());
    EXPECT_FALSE(view->clearButton().isEnabled());
}

// Takes one download from running to complete and another to failed, and checks at each stage the
// text, the progress bar and what the single button stands for.
TEST_F(DownloadsViewTest, EachStateShowsItsTextAndButton)
{
    start(1);
    ASSERT_EQ(view->rows().size(), 1);
    // Kept across the updates below on purpose: a row must change in place. If the list built new
    // rows for each update, this pointer would dangle.
    downloads::DownloadRow* first = &row(0);
    manager->downloadDidUpdate(running(1, 1'000, 4'000));
    EXPECT_EQ(status(*first), "1.00 kB of 4.00 kB");
    auto* progress = first->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_GT(progress->maximum(), 0) << "determinate with a known size";
    EXPECT_EQ(first->button().accessibleName(), "Cancel");
    EXPECT_EQ(first->button().toolTip(), "Cancel");
    // The click reaches the recording action only, so item 1 is still running when end() completes
    // it below.
    first->button().click();
    EXPECT_EQ(canceled, std::vector<std::uint32_t>{1});

    end(1, State::complete, 4'000);
    EXPECT_EQ(status(*first), "4.00 kB");
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(first->button().accessibleName(), "Show in File Manager");
    first->button().click();
    // The path is the one the model chose for the download: its folder and the suggested name.
    EXPECT_EQ(revealed, std::vector<QString>{folder() + "/report.pdf"});

    start(2, QStringLiteral("big.iso"));
    ASSERT_EQ(view->rows().size(), 2);
    EXPECT_EQ(row(0).item().id(), 2u) << "newest first";
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which is how a
    // size of -1 appears.
    EXPECT_EQ(row(0).findChild<QProgressBar*>()->maximum(), 0) << "indeterminate without a size";
    end(2, State::failed);
    EXPECT_EQ(status(row(0)), "Failed");
    EXPECT_EQ(row(0).button().accessibleName(), "Retry");
}

// Retry asks the manager's restart hook for a new download. If the hook returns false the old row
// must stay, or the user would lose the item with nothing in its place.
TEST_F(DownloadsViewTest, RetryReplacesTheRowOnlyWhenTheDownloadStarts)
{
    bool canStart = false;
    manager->restart = [&](const QString&) {
        // Adds the new download, id 9, before the hook returns, so the model holds both the old
        // and the new item for a moment.
        if (canStart)
            start(9, QStringLiteral("again.pdf"));
        return canStart;
    };
    start(1);
    end(1, State::canceled);
    ASSERT_EQ(view->rows().size(), 1);
    EXPECT_EQ(status(row(0)), "Canceled");
    row(0).button().click();  // no tab can start it
    ASSERT_EQ(view->rows().size(), 1);
    EXPECT_EQ(row(0).item().id(), 1u);
    EXPECT_EQ(status(row(0)), "Canceled");

    canStart = true;
    row(0).button().click();
    settle();
    // Still one row: the canceled item 1 made way for item 9 and does not stand beside it.
    ASSERT_EQ(view->rows().size(), 1);
    EXPECT_EQ(row(0).item().id(), 9u);
    EXPECT_EQ(row(0).button().accessibleName(), "Cancel");
}

// Both ends of a file name matter, the start to recognize it and the end for its type, so the cut
// must be in the middle.
TEST_F(DownloadsViewTest, ALongNameStaysOnOneLineElidedInTheMiddle)
{
    const QString name =
        QStringLiteral("a-very-long-report-name-that-cannot-possibly-fit-the-row-of-the-list-final.pdf");
    start(1, name);
    // How much of the name fits depends on the width the layout gives the label, so the text is
    // read only after the view has settled.
    settle();
    auto* label = row(0).findChild<QLabel*>("name");
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->wordWrap());
    const QString shown = label->text();
    // U+2026 is the single ellipsis character, not three full stops.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("a-very")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("final.pdf")) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
    // The full name stays available to screen readers although the label shows a shortened one.
    EXPECT_EQ(label->accessibleName(), name);
}

// A page names its files: the name shows as it came, its tooltip too (a
// tooltip reads text that looks like markup as markup).
TEST_F(DownloadsViewTest, ANameFromThePageIsNeverMarkup)
{
    // Holds an image tag, an unclosed tag and an entity. Read as markup, the tags would vanish
    // from the text and the entity would become a plain ampersand.
    const QString name = QStringLiteral("<img src=x> <b>report &amp; notes.pdf");
    start(1, name);
    settle();
    auto* label = row(0).findChild<QLabel*>("name");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->accessibleName(), name);
    // A tooltip has no plain text setting of its own, so the name is escaped instead: its "<"
    // becomes "&lt;" and is shown as a character.
    EXPECT_EQ(label->toolTip(), Qt::convertFromPlainText(name));
    EXPECT_FALSE(label->toolTip().contains(QStringLiteral("<img")));
}

// Whole windows with scripted page views. The windows are locals of the tests, so they are gone
// before `home` puts the real environment back.
class WindowDownloadsTest : public tabs::test::ModelTest {
protected:
    // `primary` decides whether the window offers its downloads button and list. The window gets
    // `menu` as a plain pointer, so a test that passes one creates it before the window.
    std::unique_ptr<MainWindowController> makeWindow(bool primary, const MainMenu* menu = nullptr)
    {
        tabs::TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        auto made =
            std::make_unique<MainWindowController>(primary, WindowServices{.tabs = std::move(services), .menu = menu});
        // Set before a test opens an agent tab, so that such a tab gets a stub chat.
        made->tabManager().makeAgentChat = tabs::test::stubChats();
        made->resize(900, 600);
        made->show();
        return made;
    }

    ScopedHome home;
};

// Follows the button and the popup through one download. The button depends on the list having
// items, its bar on something running, and the popup on the first download or the menu command.
TEST_F(WindowDownloadsTest, TheButtonShowsWithTheFirstDownloadAndOpensTheList)
{
    auto window = makeWindow(true);
    downloads::DownloadsButton& button = window->downloadsButton();
    EXPECT_TRUE(window->navigationBar().isAncestorOf(&button));
    EXPECT_FALSE(button.isVisible()) << "hidden while the list is empty";
    EXPECT_EQ(window->downloadsPopover(), nullptr);

    const QString path = window->downloads().destinationForDownload(running(1), QStringLiteral("a.txt"));
    EXPECT_EQ(path, home.downloads() + "/a.txt");
    EXPECT_TRUE(QFileInfo(home.downloads()).isDir()) << "made when missing";
    EXPECT_TRUE(button.isVisible());
    // 0.0 and no value differ: 0.0 draws the stub of a running download, no value draws no bar.
    EXPECT_EQ(button.fraction(), 0.0) << "running, size unknown";
    EXPECT_EQ(window->downloadsPopover(), nullptr) << "on the next turn, not at once";
    // The popup opens from the event loop, so the loop has to run before it can be seen.
    ASSERT_TRUE(runUntil([&] { return window->downloadsPopover() && window->downloadsPopover()->isVisible(); }));
    EXPECT_TRUE(window->downloadsPopover()->windowFlags().testFlag(Qt::Popup));

    window->downloads().downloadDidUpdate(running(1, 50, 100));
    EXPECT_EQ(button.fraction(), 0.5);
    window->downloads().downloadDidUpdate(ended(1, State::canceled));
    EXPECT_EQ(button.fraction(), std::nullopt);
    EXPECT_TRUE(button.isVisible()) << "the list still holds the item";

    // The list is open, so the first toggle closes it at once. The second one opens it again,
    // which may take a turn of the event loop.
    window->perform(MenuAction::toggleDownloads, 0);
    EXPECT_FALSE(window->downloadsPopover()->isVisible());
    window->perform(MenuAction::toggleDownloads, 0);
    EXPECT_TRUE(runUntil([&] { return window->downloadsPopover()->isVisible(); }));
    window->downloadsPopover()->close();

    window->downloads().clearFinished();
    EXPECT_FALSE(button.isVisible());
}

TEST_F(WindowDownloadsTest, AHiddenWindowDoesNotOpenTheList)
{
    auto window = makeWindow(true);
    window->showMinimized();
    window->downloads().destinationForDownload(running(1), QStringLiteral("a.txt"));
    // Nothing signals that a popup did not open, so the test gives a wrongly scheduled opening
    // time to happen before it looks.
    tabs::test::idle(std::chrono::milliseconds(50));
    // Either outcome will do: no popup was made, or one was made and not shown.
    EXPECT_TRUE(window->downloadsPopover() == nullptr || !window->downloadsPopover()->isVisible());
}

// A restart needs a page to start the download. With none it reports false, which is the answer
// that makes Retry keep its row.
TEST_F(WindowDownloadsTest, RestartUsesTheActivePageElseTheFirstPage)
{
    auto window = makeWindow(true);
    tabs::TabManager& strip = window->tabManager();
    EXPECT_FALSE(window->downloads().restart(QStringLiteral("http://127.0.0.1:9/x"))) << "no page tab";
    tabs::Tab& first =
        strip.open("http://127.0.0.1:9/a", false, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    tabs::Tab& second =
        strip.open("http://127.0.0.1:9/b", true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    // The second page is the active one, so it takes the restart although the first comes before
    // it in the strip.
    EXPECT_TRUE(window->downloads().restart(QStringLiteral("http://127.0.0.1:9/x")));
    EXPECT_EQ(view(second).downloads, std::vector<QString>{"http://127.0.0.1:9/x"});
    // An agent tab is no page. With it in front the restart goes to the first page, not to the
    // page that was active last, and the first page's list holds only this address.
    strip.openAgentTab(true);
    EXPECT_TRUE(window->downloads().restart(QStringLiteral("http://127.0.0.1:9/y")));
    EXPECT_EQ(view(first).downloads, std::vector<QString>{"http://127.0.0.1:9/y"});
}

TEST_F(WindowDownloadsTest, TheOpenListShowsItsRowsFitsTheWindowAndKeepsTheMenuKeys)
{
    QAction checkForUpdates;
    const std::unique_ptr<MainMenu> menu = MainMenu::make(checkForUpdates, nullptr);
    QAction* quit = nullptr;
    // The action is looked up by its shortcut because that key is what the test presses at the
    // end.
    for (QAction* action : menu->commandActions())
        if (action->shortcut() == QKeySequence(QStringLiteral("Ctrl+Q")))
            quit = action;
    ASSERT_NE(quit, nullptr);
    int quits = 0;
    // Only counts. Nothing here quits the application.
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    auto window = makeWindow(true, menu.get());
    window->downloads().destinationForDownload(running(1), QStringLiteral("a.txt"));
    ASSERT_TRUE(runUntil([&] { return window->downloadsPopover() && window->downloadsPopover()->isVisible(); }));
    QWidget& popup = *window->downloadsPopover();
    downloads::DownloadsView& list = *popup.findChild<downloads::DownloadsView*>();
    // isVisible() is true even for a row that is scrolled or clipped out of sight, so a row counts
    // only if its visible part is at least as high as its size hint.
    const auto shownRows = [&] {
        int shown = 0;
        for (downloads::DownloadRow* row : list.rows())
            shown += row->isVisible() && row->visibleRegion().boundingRect().height() >= row->sizeHint().height();
        return shown;
    };
    EXPECT_EQ(shownRows(), 1);

    // Items that come and end while it is open show at once.
    window->downloads().destinationForDownload(running(2), QStringLiteral("b.txt"));
    window->downloads().downloadDidUpdate(ended(2, State::failed));
    settle();
    ASSERT_EQ(list.rows().size(), 2);
    EXPECT_EQ(shownRows(), 2);
    // The height with two rows, compared below with the height after one has gone.
    const int withRows = popup.height();

    // Opened again, where the window is now: inside it.
    popup.close();
    window->perform(MenuAction::toggleDownloads, 0);
    ASSERT_TRUE(runUntil([&] { return popup.isVisible(); }));
    // The window and the popup are both top-level, so their geometries are in screen coordinates
    // and can be compared directly.
    const QRect inside = window->geometry();
    EXPECT_GE(popup.geometry().left(), inside.left());
    EXPECT_LE(popup.geometry().right(), inside.right()) << "the list overhangs the window";

    // Removes the failed item 2 and keeps item 1, which is still running.
    window->downloads().clearFinished();
    settle();
    EXPECT_EQ(list.rows().size(), 1);
    EXPECT_LT(popup.height(), withRows) << "the popup shrinks with its rows";
    EXPECT_EQ(popup.height(), popup.sizeHint().height());

    // The window's shortcuts reach their actions from the popup, which has
    // the keys.
    popup.activateWindow();
    // Sent to the popup and not to the window, so the count rises only if the popup passes the key
    // on to the menu's action.
    QTest::keyClick(&popup, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

// The button object exists in a secondary window too, but it is not placed in the bar. The restart
// hook is left empty and the menu command opens nothing.
TEST_F(WindowDownloadsTest, ASecondaryWindowShowsNoButtonAndNoList)
{
    auto window = makeWindow(false);
    EXPECT_FALSE(window->navigationBar().isAncestorOf(&window->downloadsButton()));
    EXPECT_FALSE(window->downloads().restart);
    window->perform(MenuAction::toggleDownloads, 0);
    tabs::test::idle(std::chrono::milliseconds(50));
    EXPECT_EQ(window->downloadsPopover(), nullptr);
}

// Collects the launcher entry's updates as a dock would hear them.
class LauncherListener final : public QObject {
    Q_OBJECT
public:
    std::vector<QVariantMap> updates;

public slots:
    // Connected by its signature as text, which needs the Q_OBJECT above and the moc file included
    // at the end.
    void update(const QString& uri, const QVariantMap& properties)
    {
        // The connection below takes the signal from whoever sends it, so updates for other
        // applications are dropped here.
        if (uri == QLatin1String(downloads::DockProgress::applicationURI))
            updates.push_back(properties);
    }
};

// The percent is cut, not rounded: 412 of 1000 is 41, 419 is still 41 and sends nothing, 425 is 42
// and sends. The value sent is the exact fraction, 0.425, and not 0.42.
TEST(DownloadsLauncher, SendsOnlyWholePercentChangesAndHidesAtTheLastEnd)
{
    panel::test::PrivateBus bus;
    if (!bus.started())
        GTEST_SKIP() << "dbus-daemon did not start";
    LauncherListener listener;
    // The listener and the manager use separate connections, so each update really crosses the
    // bus.
    QDBusConnection dock = bus.connect(QStringLiteral("dock"));
    // The empty service, path and interface-independent sender match mean that the test need not
    // know the path the manager sends from.
    ASSERT_TRUE(dock.connect(QString(), QString(), QString::fromLatin1(downloads::DockProgress::launcherInterface),
                             QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));
    test::TempDir temp;
    auto manager = downloads::DownloadManager::create(
        {.logger = {},
         .folder = [&] { return std::optional<QString>(QString::fromStdString(temp.path().string())); },
         .launcherBus = bus.connect(QStringLiteral("sender"))});
    // Each step waits for what it sends; one that sends nothing is followed by
    // one that does, so a stray signal would show up in the count.
    const auto expectUpdates = [&](std::size_t count) {
        // Waits for at least `count`, so a surplus does not run into the timeout. The exact check
        // follows once late signals have had time to arrive.
        EXPECT_TRUE(runUntil([&] { return listener.updates.size() >= count; }));
        tabs::test::idle(std::chrono::milliseconds(50));
        EXPECT_EQ(listener.updates.size(), count);
    };
    ASSERT_FALSE(manager->destinationForDownload(running(1), QStringLiteral("a.bin")).isEmpty());
    expectUpdates(1);  // 0 %, size not known yet
    manager->downloadDidUpdate(running(1, 412, 1000));
    expectUpdates(2);
    EXPECT_DOUBLE_EQ(listener.updates.back().value("progress").toDouble(), 0.412);
    EXPECT_TRUE(listener.updates.back().value("progress-visible").toBool());
    manager->downloadDidUpdate(running(1, 419, 1000));
    manager->downloadDidUpdate(running(1, 425, 1000));
    expectUpdates(3);
    EXPECT_DOUBLE_EQ(listener.updates.back().value("progress").toDouble(), 0.425);
    // The only running download ends, so the last update hides the progress.
    manager->downloadDidUpdate(ended(1, State::complete, 1000));
    expectUpdates(4);
    EXPECT_FALSE(listener.updates.back().value("progress-visible").toBool());
}

}  // namespace
}  // namespace tavelin::shell

#include "downloads_view_test.moc"

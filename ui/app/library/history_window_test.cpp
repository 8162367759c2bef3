// The History window over a real store file, Berlin time, en_US, the clock
// the test's: day headings, paging, search, deleting, the coalesced reload
// after notifications, the keys and the row menu.

#include "ui/app/library/history_window_controller.h"

#include <algorithm>
#include <fstream>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include "ui/app/library/history_table_view.h"
#include "ui/app/library/library_test_support.h"
#include "ui/app/tabs/notification_hub.h"

namespace tavelin::library {
namespace {

using test::local;
using Strings = std::vector<std::string>;

// Returns as soon as `done` holds, or false after 30 s. qWaitFor runs the event loop between its
// checks, so timers and queued calls of the window proceed meanwhile. A slow machine only makes a
// passing test longer, while a condition that can't come true costs the full 30 s.
bool waitUntil(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 30000);
}

// Each test fills `store` first and then calls window(), which makes the controller on first use,
// so visits stored before that call are in its first load. The helpers below all go through
// window() and make it as a side effect. Visits stored later appear only once something reloads
// the list, such as a changed search or a notification.
class HistoryWindowTest : public ::testing::Test {
protected:
    HistoryWindowController& window()
    {
        // Kept until a test resets window_; the next call then builds a fresh controller over
        // whatever the store holds at that moment. Both callbacks capture the fixture, so opened
        // addresses land in `opened` and a change to `now` is seen by a window already made.
        if (!window_) {
            window_ = std::make_unique<HistoryWindowController>(
                LibraryServices{.profile = store.profile,
                                .notifications = store.notifications,
                                .settings = nullptr,
                                .applicationActions = {}},
                [this](const QString& url) { opened.push_back(url.toStdString()); }, [this] { return now; });
            window_->showWindow();
            // Scrolling, painting and row rectangles need a window that is really on screen.
            // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can't be used in a
            // function that returns a value.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        }
        return *window_;
    }

    // The rows as shown: headings as "# text", items by their title cell.
    Strings rows()
    {
        Strings out;
        HistoryModel& model = window().model();
        for (int row = 0; row < model.rows(); ++row) {
            const QString text = model.index(row, 0).data().toString();
            out.push_back((model.isHeading(row) ? "# " : "") + text.toStdString());
        }
        return out;
    }

    // The first row with this text in its title column; headings are skipped, so a visit titled
    // like a day is still found. A title that is absent fails the test and gives -1, which callers
    // pass on unchecked.
    int rowOf(const std::string& title)
    {
        HistoryModel& model = window().model();
        for (int row = 0; row < model.rows(); ++row)
            if (!model.isHeading(row) && model.index(row, 0).data().toString().toStdString() == title)
                return row;
        ADD_FAILURE() << "no row " << title;
        return -1;
    }

    // Replaces the selection. The Rows flag widens each index to its whole row, as a click in the
    // table would. The order of `titles` doesn't affect the order in which the actions later take
    // the items: that is row order.
    void select(const std::vector<std::string>& titles)
    {
        QItemSelectionModel& selection = *window().table().selectionModel();
        selection.clearSelection();
        for (const std::string& title : titles)
            selection.select(window().model().index(rowOf(title), 0),
                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Read from selectedItems(), so this is what the actions would apply to, not merely what the
    // table paints as selected.
    Strings selectedTitles()
    {
        Strings out;
        for (const HistoryItem& item : window().selectedItems())
            out.push_back(item.title.toStdString());
        return out;
    }

    // `count` visits of distinct pages, a minute apart, the newest an hour before now.
    void visits(int count)
    {
        // With `now` at 12:00, page 0 is at 11:00, page 1 at 10:59 and page 300 at 06:00. Even 301
        // visits therefore stay within one day and under one heading, and the page number equals
        // the place in the newest-first list.
        for (int i = 0; i < count; ++i)
            store.visit("https://example.com/" + std::to_string(i), "page " + std::to_string(i),
                        now.addSecs(-3600 - 60 * i));
    }

    test::StoreFixture store;
    // A Monday at noon. The fixed date keeps the day names and the "Today" and "Yesterday"
    // headings the same whenever the tests run.
    QDateTime now = local(2024, 6, 10, 12, 0);
    Strings opened;
    // Declared last and so destroyed first: the controller's callbacks use `now` and `opened`, and
    // it holds the services of `store`, so these must outlive it.
    std::unique_ptr<HistoryWindowController> window_;
};

TEST_F(HistoryWindowTest, TheWindowItsToolbarAndColumns)
{
    HistoryWindowController& w = window();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("History"));
    EXPECT_EQ(w.toolbar().objectName(), QStringLiteral("tavelin.history"));
    EXPECT_EQ(w.searchField().placeholderText(), QStringLiteral("Search History"));
    EXPECT_EQ(w.searchField().accessibleName(), QStringLiteral("Search history"));
    // No click or Tab came before this: showWindow() itself must put the focus here.
    EXPECT_TRUE(w.searchField().hasFocus());
    EXPECT_EQ(w.table().accessibleName(), QStringLiteral("History"));
    QStringList headings;
    for (int column = 0; column < HistoryModel::columns; ++column)
        headings << w.model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(headings, (QStringList{"Title", "Address", "Time"}));
    EXPECT_EQ(w.table().header()->sectionSize(0), 320);
    EXPECT_EQ(w.emptyLabel().text(), QStringLiteral("No history"));
    EXPECT_TRUE(w.emptyLabel().isVisible());
}

TEST_F(HistoryWindowTest, DaysAreHeadedTodayYesterdayOrTheirLongDate)
{
    // The first two visits are two minutes apart but fall on either side of midnight, so they need
    // separate headings. Grouping goes by calendar day in local time, not by 24-hour spans: 23:59
    // on June 9 is only 12 hours and a minute before `now`, yet it is yesterday.
    store.visit("https://a.test/", "just after midnight", local(2024, 6, 10, 0, 1));
    store.visit("https://b.test/", "just before midnight", local(2024, 6, 9, 23, 59));
    store.visit("https://c.test/", "at eight", local(2024, 6, 8, 8, 0));
    // An empty title makes the title column fall back to the address, and the last argument marks
    // the visit as an agent's. The table of cases below relies on both.
    store.visit("https://d.test/", "", local(2024, 6, 8, 7, 0), true);
    EXPECT_EQ(rows(), (Strings{"# Today", "just after midnight", "# Yesterday", "just before midnight",
                               "# Saturday, June 8, 2024", "at eight", "https://d.test/"}));
    HistoryModel& model = window().model();
    const int eight = rowOf("at eight");
    EXPECT_EQ(model.index(eight, HistoryModel::timeColumn).data().toString().toStdString(), "8:00 AM");
    EXPECT_EQ(model.index(eight, HistoryModel::addressColumn).data().toString(), QStringLiteral("https://c.test/"));
    // Headings span the row, are bold and cannot be selected.
    EXPECT_TRUE(window().table().isFirstColumnSpanned(0, {}));
    EXPECT_FALSE(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsSelectable));
    EXPECT_TRUE(qvariant_cast<QFont>(model.index(0, 0).data(Qt::FontRole)).bold());

    struct Case {
        const char* title;
        const char* symbol;
        const char* description;
        const char* tooltip;
    };
    const Case cases[] = {
        {"at eight", "globe", "", ""},
        {"https://d.test/", "sparkles", "Agent visit", "Visited by an agent"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.title);
        const QModelIndex cell = model.index(rowOf(each.title), HistoryModel::titleColumn);
        EXPECT_EQ(cell.data(HistoryModel::symbolRole).toString(), QString::fromLatin1(each.symbol));
        EXPECT_FALSE(qvariant_cast<QIcon>(cell.data(Qt::DecorationRole)).isNull());
        EXPECT_EQ(cell.data(Qt::AccessibleDescriptionRole).toString(), QString::fromLatin1(each.description));
        // The tooltip may be rich text, so it is reduced to plain text before comparing; markup
        // and escaping don't matter. A user's visit has no tooltip, which reads as an empty string
        // here.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(cell.data(Qt::ToolTipRole).toString()).toPlainText(),
                  QString::fromLatin1(each.tooltip));
    }
}

// The time column is the clock time without seconds, also where the
// locale's short format has them (C's).
TEST_F(HistoryWindowTest, TimesShowNoSecondsInAnyLocale)
{
    // The 45 seconds matter: with a time on the full minute, a format that shows seconds would be
    // harder to tell from a correct one.
    store.visit("https://a.test/", "late", local(2024, 6, 10, 18, 25, 45));
    const int late = rowOf("late");
    // A default-constructed QLocale is a copy of the current default. The default belongs to the
    // whole process, so it must be put back at the end, or later tests would expect "8:00 AM" and
    // get another locale's text.
    const QLocale before;
    for (const auto& [locale, shown] : {std::pair{QLocale::c(), "18:25"}, std::pair{QLocale("de_DE"), "18:25"},
                                        std::pair{QLocale("en_US"), "6:25 PM"}}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        // The same row is read again without a reload, so the time has to be formatted when the
        // cell is asked for, not stored as text when the row was loaded.
        EXPECT_EQ(window().model().index(late, HistoryModel::timeColumn).data().toString().toStdString(), shown);
    }
    QLocale::setDefault(before);
}

TEST_F(HistoryWindowTest, ScrollingNearTheEndAppendsOnePageWithoutAReset)
{
    // One more than pageSize: the first load takes 300 and leaves exactly one visit for the
    // second.
    visits(301);
    HistoryWindowController& w = window();
    EXPECT_EQ(w.model().itemCount(), 300);
    EXPECT_TRUE(w.canLoadMore());
    // The spies are set after the first load, so they count only what scrolling causes. A reset
    // would drop the user's selection and scroll position, which is why a further page must arrive
    // as inserted rows.
    QSignalSpy resets(&w.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&w.model(), &QAbstractItemModel::rowsInserted);
    w.table().scrollToBottom();
    ASSERT_TRUE(waitUntil([&] { return w.model().itemCount() == 301; }));
    // Time for a second load, queued by a repeated paint, to show up in the counts below.
    QTest::qWait(50);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserts.count(), 1) << "one page, however many rows were painted";
    // The second page held 1 visit, fewer than 300, so there is nothing older to ask for.
    EXPECT_FALSE(w.canLoadMore());
    // The page continues the last loaded day: no second heading.
    const Strings shown = rows();
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& r) { return r[0] == '#'; }), 1);
    EXPECT_EQ(shown.back(), "page 300");
}

// The size of the last page alone decides whether to go on. With exactly 300 visits nothing is
// left, but a full page can't tell that, so paging stays on; 299 is short and ends it.
TEST_F(HistoryWindowTest, ExactlyAFullPageKeepsPagingAndAShortOneEndsIt)
{
    for (const int count : {300, 299}) {
        SCOPED_TRACE(count);
        store.profile->store()->clearHistory();
        // The old window still shows the previous count. Dropping it makes the next window() load
        // the new visits from scratch.
        window_.reset();
        visits(count);
        EXPECT_EQ(window().model().itemCount(), count);
        EXPECT_EQ(window().canLoadMore(), count == 300);
    }
}

TEST_F(HistoryWindowTest, ASearchListsMatchingPagesAndClearingItListsRecentHistoryAgain)
{
    visits(301);
    // Page 5 now has two visits, 10:55 from visits() and 11:59 from here. A search must fold them
    // into one row that carries the later time.
    store.visit("https://example.com/5", "page 5", now.addSecs(-60));
    HistoryWindowController& w = window();
    // Typed key by key, so the search runs for each partial text too. The spaces around the words
    // are trimmed from the query, but the one inside stays.
    QTest::keyClicks(&w.searchField(), QStringLiteral("  page 5 "));
    EXPECT_EQ(w.query(), QStringLiteral("page 5"));
    // Search results come as a single list without further pages, whatever their number.
    EXPECT_FALSE(w.canLoadMore());
    // Row 0 is the heading, so the best match is item(1). Stopping here on an empty list keeps the
    // next two lines from reading through a missing item. The count is open because "page 5" also
    // matches page 50 and others.
    ASSERT_GE(w.model().itemCount(), 1);
    EXPECT_FALSE(w.model().item(1)->visit) << "a search lists pages";
    EXPECT_EQ(w.model().item(1)->time, now.addSecs(-60).toMSecsSinceEpoch()) << "the latest visit's time";

    w.searchField().setText(QStringLiteral("zz"));
    EXPECT_EQ(w.model().rows(), 0);
    EXPECT_EQ(w.emptyLabel().text(), QStringLiteral("No pages match \u201czz\u201d"));
    EXPECT_TRUE(w.emptyLabel().isVisible());

    w.searchField().clear();
    // The store holds 302 visits, so the list is back to its first full page and can load more.
    EXPECT_EQ(w.model().itemCount(), 300);
    EXPECT_TRUE(w.canLoadMore());
    EXPECT_FALSE(w.emptyLabel().isVisible());
}

TEST_F(HistoryWindowTest, DeletingRemovesVisitsOrPagesAndSelectsNearTheOldPlace)
{
    // Rows by title and time; a page keeps one title for all its visits.
    const auto shown = [&] {
        Strings out;
        HistoryModel& model = window().model();
        for (int row = 0; row < model.rows(); ++row)
            out.push_back(model.isHeading(row) ? "#"
                                               : (model.index(row, 0).data().toString() + " " +
                                                  model.index(row, HistoryModel::timeColumn).data().toString())
                                                     .toStdString());
        return out;
    };
    // Takes the selected rows from the table, not from selectedItems(), and names them by title
    // and time, because the two visits to a.test share a title.
    const auto selected = [&] {
        Strings out;
        for (const QModelIndex& row : window().table().selectedRowsInOrder())
            out.push_back(shown()[std::size_t(row.row())]);
        return out;
    };
    // `rows` are indexes into the list before deleting, with the heading as row 0. `visitsLeft` is
    // what the store still holds, newest first.
    struct Case {
        const char* name;
        const char* search;
        std::vector<int> rows;
        Strings rowsAfter;
        Strings selectedAfter;
        Strings visitsLeft;
    };
    // Every case starts from heading 0, a 11:00 in row 1, b 10:00 in row 2, a 9:00 in row 3 and c
    // 8:00 in row 4. Deleting row 1 moves b into its place, so b gets selected. Deleting row 4
    // leaves nothing there, so the selection falls back to row 3. The search for "a" has a single
    // row for a.test, and deleting it removes both the 11:00 and the 9:00 visit.
    const Case cases[] = {
        {"a visit: its page stays while it has visits",
         "",
         {1},
         {"#", "b 10:00 AM", "a 9:00 AM", "c 8:00 AM"},
         {"b 10:00 AM"},
         {"https://b.test/", "https://a.test/", "https://c.test/"}},
        {"the last row: the nearest item before it",
         "",
         {4},
         {"#", "a 11:00 AM", "b 10:00 AM", "a 9:00 AM"},
         {"a 9:00 AM"},
         {"https://a.test/", "https://b.test/", "https://a.test/"}},
        {"a search row: the page and all its visits", "a", {1}, {}, {}, {"https://b.test/", "https://c.test/"}},
        {"everything, below the heading", "", {1, 2, 3, 4}, {}, {}, {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        store.profile->store()->clearHistory();
        store.visit("https://c.test/", "c", local(2024, 6, 10, 8, 0));
        store.visit("https://a.test/", "a", local(2024, 6, 10, 9, 0));
        store.visit("https://b.test/", "b", local(2024, 6, 10, 10, 0));
        store.visit("https://a.test/", "a", local(2024, 6, 10, 11, 0));
        window_.reset();
        // Setting an empty text on an empty field changes nothing, so those cases keep the list
        // from the window's first load.
        window().searchField().setText(QString::fromLatin1(each.search));
        QItemSelectionModel& selection = *window().table().selectionModel();
        selection.clearSelection();
        for (const int row : each.rows)
            selection.select(window().model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Taken as a difference, because the count runs on across the cases. One deletion posts
        // one notification, also when it removes four rows.
        const int posts = store.historyPosts;
        window().deleteSelected();
        EXPECT_EQ(store.historyPosts, posts + 1);
        EXPECT_EQ(store.visitsLeft(), each.visitsLeft);
        // Only the unsearched cases state the rows and selection they expect; the search case is
        // judged by the store alone.
        if (*each.search == 0) {
            EXPECT_EQ(shown(), each.rowsAfter);
            EXPECT_EQ(selected(), each.selectedAfter);
        }
        if (each.visitsLeft.empty()) {
            EXPECT_EQ(window().emptyLabel().text(), QStringLiteral("No history"));
            EXPECT_TRUE(selection.selectedRows().isEmpty());
        }
    }
}

TEST_F(HistoryWindowTest, ARightClickOutsideTheSelectionDeletesOnlyThatRow)
{
    visits(3);
    HistoryWindowController& w = window();
    select({"page 0", "page 1"});
    QMenu& menu = w.rowMenu();
    // The checks follow straight after sendEvent, so the menu has to be answered while that call
    // is still running. The timer is armed beforehand and fires from the event loop that runs
    // while the menu is open. Delete is triggered before the menu closes, since the clicked row
    // counts only while its menu is handled.
    QTimer::singleShot(0, &menu, [&] {
        menu.actions().last()->trigger();
        menu.close();
    });
    HistoryTableView& table = w.table();
    // visualRect is in viewport coordinates, so the event goes to the viewport and not to the
    // table; the global position is where the menu opens.
    const QPoint at = table.visualRect(w.model().index(rowOf("page 2"), 0)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, table.viewport()->mapToGlobal(at));
    QApplication::sendEvent(table.viewport(), &event);
    // Page 2 is gone although pages 0 and 1 were selected: a clicked row outside the selection
    // takes precedence over it.
    EXPECT_EQ(store.visitsLeft(), (Strings{"https://example.com/0", "https://example.com/1"}));
    EXPECT_EQ(store.historyPosts, 1);
}

TEST_F(HistoryWindowTest, KeysOpenAndDeleteTheSelectionInRowOrderAndCopyJoinsAddresses)
{
    visits(3);
    HistoryWindowController& w = window();
    // Selected in reverse on purpose: the addresses must still come out as 0, then 2.
    select({"page 2", "page 0"});
    w.table().setFocus();
    QTest::keyClick(&w.table(), Qt::Key_Return);
    // The keypad's Enter is a key of its own with its own modifier, so it is tried beside Return.
    // Each press opens both pages, hence four addresses.
    QTest::keyClick(&w.table(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(opened, (Strings{"https://example.com/0", "https://example.com/2", "https://example.com/0",
                               "https://example.com/2"}));
    w.copyAddress();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://example.com/0\nhttps://example.com/2"));

    QTest::keyClick(&w.table(), Qt::Key_Backspace);
    EXPECT_EQ(store.visitsLeft(), (Strings{"https://example.com/1"}));
    // Selected anew, so that the Delete key's check doesn't hang on what the Backspace deletion
    // left selected.
    select({"page 1"});
    QTest::keyClick(&w.table(), Qt::Key_Delete);
    EXPECT_TRUE(store.visitsLeft().empty());
}

TEST_F(HistoryWindowTest, TabThenTheArrowsWalkTheVisitsOverTheDayHeadings)
{
    store.visit("https://a.test/", "page a", local(2024, 6, 10, 11, 0));
    store.visit("https://b.test/", "page b", local(2024, 6, 10, 10, 0));
    store.visit("https://c.test/", "page c", local(2024, 6, 9, 15, 0));
    HistoryWindowController& w = window();
    w.activateWindow();
    // Key focus is only given in an active window; without this wait the hasFocus checks could
    // fail for reasons outside the table.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Run once over visits and once over search results. All three titles contain "page", so both
    // lists have the same five rows, and the arrows must behave alike in both.
    for (const char* search : {"", "page"}) {
        SCOPED_TRACE(std::string("search \"") + search + "\"");
        opened.clear();
        w.searchField().setText(QString::fromLatin1(search));
        ASSERT_TRUE(waitUntil([&] { return rows().size() == 5; }));
        ASSERT_EQ(rows(), (Strings{"# Today", "page a", "page b", "# Yesterday", "page c"}));
        // clear() also forgets the current index, which clearSelection() would keep. Otherwise the
        // second round would enter the table at the row where the first one ended.
        w.table().selectionModel()->clear();
        w.searchField().setFocus();
        ASSERT_TRUE(waitUntil([&] { return w.searchField().hasFocus(); }));
        QTest::keyClick(&w.searchField(), Qt::Key_Tab);
        ASSERT_TRUE(w.table().hasFocus());
        // Tab makes the first visit current, row 1, not the heading in row 0.
        EXPECT_EQ(w.table().currentIndex().row(), rowOf("page a"));

        // Page a is current on entry but the first Down takes it instead of moving on to page b.
        // The step from b to c jumps the "Yesterday" heading, and at either end a further press
        // stays put: Up on page a must not reach the heading above it.
        const struct {
            Qt::Key key;
            Strings selected;
        } steps[] = {
            {Qt::Key_Down, {"page a"}}, {Qt::Key_Down, {"page b"}}, {Qt::Key_Down, {"page c"}},
            {Qt::Key_Down, {"page c"}}, {Qt::Key_Up, {"page b"}},   {Qt::Key_Up, {"page a"}},
            {Qt::Key_Up, {"page a"}},   {Qt::Key_End, {"page c"}},  {Qt::Key_Home, {"page a"}},
            {Qt::Key_Down, {"page b"}},
        };
        for (const auto& step : steps) {
            QTest::keyClick(&w.table(), step.key);
            EXPECT_EQ(selectedTitles(), step.selected) << QKeySequence(step.key).toString().toStdString();
        }
        QTest::keyClick(&w.table(), Qt::Key_Return);
        EXPECT_EQ(opened, (Strings{"https://b.test/"}));
    }
}

TEST_F(HistoryWindowTest, ATabWalkReachesClearHistory)
{
    visits(2);
    HistoryWindowController& w = window();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // The action itself can't have focus; what Tab reaches is the button the toolbar made for it.
    QWidget* clear = w.toolbar().widgetForAction(w.findChild<QAction*>(QStringLiteral("tavelin.history.clear")));
    ASSERT_NE(clear, nullptr);
    w.searchField().setFocus();
    ASSERT_TRUE(waitUntil([&] { return w.searchField().hasFocus(); }));
    std::vector<QWidget*> walked;
    // Six presses leave room for other stops before the button without fixing their order. Each
    // key goes to whatever has the focus by then, and the walk ends if nothing has it.
    for (int press = 0; press < 6 && QApplication::focusWidget(); ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked.push_back(QApplication::focusWidget());
    }
    EXPECT_NE(std::find(walked.begin(), walked.end(), clear), walked.end()) << "Clear History… is a Tab stop";
}

TEST_F(HistoryWindowTest, TheRowMenusItemsNeedAnItem)
{
    visits(2);
    HistoryWindowController& w = window();
    w.table().selectionModel()->clearSelection();
    // Emitting the signal brings the actions' enabled state up to date as opening the menu would,
    // without showing it.
    emit w.rowMenu().aboutToShow();
    for (QAction* action : w.rowMenu().actions()) {
        if (!action->isSeparator()) {
            EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        }
    }
    EXPECT_FALSE(w.canDeleteSelection());
    // The heading alone is no item either.
    w.table().selectionModel()->select(w.model().index(0, 0), QItemSelectionModel::Select);
    EXPECT_FALSE(w.canDeleteSelection());
    select({"page 1"});
    emit w.rowMenu().aboutToShow();
    QStringList titles;
    for (QAction* action : w.rowMenu().actions()) {
        titles << (action->isSeparator() ? QStringLiteral("---") : action->text());
        if (!action->isSeparator()) {
            EXPECT_TRUE(action->isEnabled());
        }
    }
    // The order matters beyond looks: the right-click test triggers the menu's last action and
    // counts on it being Delete.
    EXPECT_EQ(titles, (QStringList{"Open", "Copy Address", "---", "Delete"}));
    EXPECT_TRUE(w.canDeleteSelection());
}

TEST_F(HistoryWindowTest, NotificationsCoalesceIntoOneReloadWhileShown)
{
    visits(2);
    HistoryWindowController& w = window();
    QSignalSpy resets(&w.model(), &QAbstractItemModel::modelReset);
    for (int i = 0; i < 10; ++i)
        store.notifications->post(tabs::historyDidChange);
    ASSERT_TRUE(waitUntil([&] { return resets.count() == 1; }));
    // Longer than reloadDelay, so a second reload from the same burst would have come by now.
    QTest::qWait(500);
    EXPECT_EQ(resets.count(), 1);

    // Its own delete reloads at once and once more after its notification.
    select({"page 0"});
    w.deleteSelected();
    // No waiting before this check: the delete reloads within the call, which makes 2. Its own
    // notification then comes back through the observer and, after the delay, brings the third.
    EXPECT_EQ(resets.count(), 2);
    ASSERT_TRUE(waitUntil([&] { return resets.count() == 3; }));
    QTest::qWait(500);
    EXPECT_EQ(resets.count(), 3);

    // A hidden window can skip the reloads without showing old rows later, because showWindow()
    // reloads anyway.
    w.hide();
    for (int i = 0; i < 10; ++i)
        store.notifications->post(tabs::historyDidChange);
    QTest::qWait(500);
    EXPECT_EQ(resets.count(), 3) << "hidden: none";
}

TEST_F(HistoryWindowTest, TheTopDaysHeadingStaysPinnedWhileItsRowsScroll)
{
    // 60 visits a day with two headings make 122 rows: under one page of 300, so no loading
    // interferes, but far more than the window is meant to show at once. "Today" is row 0, its
    // visits are rows 1 to 60, and "Yesterday" is row 61.
    for (int i = 0; i < 60; ++i)
        store.visit("https://example.com/" + std::to_string(i), "today " + std::to_string(i), now.addSecs(-60 * i));
    for (int i = 0; i < 60; ++i)
        store.visit("https://old.test/" + std::to_string(i), "yesterday " + std::to_string(i),
                    now.addDays(-1).addSecs(-60 * i));
    HistoryWindowController& w = window();
    HistoryTableView& table = w.table();
    EXPECT_EQ(table.pinnedRow(), -1) << "the heading stands in its own place";
    table.scrollTo(w.model().index(rowOf("today 40"), 0), QAbstractItemView::PositionAtTop);
    EXPECT_EQ(table.pinnedRow(), 0);
    table.scrollTo(w.model().index(rowOf("yesterday 30"), 0), QAbstractItemView::PositionAtTop);
    // "yesterday 0" is row 62, so its heading is 61. The pinned row is the heading of the day at
    // the top of the view, not simply the first heading.
    EXPECT_EQ(table.pinnedRow(), rowOf("yesterday 0") - 1);
    EXPECT_EQ(w.model().index(table.pinnedRow(), 0).data().toString(), QStringLiteral("Yesterday"));
}

TEST_F(HistoryWindowTest, ClearHistoryAsksThenReloads)
{
    visits(3);
    HistoryWindowController& w = window();
    // Returns with the sheet still open, which is why the test can look it up by name and answer
    // it.
    w.clearHistory();
    auto* sheet = w.findChild<QDialog*>(QStringLiteral("tavelin.clearHistory"));
    ASSERT_TRUE(sheet);
    // The chosen entry has to cover all three visits, made at 11:00, 10:59 and 10:58 today, for
    // the store to end up empty.
    sheet->findChild<QComboBox*>()->setCurrentIndex(3);
    // Ends the dialog with the result that stands for clearing. The checks follow without a wait,
    // so both the clearing and the reload have to happen within this call.
    sheet->done(HistoryClearing::clearResponse);
    EXPECT_TRUE(store.visitsLeft().empty());
    EXPECT_EQ(w.model().rows(), 0);
    EXPECT_EQ(w.emptyLabel().text(), QStringLiteral("No history"));
}

TEST_F(HistoryWindowTest, WithoutAStoreTheWindowIsEmpty)
{
    ::tavelin::test::TempDir other;
    {
        // An ordinary file where the profile expects its directory, so no store can be opened
        // there. The stream is a temporary and closes at the end of the statement, before the
        // profile is made.
        std::ofstream((other.path() / "file").string()) << "x";
    }
    auto profile = std::make_shared<tabs::Profile>(
        other.path() / "file", std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{store.log}));
    // A window of its own instead of the fixture's, since that one has a working store. It shares
    // the fixture's notifications, so a post from it would still show in historyPosts. No opener
    // is given, as there is no row to open.
    HistoryWindowController w(
        {.profile = profile, .notifications = store.notifications, .settings = nullptr, .applicationActions = {}}, {});
    w.showWindow();
    EXPECT_EQ(w.model().rows(), 0);
    EXPECT_EQ(w.emptyLabel().text(), QStringLiteral("No history"));
    // With nothing selected and no store, deleting must return quietly and announce no change.
    w.deleteSelected();
    EXPECT_EQ(store.historyPosts, 0);
}

}  // namespace
}  // namespace tavelin::library

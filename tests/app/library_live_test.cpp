// The History window and the address field's suggestions in the application
// as tavelin assembles it (mock mode, no core), on live fixture pages, the
// profile store in the engine's temporary data folder.

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/library/history_table_view.h"
#include "ui/app/library/history_window_controller.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using test::activate;
using test::key;

// Drives one long session: two pages load, the History window lists them, one is reopened and the
// other deleted, and the address field then suggests the one that remains. The steps depend on
// each other, as each works on the store and windows the previous one left behind. Page loads are
// proved by the fixture server's request counts, and History's contents by looking up rows by
// title.
class LibraryLiveTest : public tavelin::test::LiveWindowTest {
protected:
    void routePages() override
    {
        server_->route("/start.html", {.body = "<title>Start</title><p>start</p>"});
        server_->route("/alpha.html", {.body = "<title>Alphabet soup</title><p>alpha</p>"});
        server_->route("/bravo.html", {.body = "<title>Bravo page</title><p>bravo</p>"});
    }

    // Counts requests since the server started, so a test compares the number before and after an
    // action instead of expecting a fixed one.
    std::size_t requestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server_->requests())
            count += request.path == path;
        return count;
    }

    // Headings are rows of the same model and are skipped. The first match wins, and -1 means no
    // page has that title. Look the row up again after each change, as row numbers can shift.
    static int rowTitled(const library::HistoryModel& model, const QString& title)
    {
        for (int row = 0; row < model.rows(); ++row)
            if (!model.isHeading(row) && model.index(row, 0).data().toString() == title)
                return row;
        return -1;
    }
};

TEST_F(LibraryLiveTest, HistoryListsTheTabsPagesOpensAndDeletesThemAndTheFieldSuggestsThem)
{
    ENGINE_TEST_IN_CHILD();
    LaunchOptions options = launchOptions();
    // The profile store in the engine's temporary data folder.
    options.core.dataDirectory = engine().dataDirectory().toStdString();
    run({url("/alpha.html"), url("/bravo.html")}, std::move(options), [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        // Titles are awaited as well as loading, because the History rows are found by title
        // below.
        ASSERT_TRUE(waitUntil([&] {
            return manager.tabs().size() == 2 && std::ranges::all_of(manager.tabs(), [](const auto& tab) {
                       return !tab->isLoading && !tab->title.isEmpty();
                   });
        }));
        ASSERT_TRUE(activate(window));

        // Ctrl+Y opens History with both pages.
        key(Qt::Key_Y, Qt::ControlModifier);
        library::HistoryWindowController* history = app.historyWindow();
        ASSERT_TRUE(history);
        ASSERT_TRUE(waitUntil([&] { return history->isVisible(); }));
        library::HistoryModel& model = history->model();
        ASSERT_TRUE(waitUntil([&] {
            return rowTitled(model, QStringLiteral("Alphabet soup")) >= 0 &&
                   rowTitled(model, QStringLiteral("Bravo page")) >= 0;
        }));
        ASSERT_TRUE(activate(*history));

        // A double click opens its row in a new tab of the browser window.
        library::HistoryTableView& table = history->table();
        // The page was already loaded at launch, so only a count above this one shows that the
        // double click fetched it again.
        const std::size_t before = requestsFor("/alpha.html");
        const QPoint alpha =
            table.visualRect(model.index(rowTitled(model, QStringLiteral("Alphabet soup")), 0)).center();
        // visualRect gives viewport coordinates, so the click goes to the viewport and not to the
        // table itself.
        QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, alpha);
        ASSERT_TRUE(waitUntil([&] { return manager.tabs().size() == 3; }));
        EXPECT_TRUE(waitUntil([&] { return requestsFor("/alpha.html") > before; })) << "the fixture saw it";

        // Edit > Delete removes the selected row.
        ASSERT_TRUE(activate(*history));
        table.setFocus();
        // Select adds to the selection, so a row left selected by the double click would otherwise
        // be deleted too.
        table.selectionModel()->clearSelection();
        table.selectionModel()->select(model.index(rowTitled(model, QStringLiteral("Bravo page")), 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Brings the commands' enabled state up to date with the new selection before the action
        // is checked and triggered.
        app.router().validate();
        QAction* remove = nullptr;
        // The action is found by its object name, which does not depend on the label shown in the
        // menu.
        for (QAction* action : app.menu().commandActions())
            if (action->objectName() == QLatin1String("delete"))
                remove = action;
        ASSERT_TRUE(remove);
        ASSERT_TRUE(remove->isEnabled());
        remove->trigger();
        // Checked without waiting: the row must be gone from the model by the time trigger()
        // returns.
        EXPECT_EQ(rowTitled(model, QStringLiteral("Bravo page")), -1);

        // Part of a visited title in the address field lists it; Down and Return load it.
        ASSERT_TRUE(activate(window));
        key(Qt::Key_L, Qt::ControlModifier);
        QLineEdit& field = window.navigationBar().field();
        ASSERT_TRUE(waitUntil([&] { return field.hasFocus(); }));
        QTest::keyClicks(&field, QStringLiteral("Alphab"));
        OmniboxSuggestions& list = window.suggestions();
        ASSERT_TRUE(list.isShown());
        const std::string target = url("/alpha.html").toStdString();
        const auto& rows = list.suggestions();
        // The suggestion is found by address, so the test does not depend on where the list places
        // it.
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.url == target; });
        ASSERT_NE(found, rows.end());
        // One Down for each row up to and including the match, since the first press moves from
        // the field to the first row. A match at index 2 takes three presses.
        for (auto i = rows.begin(); i <= found; ++i)
            key(Qt::Key_Down);
        EXPECT_EQ(list.selectedURL(), QString::fromStdString(target));
        // Taken just before Return, so the earlier loads of the same page do not count.
        const std::size_t loads = requestsFor("/alpha.html");
        key(Qt::Key_Return);
        EXPECT_FALSE(list.isShown());
        EXPECT_TRUE(waitUntil([&] { return requestsFor("/alpha.html") > loads; }));
        EXPECT_EQ(manager.activeTab()->url, QString::fromStdString(target));
    });
}

}  // namespace
}  // namespace tavelin::shell

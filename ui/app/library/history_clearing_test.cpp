// The Clear History sheet over a real store file: where each range starts
// (Berlin time, a day of 23 hours among them), what a confirmed clear
// removes, and what Cancel, Escape and the quit's end leave.

#include "ui/app/library/history_clearing.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/app/library/library_test_support.h"
#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::library {
namespace {

using test::local;
using Strings = std::vector<std::string>;

// Needs neither store nor window: each case brings its own `now`, so only the arithmetic of
// Range::start() is under test.
TEST(HistoryClearingRange, StartsAnHourBackAtTodayOrYesterdayByTheCalendarOrNowhere)
{
    struct Case {
        HistoryClearing::Range range;
        QDateTime now;
        // Empty means that the range has no beginning, as for `all`.
        std::optional<QDateTime> start;
    };
    const Case cases[] = {
        {HistoryClearing::Range::lastHour, local(2024, 6, 10, 10, 30, 0, 250), local(2024, 6, 10, 9, 30, 0, 250)},
        {HistoryClearing::Range::today, local(2024, 6, 10, 10, 30), local(2024, 6, 10, 0, 0)},
        {HistoryClearing::Range::todayAndYesterday, local(2024, 6, 10, 0, 0), local(2024, 6, 9, 0, 0)},
        // 31 March 2024 has 23 hours in Berlin: yesterday still starts at its midnight.
        {HistoryClearing::Range::todayAndYesterday, local(2024, 4, 1, 10, 0), local(2024, 3, 31, 0, 0)},
        // The hour back crosses the change itself: 03:30 summer time is 01:30 winter time plus an hour.
        {HistoryClearing::Range::lastHour, local(2024, 3, 31, 3, 30), local(2024, 3, 31, 1, 30)},
        {HistoryClearing::Range::all, local(2024, 6, 10, 10, 30), std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.range.title().toStdString() + " at " + each.now.toString(Qt::ISODateWithMs).toStdString());
        const std::optional<std::int64_t> start = each.range.start(each.now);
        // Fatal on a mismatch, because the comparison below dereferences `each.start` on the
        // strength of `start` alone.
        ASSERT_EQ(start.has_value(), each.start.has_value());
        if (start) {
            // Comparing formatted local times, milliseconds included, makes a failure readable as
            // two clock times and not as two long numbers.
            EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(*start).toString(Qt::ISODateWithMs).toStdString(),
                      each.start->toString(Qt::ISODateWithMs).toStdString());
        }
    }
}

// Holds what each test needs for a sheet: a store, a window to open it on, and a count of the
// completion calls. Google Test builds a fresh fixture per test, so the counts start at 0.
class HistoryClearingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(600, 400);
        window.show();
        // The sheets take simulated key presses, so the window must be on screen first. A fatal
        // failure here keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QDialog* open(const QDateTime& now)
    {
        // The fixed clock makes the end of the cleared span exact. With the system clock, a visit
        // one millisecond after `now` could not be told from one at it.
        return HistoryClearing::confirm(
            window, store.profile, store.notifications, [this] { ++completions; }, [now] { return now; });
    }

    // Chooses `range` in the sheet and presses Return.
    void clear(QDialog& sheet, HistoryClearing::Range range)
    {
        auto* ranges = sheet.findChild<QComboBox*>(QStringLiteral("range"));
        // Works because the enum's values run 0 to 3 in the same order as Range::cases, the menu
        // order: `today` is index 1.
        ranges->setCurrentIndex(int(range.value()));
        // The key goes to the combo box, not to a button, so this also shows that Return reaches
        // the default button while the menu has the focus.
        QTest::keyClick(ranges, Qt::Key_Return);
    }

    // Declared before the window and so destroyed after it: a sheet still parented to the window
    // goes while the store exists.
    test::StoreFixture store;
    QMainWindow window;
    int completions = 0;
};

TEST_F(HistoryClearingTest, TheSheetAsksWithFourRangesTodayFirstAndClearHistoryTheDefault)
{
    // A QPointer, since the sheet deletes itself when it ends and a plain pointer would dangle.
    QPointer<QDialog> sheet = open(QDateTime::currentDateTime());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("Clear History"));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("informative"))->text(),
              QStringLiteral("Removes the pages you and your agents visited. Bookmarks are kept."));
    auto* ranges = sheet->findChild<QComboBox*>(QStringLiteral("range"));
    QStringList items;
    for (int i = 0; i < ranges->count(); ++i)
        items << ranges->itemText(i);
    EXPECT_EQ(items,
              (QStringList{"Clear the last hour", "Clear today", "Clear today and yesterday", "Clear all history"}));
    EXPECT_EQ(ranges->currentText(), QStringLiteral("Clear today"));
    EXPECT_EQ(ranges->accessibleName(), QStringLiteral("Time range"));
    EXPECT_EQ(ranges->size(), QSize(220, 26));
    QStringList buttons;
    QPushButton* byDefault = nullptr;
    for (QPushButton* button : sheet->findChildren<QPushButton*>()) {
        buttons << button->text();
        if (button->isDefault())
            byDefault = button;
    }
    // findChildren() lists siblings in child order, so this checks the order of the buttons as
    // well as their texts.
    EXPECT_EQ(buttons, (QStringList{"Cancel", "Clear History"}));
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->text(), QStringLiteral("Clear History"));
    sheet->reject();
}

TEST_F(HistoryClearingTest, EachRangeRemovesFromItsStartUpToThePresentMillisecond)
{
    struct Case {
        HistoryClearing::Range range;
        QDateTime now;
        std::vector<std::pair<std::string, QDateTime>> visits;
        // The names of the visits that remain, in the order visitsLeft() gives them: the later "d"
        // stands before "a" in the first case.
        Strings left;
    };
    const QDateTime half = local(2024, 6, 10, 10, 30);
    // The visits sit on the edges of each span. For the last hour at 10:30 the span is
    // 09:30:00.000 to 10:30:00.000, both ends included: "a" at 09:29:59.999 and "d" at
    // 10:30:00.001 stay, while "b" and "c" on the edges go. `all` has no upper end either, so even
    // a visit dated tomorrow goes.
    const Case cases[] = {
        {HistoryClearing::Range::lastHour,
         half,
         {{"a", local(2024, 6, 10, 9, 29, 59, 999)},
          {"b", local(2024, 6, 10, 9, 30)},
          {"c", half},
          {"d", half.addMSecs(1)}},
         {"d", "a"}},
        {HistoryClearing::Range::today,
         half,
         {{"a", local(2024, 6, 9, 23, 59, 59, 999)}, {"b", local(2024, 6, 10, 0, 0)}, {"c", half}},
         {"a"}},
        // 31 March has 23 hours: a day's 24 back from 1 April would take 30 March's 23:30 too.
        {HistoryClearing::Range::todayAndYesterday,
         local(2024, 4, 1, 10, 0),
         {{"a", local(2024, 3, 30, 23, 30)}, {"b", local(2024, 3, 31, 0, 0)}, {"c", local(2024, 4, 1, 9, 0)}},
         {"a"}},
        {HistoryClearing::Range::all, half, {{"a", local(2020, 1, 1, 12, 0)}, {"b", half.addDays(1)}}, {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.range.title().toStdString());
        // The cases share one store, so what the previous one left is removed first, without a
        // sheet.
        store.profile->store()->clearHistory();
        for (const auto& [url, at] : each.visits)
            store.visit("https://example.com/" + url, url, at);
        // Read after the visits are made, so that only what the sheet causes is counted.
        const int posts = store.historyPosts;
        const int completed = completions;
        QPointer<QDialog> sheet = open(each.now);
        clear(*sheet, each.range);
        // Either the sheet is already deleted, which makes the QPointer null, or it is hidden and
        // awaits deletion; both count as ended.
        EXPECT_FALSE(sheet && sheet->isVisible()) << "the sheet ended";
        Strings left;
        for (const std::string& url : store.visitsLeft())
            left.push_back(url.substr(std::string("https://example.com/").size()));
        EXPECT_EQ(left, each.left);
        EXPECT_EQ(store.historyPosts, posts + 1);
        EXPECT_EQ(completions, completed + 1);
    }
}

TEST_F(HistoryClearingTest, CancelEscapeAndTheQuitsEndClearNothing)
{
    // Made just now, the visit lies in the preselected "today", so an ending wrongly taken as a
    // confirmation would remove it.
    store.visit("https://example.com/a", "a", QDateTime::currentDateTime());
    // The three ways out: a click on Cancel, Escape while the menu has the focus, and the result
    // code a sheet gets at quit.
    const std::function<void(QDialog&)> endings[] = {
        [](QDialog& sheet) {
            for (QPushButton* button : sheet.findChildren<QPushButton*>())
                if (button->text() == QLatin1String("Cancel"))
                    button->click();
        },
        [](QDialog& sheet) { QTest::keyClick(sheet.findChild<QComboBox*>(), Qt::Key_Escape); },
        [](QDialog& sheet) { sheet.done(tabs::abortResponse); },
    };
    for (const auto& end : endings) {
        QPointer<QDialog> sheet = open(QDateTime::currentDateTime());
        end(*sheet);
        EXPECT_FALSE(sheet && sheet->isVisible());
    }
    EXPECT_EQ(store.visitsLeft(), Strings{"https://example.com/a"});
    EXPECT_EQ(store.historyPosts, 0);
    EXPECT_EQ(completions, 0);
}

TEST_F(HistoryClearingTest, AFailingClearStillPostsAndCompletes)
{
    store.visit("https://example.com/a", "a", QDateTime::currentDateTime());
    // The trigger aborts each delete from `visits`, so the store call fails and the row stays.
    store.sql("CREATE TRIGGER keep BEFORE DELETE ON visits BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    QPointer<QDialog> sheet = open(QDateTime::currentDateTime());
    clear(*sheet, HistoryClearing::Range::all);
    EXPECT_EQ(store.visitsLeft(), Strings{"https://example.com/a"});
    EXPECT_EQ(store.historyPosts, 1);
    EXPECT_EQ(completions, 1);
    // The log line starts with the label that the clear hands to the profile, and one failed call
    // logs it once.
    EXPECT_EQ(store.log->count("clearing history failed: "), 1u);
}

}  // namespace
}  // namespace tavelin::library

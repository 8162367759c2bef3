// The address field's suggestion list in a browser window over scripted
// page views and a real store file seeded with visits and bookmarks, keys
// sent to the focused field; remote suggestions from a source of the test,
// run on the list's pool, that counts its calls and answers when released.

#include "ui/app/shell/address/omnibox_suggestions.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/shell/address/suggestion_cell.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/profile.h"
#include "ui/app/tabs/scripted_page_view.h"

namespace tavelin::shell {
namespace {

using bindings::FfiSuggestion;
using bindings::FfiSuggestionKind;
using tabs::test::idle;
using tabs::test::runUntil;
using tabs::test::settle;
using Suggestions = std::vector<FfiSuggestion>;

// A remote source whose calls wait until the test answers them, in order.
class HeldSource {
public:
    // Too late to unblock the fixture's pool, which is destroyed before this object: TearDown has
    // to release the calls first.
    ~HeldSource() { releaseAll(); }

    // The returned function holds `this`, so this object must outlive every copy of it and every
    // call still running on the pool.
    OmniboxSuggestions::RemoteSource source()
    {
        return [this](const std::string& text) {
            std::unique_lock lock(mutex_);
            // A call's number is its place in texts_, taken under the same lock as the append, so
            // calls that start together get different numbers. Call 0 waits for answers_[0], call
            // 1 for answers_[1]; an answer may also be queued before its call begins.
            const std::size_t call = texts_.size();
            texts_.push_back(text);
            offMain_.push_back(QThread::currentThread() != qApp->thread());
            changed_.notify_all();
            // A deadline, so a test that forgets a call fails instead of hanging.
            changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.size() > call || done_; });
            // Released or timed out without an answer: no rows. An answer queued before the
            // release is still delivered.
            if (answers_.size() <= call)
                return Suggestions();
            // The exception leaves on the pool's thread, so the list's request has to catch it
            // there.
            if (!answers_[call])
                throw std::runtime_error("the search engine failed");
            return *answers_[call];
        };
    }

    // Counts calls since the fixture was made, not since the last wait, and accepts more than
    // `count`. A test that allows no extra call compares texts() afterwards. The lock is dropped
    // between checks, so pool threads can record their calls.
    bool waitForCalls(std::size_t count)
    {
        return runUntil([&] {
            std::lock_guard lock(mutex_);
            return texts_.size() >= count;
        });
    }
    // Answers the next call; none throws.
    void answer(std::optional<Suggestions> suggestions)
    {
        // Answers are matched to calls by order alone, whatever text the call carried.
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(suggestions));
        changed_.notify_all();
    }
    void releaseAll()
    {
        std::lock_guard lock(mutex_);
        // Stays set: a later call that has no queued answer returns at once with no rows.
        done_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> texts() const
    {
        // A copy made under the lock, so the caller can compare it while calls are still arriving.
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<bool> offMainThread() const
    {
        std::lock_guard lock(mutex_);
        return offMain_;
    }

private:
    // Guards the calls, answers and flag below, which the main thread and the pool's threads
    // share; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Grows in step with offMain_: entry i of both belongs to call i.
    std::vector<std::string> texts_;
    std::vector<bool> offMain_;
    // Entry i answers call i; nullopt makes that call throw.
    std::vector<std::optional<Suggestions>> answers_;
    bool done_ = false;
};

// The query goes into the address unchanged, so different queries give different addresses, which
// is what the list compares when it looks for duplicates.
FfiSuggestion remoteRow(const std::string& query)
{
    return {FfiSuggestionKind::RemoteSearch, query, "https://search.test/?q=" + query};
}

// Builds a full window for each test over a seeded store, with the remote source held by default.
// Expected local rows come from asking the same store directly, so the tests check how the list
// handles rows and not how the store ranks them.
class OmniboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::shared_ptr<bindings::TavelinStore> store = profile->store();
        ASSERT_TRUE(store);
        // Makes the store's own remote source add no rows. The held source is called all the same,
        // so the other tests still see remote requests.
        store->setRemoteSuggestionsEnabled(false);
        // Ten pages match "exa", more than the eight rows a list holds, so the limit is reached.
        for (int i = 0; i < 10; ++i)
            visit("https://example.com/page" + std::to_string(i), "Example page " + std::to_string(i));
        visit("https://zeta.test/one", "Zeta one");
        // Without a title, this page matches "zeta" through its address.
        visit("https://zeta.test/two", "");
        store->addBookmark(std::nullopt, "Example bookmark", "https://bookmarked.test/");
        makeWindow(profile);
    }

    void TearDown() override
    {
        // Release comes first, or waitForDone() would sit until the held calls reach their 30
        // second deadline. Events are settled while the window still exists, so an answer already
        // handed to the main thread finds its list alive.
        remote.releaseAll();
        pool.waitForDone();
        settle();
        window.reset();
    }

    // An empty `source` means the held one. The delay is read here, so a test changes `delay`
    // before calling. A failed ASSERT leaves only this helper; the calling code goes on.
    void makeWindow(std::shared_ptr<tabs::Profile> withProfile, OmniboxSuggestions::RemoteSource source = {})
    {
        tabs::TabManager::Services services;
        services.makePageView = views.factory();
        services.logger = logger;
        // The new window is built before the assignment destroys an old one. Tests that rebuild
        // call window.reset() first, so that two windows don't exist at once.
        window = std::make_unique<MainWindowController>(
            true, WindowServices{.tabs = std::move(services),
                                 .profile = std::move(withProfile),
                                 .suggestionPool = &pool,
                                 .remoteSuggestions = source ? std::move(source) : remote.source(),
                                 .remoteSuggestionDelay = delay});
        window->resize(900, 500);
        window->show();
        window->activateWindow();
        // Keyboard focus needs an active window, so nothing is typed before the platform reports
        // it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        page = &window->tabManager().open("https://start.test/", true, nullptr, std::nullopt, tabs::FirstVisit::record,
                                          false);
        window->focusOmnibox();
        ASSERT_TRUE(QTest::qWaitFor([&] { return field().hasFocus(); }));
    }

    void visit(const std::string& url, const std::string& title)
    {
        bindings::FfiVisit visit;
        visit.url = url;
        visit.title = title;
        visit.transition = bindings::FfiTransition::Link;
        profile->store()->recordVisit(visit);
    }

    // Looked up on each call, because some tests replace the window.
    QLineEdit& field() const { return window->navigationBar().field(); }
    OmniboxSuggestions& list() const { return window->suggestions(); }
    tabs::test::ScriptedPageView& pageView() { return views.last(); }
    // The expected rows, asked from the store with the limit of eight that the list's own row
    // count shows.
    Suggestions suggest(const std::string& text) const { return profile->store()->suggest(text, 8); }

    // The user types `text` over the field's selection.
    void type(const QString& text) { QTest::keyClicks(&field(), text); }
    void press(Qt::Key key) { QTest::keyClick(&field(), key); }

    ::tavelin::test::TempDir dir;
    // Captures what the window and profile log, so tests can count records or require none.
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log});
    // Initialised after `dir` and `logger`, which it uses, and destroyed before them, so the store
    // is let go before its folder is.
    std::shared_ptr<tabs::Profile> profile = std::make_shared<tabs::Profile>(dir.path() / "data", logger);
    tabs::test::ScriptedPageViews views;
    HeldSource remote;
    // Declared after `remote`, so it is destroyed first: its destructor waits for its threads
    // while the source they call still exists.
    QThreadPool pool;
    // Short, so a remote call starts almost as soon as typing stops.
    std::chrono::milliseconds delay{1};
    std::unique_ptr<MainWindowController> window;
    tabs::Tab* page = nullptr;
};

TEST_F(OmniboxTest, EachEditShowsTheStoresLocalRows)
{
    type(QStringLiteral("exa"));
    ASSERT_TRUE(list().isShown());
    EXPECT_EQ(list().suggestions(), suggest("exa"));
    // The search, ten pages and a bookmark could match; eight are kept.
    EXPECT_EQ(list().suggestions().size(), 8u);
    // Continues the text, one edit per key, so the list ends on the rows for "example page 3".
    type(QStringLiteral("mple page 3"));
    EXPECT_EQ(list().suggestions(), suggest("example page 3"));
    EXPECT_EQ(list().table().model()->rowCount(), int(list().suggestions().size()));
}

TEST_F(OmniboxTest, BlankTextHidesAndAsksNothingRemotely)
{
    type(QStringLiteral("exa"));
    // Lets the first call happen before the text goes blank; otherwise the edit could cancel it,
    // and the final comparison would find no call.
    ASSERT_TRUE(remote.waitForCalls(1));
    remote.answer(Suggestions{});
    // Selected so that the blanks replace "exa" instead of following it.
    field().selectAll();
    type(QStringLiteral("   "));
    EXPECT_FALSE(list().isShown());
    EXPECT_TRUE(list().suggestions().empty());
    // Well over the 1 ms delay, so a wrongly scheduled call would have been recorded by now.
    idle(std::chrono::milliseconds(50));
    EXPECT_EQ(remote.texts(), std::vector<std::string>{"exa"});
}

TEST_F(OmniboxTest, WithoutAStoreNothingIsSuggested)
{
    // The data folder is a file: the store cannot open.
    ::tavelin::test::TempDir other;
    const auto file = other.path() / "data";
    {
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the profile tries to use its path as a folder.
        std::ofstream(file.string()) << "not a folder";
    }
    window.reset();
    makeWindow(std::make_shared<tabs::Profile>(file, logger));
    type(QStringLiteral("exa"));
    EXPECT_FALSE(list().isShown());
    idle(std::chrono::milliseconds(50));
    // No store stops the remote request too, not just the local rows.
    EXPECT_TRUE(remote.texts().empty());
}

TEST_F(OmniboxTest, TheArrowsMoveTheHighlightWithoutWrapping)
{
    type(QStringLiteral("zeta"));
    ASSERT_EQ(list().suggestions().size(), 3u) << "the search and two pages";
    struct Case {
        const char* name;
        std::vector<int> moves;
        std::optional<int> highlighted;
        bool handled;
    };
    const Case cases[] = {
        {"down from none", {1}, 0, true},
        {"three downs", {1, 1, 1}, 2, true},
        {"down past the last", {1, 1, 1, 1}, 2, true},
        {"up on the first", {1, -1}, std::nullopt, true},
        {"up with none", {-1}, std::nullopt, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Moving up beyond the first row clears the highlight, so each case starts with none
        // whatever the last one left.
        list().moveSelection(-100);
        bool handled = true;
        // Keeps the result of the last move. Four downs over three rows go 0, 1, 2, 2, and the one
        // that stays put still counts as handled.
        for (const int move : each.moves)
            handled = list().moveSelection(move);
        EXPECT_EQ(handled, each.handled);
        const std::optional<QString> url = list().selectedURL();
        if (each.highlighted)
            EXPECT_EQ(url, QString::fromStdString(list().suggestions()[std::size_t(*each.highlighted)].url));
        else
            EXPECT_EQ(url, std::nullopt);
    }
    // The keys reach it from the field and are consumed while it shows.
    list().moveSelection(-100);
    // From none, two downs reach row 1. The three ups then go to row 0, to none, and stay at none.
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    EXPECT_EQ(list().selectedURL(), QString::fromStdString(list().suggestions()[1].url));
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    EXPECT_EQ(list().selectedURL(), std::nullopt);

    // A hidden list turns the move down, which leaves the arrow keys to the field.
    list().hide();
    EXPECT_FALSE(list().moveSelection(1)) << "hidden: not handled";
}

TEST_F(OmniboxTest, AReplacedListKeepsTheHighlightedAddressWhereItMoved)
{
    struct Case {
        int highlighted;  // row in the list for "zeta.test"
        const char* next;
        std::optional<int> row;  // where it is highlighted afterwards
    };
    // "zeta.test" lists the typed address in row 0, "one" in row 1 and "two" in row 2. The
    // highlight follows the address and not the row number: with "two" highlighted, "zeta.test/t"
    // moves it from row 2 to row 1.
    const Case cases[] = {
        {2, "zeta.test/t", 1},             // "two" moved up a row
        {2, "zeta.test/two", 0},           // the typed address is the same page
        {1, "zeta.test/t", std::nullopt},  // "one" is gone: nothing highlighted
        {-1, "zeta.test/t", std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.next);
        // Called directly, without keys, so each case replaces one known list with another and the
        // field's text plays no part.
        list().update(QStringLiteral("zeta.test"));
        ASSERT_EQ(list().suggestions(), suggest("zeta.test"));
        list().moveSelection(-100);
        // Starting from none, reaching row n takes n + 1 moves: three for row 2, and none at all
        // for -1.
        for (int i = 0; i <= each.highlighted; ++i)
            list().moveSelection(1);
        const std::optional<QString> before = list().selectedURL();
        list().update(QString::fromLatin1(each.next));
        ASSERT_EQ(list().suggestions(), suggest(each.next));
        if (each.row) {
            // Row and address are both checked: the row alone could be right by accident while
            // pointing at another page.
            EXPECT_EQ(list().table().currentIndex().row(), *each.row);
            EXPECT_EQ(list().selectedURL(), before);
        } else {
            EXPECT_EQ(list().selectedURL(), std::nullopt);
        }
    }
}

TEST_F(OmniboxTest, TheListHangsUnderTheFieldAtLeast360Wide)
{
    type(QStringLiteral("exa"));
    ASSERT_EQ(list().suggestions().size(), 8u);
    // 200 is below the minimum, so the panel is 360 wide and sticks out past the field; at 500 it
    // matches the field.
    for (const int width : {200, 500}) {
        SCOPED_TRACE(width);
        field().setFixedWidth(width);
        settle();
        // Asked for explicitly, so the check doesn't depend on a resized field moving the panel by
        // itself.
        list().reposition();
        const QRect panel = list().panel().geometry();
        const QPoint fieldTop = field().mapToGlobal(QPoint(0, 0));
        // Eight rows of 30 and 8 for the panel's edges: 8 * 30 + 8 = 248.
        EXPECT_EQ(panel.height(), 248);
        EXPECT_EQ(panel.width(), std::max(width, 360));
        EXPECT_EQ(panel.left(), fieldTop.x());
        EXPECT_EQ(panel.top(), fieldTop.y() + field().height() + 4);
    }
    // It follows the window.
    const QPoint before = list().panel().pos();
    window->move(window->pos() + QPoint(40, 30));
    // The platform may carry out the move later, so this waits for the panel. Nothing calls
    // reposition() here: the list has to notice the window's move itself.
    ASSERT_TRUE(runUntil([&] { return list().panel().pos() != before; }));
    const QPoint fieldTop = field().mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(list().panel().pos(), QPoint(fieldTop.x(), fieldTop.y() + field().height() + 4));
}

TEST_F(OmniboxTest, ReturnLoadsTheHighlightOrTheTypedText)
{
    type(QStringLiteral("zeta"));
    // Two moves highlight row 1, a page, so the load can't be mistaken for the search in row 0.
    list().moveSelection(1);
    list().moveSelection(1);
    // Read before Return, which hides the list. Dereferencing relies on the two moves having
    // highlighted a row.
    const QString chosen = *list().selectedURL();
    press(Qt::Key_Return);
    EXPECT_EQ(pageView().loads, std::vector<QString>{chosen});
    EXPECT_FALSE(list().isShown());

    window->focusOmnibox();
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(list().isShown());
    // Nothing is highlighted in the new list, so Return takes the typed text, which addressToLoad
    // turns into the expected address.
    press(Qt::Key_Return);
    EXPECT_FALSE(list().isShown());
    ASSERT_EQ(pageView().loads.size(), 2);
    EXPECT_EQ(pageView().loads[1],
              Omnibox::addressToLoad(QStringLiteral("zeta"), Omnibox::defaultSearchPrefix, profile.get()));
}

TEST_F(OmniboxTest, EscapeClosesTheListFirstThenRestoresTheAddress)
{
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(list().isShown());
    press(Qt::Key_Escape);
    EXPECT_FALSE(list().isShown());
    EXPECT_EQ(field().text(), QStringLiteral("zeta")) << "the first only closes the list";
    EXPECT_TRUE(field().isVisibleTo(window.get()));
    // With the list closed, the same key now reaches the field's own handling: the page's address
    // comes back and editing ends.
    press(Qt::Key_Escape);
    EXPECT_EQ(field().text(), QStringLiteral("https://start.test/"));
    EXPECT_FALSE(field().isVisibleTo(window.get())) << "editing ended: the page has the focus";
}

TEST_F(OmniboxTest, AClickLoadsItsRowWhileTheFieldKeepsTheFocus)
{
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(list().isShown());
    // The panel must not take activation: the field would lose the focus, editing would end, and
    // the list would hide before a click could land.
    EXPECT_EQ(QApplication::activeWindow(), window.get()) << "showing the list activates nothing";
    EXPECT_TRUE(field().hasFocus());
    EXPECT_FALSE(list().panel().isActiveWindow());
    QListView& table = list().table();
    // Kept before the click, since the click closes the list.
    const QString third = QString::fromStdString(list().suggestions()[2].url);
    // visualRect() is in viewport coordinates, so the click goes to the viewport and not to the
    // list view around it.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(table.model()->index(2, 0)).center());
    EXPECT_EQ(pageView().loads, std::vector<QString>{third});
    EXPECT_FALSE(list().isShown());
    EXPECT_EQ(QApplication::activeWindow(), window.get());
}

TEST_F(OmniboxTest, FocusingTheFieldShowsNothingAndActivatingATabHides)
{
    window->focusOmnibox();
    // The list may not exist yet, and then the pointer is null, which counts as not shown.
    EXPECT_FALSE(window->suggestionsIfMade() && window->suggestionsIfMade()->isShown());
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(list().isShown());
    // Opened as the active tab, so the address field now belongs to another page and the old rows
    // no longer apply.
    window->tabManager().open("https://other.test/", true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    EXPECT_FALSE(list().isShown());
    window->focusOmnibox();
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(list().isShown());
    field().clearFocus();
    EXPECT_FALSE(list().isShown()) << "the end of editing hides it";
}

// The title keeps its width while the detail gives way: drawn in a real
// list, the title's dark ink reaches as far as its whole text needs.
TEST(SuggestionCell, TheDetailGivesWayBeforeTheTitle)
{
    const std::string title = "Example page 0";
    // The text starts 30 pixels into the row and ends 6 before its edge. A row 360 wide leaves 324
    // for title and detail; one 110 wide leaves 74, too little for this title.
    for (const int width : {360, 110}) {
        SCOPED_TRACE(width);
        QListView view;
        QPalette palette = view.palette();
        // Fixed colours keep the grey thresholds below independent of the desktop's theme.
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
        palette.setColor(QPalette::WindowText, Qt::black);
        view.setPalette(palette);
        SuggestionModel model;
        model.setSuggestions({{FfiSuggestionKind::History, title, "https://example.com/a/long/address/page0"}});
        view.setModel(&model);
        // The view doesn't own its delegate; being its child is what frees it.
        view.setItemDelegate(new SuggestionCell(&view));
        view.resize(width, 60);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        const QImage image = view.viewport()->grab().toImage();
        const QRect row = view.visualRect(model.index(0));
        int titleRight = -1;
        int greyLeft = -1;
        // The same start that paint() works out: 6 + 16 + 8 = 30 pixels from the row's left,
        // beyond the icon, so the icon's ink isn't measured.
        const int textLeft = row.left() + SuggestionCell::leading + SuggestionCell::iconSide + SuggestionCell::spacing;
        // Ends on the last column holding near-black ink. The threshold of 60 is meant to pass
        // over the detail, which is drawn in a lighter colour.
        for (int x = textLeft; x < row.right(); ++x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                if (qGray(image.pixel(x, y)) < 60)
                    titleRight = x;
        // Starts a few pixels on, past the soft edge of the title's last letter, and stops at the
        // first column with ink.
        for (int x = titleRight + 4; x < row.right() && greyLeft < 0; ++x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                if (qGray(image.pixel(x, y)) < 200)
                    greyLeft = x;
        // Measured for the viewport, as the cell measures with its painter, so both use the same
        // resolution.
        const int advance = QFontMetrics(view.font(), view.viewport()).horizontalAdvance(QString::fromStdString(title));
        if (width == 360) {
            // The last letter's ink can end a little before its advance, hence the 3 pixels of
            // slack.
            EXPECT_GE(titleRight, textLeft + advance - 3) << "the whole title is drawn";
            // Also fails when no detail was found, as greyLeft is then -1.
            EXPECT_GT(greyLeft, titleRight) << "the detail follows it";
        } else {
            EXPECT_LT(titleRight, textLeft + advance - 3) << "no room: the title is cut";
        }
    }
}

TEST(SuggestionCell, EachKindShowsItsSymbolAndDetail)
{
    struct Case {
        FfiSuggestion suggestion;
        const char* symbol;
        const char* title;
        const char* detail;
        const char* accessible;
    };
    // An address has no detail, so its accessible text has no comma. The untitled page uses its
    // address as the title and keeps it as the detail, so it is read out twice.
    const Case cases[] = {
        {{FfiSuggestionKind::Url, "a.test", "https://a.test/"}, "globe", "a.test", "", "a.test"},
        {{FfiSuggestionKind::History, "A page", "https://a.test/p"},
         "clock",
         "A page",
         "https://a.test/p",
         "A page, https://a.test/p"},
        {{FfiSuggestionKind::Bookmark, "Mark", "https://m.test/"},
         "star",
         "Mark",
         "https://m.test/",
         "Mark, https://m.test/"},
        {{FfiSuggestionKind::Search, "T", "https://s.test/?q=T"}, "magnifyingglass", "T", "Search", "T, Search"},
        {{FfiSuggestionKind::RemoteSearch, "T2", "https://s.test/?q=T2"},
         "magnifyingglass",
         "T2",
         "Search",
         "T2, Search"},
        {{FfiSuggestionKind::History, "", "https://untitled.test/"},
         "clock",
         "https://untitled.test/",
         "https://untitled.test/",
         "https://untitled.test/, https://untitled.test/"},
    };
    SuggestionModel model;
    std::vector<FfiSuggestion> rows;
    for (const Case& each : cases)
        rows.push_back(each.suggestion);
    model.setSuggestions(rows);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& each = cases[i];
        SCOPED_TRACE(each.suggestion.url);
        const QModelIndex index = model.index(i);
        EXPECT_EQ(index.data(SuggestionModel::symbolRole).toString(), QString::fromLatin1(each.symbol));
        EXPECT_EQ(index.data(Qt::DisplayRole).toString(), QString::fromLatin1(each.title));
        EXPECT_EQ(index.data(SuggestionModel::detailRole).toString(), QString::fromLatin1(each.detail));
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QString::fromLatin1(each.accessible));
    }
}

// Remote suggestions.

TEST_F(OmniboxTest, APauseLetsOneRemoteCallThroughForTheLastText)
{
    window.reset();
    // Much longer than the 50 ms between keys: the five keys take about 250 ms, so each restarts
    // the wait before it can run out, even on a slow machine.
    delay = std::chrono::milliseconds(2000);
    makeWindow(profile);
    for (const QChar key : QStringLiteral("zetas")) {
        type(QString(key));
        QTest::qWait(50);
    }
    ASSERT_TRUE(remote.waitForCalls(1));
    // Time for a second call to show up, since waitForCalls() would accept more than one.
    idle(std::chrono::milliseconds(100));
    EXPECT_EQ(remote.texts(), std::vector<std::string>{"zetas"});
    EXPECT_EQ(remote.offMainThread(), std::vector<bool>{true});
}

TEST_F(OmniboxTest, RemoteRowsAreAppendedUnlessAlreadyListed)
{
    type(QStringLiteral("zeta"));
    // Taken while the remote call is still held, so it contains local rows alone.
    const Suggestions local = list().suggestions();
    ASSERT_TRUE(remote.waitForCalls(1));
    // The middle row differs from local[1] in kind and title but shares its address, so it is
    // dropped: the address decides what is a duplicate.
    remote.answer(Suggestions{
        remoteRow("zeta one"), {FfiSuggestionKind::RemoteSearch, "dup", local[1].url}, remoteRow("zeta two")});
    ASSERT_TRUE(runUntil([&] { return list().suggestions().size() > local.size(); }));
    Suggestions expected = local;
    expected.push_back(remoteRow("zeta one"));
    expected.push_back(remoteRow("zeta two"));
    EXPECT_EQ(list().suggestions(), expected);
    // Three local and two remote rows: 30 * 5 + 8 = 158, so the panel grew with the list.
    EXPECT_EQ(list().panel().height(), 30 * int(expected.size()) + 8);
}

TEST_F(OmniboxTest, AHeldAnswerIsDroppedOnceTheListMovedOn)
{
    struct Case {
        const char* name;
        std::function<void()> moveOn;
        bool shown;
    };
    const Case cases[] = {
        {"Escape", [&] { press(Qt::Key_Escape); }, false},
        {"a click",
         [&] {
             QListView& table = list().table();
             QTest::mouseClick(table.viewport(), Qt::LeftButton, {},
                               table.visualRect(table.model()->index(0, 0)).center());
         },
         false},
        {"a new text", [&] { type(QStringLiteral("s")); }, true},
    };
    // Runs on across the cases, as the source's count does: Escape uses call 1, the click call 2,
    // the new text calls 3 and 4.
    std::size_t calls = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        window->focusOmnibox();
        type(QStringLiteral("zeta"));
        ASSERT_TRUE(remote.waitForCalls(++calls));
        const Suggestions before = list().suggestions();
        each.moveOn();
        // Goes to the call for "zeta", which is still held, so the answer arrives after the list
        // has moved on.
        remote.answer(Suggestions{remoteRow("late")});
        if (each.shown) {
            // The new text asks again; that answer is empty.
            ASSERT_TRUE(remote.waitForCalls(++calls));
            remote.answer(Suggestions{});
        }
        // First the pool finishes, then the main thread handles what it was handed; checking
        // sooner could pass before the late answer arrived.
        pool.waitForDone();
        settle();
        EXPECT_EQ(list().isShown(), each.shown);
        for (const FfiSuggestion& row : list().suggestions())
            EXPECT_NE(row.url, remoteRow("late").url);
    }
}

TEST_F(OmniboxTest, ARequestThatStartsAfterTheListMovedOnCallsNothing)
{
    // One pool thread, held by the first call: the second request waits behind it.
    pool.setMaxThreadCount(1);
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(remote.waitForCalls(1));
    type(QStringLiteral("s"));
    // Longer than the delay, so the request for "zetas" is already queued in the pool when Escape
    // makes it outdated.
    idle(std::chrono::milliseconds(20));
    press(Qt::Key_Escape);
    // Frees the one thread. The queued request then runs and has to see that it is outdated before
    // it calls the source.
    remote.answer(Suggestions{});
    pool.waitForDone();
    EXPECT_EQ(remote.texts(), std::vector<std::string>{"zeta"});
}

TEST_F(OmniboxTest, AFailingSourceAddsAndLogsNothing)
{
    type(QStringLiteral("zeta"));
    const Suggestions local = list().suggestions();
    ASSERT_TRUE(remote.waitForCalls(1));
    // Makes the held call throw.
    remote.answer(std::nullopt);
    pool.waitForDone();
    settle();
    EXPECT_EQ(list().suggestions(), local);
    EXPECT_TRUE(list().isShown());
    EXPECT_TRUE(log->records().empty());
}

TEST_F(OmniboxTest, AFailingLocalReadLogsHidesAndDropsTheRemoteAnswer)
{
    type(QStringLiteral("zeta"));
    ASSERT_TRUE(remote.waitForCalls(1));
    // The first request is finished before the table goes, so what follows concerns the second
    // edit alone.
    remote.answer(Suggestions{});
    pool.waitForDone();
    sqlite3* db = nullptr;
    // A second connection to the store's own file. With the table renamed, the store stays open
    // but its next suggestion query fails.
    ASSERT_EQ(sqlite3_open((dir.path() / "data" / "profile.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE urls RENAME TO urls_gone", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    type(QStringLiteral("s"));
    EXPECT_FALSE(list().isShown());
    EXPECT_EQ(log->count("suggesting failed: "), 1u);
    // The remote source is asked even though the local read failed; its row must not bring the
    // hidden list back.
    ASSERT_TRUE(remote.waitForCalls(2));
    remote.answer(Suggestions{remoteRow("zetas")});
    pool.waitForDone();
    settle();
    EXPECT_FALSE(list().isShown());
    EXPECT_TRUE(list().suggestions().empty());
}

TEST_F(OmniboxTest, TheStoresOwnSourceRunsOnThePoolAndAddsNothingWhileRemoteIsOff)
{
    window.reset();
    // Atomic because the pool's thread writes them while the main thread polls.
    std::atomic<bool> offMain{false};
    std::atomic<int> calls{0};
    OmniboxSuggestions::RemoteSource store = OmniboxSuggestions::storeSource(profile);
    // Wraps the store's source to record thread and count. The two counters are captured by
    // reference, so the pool has to be done before this test returns, which the wait below sees
    // to.
    makeWindow(profile, [&, store](const std::string& text) {
        offMain = QThread::currentThread() != qApp->thread();
        ++calls;
        return store(text);
    });
    type(QStringLiteral("zeta"));
    const Suggestions local = list().suggestions();
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    pool.waitForDone();
    settle();
    EXPECT_TRUE(offMain);
    EXPECT_EQ(list().suggestions(), local);
}

}  // namespace
}  // namespace tavelin::shell

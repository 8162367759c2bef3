// Session keeping over scripted views and a real profile store, with a short
// save delay, on a QTimer or on a clock the test moves.

#include "ui/app/tabs/session_keeper.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/profile.h"
#include "ui/app/tabs/tab.h"

namespace tavelin::tabs {
namespace {

using namespace std::chrono_literals;
using bindings::FfiSessionTab;
using bindings::FfiSessionWindow;

// Short, for the tests that wait on a real QTimer, and even, so that half of it is an exact 40 ms.
constexpr auto delay = 80ms;

class HandTimer;

// A clock the test moves; moving it runs the save that has come due.
struct HandClock {
    std::chrono::milliseconds now{0};
    // Not owned: the timer enters itself here when made and clears the pointer when destroyed, so
    // a clock drives one timer at a time.
    HandTimer* timer = nullptr;
    void advance(std::chrono::milliseconds by);
};

// Stands in for the QTimer. It holds at most one due time and runs the save inside
// HandClock::advance(), so a test knows exactly when a save can happen.
class HandTimer final : public SessionKeeper::SaveTimer {
public:
    HandTimer(HandClock& clock, std::chrono::milliseconds wait, std::function<void()> due)
        : clock_(clock), wait_(wait), due_(std::move(due))
    {
        clock_.timer = this;
    }
    ~HandTimer() override { clock_.timer = nullptr; }
    // Writing over dueAt_ restarts the wait: started at 0 and again at 40 with a wait of 80, it is
    // due at 120, not at 80.
    void start() override { dueAt_ = clock_.now + wait_; }
    void stop() override { dueAt_.reset(); }
    void reached(std::chrono::milliseconds now)
    {
        if (dueAt_ && *dueAt_ <= now) {
            // Cleared before the call, so that a callback which starts the timer again keeps its
            // new due time.
            dueAt_.reset();
            due_();
        }
    }

private:
    HandClock& clock_;
    const std::chrono::milliseconds wait_;
    const std::function<void()> due_;
    std::optional<std::chrono::milliseconds> dueAt_;
};

// Defined down here because it needs the whole of HandTimer. Without a timer the clock just moves
// on.
void HandClock::advance(std::chrono::milliseconds by)
{
    now += by;
    if (timer)
        timer->reached(now);
}

// Gives each test its own store in a temporary directory and plays the application's part for the
// keeper: it lists the windows and makes secondary ones. The profile logs to the test's own sink,
// so a test can wait for a failure message.
class SessionKeeperTest : public test::ModelTest {
protected:
    SessionKeeperTest()
    {
        profile = std::make_shared<Profile>(
            dir.path(), std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}));
    }

    // With `clock`, the save waits on it rather than on a QTimer.
    std::unique_ptr<SessionKeeper> keeper(HandClock* clock = nullptr)
    {
        SessionKeeper::SaveTimerFactory timers;
        // The timer keeps a reference to the clock and writes to it on destruction, so the clock
        // must outlive the keeper; tests declare it first.
        if (clock)
            timers = [clock](std::chrono::milliseconds wait, std::function<void()> due) {
                return std::make_unique<HandTimer>(*clock, wait, std::move(due));
            };
        return std::make_unique<SessionKeeper>(
            profile,
            [this] {
                // Read anew at each call, so a test may change `primary` or `extras` after the
                // keeper is made.
                std::vector<TabManager*> all{primary ? primary : &manager()};
                for (const auto& extra : extras)
                    all.push_back(extra.get());
                return all;
            },
            [this]() -> TabManager* {
                if (!allowWindows)
                    return nullptr;
                // The keeper gets bare pointers only; `extras` keeps the new managers alive.
                extras.push_back(makeManager());
                return extras.back().get();
            },
            delay, timers);
    }

    std::size_t snapshots()
    {
        // A failed read counts as no snapshots, so a test that expects 0 can't tell the two apart.
        return profile->run("counting", [](bindings::TavelinStore& s) { return s.sessionSnapshots().size(); })
            .value_or(0);
    }

    void store(const bindings::FfiSession& session, bool restoring)
    {
        // Writes past the keeper, leaving the store as an earlier run of the application would
        // have.
        profile->run("storing", [&](bindings::TavelinStore& s) {
            s.saveSession(session);
            s.setRestoreSession(restoring);
        });
    }

    // The addresses in tab order, with "*" after the active one, so a single comparison checks
    // both order and selection.
    static std::vector<std::string> urls(const TabManager& manager)
    {
        std::vector<std::string> found;
        for (const auto& tab : manager.tabs())
            found.push_back(tab->url.toStdString() + (tab.get() == manager.activeTab() ? "*" : ""));
        return found;
    }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<Profile> profile;
    std::vector<std::shared_ptr<TabManager>> extras;
    bool allowWindows = true;
    // When set, the first window instead of manager().
    TabManager* primary = nullptr;
    // Managers of earlier cases, kept so that their views stay.
    std::vector<std::shared_ptr<TabManager>> earlier;
};

TEST_F(SessionKeeperTest, EntriesHoldPinsAndTheUsersPageTabsOnly)
{
    // Six tabs are made and two get an entry. The others are left out for one reason each: a pin
    // that lost its address, a chat, an agent's page and a page without an address.
    Tab& pinned = openPage("https://p.example/");
    manager().pin(pinned, std::nullopt);
    Tab& unaddressed = openPage("https://e.example/");
    manager().pin(unaddressed, std::nullopt);
    manager().pins().back()->url.clear();
    Tab& chat = manager().openAgentTab(false);
    openPage("https://agent.example/", false, "agent-1");
    openPage("", false);
    Tab& page = openPage("https://a.example/", false);
    // The title comes in through the page's delegate, the way a loaded page reports it.
    view(page).delegate()->pageDidChangeTitle("A");

    struct Case {
        const char* what;
        Tab* active;
        std::optional<std::uint32_t> selected;
    };
    // The page tab is sixth in the window but second among the entries, hence 1. The chat tab has
    // no entry, so nothing is selected.
    const Case cases[] = {{"a pin's tab", &pinned, 0u}, {"a page tab", &page, 1u}, {"a chat tab", &chat, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager().activate(*c.active);
        const FfiSessionWindow entry = SessionKeeper::entry(manager());
        EXPECT_EQ(entry.tabs, (std::vector<FfiSessionTab>{
                                  {"https://p.example/", manager().pins()[0]->title.toStdString(), true, std::nullopt},
                                  {"https://a.example/", "A", false, std::nullopt}}));
        EXPECT_EQ(entry.selected, c.selected);
    }
}

TEST_F(SessionKeeperTest, TheFirstWindowIsAlwaysSavedAndOtherEmptyOnesLeftOut)
{
    // Three windows go in: the first is empty, the second is empty and the third has a tab. Two
    // entries come out, because only the second is dropped.
    extras.push_back(makeManager());
    extras.push_back(makeManager());
    extras.back()->open("https://b.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    auto kept = keeper();
    const bindings::FfiSession session = kept->session();
    ASSERT_EQ(session.windows.size(), 2u);
    EXPECT_TRUE(session.windows[0].tabs.empty());
    EXPECT_EQ(session.windows[0].selected, std::nullopt);
    EXPECT_EQ(session.windows[1].tabs.size(), 1u);
}

TEST_F(SessionKeeperTest, ABurstOfChangesSavesOnceAfterTheLast)
{
    HandClock clock;
    auto kept = keeper(&clock);
    openPage("https://a.example/");
    // The changes fall at 0, 40 and 80 ms, so the save is due at 160: at 159 nothing is stored, at
    // 160 there is one snapshot.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            clock.advance(delay / 2);
        kept->tabsChanged();
    }
    clock.advance(delay - 1ms);
    EXPECT_EQ(snapshots(), 0u);
    clock.advance(1ms);
    EXPECT_EQ(snapshots(), 1u);
    // The timer forgot its due time when it ran, so waiting longer saves nothing more.
    clock.advance(delay * 2);
    EXPECT_EQ(snapshots(), 1u);

    // Activating another tab and then the first again changes nothing.
    Tab& first = *manager().tabs()[0];
    Tab& second = openPage("https://b.example/");
    kept->tabsChanged();
    clock.advance(delay);
    EXPECT_EQ(snapshots(), 2u);
    // Both activations restart the wait, so the save sees only the final state. That equals the
    // last one stored and is not written.
    manager().activate(first);
    kept->tabsChanged();
    manager().activate(second);
    kept->tabsChanged();
    clock.advance(delay * 3);
    EXPECT_EQ(snapshots(), 2u);
}

TEST_F(SessionKeeperTest, AFailedSaveIsTriedAgainAtTheNextChange)
{
    auto kept = keeper();
    openPage("https://a.example/");
    // Opens the store first: the trigger below can only be created on a table that already exists
    // in the file.
    ASSERT_TRUE(profile->store());
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "profile.db").c_str(), &db);
    // A second connection makes each insert of a snapshot fail, while the store can still be
    // opened and read.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON session_snapshots BEGIN "
                           "SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    kept->tabsChanged();
    ASSERT_TRUE(test::runUntil([&] { return log->count("saving the session failed: ") == 1; }));
    sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The tabs are the same as at the failed save. A snapshot now proves that the failure was not
    // remembered as saved.
    kept->tabsChanged();
    ASSERT_TRUE(test::runUntil([&] { return snapshots() == 1; }));
}

TEST_F(SessionKeeperTest, AfterFinishingNothingIsSaved)
{
    HandClock clock;
    auto kept = keeper(&clock);
    openPage("https://a.example/");
    kept->tabsChanged();
    // The change above is still waiting. finish() writes it at once, and the second call must add
    // nothing.
    kept->finish();
    kept->finish();
    EXPECT_EQ(snapshots(), 1u);
    // The tabs must really differ here, or the comparison with the last save alone would keep the
    // count at 1.
    manager().close(*manager().tabs()[0]);
    kept->tabsChanged();
    clock.advance(delay * 3);
    EXPECT_EQ(snapshots(), 1u);
}

TEST_F(SessionKeeperTest, RestoresTheSelectedTabOrOnlyThePinsWhenTheSettingIsOff)
{
    const FfiSessionTab pin{"https://p.example/", "P", true, std::nullopt};
    const FfiSessionTab a{"https://a.example/", "A", false, std::nullopt};
    const FfiSessionTab b{"https://b.example/", "B", false, std::nullopt};
    struct Case {
        const char* what;
        bool setting;
        std::optional<std::uint32_t> selected;
        bool restored;
        std::vector<std::string> first, second;
    };
    // With the setting off, the stored 2 meant b, which is filtered out, so the pin becomes active
    // instead. Without a selection the first tab is active too.
    const Case cases[] = {
        {"setting off: only pins, in each window", false, 2u, false, {"https://p.example/*"}, {"https://p.example/*"}},
        {"selected 2",
         true,
         2u,
         true,
         {"https://p.example/", "https://a.example/", "https://b.example/*"},
         {"https://p.example/", "https://a.example/", "https://b.example/*"}},
        {"no selection",
         true,
         std::nullopt,
         true,
         {"https://p.example/*", "https://a.example/", "https://b.example/"},
         {"https://p.example/*", "https://a.example/", "https://b.example/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::tavelin::test::TempDir caseDir;
        // A new store for each case, so that restore() can't find the snapshot of the case before.
        profile = std::make_shared<Profile>(
            caseDir.path(), std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}));
        const FfiSessionWindow window{{pin, a, b}, c.selected};
        // The same window twice: the first goes into `primary`, the second must open exactly one
        // extra window.
        store({{window, window}}, c.setting);
        // Moves the windows of the last case aside, so that `extras` counts only those this
        // restore opens.
        earlier.insert(earlier.end(), extras.begin(), extras.end());
        extras.clear();
        earlier.push_back(makeManager());
        primary = earlier.back().get();
        auto keeping = keeper();
        EXPECT_EQ(keeping->restore(), c.restored);
        EXPECT_EQ(urls(*primary), c.first);
        ASSERT_EQ(extras.size(), 1u);
        EXPECT_EQ(urls(*extras[0]), c.second);
        ASSERT_EQ(primary->pins().size(), 1u);
        EXPECT_EQ(primary->pins()[0]->tab, primary->tabs()[0]);
        // A restored tab's first load goes unrecorded, its next one is.
        Tab& restored = *primary->tabs()[0];
        history->visits.clear();
        view(restored).delegate()->pagePrepareBeforeFirstNavigation([] {});
        // The first commit uses up FirstVisit::skip, even though its transition is `typed`; the
        // second finds the tab recording again.
        view(restored).delegate()->pageDidCommitNavigation("https://p.example/", engine::VXNavigationTransition::typed);
        EXPECT_TRUE(history->visits.empty());
        view(restored).delegate()->pageDidCommitNavigation("https://q.example/", engine::VXNavigationTransition::link);
        EXPECT_EQ(history->visits.size(), 1u);
    }
}

TEST_F(SessionKeeperTest, ARefusedWindowStopsTheRestore)
{
    const FfiSessionWindow window{{{"https://a.example/", "", false, std::nullopt}}, std::nullopt};
    // Of the three windows the first needs no opening. The second is refused, which ends the loop,
    // so the third is not tried.
    store({{window, window, window}}, true);
    allowWindows = false;
    auto kept = keeper();
    // Still true: the result tells whether there were tabs to restore, not whether each window
    // opened.
    EXPECT_TRUE(kept->restore());
    EXPECT_EQ(urls(manager()), (std::vector<std::string>{"https://a.example/*"}));
    EXPECT_TRUE(extras.empty());
}

TEST_F(SessionKeeperTest, WithoutASnapshotNothingIsRestoredAndTheFirstSaveWrites)
{
    auto kept = keeper();
    EXPECT_FALSE(kept->restore());
    EXPECT_TRUE(manager().tabs().empty());
    // No tab is open, yet this writes: the session holds one empty window, and there is no earlier
    // save for it to equal.
    kept->finish();
    EXPECT_EQ(snapshots(), 1u);
}

}  // namespace
}  // namespace tavelin::tabs

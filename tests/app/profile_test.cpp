// The profile store of the process over a real database: its one opening,
// `run`'s results and log lines, and the tab manager's visits through it.

#include "ui/app/tabs/profile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/shell/address/omnibox.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::tabs {
namespace {

namespace fs = std::filesystem;

// Tests the profile store on real SQLite files in temporary folders. Outcomes are read in two
// ways: from what `run` returns, and from the log records caught by a capture sink. Together they
// pin down the rules that the database is opened once, that a failure gives an empty result and a
// log record, and that the store stays usable after a failed body. The ProfileVisits tests go
// further up: they play the engine through a page view's delegate and read the visits back from
// the store.
std::shared_ptr<base::Logger> loggerTo(const std::shared_ptr<base::CaptureSink>& sink)
{
    return std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink});
}

// Works through a connection of its own beside the profile's. sqlite3_open creates a missing file,
// which lets a test prepare a database before any profile exists.
void runSql(const fs::path& database, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(Profile, OpensOnceInAPrivateFolderAndRunsBodies)
{
    ::tavelin::test::TempDir dir;
    auto sink = std::make_shared<base::CaptureSink>();
    // Neither "a" nor "b" exists yet, so the profile has to create both, and the mode of both is
    // checked below.
    const fs::path data = dir.path() / "a" / "b";
    Profile profile(data, loggerTo(sink));

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<bindings::TavelinStore*> seen;
    // Eight threads ask for the store at once, and the set keeps distinct pointers, so a size of 1
    // means that they all got the same one. Eight nulls would also give 1, hence the null check
    // after it.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto store = profile.store();
            std::lock_guard lock(mutex);
            seen.insert(store.get());
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), nullptr);
    for (const fs::path& folder : {dir.path() / "a", data}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits, which must give access to
        // the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(fs::exists(data / "profile.db"));

    EXPECT_TRUE(profile.run("saving a setting", [](bindings::TavelinStore& s) { s.setRestoreSession(false); }));
    // A body with a result gives an optional, so a stored false differs from the empty value of a
    // failed read.
    EXPECT_EQ(profile.run("reading a setting", [](bindings::TavelinStore& s) { return s.restoreSession(); }),
              std::optional<bool>(false));
    // No bookmark 99 exists, so the store throws; `run` turns that into an empty result and a log
    // record.
    EXPECT_EQ(profile.run("reading a bookmark", [](bindings::TavelinStore& s) { return s.bookmark(99).id; }),
              std::nullopt);
    EXPECT_EQ(profile.run("counting", [](bindings::TavelinStore&) -> int { throw std::runtime_error("boom"); }),
              std::nullopt);
    // The store stays open after a failure.
    EXPECT_TRUE(profile.run("reading a setting", [](bindings::TavelinStore& s) { return s.restoreSession(); }));

    const auto records = sink->records();
    // Two failing bodies give two records; the successful calls log nothing.
    ASSERT_EQ(records.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(records[0].message.rfind("reading a bookmark failed: ", 0), 0u) << records[0].message;
    EXPECT_NE(records[0].message.find("not found: bookmark 99"), std::string::npos) << records[0].message;
    EXPECT_EQ(records[1].message, "counting failed: boom");
    for (const auto& record : records)
        EXPECT_EQ(record.category, "profile");
}

TEST(Profile, ADataFolderThatIsAFileLogsOnceAndRunsNothing)
{
    ::tavelin::test::TempDir dir;
    auto sink = std::make_shared<base::CaptureSink>();
    // A plain file stands where the data folder should be, so the folder cannot be made and the
    // open fails.
    std::ofstream(dir.path() / "data") << "x";
    Profile profile(dir.path() / "data", loggerTo(sink));
    bool ran = false;
    EXPECT_FALSE(profile.run("recording a visit", [&](bindings::TavelinStore&) { ran = true; }));
    EXPECT_FALSE(profile.store());
    // EXPECT_FALSE on the optional means that no value came back, not that the setting is false.
    EXPECT_FALSE(profile.run("reading a setting", [&](bindings::TavelinStore& s) { return s.restoreSession(); }));
    EXPECT_FALSE(ran);
    const auto records = sink->records();
    // Three calls met the failed open but there is one record: the failure is remembered and not
    // logged again.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.rfind("could not open the profile database: ", 0), 0u) << records[0].message;
}

TEST(Profile, ANewerDatabaseLogsItsErrorOnce)
{
    ::tavelin::test::TempDir dir;
    auto sink = std::make_shared<base::CaptureSink>();
    // Creates the database with a schema version above the one the store supports.
    runSql(dir.path() / "profile.db", "PRAGMA user_version = 7");
    Profile profile(dir.path(), loggerTo(sink));
    EXPECT_FALSE(profile.store());
    EXPECT_FALSE(profile.store());
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_NE(sink->records()[0].message.find("newer than this tavelin supports"), std::string::npos);
}

class ProfileVisits : public test::ModelTest {
protected:
    // Only the history is real; the view factory, notifications, log and timings come from the
    // model fixture.
    std::shared_ptr<TabManager> managerOver(const std::shared_ptr<Profile>& profile)
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.history = profileHistory(profile);
        services.notifications = notifications;
        services.logger = loggerTo(log);
        services.timings = timings;
        return TabManager::create(std::move(services));
    }

    // Plays the engine's part for one visit. The title comes after the commit, so it has to be
    // added to a visit that is already stored.
    void commit(TabManager& manager, const QString& url)
    {
        Tab& tab = manager.open(url, true, nullptr, std::nullopt, FirstVisit::record, false);
        view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
        view(tab).delegate()->pageDidCommitNavigation(url, engine::VXNavigationTransition::typed);
        view(tab).delegate()->pageDidChangeTitle("T");
    }

    ::tavelin::test::TempDir dir;
};

TEST_F(ProfileVisits, AStoredVisitIsAnnouncedAndARefusedOneOnlyLogged)
{
    auto profile = std::make_shared<Profile>(dir.path(), loggerTo(log));
    auto manager = managerOver(profile);
    commit(*manager, "https://a.example/");
    // The visit and its later title make one notification together.
    EXPECT_EQ(historyNotifications, 1);
    auto visits =
        profile->run("listing", [](bindings::TavelinStore& s) { return s.recentVisits(std::nullopt, 10, true); });
    ASSERT_TRUE(visits);
    ASSERT_EQ(visits->size(), 1u);
    EXPECT_EQ((*visits)[0].url, "https://a.example/");
    EXPECT_EQ((*visits)[0].title, "T");
    EXPECT_TRUE(log->records().empty());

    // The trigger makes SQLite abort each later insert into visits, so the store fails in a real
    // write while its database stays open.
    runSql(dir.path() / "profile.db",
           "CREATE TRIGGER refuse BEFORE INSERT ON visits BEGIN SELECT RAISE(ABORT, 'refused'); END");
    commit(*manager, "https://b.example/");
    EXPECT_EQ(historyNotifications, 1);
    EXPECT_EQ(log->count("recording a visit failed: "), 1u);
    EXPECT_EQ(log->count("refused"), 1u);
    // The title that follows the refused visit has no stored row to go to, and it adds no record
    // of its own.
    EXPECT_EQ(log->records().size(), 1u);
}

// The engine reports a page's title as soon as it has it, often before the
// navigation's commit that records the visit.
TEST_F(ProfileVisits, ATitleKeepsToItsOwnPageWhicheverComesFirst)
{
    auto profile = std::make_shared<Profile>(dir.path(), loggerTo(log));
    auto manager = managerOver(profile);
    Tab& tab = manager->open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    PageViewDelegate& page = *view(tab).delegate();
    page.pagePrepareBeforeFirstNavigation([] {});
    // Maps each stored address to its title; a failed read gives an empty map.
    auto titles = [&] {
        auto pages =
            profile->run("listing", [](bindings::TavelinStore& s) { return s.recentVisits(std::nullopt, 10, true); });
        std::map<std::string, std::string> out;
        for (const auto& visit : pages.value_or(std::vector<bindings::FfiHistoryVisit>{}))
            out[visit.url] = visit.title;
        return out;
    };

    // Address, title, commit: the title comes before there is a visit to hold it, so it has to
    // wait for the commit of the same address.
    page.pageDidChangeURL("https://a.example/");
    page.pageDidChangeTitle("A");
    page.pageDidCommitNavigation("https://a.example/", engine::VXNavigationTransition::typed);
    EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"https://a.example/", "A"}}));

    // The next page commits before its title: the last page's title is not its own.
    page.pageDidChangeURL("https://b.example/");
    page.pageDidCommitNavigation("https://b.example/", engine::VXNavigationTransition::link);
    // Indexing a map also gives "" for an absent key; the full comparison below shows that the
    // visit is there.
    EXPECT_EQ(titles()["https://b.example/"], "");
    page.pageDidChangeTitle("B");
    EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"https://a.example/", "A"}, {"https://b.example/", "B"}}));

    // A title for an address that was never committed names no stored page.
    page.pageDidChangeURL("https://c.example/");
    page.pageDidChangeTitle("C");
    // The title "C" was given for another address, so this commit must not pick it up.
    page.pageDidCommitNavigation("https://d.example/", engine::VXNavigationTransition::link);
    EXPECT_EQ(titles()["https://d.example/"], "");
    EXPECT_TRUE(log->records().empty());
}

TEST(Profile, SearchesTakeTheStoresAddressElseTheFallback)
{
    ::tavelin::test::TempDir dir;
    auto sink = std::make_shared<base::CaptureSink>();
    Profile stored(dir.path() / "stored", loggerTo(sink));
    stored.run("saving the search engine",
               [](bindings::TavelinStore& s) { s.setSearchEngine("http://127.0.0.1:9/find?q="); });
    // A folder in the place of the database file makes this profile's open fail.
    fs::create_directories(dir.path() / "broken" / "profile.db");
    Profile broken(dir.path() / "broken", loggerTo(sink));

    const QString fallback = QString::fromLatin1(shell::Omnibox::defaultSearchPrefix);
    // The two functions take the profile and the fallback in opposite order. The stored address
    // gives "a+b" and the fallback "a%20b", so the result also shows which path was taken.
    EXPECT_EQ(shell::Omnibox::searchURL("a b", &stored, fallback), "http://127.0.0.1:9/find?q=a+b");
    EXPECT_EQ(shell::Omnibox::addressToLoad("a b", fallback, &stored), "http://127.0.0.1:9/find?q=a+b");
    EXPECT_EQ(shell::Omnibox::addressToLoad("a b", fallback, &broken), fallback + "a%20b");
    // Without a profile the fallback applies just as it does for one that cannot open.
    EXPECT_EQ(shell::Omnibox::addressToLoad("a b", fallback, nullptr), fallback + "a%20b");
    // The one record comes from the broken profile; the stored one opened and a null profile has
    // nothing to log.
    EXPECT_EQ(sink->count("could not open the profile database: "), 1u);
}

}  // namespace
}  // namespace tavelin::tabs

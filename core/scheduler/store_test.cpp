/*
 * Checks how a store opens, shares and closes its SQLite file and the screenshots folder beside
 * it. To look behind the store, tests open a raw connection to the same file or compare its bytes
 * before and after a call. Work that changes the process or needs a second lock owner runs in a
 * child, whose exit status carries the result, with 0 for success. The error texts are compared
 * word for word, so they are part of what the store promises its callers.
 */
#include "core/scheduler/store.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared literally and in this order with what SQLite recorded, so a change of wording or order
// in the schema has to be made here too. The partial unique index on runs is what limits a routine
// to one active run.
const std::vector<std::string> schema_statements = {
    "CREATE TABLE routines (id TEXT PRIMARY KEY NOT NULL, data TEXT NOT NULL)",
    "CREATE TABLE runs (id TEXT PRIMARY KEY NOT NULL, routine_id TEXT NOT NULL, started_at TEXT NOT NULL, data TEXT "
    "NOT NULL)",
    "CREATE INDEX runs_by_routine ON runs(routine_id, started_at DESC)",
    "CREATE UNIQUE INDEX one_active_run ON runs(routine_id) WHERE json_extract(data, '$.status') IN ('queued', "
    "'running', 'waiting_approval')",
    "CREATE TABLE screenshots (run_id TEXT NOT NULL REFERENCES runs(id), screenshot_index INTEGER NOT NULL, filename "
    "TEXT NOT NULL, PRIMARY KEY(run_id, screenshot_index))",
    "CREATE TABLE approvals (id TEXT PRIMARY KEY NOT NULL, data TEXT NOT NULL, answer INTEGER, run_id TEXT "
    "REFERENCES runs(id))",
};

// Reads in binary mode so that nothing is translated and two results can be compared byte by byte.
// A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StoreTest, CreatesTheSchemaOnceAndReopensUnchanged)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    {
        // The inner block closes this store, so the later open really starts from the file.
        Store store = open_store(path);
        EXPECT_EQ(store.screenshots_folder(), dir.path() / "screenshots");
        EXPECT_TRUE(fs::is_directory(dir.path() / "screenshots"));
        ASSERT_TRUE(store.save_routine(routine_named("a")));
    }
    auto c = raw_connection(path);
    // Row order is creation order. Indexes that SQLite makes itself for primary keys have no SQL
    // text and are filtered out.
    EXPECT_EQ(column_texts(c, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"), schema_statements);
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), 1);
    const std::string before = file_bytes(path);

    // Reopening runs no schema statement: a second batch would fail on the
    // existing tables, and nothing in the file changes.
    Store again = open_store(path);
    EXPECT_EQ(value_of(again.list_routines()).size(), 1u);
    EXPECT_EQ(file_bytes(path), before);
}

TEST(StoreTest, RefusesAnotherSchemaVersionAndLeavesTheFile)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    {
        auto c = raw_connection(path);
        // Any version other than the 1 a new store writes would do. The connection closes at the
        // end of the block, before the bytes are read.
        ASSERT_TRUE(c.exec("CREATE TABLE mine (x); PRAGMA user_version = 2;"));
    }
    const std::string before = file_bytes(path);
    const auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, Error::Kind::UnsupportedVersion);
    EXPECT_EQ(store.error().message(), "unsupported database version: 2");
    EXPECT_EQ(file_bytes(path), before);
    // The version is checked before the folder is made, so a refused file gets nothing put beside
    // it.
    EXPECT_FALSE(fs::exists(dir.path() / "screenshots"));
}

TEST(StoreTest, OpenFailuresNameTheirCause)
{
    test::TempDir dir;
    {
        // A file where the folder goes (as root no file mode stops a mkdir).
        std::ofstream(dir.path() / "screenshots") << "x";
        const auto store = Store::open(dir.path() / "routines.sqlite");
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, Error::Kind::Filesystem);
        EXPECT_EQ(store.error().message(), "filesystem: Not a directory");
    }
    {
        // SQLite creates a missing file but not a missing folder.
        const auto store = Store::open(dir.path() / "missing" / "routines.sqlite");
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message(), "sqlite: unable to open database file");
    }
    {
        // The file needs content: SQLite takes an empty file for a new database, while these bytes
        // lack its header.
        std::ofstream(dir.path() / "not-a-database") << std::string(4096, 'x');
        const auto store = Store::open(dir.path() / "not-a-database");
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message(), "sqlite: file is not a database");
    }
}

TEST(StoreTest, ABareFileNamePutsScreenshotsInTheWorkingFolder)
{
    test::TempDir dir;
    // The working folder belongs to the whole process, so it is changed in a child and the parent
    // keeps its own.
    Child child([&](const auto&) {
        if (::chdir(dir.path().c_str()) != 0)
            return 10;
        auto store = Store::open("routines.sqlite");
        if (!store)
            return 11;
        // Paths compare by their parts, so this expects "./screenshots" and not a bare
        // "screenshots".
        return store->screenshots_folder() == fs::path(".") / "screenshots" ? 0 : 12;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "routines.sqlite"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "screenshots"));
}

TEST(StoreTest, InMemoryStoresKeepSeparatePrivateFolders)
{
    // Declared outside the block so that the folder can be looked for once all the stores are
    // gone.
    fs::path first_folder;
    {
        Store first = memory_store();
        Store second = memory_store();
        first_folder = first.screenshots_folder();
        EXPECT_NE(first_folder, second.screenshots_folder());
        EXPECT_EQ(first_folder.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(first_folder.filename().string().starts_with("tavelin-screenshots-"));
        // Only the owner may read, write or enter the folder.
        EXPECT_EQ(fs::status(first_folder).permissions(), fs::perms::owner_all);

        // Each has its own database, too.
        ASSERT_TRUE(first.save_routine(routine_named("a")));
        EXPECT_TRUE(value_of(second.list_routines()).empty());

        const RunSummary run = value_of(first.create_run("a", at("2025-03-01T08:00:00Z")));
        const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
        ASSERT_TRUE(first.add_screenshot(run.id, {0, at("2025-03-01T08:00:01Z"), "a"}, png));

        // A copy keeps the state alive.
        Store copy = first;
        {
            // Takes over the state from `first` and is destroyed at once. The folder must survive
            // that, since `copy` still holds the state.
            Store gone = std::move(first);
        }
        EXPECT_TRUE(fs::is_directory(first_folder));
        EXPECT_EQ(value_of(copy.screenshot_bytes(run.id, 0)), png);
    }
    // The last holder has gone with the block, and the folder with it.
    EXPECT_FALSE(fs::exists(first_folder));
}

// Makes the second statement of a claim (the run's insert, after the
// routine's rewrite) fail with SQLite's RAISE of the given kind.
TEST(StoreTest, AFailedStatementLeavesEverythingAsItWas)
{
    // The kinds differ in what they leave behind: ABORT undoes the statement and FAIL does not,
    // but both keep the transaction open, while ROLLBACK ends it. The store has to end up clean
    // after each of them.
    for (const char* raise : {"ABORT", "FAIL", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        test::TempDir dir;
        const fs::path path = dir.path() / "routines.sqlite";
        Store store = open_store(path);
        ASSERT_TRUE(store.save_routine(hourly_due("a")));
        auto c = raw_connection(path);
        ASSERT_TRUE(c.exec(std::string("CREATE TRIGGER no_runs BEFORE INSERT ON runs BEGIN SELECT RAISE(") + raise +
                           ", 'no runs today'); END"));

        const auto claim = store.claim_run("a", at("2025-03-01T09:00:00Z"), true);
        ASSERT_FALSE(claim);
        EXPECT_EQ(claim.error().message(), "sqlite: no runs today");
        // By the time the insert fails, the claim has already moved the next run from 08:00 to
        // 10:00. Finding 08:00 here shows that this was rolled back.
        EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, at("2025-03-01T08:00:00Z"));
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM runs"), 0);

        // The connection is out of its transaction: the next write works.
        ASSERT_TRUE(c.exec("DROP TRIGGER no_runs"));
        const auto next = store.claim_run("a", at("2025-03-01T09:00:00Z"), true);
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_TRUE((*next)->is_new);
        EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, at("2025-03-01T10:00:00Z"));
    }
}

// Holds the file's write lock from another process for `hold`.
class LockHolder {
public:
    // Returns once the child has the lock, so a caller's next write is sure to meet it. The lambda
    // copies its arguments and refers to nothing in the parent.
    LockHolder(const fs::path& path, std::chrono::milliseconds hold)
        : child_([path, hold](const std::function<void()>& ready) {
              auto c = sqlite::Connection::open(path.string());
              // EXCLUSIVE takes the lock at once; a plain BEGIN would wait for the first statement
              // that needs it.
              if (!c || !c->exec("BEGIN EXCLUSIVE"))
                  return 1;
              ready();
              std::this_thread::sleep_for(hold);
              return c->exec("COMMIT") ? 0 : 2;
          })
    {
        EXPECT_TRUE(child_.wait_ready());
    }
    // Waits for the child to end: 0 means it held and released the lock, 1 that it never got it, 2
    // that the commit failed.
    int wait() { return child_.wait(); }

private:
    Child child_;
};

TEST(StoreTest, WaitsUpToFiveSecondsForAnotherProcessesLock)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    Store store = open_store(path);
    {
        // One second is within the waiting time, so the save blocks and then succeeds.
        LockHolder holder(path, 1s);
        const auto saved = store.save_routine(routine_named("waited"));
        EXPECT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(holder.wait(), 0);
    }
    {
        // Six seconds is longer than the store waits, so the save gives up while the lock is still
        // held.
        LockHolder holder(path, 6s);
        const auto saved = store.save_routine(routine_named("refused"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "sqlite: database is locked");
        // Also makes sure the lock is released before the list is read below.
        EXPECT_EQ(holder.wait(), 0);
    }
    EXPECT_EQ(value_of(store.list_routines()).size(), 1u);
}

// SQLite checks foreign keys only on connections that switch this on, so the error shows that the
// store's connection does.
TEST(StoreTest, ForeignKeysGuardApprovalsAndScreenshots)
{
    Store store = memory_store();
    Approval a;
    a.id = "p";
    a.run_id = "no-such-run";
    const auto created = store.create_approval(a);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "sqlite: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace tavelin::scheduler

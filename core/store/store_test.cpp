/*
 * Checks Store from the outside: creating and reopening files, refused paths and versions, error
 * texts, waiting for a lock, concurrent use and rollback. The open tests read the file back
 * through a raw connection, so they see what was written and not what Store reports. The tests
 * built on StoreTest work on its store_ and run their own SQL beside it. The rollback tests share
 * one order: plant a trigger that aborts one of the writes, dump the tables, make the call fail,
 * and compare a second dump with the first.
 */
#include "core/store/store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/store/sql_terms.h"
#include "core/store/test_store.h"

namespace tavelin::store {
namespace {

using tavelin::test::TempDir;
using test::StoreTest;

// Opens the file without going through Store, so a test can prepare it before Store sees it, or
// inspect it afterwards without Store's own setup of a connection.
sqlite::Connection raw_connection(const std::string& path)
{
    auto db = sqlite::Connection::open(path);
    EXPECT_TRUE(db) << db.error().message;
    // The connection lives inside the result, so without the move the return would ask for a copy.
    return std::move(*db);
}

std::string query_text(sqlite::Connection& db, const std::string& sql)
{
    auto s = db.prepare(sql);
    EXPECT_TRUE(s) << s.error().message;
    std::string out;
    // The test of s keeps a failed prepare from being stepped: the failure is reported above and
    // the text returned is empty.
    while (s && *s->step()) {
        if (!out.empty())
            out += '\n';
        out += s->column_text(0);
    }
    return out;
}

// Every schema object with its columns, indexes and foreign keys, in creation
// order; the suggestions' own index (suggest_index_test) is left out.
std::string schema_dump(sqlite::Connection& db)
{
    // In a column, nn is NOT NULL, d the default ("-" for none) and pk the place in the primary
    // key, so "url TEXT nn1 d- pk0" is a required column without default outside the key. In an
    // index, u is uniqueness and the last word its origin. Each part needs its COALESCE:
    // group_concat over no rows is NULL, and one NULL would make the whole line NULL.
    return query_text(
        db, "SELECT m.type || ' ' || m.name || ' ON ' || m.tbl_name || COALESCE(("
            " SELECT ' (' || group_concat(x.name || ' ' || x.type || ' nn' || x.\"notnull\" || ' d' ||"
            "  COALESCE(x.dflt_value, '-') || ' pk' || x.pk, ', ') || ')' FROM pragma_table_xinfo(m.name) x"
            "  WHERE m.type = 'table'), '') || COALESCE(("
            " SELECT ' idx[' || group_concat(i.name || ' u' || i.\"unique\" || ' ' || i.origin, ', ') || ']'"
            "  FROM pragma_index_list(m.name) i WHERE m.type = 'table'), '') || COALESCE(("
            " SELECT ' fk[' || group_concat(f.\"from\" || '>' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete, "
            "', ')"
            "  || ']' FROM pragma_foreign_key_list(m.name) f WHERE m.type = 'table'), '') || COALESCE(("
            " SELECT ' cols(' || group_concat(c.name, ', ') || ')' FROM pragma_index_info(m.name) c"
            "  WHERE m.type = 'index'), '')"
            " FROM sqlite_master m WHERE m.name NOT LIKE 'sqlite_%' AND m.name NOT LIKE 'suggest\\_%' ESCAPE '\\'"
            " ORDER BY m.rowid");
}

constexpr const char* expected_schema =
    "table urls ON urls (id INTEGER nn0 d- pk1, url TEXT nn1 d- pk0, title TEXT nn1 d'' pk0, visit_count INTEGER "
    "nn1 d0 pk0, typed_count INTEGER nn1 d0 pk0, last_visit INTEGER nn1 d0 pk0, last_any_visit INTEGER nn1 d0 pk0) "
    "idx[sqlite_autoindex_urls_1 u1 u]\n"
    "table visits ON visits (id INTEGER nn0 d- pk1, url_id INTEGER nn1 d- pk0, visited_at INTEGER nn1 d- pk0, "
    "transition TEXT nn1 d- pk0, agent_session TEXT nn0 d- pk0, agent INTEGER nn1 d- pk0) "
    "idx[visits_by_url u0 c, visits_by_time u0 c] fk[url_id>urls.id CASCADE]\n"
    "index visits_by_time ON visits cols(visited_at)\n"
    "index visits_by_url ON visits cols(url_id, visited_at)\n"
    "table bookmarks ON bookmarks (id INTEGER nn0 d- pk1, parent_id INTEGER nn0 d- pk0, folder INTEGER nn1 d- pk0, "
    "title TEXT nn1 d- pk0, url TEXT nn0 d- pk0, position INTEGER nn1 d- pk0, created_at INTEGER nn1 d- pk0) "
    "idx[bookmarks_by_url u0 c, bookmarks_by_parent u0 c] fk[parent_id>bookmarks.id CASCADE]\n"
    "index bookmarks_by_parent ON bookmarks cols(parent_id, position)\n"
    "index bookmarks_by_url ON bookmarks cols(url)\n"
    "table session_snapshots ON session_snapshots (id INTEGER nn0 d- pk1, saved_at INTEGER nn1 d- pk0, data TEXT "
    "nn1 d- pk0)\n"
    "table settings ON settings (key TEXT nn1 d- pk1, value TEXT nn1 d- pk0) idx[sqlite_autoindex_settings_1 u1 pk]";

TEST(StoreOpen, CreatesFoldersAndTheSchemaAndReopensUnchanged)
{
    TempDir dir;
    // Neither "a" nor "b" exists yet, so the open succeeds only if Store makes both folders.
    const std::string path = (dir.path() / "a" / "b" / "profile.db").string();
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store) << store.error().text();
    }
    auto db = raw_connection(path);
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), "1");
    // WAL mode is kept in the file, which is why a connection that never asked for it reports it.
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(schema_dump(db), expected_schema);
    // sqlite_master keeps the text of CREATE TABLE with its comments, so rewording these two
    // comments in the schema fails the test.
    const std::string urls_sql = query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'urls'");
    EXPECT_NE(urls_sql.find("    -- Aggregates over the user's own visits; agent visits do not count.\n"
                            "    visit_count"),
              std::string::npos);
    EXPECT_NE(urls_sql.find("    -- Latest visit of any kind, agent visits included.\n    last_any_visit"),
              std::string::npos);
    {
        // The second open finds version 1 and must change nothing; db stays open across it and
        // reads the same file again below.
        auto again = Store::open(path);
        ASSERT_TRUE(again) << again.error().text();
        auto held = again->lock();
        // Unlike the journal mode, foreign_keys and synchronous belong to a connection and are not
        // stored in the file, so they have to be asked of the store's own connection.
        EXPECT_EQ(query_text(held.connection(), "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(query_text(held.connection(), "PRAGMA synchronous"), "1");  // NORMAL
    }
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), "1");
    EXPECT_EQ(schema_dump(db), expected_schema);
}

TEST(StoreOpen, StoredVersionDecides)
{
    struct Case {
        const char* name;
        const char* setup;    // run on the file before the store opens it
        const char* error;    // the display text, "" when it opens
        const char* version;  // user_version afterwards
        const char* tables;   // the tables afterwards
    };
    // A version above the supported one is refused, while 0 and -3 both get the schema and end at
    // 1. In the last case the clash comes at bookmarks, after urls and visits in creation order,
    // yet bookmarks is the one table left and the version is still 0: the failed setup is undone
    // as a whole.
    constexpr Case cases[] = {
        {"newer", "CREATE TABLE mine (x); INSERT INTO mine VALUES (42); PRAGMA user_version = 7",
         "the database has schema version 7, newer than this tavelin supports", "7", "mine"},
        {"negative", "PRAGMA user_version = -3", "", "1", "urls,visits,bookmarks,session_snapshots,settings"},
        {"empty version 0 file", "CREATE TABLE other (x)", "", "1",
         "other,urls,visits,bookmarks,session_snapshots,settings"},
        {"version 0 holding bookmarks", "CREATE TABLE bookmarks (x)", "database: table bookmarks already exists", "0",
         "bookmarks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir.path() / "profile.db").string();
        {
            auto setup = raw_connection(path);
            ASSERT_TRUE(setup.exec(c.setup));
        }
        auto store = Store::open(path);
        EXPECT_EQ(store ? "" : store.error().text(), c.error);
        if (!store && std::string(c.name) == "newer") {
            EXPECT_EQ(store.error().kind(), Error::Kind::UnsupportedVersion);
            EXPECT_EQ(store.error().number(), 7);
        }
        if (!store && std::string(c.name) == "version 0 holding bookmarks") {
            EXPECT_EQ(store.error().kind(), Error::Kind::Database);
        }
        auto db = raw_connection(path);
        EXPECT_EQ(query_text(db, "PRAGMA user_version"), c.version);
        // The inner query sorts by rowid so that group_concat joins the names in creation order.
        EXPECT_EQ(query_text(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = "
                                 "'table' AND name NOT LIKE 'suggest\\_%' ESCAPE '\\' ORDER BY rowid)"),
                  c.tables);
        if (std::string(c.name) == "newer") {
            // The refused file keeps its row. Its journal mode did change, which shows that the
            // switch to WAL comes before the refusal.
            EXPECT_EQ(query_text(db, "SELECT x FROM mine"), "42");
            EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");  // the one change made
        }
    }
}

TEST(StoreOpen, RefusalsOfThePath)
{
    // An in-memory database cannot use WAL and answers "memory" to the request, which open reports
    // as an error instead of going on without WAL.
    auto memory = Store::open(":memory:");
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().text(), "invalid input: SQLite refused WAL mode (got memory)");

    TempDir dir;
    // The temporary stream is closed at the end of the statement. A regular file now stands where
    // the next path needs a folder, so the failure comes from the filesystem and not from SQLite.
    std::ofstream(dir.path() / "file") << "x";
    auto through_file = Store::open((dir.path() / "file" / "sub" / "profile.db").string());
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().kind(), Error::Kind::Io);
    EXPECT_TRUE(through_file.error().text().starts_with("filesystem: ")) << through_file.error().text();

    // Here the parent folder exists and the path itself is a folder, so it is SQLite that fails
    // and the kind is Database.
    std::filesystem::create_directory(dir.path() / "folder.db");
    auto folder = Store::open((dir.path() / "folder.db").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), Error::Kind::Database);
}

TEST(StoreOpen, InMemoryStoresAreIndependent)
{
    auto first = Store::open_in_memory();
    auto second = Store::open_in_memory();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->set_setting("k", "first"));
    EXPECT_EQ(*first->setting("k"), "first");
    // If both stores shared one in-memory database, the second would read "first" here.
    EXPECT_EQ(*second->setting("k"), std::nullopt);
    auto held = first->lock();
    EXPECT_EQ(query_text(held.connection(), "PRAGMA user_version"), "1");
    EXPECT_EQ(query_text(held.connection(), "PRAGMA foreign_keys"), "1");
}

TEST(StoreHelpers, LikeEscapeAndTime)
{
    // The wildcards % and _ and the escape character itself each get a backslash; other text, also
    // outside ASCII, passes unchanged.
    EXPECT_EQ(like_escape("100%_a\\b"), "100\\%\\_a\\\\b");
    EXPECT_EQ(like_escape("plain Ünïcode"), "plain Ünïcode");
    using std::chrono::system_clock;
    EXPECT_EQ(unix_ms(system_clock::time_point{}), 0);
    EXPECT_EQ(unix_ms(system_clock::time_point{} - std::chrono::hours(24)), 0);
    // Times before 1970 are clamped to 0, even one nanosecond before.
    EXPECT_EQ(unix_ms(system_clock::time_point{} - std::chrono::nanoseconds(1)), 0);
    // Parts of a millisecond are cut off, not rounded: 1,999,999 ns is 1 ms.
    EXPECT_EQ(unix_ms(system_clock::time_point{} + std::chrono::nanoseconds(1'999'999)), 1);
    EXPECT_EQ(
        unix_ms(system_clock::time_point{} + std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(123'456)),
        1'700'000'000'123);
    const auto before = now_ms();
    // Guards the unit: the current time in seconds is about a thousand times smaller than this
    // bound.
    EXPECT_GT(before, 1'700'000'000'000);
}

TEST(StoreError, DisplayTexts)
{
    struct Case {
        Error error;
        Error::Kind kind;
        const char* text;
    };
    // The rows must stand in the order of Error::Kind, because the loop checks each kind's number
    // against its row. A kind added in the middle of the enum needs a row at the same place.
    const Case cases[] = {
        {sqlite::Error{5, "database is locked"}, Error::Kind::Database, "database: database is locked"},
        {Error::json("bad"), Error::Kind::Json, "json: bad"},
        {Error::io("no"), Error::Kind::Io, "filesystem: no"},
        {Error::not_found("bookmark 9"), Error::Kind::NotFound, "not found: bookmark 9"},
        {Error::invalid_input("x"), Error::Kind::InvalidInput, "invalid input: x"},
        {Error::unsupported_version(7), Error::Kind::UnsupportedVersion,
         "the database has schema version 7, newer than this tavelin supports"},
        {Error::full_disk_access("/p/History"), Error::Kind::FullDiskAccess,
         "tavelin needs permission to read /p/History"},
        {Error::read("/p/Bookmarks", "bad json"), Error::Kind::Read, "could not read /p/Bookmarks: bad json"},
        {Error::suggestions("timed out"), Error::Kind::Suggestions, "search suggestions: timed out"},
    };
    int order = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.kind), order++);  // declaration order
        EXPECT_EQ(c.error.text(), c.text);
    }
}

class StoreLockTest : public StoreTest {};

TEST_F(StoreLockTest, WaitsFiveSecondsForAnotherConnectionsLock)
{
    // Takes the write lock at once, before any write, so record_visit meets a held lock and has to
    // wait for it.
    sql("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    auto refused = store_.record_visit(Visit{"https://a.test/", "", Transition::Link, {}, 1});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "database: database is locked");
    // The bound is half a second under the five seconds, to leave room for the way the wait is
    // timed.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    expect_at_rest();
    sql("ROLLBACK");
    EXPECT_TRUE(store_.record_visit(Visit{"https://a.test/", "", Transition::Link, {}, 1}));
    // One visit, not two: the refused call left nothing behind for the second to add to.
    EXPECT_EQ(number("SELECT COUNT(*) FROM visits"), 1);
}

TEST_F(StoreLockTest, ConcurrentWritersAndSearchersKeepTheAggregates)
{
    constexpr int writers = 8;
    constexpr int visits_each = 1000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < visits_each; ++i) {
                // Every fifth visit is an agent's, 200 of each writer's 1000. As 5 and 37 share no
                // factor, each page still gets visits of both kinds, so neither MAX in the last
                // query is NULL.
                const bool agent = i % 5 == 0;
                // Each visit has a time of its own, from 1000 for the first writer's first to 8999
                // for the last writer's last. The writers interleave, so later times are often
                // stored before earlier ones, and the aggregates must keep the maximum rather than
                // the last time written.
                Visit v{"https://p" + std::to_string(i % 37) + ".test/", "page",
                        agent ? Transition::Agent : Transition::Link, std::nullopt, 1000 + w * visits_each + i};
                if (!store_.record_visit(v))
                    ++failures;
            }
        });
    }
    std::vector<std::thread> searchers;
    for (int s = 0; s < 2; ++s) {
        searchers.emplace_back([&, s] {
            while (!done)
                if (!store_.search_history("test page", 20, s == 0))
                    ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    // Set only once the writers are joined, so the searches overlap the whole run of writes; the
    // searchers loop until they see it and can be joined only afterwards.
    done = true;
    for (auto& t : searchers)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM visits"), writers * visits_each);
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls"), 37);
    // Agent visits do not count here: 8000 * 4 / 5 = 6400.
    EXPECT_EQ(number("SELECT SUM(visit_count) FROM urls"), writers * visits_each * 4 / 5);
    // Counts the pages whose stored times differ from those worked out anew from their visits.
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls u WHERE last_any_visit <> (SELECT MAX(visited_at) FROM visits "
                     "WHERE url_id = u.id) OR last_visit <> (SELECT MAX(visited_at) FROM visits WHERE url_id = u.id "
                     "AND agent = 0)"),
              0);
}

class StoreRollbackTest : public StoreTest {
protected:
    // Every row of the three tables the writes touch.
    std::string tables()
    {
        // COALESCE stands in for an empty table and for the NULL parent of a bookmark outside any
        // folder; without it one NULL would turn the whole dump into NULL and hide every
        // difference.
        return text("SELECT (SELECT COALESCE(group_concat(id || url || title || visit_count || typed_count || "
                    "last_visit || last_any_visit, '|'), '') FROM urls) || '/' || (SELECT COALESCE(group_concat(id "
                    "|| '.' || url_id || '.' || visited_at, '|'), '') FROM visits) || '/' || (SELECT "
                    "COALESCE(group_concat(id || '.' || COALESCE(parent_id, '-') || '.' || position, '|'), '') FROM "
                    "bookmarks)");
    }

    void expect_database_error(const Result<void>& result)
    {
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Error::Kind::Database);
        EXPECT_EQ(result.error().text(), "database: refused by the test");
        expect_at_rest();
    }

    template <class T>
    static Result<void> drop_value(const Result<T>& r)
    {
        // Drops the value and keeps the error, so that expect_database_error can take the result
        // of calls with different value types.
        if (!r)
            return tl::unexpected(r.error());
        return {};
    }
};

TEST_F(StoreRollbackTest, FailureInsideRecordVisitLeavesNeitherPageNorVisit)
{
    ASSERT_TRUE(store_.record_visit(Visit{"https://a.test/", "A", Transition::Typed, {}, 1}));
    // A row trigger on UPDATE fires only for a row that exists. When it refuses, the page for
    // fail.test has thus already been inserted in the same call, and the rollback has to take it
    // out again.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON urls WHEN NEW.url = 'https://fail.test/' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::string before = tables();
    expect_database_error(drop_value(store_.record_visit(Visit{"https://fail.test/", "F", Transition::Link, {}, 2})));
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(store_.record_visit(Visit{"https://b.test/", "", Transition::Link, {}, 3}));
}

TEST_F(StoreRollbackTest, FailureInsideTheRangeRefreshRestoresEveryVisit)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store_.record_visit(Visit{"https://a.test/", "", Transition::Link, {}, 10 + i}));
        ASSERT_TRUE(store_.record_visit(Visit{"https://b.test/", "", Transition::Link, {}, 10 + i}));
    }
    // Only b.test's row is refused, so a.test's may already have been refreshed when the call
    // fails. Both pages have visits at 11 and 12 inside the range, and all of them must come back.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON urls WHEN OLD.url = 'https://b.test/' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::string before = tables();
    expect_database_error(drop_value(store_.delete_history_range(11, 13)));
    EXPECT_EQ(tables(), before);
    auto deleted = store_.delete_visit(1);  // a.test's first visit
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
}

TEST_F(StoreRollbackTest, FailureInsideTheRenumberingKeepsTheTree)
{
    auto folder = store_.add_bookmark_folder(std::nullopt, "F");
    ASSERT_TRUE(folder);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(*store_.add_bookmark(*folder, "b", "https://b.test/"));
    // Taking the first of three bookmarks out moves the second from position 1 to 0 and the third
    // from 2 to 1. The trigger refuses the third, when other rows may already have changed.
    sql("CREATE TRIGGER refuse BEFORE UPDATE OF position ON bookmarks WHEN NEW.id = " + std::to_string(ids[2]) +
        " AND NEW.position <> OLD.position BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::string before = tables();
    expect_database_error(store_.move_bookmark(ids[0], std::nullopt, std::nullopt));
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(store_.move_bookmark(ids[1], *folder, 1));  // positions stay as they are
}

}  // namespace
}  // namespace tavelin::store

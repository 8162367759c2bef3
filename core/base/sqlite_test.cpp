/*
 * Exercises the SQLite layer against real databases: private in-memory ones where one connection
 * is enough, and files in a temporary directory where two connections must meet on one lock or a
 * file must be missing. Every test opens its own database, so none depends on another having run.
 * Locals are ordered on purpose: statements and guards are declared after their connection and
 * therefore go before it, and inner blocks end a guard's life at the exact point whose effect is
 * checked next.
 */
#include "core/base/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavelin::sqlite {
namespace {

// EXPECT is used because a gtest ASSERT returns without a value, which does not compile in a
// function that returns one.
Connection open_memory()
{
    auto db = Connection::open(":memory:");
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // Result that holds a connection.
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
}

// The query must yield at least one row. Its statement is prepared outside the cache and goes on
// return, so a call neither disturbs the cache nor leaves a read open that could hinder a later
// commit.
std::int64_t count(Connection& db, const std::string& sql)
{
    auto s = db.prepare(sql);
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_TRUE(*s->step());
    return s->column_int64(0);
}

TEST(Sqlite, BindsAndReadsEveryKindOfValue)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, n TEXT)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, true));
    ASSERT_TRUE(insert->bind(2, 2.5));
    ASSERT_TRUE(insert->bind(3, std::string_view()));  // empty text stays text, not NULL
    // An absent optional goes through the nullopt overload and is stored as NULL.
    ASSERT_TRUE(insert->bind(4, std::optional<std::string>()));
    ASSERT_TRUE(insert->run());
    // run() reset the statement but kept its bindings, so ?2 is not bound again and the second row
    // gets 2.5 too. The value lies outside the 32-bit range, so a narrowing on the way in or out
    // would show.
    ASSERT_TRUE(insert->bind(1, std::int64_t{-9'000'000'000'000}));
    // The length is explicit because a string built from the bare literal would stop at the NUL
    // and hold only "a".
    ASSERT_TRUE(insert->bind(3, std::string("a\0b", 3)));
    ASSERT_TRUE(insert->bind(4, std::optional<std::string>("x")));
    ASSERT_TRUE(insert->run());
    // Counts the latest INSERT alone, hence 1 after two runs, while the rowid has moved on to 2.
    EXPECT_EQ(db.changes(), 1);
    EXPECT_EQ(db.last_insert_rowid(), 2);

    // typeof(s) is selected because column_text gives "" for empty text and for NULL alike.
    auto select = db.prepare("SELECT i, d, s, n, typeof(s) FROM t ORDER BY rowid");
    ASSERT_TRUE(select);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), 1);
    EXPECT_EQ(select->column_double(1), 2.5);
    EXPECT_EQ(select->column_text(4), "text");
    EXPECT_EQ(select->column_optional_text(3), std::nullopt);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), -9'000'000'000'000);
    EXPECT_EQ(select->column_text(2), std::string("a\0b", 3));
    EXPECT_EQ(select->column_optional_text(3), "x");
    EXPECT_FALSE(*select->step());
}

TEST(Sqlite, ErrorsCarryTheExtendedCodeAndMessage)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)"));
    auto again = db.exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(again);
    // Extended codes carry the cause above the low byte: SQLITE_CONSTRAINT is 19 and the UNIQUE
    // variant is 19 + 8 * 256 = 2067.
    EXPECT_EQ(again.error(), (Error{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"}));

    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, 1));
    auto stepped = insert->step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(db.busy_statements(), 0u);  // a failed step is reset

    // The statement has one parameter, so index 2 is out of range.
    EXPECT_EQ(insert->bind(2, 1).error().code, SQLITE_RANGE);
    EXPECT_EQ(db.prepare("SELEC 1").error().message, "near \"SELEC\": syntax error");
    // prepare() takes exactly one statement and refuses the second, whereas exec() above ran two
    // from one text.
    EXPECT_EQ(db.prepare("SELECT 1; SELECT 2").error().code, SQLITE_MISUSE);

    test::TempDir dir;
    // Read-only access does not create the file; the default access would, and the open would
    // succeed.
    auto missing = Connection::open((dir.path() / "none.db").string(), {.access = Access::read_only});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
    EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST(Sqlite, CachedStatementIsResetAndClearedWhenItGoes)
{
    auto db = open_memory();
    // Two rows, so that after one step the statement still has one to give; the first row shows
    // what ?1 is bound to.
    const std::string sql = "SELECT ?1 UNION ALL SELECT 2";
    {
        auto lent = db.cached(sql);
        ASSERT_TRUE(lent);
        EXPECT_FALSE(db.is_cached(sql));  // out of the cache while lent
        ASSERT_TRUE((*lent)->bind(1, 7));
        ASSERT_TRUE(*(*lent)->step());  // left mid-run
        EXPECT_EQ(db.busy_statements(), 1u);
    }
    // The guard went at the end of the block and reset the statement, although its second row was
    // never read.
    EXPECT_EQ(db.busy_statements(), 0u);
    EXPECT_TRUE(db.is_cached(sql));
    auto lent = db.cached(sql);
    ASSERT_TRUE(lent);
    ASSERT_TRUE(*(*lent)->step());
    EXPECT_TRUE((*lent)->column_is_null(0));  // the old binding is gone

    // The same text asked for while lent gets a statement of its own.
    auto second = db.cached(sql);
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->bind(1, 3));
    ASSERT_TRUE(*(*second)->step());
    EXPECT_EQ((*second)->column_int64(0), 3);
}

TEST(Sqlite, SeventeenthStatementEvictsTheLeastRecentlyUsed)
{
    auto db = open_memory();
    auto text = [](int i) { return "SELECT " + std::to_string(i); };
    // Each guard is a temporary that goes before the next text is asked for, so the texts 0 to 15
    // end up in the cache ordered from least to most recently used.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(db.cached(text(i)));
    EXPECT_EQ(db.cached_count(), 16u);
    ASSERT_TRUE(db.cached(text(0)));  // now the most recently used; 1 is the least
    // One more text than the cache holds. Without the extra use of 0 just above, 0 would be the
    // one to go; with it, 1 is.
    ASSERT_TRUE(db.cached(text(16)));
    EXPECT_EQ(db.cached_count(), 16u);
    EXPECT_FALSE(db.is_cached(text(1)));
    EXPECT_TRUE(db.is_cached(text(0)));
    EXPECT_TRUE(db.is_cached(text(2)));
    EXPECT_TRUE(db.is_cached(text(16)));
}

// The blocks share one connection, so each begin also depends on the previous transaction having
// really ended: SQLite refuses a BEGIN inside another.
TEST(Sqlite, TransactionCommitsOrRollsBackOnEveryOtherPath)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t (x)"));
    {
        auto tx = Transaction::begin(db, Begin::deferred);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(db.in_transaction());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(db.in_transaction());
    }
    {
        auto tx = Transaction::begin(db, Begin::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    }  // left uncommitted
    EXPECT_FALSE(db.in_transaction());
    // The guard lives inside the throwing block, so unwinding destroys it and rolls back before
    // the exception reaches the macro.
    EXPECT_THROW(
        {
            auto tx = Transaction::begin(db, Begin::deferred);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
            throw std::runtime_error("thrown inside");
        },
        std::runtime_error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(db, "SELECT group_concat(x) FROM t"), 1);
}

TEST(Sqlite, CommitBrokenByDeferredForeignKeyReturnsItsErrorAndRollsBack)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = ON;"
                        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                        "INSERT INTO p VALUES (1)"));
    auto tx = Transaction::begin(db, Begin::deferred);
    ASSERT_TRUE(tx);
    // Both inserts succeed because a deferred key is only enforced at COMMIT. Child 1 has a
    // parent, child 2 has none, and that one violation makes the commit fail.
    ASSERT_TRUE(db.exec("INSERT INTO c VALUES (1); INSERT INTO c VALUES (2)"));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), (Error{SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"}));
    // SQLite leaves the transaction open after such a COMMIT. The guard is still alive here, so it
    // was commit() itself that rolled back.
    EXPECT_FALSE(db.in_transaction());
    // Zero and not one: the rollback also takes the valid child 1.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM c"), 0);
    ASSERT_TRUE(db.exec("INSERT INTO c VALUES (1)"));  // still usable
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM c"), 1);
}

TEST(Sqlite, ReturningStatementInACachedGuardDoesNotBlockTheCommit)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x)"));
    auto tx = Transaction::begin(db, Begin::deferred);
    ASSERT_TRUE(tx);
    {
        auto insert = db.cached("INSERT INTO t (x) VALUES (1), (2) RETURNING id");
        ASSERT_TRUE(insert);
        // SQLite makes all changes of a RETURNING statement during the first step, so both rows
        // are in the table although only one id is read.
        ASSERT_TRUE(*(*insert)->step());  // only the first row read
        EXPECT_EQ((*insert)->column_int64(0), 1);
    }
    // Comes after the inner block on purpose: a write statement still in progress would make
    // SQLite refuse the COMMIT.
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 2);
}

TEST(Sqlite, ImmediateBeginMeetsAnotherConnectionsWriteLock)
{
    test::TempDir dir;
    const std::string path = (dir.path() / "shared.db").string();
    auto first = Connection::open(path);
    auto second = Connection::open(path);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->exec("CREATE TABLE t (x)"));
    auto held = Transaction::begin(*first, Begin::immediate);
    ASSERT_TRUE(held);
    // With no timeout the lock is reported at once. Waiting would be pointless, as the holder is
    // released by this same thread further down.
    ASSERT_TRUE(second->set_busy_timeout(0));
    auto refused = Transaction::begin(*second, Begin::immediate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{SQLITE_BUSY, "database is locked"}));
    // A refused BEGIN IMMEDIATE leaves no transaction behind, which lets the same connection begin
    // again once the lock is free.
    EXPECT_FALSE(second->in_transaction());
    ASSERT_TRUE(held->commit());
    auto now = Transaction::begin(*second, Begin::immediate);
    ASSERT_TRUE(now);
    ASSERT_TRUE(now->commit());
}

TEST(Sqlite, BindAllFillsParametersInOrderAndFirstTextReadsTheFirstRow)
{
    auto db = open_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, s TEXT, n TEXT)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(insert);
    // An int, a string and an absent optional each pick a different bind overload; the last one
    // stores NULL.
    ASSERT_TRUE(bind_all(*insert, 7, std::string("seven"), std::optional<std::string>()));
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(bind_all(*insert, 8, "eight", "n"));
    ASSERT_TRUE(insert->run());

    // Joining s and n in one text shows that each argument reached its own column; coalesce makes
    // the NULL visible.
    auto pick = db.prepare("SELECT s || '/' || coalesce(n, 'null') FROM t WHERE i >= ?1 ORDER BY i");
    ASSERT_TRUE(pick);
    ASSERT_TRUE(bind_all(*pick, 7));
    EXPECT_EQ(first_text(*pick).value(), std::optional<std::string>("seven/null"));
    // first_text leaves the statement on its row, and SQLite refuses to bind to a running
    // statement, so the reset must come first.
    pick->reset();
    ASSERT_TRUE(bind_all(*pick, 9));
    // No row matches 9, which is a success holding an empty optional, not an error.
    EXPECT_EQ(first_text(*pick).value(), std::optional<std::string>());

    // One argument past the last parameter: the range error, the first ones bound.
    pick->reset();
    auto refused = bind_all(*pick, 1, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, SQLITE_RANGE);
}

// Runs one body through a table of outcomes. A second connection to the same file probes from
// inside the body whether the write lock is already taken, which is how the begin mode becomes
// observable.
TEST(Sqlite, TransactRunsTheBodyInOneTransactionOfTheGivenMode)
{
    using Out = tl::expected<int, std::string>;
    const auto to_error = [](Error e) { return "sqlite: " + e.message; };
    struct Case {
        const char* name;
        Begin mode;
        bool nested;  // a transaction already open, so BEGIN fails
        bool body_fails;
        bool commit_fails;  // a deferred foreign key broken by the body
        Out expected;
        std::int64_t rows_after;
    };
    const Case cases[] = {
        {"commits", Begin::immediate, false, false, false, Out(1), 1},
        {"deferred commits", Begin::deferred, false, false, false, Out(1), 1},
        {"body error rolls back", Begin::immediate, false, true, false, tl::unexpected(std::string("body")), 0},
        {"failed begin", Begin::immediate, true, false, false,
         tl::unexpected(std::string("sqlite: cannot start a transaction within a transaction")), 0},
        {"failed commit rolls back", Begin::deferred, false, false, true,
         tl::unexpected(std::string("sqlite: FOREIGN KEY constraint failed")), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file is needed because ":memory:" would give each connection a database of its own; a
        // new directory keeps the cases apart.
        test::TempDir dir;
        const std::string path = (dir.path() / "t.db").string();
        auto db = Connection::open(path);
        auto other = Connection::open(path);
        ASSERT_TRUE(db && other);
        ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"
                             "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                             "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
        ASSERT_TRUE(other->set_busy_timeout(0));
        // Declared after the connection, so the open outer transaction rolls back before the
        // connection closes.
        std::optional<Transaction> outer;
        if (c.nested)
            outer.emplace(std::move(*Transaction::begin(*db, Begin::deferred)));
        bool write_lock_held = false;
        auto out = transact(
            *db, c.mode,
            [&]() -> Out {
                // Only an immediate begin holds the write lock before the first write.
                auto probe = Transaction::begin(*other, Begin::immediate);
                write_lock_held = !probe;
                // Assigning an error destroys a transaction the probe may have won. In deferred
                // mode it holds the write lock, and the insert below would be refused.
                probe = tl::unexpected(Error{});  // the probe goes before the body writes
                // A NULL key refers to no parent and passes the check at commit; 2 has no parent,
                // since p is empty.
                if (!db->exec(c.commit_fails ? "INSERT INTO c VALUES (2)" : "INSERT INTO c VALUES (NULL)"))
                    return tl::unexpected(std::string("insert"));
                if (c.body_fails)
                    return tl::unexpected(std::string("body"));
                return 1;
            },
            to_error);
        EXPECT_EQ(out, c.expected);
        // In the nested case BEGIN fails, the body does not run and the outer transaction is still
        // open, so these checks do not apply.
        if (!c.nested) {
            EXPECT_EQ(write_lock_held, c.mode == Begin::immediate);
            EXPECT_FALSE(db->in_transaction());
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM c"), c.rows_after);
        }
    }
}

}  // namespace
}  // namespace tavelin::sqlite

// The profile store's hot paths beside bare SQLite, in one run:
// - record_visit, 20,000 visits over 5,000 pages, p50 and p99, beside the same
//   statements on a bare sqlite3 connection (prepared once, same pragmas, own file),
//   and beside the store on a file without the suggestions' index (target 1.3);
// - recent_visits, pages of 100 at the newest and at the 900,000th of 1,000,000
//   visits, beside the bare statement;
// - record_visit's p99 while another thread runs search_history over 100,000 pages.
// Targets: each within 1.25 times its floor, the deep page within 2 times the newest.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_common.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

// Measures the store against the same SQL run directly through SQLite, and prints each time with
// its ratio to the floor. Three measurements run one after another, each on database files of its
// own: writing visits, paging through them, and writing while another thread searches. Bare plays
// two parts, filling files quickly in bulk and serving as the floor. A Store has to open a file
// first, since that creates the tables Bare's statements need. Any failed call goes through fail,
// which does not return, so no figures come from a broken run.
[[noreturn]] void fail(const std::string& what)
{
    bench::fail("store_bench", what);
}

// Takes the result by value so that the payload can be moved out, which also suits types that
// cannot be copied. The error text is built only on failure, so a successful call inside a timed
// lambda pays for little more than the check.
template <class T>
T must(store::Result<T> result, const char* what)
{
    if (!result)
        fail(std::string(what) + ": " + result.error().text());
    return std::move(*result);
}

using bench::micros_of;
using bench::percentile;

// A bare connection with the store's pragmas and the statements it runs.
class Bare {
public:
    explicit Bare(const std::string& path) : db_(bench::open_bare("store_bench", path)) {}
    // Statements go before the connection, because sqlite3_close refuses to close while any are
    // left. Finalizing null does nothing, so an object that prepared only some of its statements,
    // or none, is fine.
    ~Bare()
    {
        for (auto* s : {begin_, upsert_, insert_, update_, commit_, page_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(std::string("bare exec: ") + sqlite3_errmsg(db_));
    }

    // Compiles the statements against the current schema, so the tables must exist by now.
    // Dropping an index later would force them to be prepared again within the timed part.
    void prepare_writes()
    {
        begin_ = prepare("BEGIN DEFERRED");
        // DO UPDATE rather than DO NOTHING, because RETURNING yields the id only for a row that
        // was inserted or updated.
        upsert_ =
            prepare("INSERT INTO urls (url, title) VALUES (?1, ?2) ON CONFLICT(url) DO UPDATE SET "
                    "title = CASE WHEN excluded.title <> '' THEN excluded.title ELSE urls.title END RETURNING id");
        insert_ = prepare("INSERT INTO visits (url_id, visited_at, transition, agent_session, agent) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)");
        // MAX keeps the times from going backwards: a visit at 900 leaves a last_visit of 1000
        // alone. ?4 decides whether the visit counts for last_visit at all; last_any_visit takes
        // it regardless.
        update_ = prepare("UPDATE urls SET visit_count = visit_count + ?2, typed_count = typed_count + ?3, "
                          "last_visit = CASE WHEN ?4 THEN MAX(last_visit, ?5) ELSE last_visit END, "
                          "last_any_visit = MAX(last_any_visit, ?5) WHERE id = ?1");
        commit_ = prepare("COMMIT");
    }

    void prepare_page()
    {
        // The cursor is the time and id of the last row already seen, with the id breaking ties.
        // After (500, 8) come the visits at 500 with id 7 or lower, then the earlier ones. A
        // nonzero ?3 lets agent visits in.
        page_ = prepare("SELECT v.id, u.url, u.title, v.visited_at, v.transition, v.agent_session, v.agent "
                        "FROM visits v JOIN urls u ON u.id = v.url_id "
                        "WHERE (v.visited_at < ?1 OR (v.visited_at = ?1 AND v.id < ?2)) AND (?3 OR v.agent = 0) "
                        "ORDER BY v.visited_at DESC, v.id DESC LIMIT ?4");
    }

    // A link visit of the user, as record_visit writes it.
    void record(const std::string& url, const std::string& title, std::int64_t at)
    {
        run(begin_);
        sqlite3_bind_text(upsert_, 1, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert_, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(upsert_) != SQLITE_ROW)
            fail("bare upsert");
        // Read before the reset, which discards the row. The reset in turn must come before
        // COMMIT, as the upsert is still an open write until then.
        const std::int64_t id = sqlite3_column_int64(upsert_, 0);
        sqlite3_reset(upsert_);
        sqlite3_clear_bindings(upsert_);
        sqlite3_bind_int64(insert_, 1, id);
        sqlite3_bind_int64(insert_, 2, at);
        sqlite3_bind_text(insert_, 3, "link", 4, SQLITE_TRANSIENT);
        sqlite3_bind_null(insert_, 4);
        sqlite3_bind_int64(insert_, 5, 0);
        run(insert_);
        sqlite3_bind_int64(update_, 1, id);
        // One more visit, none of them typed, and one that counts for last_visit.
        sqlite3_bind_int64(update_, 2, 1);
        sqlite3_bind_int64(update_, 3, 0);
        sqlite3_bind_int64(update_, 4, 1);
        sqlite3_bind_int64(update_, 5, at);
        run(update_);
        run(commit_);
    }

    // One page of 100, each row's columns copied out as the store does.
    std::size_t page(std::int64_t before_at, std::int64_t before_id)
    {
        // Returns the number of rows read. A failed step ends the loop just as the last row does,
        // so callers compare the count with 100 to notice either.
        sqlite3_bind_int64(page_, 1, before_at);
        sqlite3_bind_int64(page_, 2, before_id);
        sqlite3_bind_int64(page_, 3, 1);
        sqlite3_bind_int64(page_, 4, 100);
        std::vector<store::HistoryVisit> rows;
        while (sqlite3_step(page_) == SQLITE_ROW) {
            store::HistoryVisit v;
            v.id = sqlite3_column_int64(page_, 0);
            v.url = reinterpret_cast<const char*>(sqlite3_column_text(page_, 1));
            v.title = reinterpret_cast<const char*>(sqlite3_column_text(page_, 2));
            v.visited_at = sqlite3_column_int64(page_, 3);
            v.transition = store::transition_from_text(reinterpret_cast<const char*>(sqlite3_column_text(page_, 4)));
            // SQLite hands back a null pointer for NULL text, and a string must not be built from
            // that.
            if (sqlite3_column_type(page_, 5) != SQLITE_NULL)
                v.agent_session = reinterpret_cast<const char*>(sqlite3_column_text(page_, 5));
            v.agent = sqlite3_column_int64(page_, 6) != 0;
            rows.push_back(std::move(v));
        }
        // Ends the read, so that the connection does not hold on to an old view of the database
        // between pages.
        sqlite3_reset(page_);
        sqlite3_clear_bindings(page_);
        return rows.size();
    }

private:
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            fail(std::string("bare prepare: ") + sqlite3_errmsg(db_));
        return s;
    }
    // For statements that yield no rows. The upsert cannot use it, since its first step returns
    // SQLITE_ROW.
    void run(sqlite3_stmt* s)
    {
        if (sqlite3_step(s) != SQLITE_DONE)
            fail(std::string("bare step: ") + sqlite3_errmsg(db_));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *upsert_ = nullptr, *insert_ = nullptr, *update_ = nullptr, *commit_ = nullptr,
                 *page_ = nullptr;
};

// A target met exactly counts as ok: 5 µs over a floor of 4 µs is 1.25. A miss is only printed and
// does not change the exit code.
void report(const char* name, double value, double floor, const char* floor_name, double target)
{
    const double ratio = value / floor;
    std::printf("%-44s %9.2f µs   %-22s %9.2f µs   ratio %.2f (target %.2f) %s\n", name, value, floor_name, floor,
                ratio, target, ratio <= target ? "ok" : "MISSED");
}

void record_visits(const tavelin::test::TempDir& dir)
{
    const std::string store_path = (dir.path() / "store.db").string();
    const std::string plain_path = (dir.path() / "plain.db").string();
    const std::string bare_path = (dir.path() / "bare.db").string();
    must(store::Store::open(bare_path), "schema for the bare file");  // same schema, closed again
    // The floor has no suggestions' index while the store under test keeps its own, so the 1.25
    // target has to cover that index too.
    bench::drop_suggest_index("store_bench", bare_path);
    auto store = must(store::Store::open(store_path), "open");
    auto plain = must(store::Store::open(plain_path), "open");
    bench::drop_suggest_index("store_bench", plain_path);
    Bare bare(bare_path);
    bare.prepare_writes();

    constexpr int visits = 20'000;
    constexpr int pages = 5'000;
    // The fixed seed gives the same order of pages on each run. With four visits to a page on
    // average, most upserts meet an existing row.
    std::mt19937 random(1);
    std::vector<double> store_us, plain_us, bare_us;
    for (int i = 0; i < visits; ++i) {
        // Built outside the timers, and the three files receive the same visit.
        const std::string url = "https://site" + std::to_string(random() % pages) + ".example/page";
        const std::int64_t at = 1'700'000'000'000 + i;
        auto record = [&](store::Store& on, std::vector<double>& into) {
            into.push_back(micros_of([&] {
                must(on.record_visit(store::Visit{url, "A page title", store::Transition::Link, {}, at}),
                     "record_visit");
            }));
        };
        auto theirs = [&] { bare_us.push_back(micros_of([&] { bare.record(url, "A page title", at); })); };
        // Rotate which goes first, so none always meets a warm cache.
        switch (i % 3) {
        // Over three rounds each contender runs once first, once second and once third.
        case 0:
            record(store, store_us);
            record(plain, plain_us);
            theirs();
            break;
        case 1:
            theirs();
            record(store, store_us);
            record(plain, plain_us);
            break;
        default:
            record(plain, plain_us);
            theirs();
            record(store, store_us);
            break;
        }
    }
    report("record_visit p50", percentile(store_us, 0.5), percentile(bare_us, 0.5), "bare p50", 1.25);
    report("record_visit p99", percentile(store_us, 0.99), percentile(bare_us, 0.99), "bare p99", 1.25);
    report("record_visit p50, the suggestions' index's price", percentile(store_us, 0.5), percentile(plain_us, 0.5),
           "without it p50", 1.3);
    report("record_visit p99, the suggestions' index's price", percentile(store_us, 0.99), percentile(plain_us, 0.99),
           "without it p99", 1.3);
}

void recent_visits(const tavelin::test::TempDir& dir)
{
    const std::string path = (dir.path() / "deep.db").string();
    auto store = must(store::Store::open(path), "open");
    {
        // The block closes this connection before any timing begins.
        Bare fill(path);
        // 1,000,000 visits over 50,000 pages, a few agent visits among them, times shared in pairs.
        fill.exec("BEGIN");
        fill.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                  "INSERT INTO urls (url, title) SELECT 'https://site' || i || '.example/page', 'Page ' || i FROM n");
        // 7919 shares no factor with 50,000, so each stretch of 50,000 visits touches every page
        // once, 20 visits a page in total. This relies on page ids running from 1 to 50,000.
        // Halving i gives visits 0 and 1 the same time, which makes the cursor's tie-break on id
        // matter.
        fill.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
                  "INSERT INTO visits (url_id, visited_at, transition, agent_session, agent) "
                  "SELECT 1 + (i * 7919) % 50000, 1700000000000 + i / 2, CASE WHEN i % 10 = 0 THEN 'agent' ELSE "
                  "'link' END, NULL, i % 10 = 0 FROM n");
        fill.exec("UPDATE urls SET visit_count = 1, last_visit = 1700000000000, last_any_visit = 1700000000000");
        fill.exec("COMMIT");
    }
    Bare bare(path);
    bare.prepare_page();

    std::int64_t deep_at = 0, deep_id = 0;
    {
        // The statement is declared after the lock and so is finalized while the lock is still
        // held; both are gone before the timed calls.
        auto held = store.lock();
        // Skips the 899,999 newest and lands on the 900,000th, the row filled with i = 100,000 at
        // 1700000050000. Another 100,000 visits lie behind it, enough for a full page.
        auto s = held.connection().prepare("SELECT visited_at, id FROM visits ORDER BY visited_at DESC, id DESC "
                                           "LIMIT 1 OFFSET 899999");
        if (!s || !s->step().value_or(false))
            fail("no deep cursor");
        deep_at = s->column_int64(0);
        deep_id = s->column_int64(1);
    }
    // Later than any stored time, so the bare statement starts at the newest visit without needing
    // a second form.
    constexpr std::int64_t top = INT64_MAX;
    const store::HistoryCursor deep{deep_at, deep_id};
    std::vector<double> newest, newest_bare, deepest, deepest_bare;
    // The four reads alternate within a round, so a change in the machine's load falls on each of
    // them.
    for (int round = 0; round < 2000; ++round) {
        newest.push_back(micros_of([&] {
            if (must(store.recent_visits(std::nullopt, 100, true), "recent_visits").size() != 100)
                fail("short page");
        }));
        newest_bare.push_back(micros_of([&] {
            if (bare.page(top, top) != 100)
                fail("short bare page");
        }));
        deepest.push_back(micros_of([&] {
            if (must(store.recent_visits(deep, 100, true), "recent_visits").size() != 100)
                fail("short page");
        }));
        deepest_bare.push_back(micros_of([&] {
            if (bare.page(deep_at, deep_id) != 100)
                fail("short bare page");
        }));
    }
    const double newest_p50 = percentile(newest, 0.5);
    report("recent_visits newest page of 100, p50", newest_p50, percentile(newest_bare, 0.5), "bare p50", 1.25);
    report("recent_visits page at 900,000th, p50", percentile(deepest, 0.5), percentile(deepest_bare, 0.5), "bare p50",
           1.25);
    // Here the store is its own floor: this shows whether paging slows down with depth.
    report("recent_visits page at 900,000th, p50", percentile(deepest, 0.5), newest_p50, "newest page p50", 2.0);
}

void record_while_searching(const tavelin::test::TempDir& dir)
{
    const std::string path = (dir.path() / "search.db").string();
    auto store = must(store::Store::open(path), "open");
    {
        Bare fill(path);
        fill.exec("BEGIN");
        fill.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                  "INSERT INTO urls (url, title, visit_count, last_visit, last_any_visit) "
                  "SELECT 'https://site' || i || '.example/docs', 'Docs page ' || i, 1 + i % 9, "
                  "1700000000000 + i, 1700000000000 + i FROM n");
        // One visit for each page, at the time the page already carries as its last.
        fill.exec(
            "INSERT INTO visits (url_id, visited_at, transition, agent) SELECT id, last_visit, 'link', 0 FROM urls");
        fill.exec("COMMIT");
    }
    // Shared by both threads, hence atomic. The flag is looked at between searches, so the last
    // search runs to its end.
    std::atomic<bool> done{false};
    std::atomic<long> searches{0};
    // Searches through the same Store object that the main thread writes to, so the write times
    // include whatever the two cost each other.
    std::thread searcher([&] {
        while (!done) {
            must(store.search_history("docs page", 10, false), "search_history");
            ++searches;
        }
    });
    std::vector<double> us;
    for (int i = 0; i < 5000; ++i) {
        // These 5,000 pages are among the 100,000 filled in, and each is visited once.
        const std::string url = "https://site" + std::to_string(i % 5000) + ".example/docs";
        us.push_back(micros_of([&] {
            must(store.record_visit(store::Visit{url, "", store::Transition::Link, {}, 1'800'000'000'000 + i}),
                 "record_visit");
        }));
    }
    // The flag comes first, or the join would never return. The join must happen before the store
    // goes out of scope, and it makes the search count final.
    done = true;
    searcher.join();
    std::printf("%-44s %9.2f µs   (p50 %.2f µs, %ld searches over 100,000 pages meanwhile; no target)\n",
                "record_visit p99 during search_history", percentile(us, 0.99), percentile(us, 0.5), searches.load());
}

}  // namespace

int main()
{
    // Outlives the stores and connections, which each measurement closes as it returns.
    tavelin::test::TempDir dir;
    record_visits(dir);
    recent_visits(dir);
    record_while_searching(dir);
    return 0;
}

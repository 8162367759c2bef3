// Store::suggest(text, 8) on every keystroke, beside its floor, in one run:
// profiles of 10,000, 100,000 and 1,000,000 pages (10% visited by agents
// alone, 5,000 bookmarks), made once in bench-data/ of the build folder and kept; inputs of 1,
// 2, 3 and 5 letters, two words matching about 1%, 4%, 6% and 12% of the
// pages, and a miss. The floor is the same two statements
// on a bare sqlite3 connection with the store's pragmas, prepared once, every
// row's columns read. Prints p50 and p99 of both, their ratio (target 1.25),
// the share of the call spent on the two queries (the lock is held for
// exactly them) and on scoring, the largest profile whose p99 stays within
// 5 ms, and what the first open of each profile without the suggestions'
// index costs (it is made then).
//
//   suggest_bench [DATA_FOLDER] [MAX_PAGES]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_common.h"
#include "core/base/text.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"
#include "core/store/suggest_index.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t day_ms = 86'400'000;
// The order and the count of 16 matter: make_profile() picks words by remainders of 16, and the
// shares of pages that the inputs in main() match follow from the table. Profiles already on disk
// keep the words they were made with.
const char* const words[] = {"example", "news",   "today", "search", "weather", "docs",  "github", "rust",
                             "cooking", "travel", "maps",  "video",  "music",   "sport", "shop",   "bank"};

[[noreturn]] void fail(const std::string& what)
{
    bench::fail("suggest_bench", what);
}

using bench::micros_of;
using bench::percentile;

// The floor's connection, which also fills new profiles. It owns the statements it prepares:
// callers keep the plain pointers, must not finalize them, and can use them as long as the Bare
// lives.
class Bare {
public:
    explicit Bare(const std::string& path) : db_(bench::open_bare("suggest_bench", path)) {}
    ~Bare()
    {
        // Statements go first, because sqlite3_close refuses to close a connection that still has
        // some.
        for (auto* s : statements_)
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void exec(const std::string& sql)
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(std::string("bare exec: ") + sqlite3_errmsg(db_));
    }
    sqlite3_stmt* prepare(const std::string& sql)
    {
        sqlite3_stmt* s = nullptr;
        // PERSISTENT tells SQLite that the statement will be kept and run many times, as the
        // floor's are through all rounds of an input.
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            fail(std::string("bare prepare: ") + sqlite3_errmsg(db_));
        statements_.push_back(s);
        return s;
    }
    sqlite3* db() { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// Reads every column of every row, as the store's readers do.
std::size_t run_all(sqlite3_stmt* s, const std::vector<std::string>& terms)
{
    // A statement that has been stepped takes no new bindings until it is reset, and the previous
    // round left this one stepped to its end.
    sqlite3_reset(s);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        std::string pattern = "%";
        pattern += store::like_escape(terms[i]);
        pattern += '%';
        // Parameters count from 1, so terms[0] goes to ?1; the term "news" is bound as "%news%".
        // SQLite has to take its own copy of the bytes, since `pattern` is gone at the end of each
        // pass.
        sqlite3_bind_text(s, static_cast<int>(i + 1), pattern.c_str(), static_cast<int>(pattern.size()),
                          SQLITE_TRANSIENT);
    }
    std::size_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            // Text is copied into a std::string, so that the floor pays for the copy as well as
            // the read. Other columns are read as integers; a NULL, such as the bookmarks'
            // parent_id, reads as 0.
            if (sqlite3_column_type(s, c) == SQLITE_TEXT)
                bytes += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(s, c)))
                             .size();
            else
                bytes += static_cast<std::size_t>(sqlite3_column_int64(s, c) & 1);
        }
    }
    // Not a plain row count: the lowest bit of `bytes` is added so that the result depends on the
    // columns read. 200 rows with an odd sum give 201. main() ignores the value.
    return rows + (bytes & 1);
}

// Fills a new file with pages and 5,000 bookmarks computed from their number alone, so each size
// gets the same rows whenever it is made, apart from the times, which count back from now. The
// Store is opened first for its tables and closed before the bare connection writes, in one
// transaction.
void make_profile(const std::string& path, int pages)
{
    {
        auto opened = store::Store::open(path);
        if (!opened)
            fail("open " + path + ": " + opened.error().text());
    }
    Bare bare(path);
    const std::int64_t now = store::now_ms();
    bare.exec("BEGIN");
    sqlite3_stmt* page = bare.prepare("INSERT INTO urls (url, title, visit_count, typed_count, last_visit, "
                                      "last_any_visit) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (int i = 0; i < pages; ++i) {
        const char* host = words[i % 16];
        const char* path_word = words[(i / 16) % 16];
        const char* title_word = words[(i / 7) % 16];
        std::string url = "https://" + std::string(host) + std::to_string(i % 997) + ".test/" + path_word + "/" +
                          std::to_string(i);
        std::string title = std::string(title_word) + " page " + std::to_string(i) + " " + words[(i / 3) % 16];
        // Spreads the pages over 120 days: page 125 was visited 5 days and 125 ms ago. Taking off
        // i as well keeps the times distinct, as i stays far below the milliseconds of a day.
        const std::int64_t at = now - static_cast<std::int64_t>(i % 120) * day_ms - i;
        // Every tenth page keeps a time in last_any_visit alone. Its last_visit of 0 is what the
        // floor's history query leaves out.
        const bool agent_only = i % 10 == 0;
        sqlite3_reset(page);
        sqlite3_bind_text(page, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(page, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(page, 3, agent_only ? 0 : 1 + i % 30);
        sqlite3_bind_int64(page, 4, agent_only ? 0 : i % 4);
        sqlite3_bind_int64(page, 5, agent_only ? 0 : at);
        sqlite3_bind_int64(page, 6, at);
        if (sqlite3_step(page) != SQLITE_DONE)
            fail(std::string("insert page: ") + sqlite3_errmsg(bare.db()));
    }
    sqlite3_stmt* mark = bare.prepare(
        "INSERT INTO bookmarks (parent_id, folder, title, url, position, created_at) VALUES (NULL, 0, ?1, ?2, ?3, ?4)");
    for (int i = 0; i < 5000; ++i) {
        // 7919 shares no factor with the three profile sizes, so the 5,000 bookmarks point at
        // different pages. With 10,000 pages, bookmark 2 points at page 5838.
        const int target = (i * 7919) % pages;
        std::string url = "https://" + std::string(words[target % 16]) + std::to_string(target % 997) + ".test/" +
                          words[(target / 16) % 16] + "/" + std::to_string(target);
        std::string title = std::string(words[(i / 5) % 16]) + " bookmark " + std::to_string(i);
        sqlite3_reset(mark);
        sqlite3_bind_text(mark, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(mark, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(mark, 3, i);
        // Bookmark 0 is the newest and each later one is 1 ms older, which gives the ORDER BY
        // created_at a definite order.
        sqlite3_bind_int64(mark, 4, now - i);
        if (sqlite3_step(mark) != SQLITE_DONE)
            fail(std::string("insert bookmark: ") + sqlite3_errmsg(bare.db()));
    }
    bare.exec("COMMIT");
}

struct Input {
    const char* name;
    const char* text;
};

}  // namespace

// For each size, smallest first: makes the profile if needed, times the first open of a copy
// without the index, opens the real one and waits for its index, then times the inputs against the
// floor. The exit code is 0 whatever the timings; a failed open or query ends the run with 1.
int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1])
                                                  : std::filesystem::path(TAVELIN_BIN_DIR).parent_path() / "bench-data";
    // Text that is not a number becomes 0, and then no profile is run. With 200000, the sizes
    // 10,000 and 100,000 are.
    const int max_pages = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
    std::filesystem::create_directories(folder);
    // "e" is in every page's address through ".test", the broadest case, while no word of the
    // table contains "zqxjv".
    const Input inputs[] = {{"1 letter", "e"},         {"2 letters", "ne"},         {"3 letters", "new"},
                            {"5 letters", "weath"},    {"two words", "news today"}, {"words 1%", "rust 12"},
                            {"words 6%", "shop maps"}, {"words 12%", "bank 1"},     {"miss", "zqxjv"}};
    int largest_within_5ms = 0;
    std::printf("%-9s %-10s %9s %9s %9s %9s %6s %6s %7s %7s\n", "pages", "input", "p50 us", "p99 us", "floor50",
                "floor99", "r50", "r99", "queries", "scoring");
    for (int pages : {10'000, 100'000, 1'000'000}) {
        if (pages > max_pages)
            break;
        const std::string path = (folder / ("suggest-" + std::to_string(pages) + ".db")).string();
        // An existing file is used as it stands, so a change to make_profile() shows once the old
        // files are deleted.
        if (!std::filesystem::exists(path))
            make_profile(path, pages);
        {
            // A profile from before the index: what its first open costs.
            const std::string older = (folder / "suggest-without-index.db").string();
            {
                // Opened and closed for its side effect: when the last connection to a WAL file
                // closes, SQLite moves the log into the .db file, the one file copied below.
                auto checkpoint = store::Store::open(path);
                if (!checkpoint)
                    fail(checkpoint.error().text());
            }
            std::filesystem::copy_file(path, older, std::filesystem::copy_options::overwrite_existing);
            bench::drop_suggest_index("suggest_bench", older);
            // The clock starts after the copy and the drop, so the figure holds the open alone.
            const auto start = Clock::now();
            auto opened = store::Store::open(older);
            if (!opened)
                fail(opened.error().text());
            std::printf("%d pages: a profile without the index opens in %.0f ms\n", pages,
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The Store on the copy is gone by now. Its -wal and -shm go too, so that the next size's
        // copy does not meet a log belonging to another database. Removing a file that is not
        // there is no error.
        std::filesystem::remove(folder / "suggest-without-index.db");
        std::filesystem::remove(folder / "suggest-without-index.db-wal");
        std::filesystem::remove(folder / "suggest-without-index.db-shm");
        const auto opening = Clock::now();
        auto opened = store::Store::open(path);
        if (!opened)
            fail(opened.error().text());
        store::Store store = std::move(*opened);
        const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
        // A profile written before the suggestions' index fills it after open.
        for (const auto give_up = Clock::now() + std::chrono::minutes(10);
             !store.suggest_index_ready() && Clock::now() < give_up;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Both times count from the same start, so the second includes the open. After ten minutes
        // the wait gives up and the run goes on, with "NOT ready" marking its figures.
        std::printf("%d pages: open %.0f ms, index %s after %.0f ms\n", pages, open_ms,
                    store.suggest_index_ready() ? "ready" : "NOT ready",
                    std::chrono::duration<double, std::milli>(Clock::now() - opening).count());
        Bare bare(path);
        // Fewer rounds where a call takes longer. percentile() rounds its index down, so p99 is
        // the second largest of 15 or 60 samples and the fourth largest of 300.
        const int rounds = pages >= 1'000'000 ? 15 : pages >= 100'000 ? 60 : 300;
        bool within = true;
        for (const Input& input : inputs) {
            // Split by the store's own function, so that the floor searches for the same terms as
            // suggest().
            const std::vector<std::string> terms = store::history::terms(input.text);
            std::string history_sql = "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit "
                                      "FROM urls WHERE (0 OR last_visit > 0)";
            // The clauses have to come before ORDER BY, and their number has to match the terms
            // that run_all() binds.
            store::append_term_clauses(history_sql, terms.size());
            history_sql += " ORDER BY last_any_visit DESC LIMIT 1000";
            std::string bookmark_sql =
                "SELECT id, parent_id, folder, title, url, position, created_at FROM bookmarks WHERE folder = 0";
            store::append_term_clauses(bookmark_sql, terms.size());
            bookmark_sql += " ORDER BY created_at DESC LIMIT 200";
            // Prepared outside the timed calls: the floor is charged for binding, stepping and
            // reading.
            sqlite3_stmt* history = bare.prepare(history_sql);
            sqlite3_stmt* bookmarks = bare.prepare(bookmark_sql);

            std::vector<double> ours, floor, queries, scoring;
            for (int round = 0; round < rounds; ++round) {
                // Interleaved, so both sides meet the same cache and machine.
                ours.push_back(micros_of([&] {
                    auto rows = store.suggest(input.text, 8);
                    if (!rows)
                        fail(rows.error().text());
                }));
                floor.push_back(micros_of([&] {
                    run_all(history, terms);
                    run_all(bookmarks, terms);
                }));
                // Declared outside the timed calls because the queries fill them and the scoring
                // then reads them.
                std::vector<store::HistoryEntry> pages_found;
                std::vector<store::Bookmark> marks;
                queries.push_back(micros_of([&] {
                    // Runs the store's two searches again by themselves. The lock is let go at the
                    // end of this call, so the scoring below is timed without it.
                    auto held = store.lock();
                    pages_found =
                        *store::suggest_index::candidates(held.connection(), store::suggest_index::State::ready, terms);
                    marks = *store::bookmarks::search(held.connection(), terms, 200);
                }));
                scoring.push_back(micros_of([&] {
                    auto rows =
                        store::score_rows(pages_found, marks, base::lowercase(input.text), terms, store::now_ms());
                    auto ranked = store::rank_suggestions({}, std::move(rows), 8);
                }));
            }
            const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
            const double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
            const double q50 = percentile(queries, 0.5), s50 = percentile(scoring, 0.5);
            // The two shares are medians of calls timed apart from suggest(), so they need not add
            // up to 100%. Medians of 400 us for the call, 300 for the queries and 80 for the
            // scoring print 75% and 20%.
            std::printf("%-9d %-10s %9.0f %9.0f %9.0f %9.0f %6.2f %6.2f %6.0f%% %6.0f%%\n", pages, input.name, p50, p99,
                        f50, f99, p50 / f50, p99 / f99, 100 * q50 / p50, 100 * s50 / p50);
            std::fflush(stdout);
            // In microseconds, so 5 ms. One input above it rules out the whole size.
            within = within && p99 <= 5000;
        }
        // Sizes rise, so the last one to pass is the largest.
        if (within)
            largest_within_5ms = pages;
    }
    if (largest_within_5ms > 0)
        std::printf("largest profile with every p99 within 5 ms: %d pages\n", largest_within_5ms);
    else
        std::printf("no profile keeps every p99 within 5 ms\n");
    return 0;
}

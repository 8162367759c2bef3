// The browser import of a generated Chromium profile (200,000 pages,
// 2,000,000 visits, 20,000 bookmarks in nested folders) into a fresh
// profile.db, beside a floor measured in the same run: a bare sqlite3_backup
// of that "History", plus the merge's own statements run by a bare loop in one
// transaction from rows already in memory. Target: the import within 1.5
// times the floor, and within 1.3 times the same import into a file without
// the suggestions' index. Also printed: the stages, the peak resident set of the
// import, a second import that skips everything, an import while the source
// stays locked, and the longest wait of a record_visit made every 50 ms from
// another thread during the merge.
//
// With "keys", the import of PAGES pages (two visits each) is followed by
// keystrokes into Store::suggest, one after another from the moment the import
// returns until the suggestions' index has caught up and two seconds after:
// p50 and p99 for each second, and the time the index took to catch up;
// then each whole input's. With FOLDER, its profile.db is kept, and when it
// is there already the import is skipped. With "burst", VISITS visits are
// recorded one after another first, and the keystrokes run from its end
// until the index has caught up with it.
//
//   import_bench [pages visits bookmarks]
//   import_bench keys PAGES [FOLDER]
//   import_bench burst PAGES VISITS FOLDER

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_bench_common.h"
#include "core/store/import/chromium.h"
#include "core/store/import/files.h"
#include "core/store/import/snapshot.h"
#include "core/store/store.h"

namespace {

using namespace tavelin;
using store::import::ImportedHistory;
using store::import::Node;
using Clock = std::chrono::steady_clock;

// Builds a synthetic Chromium profile on disk, times the store's import of it, and sets that time
// against reference runs in the same process. main generates the profile, reads it once into
// memory and times the bare backup and bare merge over the result. It then imports into a database
// without the suggestions' index, into a full one while a second thread records visits, into that
// one again, and last from a locked source. The keys and burst modes go through keys_after_import,
// which times suggest calls while the index fills. Errors that reach must or must_sql end the
// process through fail.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Being noreturn, it lets must and prepare use their result straight after the check, with no
// value to return on the failing path.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "import_bench: %s\n", what.c_str());
    std::exit(1);
}

// Takes the result by value and moves the payload out, so T has only to be movable. Callers that
// want just the check, as with record_visit, drop the returned value.
template <class T>
T must(tl::expected<T, store::Error> result, const char* what)
{
    if (!result)
        fail(std::string(what) + ": " + result.error().text());
    return std::move(*result);
}

void must_sql(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
        fail(std::string(sql) + ": " + (message ? message : "?"));
}

// The persistent flag tells SQLite that the statement will be kept and run many times. The caller
// owns it and has to finalize it before closing the connection.
sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        fail(std::string(sql) + ": " + sqlite3_errmsg(db));
    return statement;
}

// Runs a statement whose rows don't matter and resets it, because SQLite refuses to bind to a
// statement that has been stepped and not reset. A reset keeps the old bindings, so callers bind
// every parameter again before the next run.
void finish(sqlite3_stmt* statement, sqlite3* db)
{
    const int done = sqlite3_step(statement);
    if (done != SQLITE_DONE && done != SQLITE_ROW)
        fail(sqlite3_errmsg(db));
    sqlite3_reset(statement);
}

// Chromium counts time in microseconds from the start of 1601. This is the distance from there to
// the Unix epoch: 11,644,473,600 seconds, or 134,774 days.
constexpr std::int64_t chromium_epoch_us = 11644473600000000;

// A Chromium profile: "History" in Chromium's layout and "Bookmarks" as JSON,
// the bookmarks in 200 folders of 20 subfolders each.
void generate(const std::filesystem::path& profile, int pages, int visits, int bookmarks)
{
    std::filesystem::create_directories(profile);
    sqlite3* db = nullptr;
    if (sqlite3_open((profile / "History").c_str(), &db) != SQLITE_OK)
        fail("cannot create History");
    // The journal mode has to be set before BEGIN, since it can't change inside a transaction.
    // With a rollback journal the finished database is the one file "History", with no write-ahead
    // log beside it. The single transaction spares a commit for each of the inserts below.
    must_sql(db, "PRAGMA journal_mode=DELETE; BEGIN;"
                 "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,"
                 " visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,"
                 " last_visit_time INTEGER NOT NULL DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL);"
                 "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL,"
                 " visit_time INTEGER NOT NULL, from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL,"
                 " segment_id INTEGER, visit_duration INTEGER DEFAULT 0 NOT NULL);");
    sqlite3_stmt* url = prepare(db, "INSERT INTO urls(id, url, title) VALUES (?1, ?2, ?3)");
    for (int i = 1; i <= pages; ++i) {
        const std::string address = "https://site" + std::to_string(i % 997) + ".example/page/" + std::to_string(i);
        const std::string title = "Page number " + std::to_string(i);
        sqlite3_bind_int64(url, 1, i);
        sqlite3_bind_text(url, 2, address.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(url, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        finish(url, db);
    }
    sqlite3_finalize(url);
    sqlite3_stmt* visit = prepare(db, "INSERT INTO visits(url, visit_time, transition) VALUES (?1, ?2, ?3)");
    // The first visit falls 1,600,000,000 seconds after the Unix epoch, written in Chromium's
    // count.
    const std::int64_t start_us = chromium_epoch_us + 1600000000000000;
    for (int i = 0; i < visits; ++i) {
        // The stride scatters successive visits over the pages: with 200,000 pages, visit 0 goes
        // to page 1, visit 1 to page 7920 and visit 26 to page 5895. As 7919 shares no factor with
        // 200,000, each run of 200,000 visits reaches every page once. The product needs 64 bits,
        // since 2,000,000 * 7919 is past the range of an int. pages must not be 0.
        sqlite3_bind_int64(visit, 1, 1 + (std::int64_t(i) * 7919) % pages);
        // Steps of slightly more than a second give each visit a time of its own, even when cut to
        // milliseconds.
        sqlite3_bind_int64(visit, 2, start_us + std::int64_t(i) * 1000003);
        // The test for 10 comes first: visit 170, a multiple of both 10 and 17, gets 1, while
        // visit 17 gets 8 and visit 18 the last value.
        sqlite3_bind_int64(visit, 3, i % 10 == 0 ? 1 : (i % 17 == 0 ? 8 : 0x30000000));
        finish(visit, db);
    }
    sqlite3_finalize(visit);
    must_sql(db, "COMMIT;");
    sqlite3_close(db);

    std::string json = R"({"roots":{"bookmark_bar":{"type":"folder","children":[)";
    const int folders = 200;
    // The count is rounded to whole subfolders, with at least one bookmark in each. 20,000 gives
    // 100 per folder and 5 per subfolder; 25,000 gives 125 and then 6, so 24,000 in all; 0, as
    // keys_after_import passes, still writes 4,000.
    const int per_folder = std::max(20, bookmarks / folders);
    for (int f = 0; f < folders; ++f) {
        json += (f ? "," : "");
        json += R"({"type":"folder","name":"Folder )" + std::to_string(f) + R"(","children":[)";
        for (int s = 0; s < 20; ++s) {
            json += (s ? "," : "");
            json += R"({"type":"folder","name":"Sub )" + std::to_string(s) + R"(","children":[)";
            for (int b = 0; b < per_folder / 20; ++b) {
                // Numbers the bookmarks through the whole tree, so that no address repeats. With 5
                // per subfolder, folder 1, subfolder 2, bookmark 3 is (20 + 2) * 5 + 3 = 113.
                const int n = (f * 20 + s) * (per_folder / 20) + b;
                json += (b ? "," : "");
                json += R"({"type":"url","name":"Bookmark )" + std::to_string(n) +
                        R"(","url":"https://bookmark.example/)" + std::to_string(n) +
                        R"(","date_added":"13300000000000000"})";
            }
            json += "]}";
        }
        json += "]}";
    }
    // Closes, in order, the bar's children, the bar, the roots and the document.
    json += "]}}}";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read as soon as generate returns.
    std::ofstream(profile / "Bookmarks") << json;
}

// What the merge's statements cost without the store around them: one bare
// connection with the store's pragmas, statements prepared once, one
// transaction, rows from memory.
double bare_merge(const std::filesystem::path& database, const std::vector<Node>& nodes, const ImportedHistory& history)
{
    // The schema comes from the store itself.
    must(store::Store::open(database.string()), "open the floor's database");
    // The Store opened above is a temporary that is destroyed at the end of its own statement, so
    // it has left the schema behind before the index is dropped here and before the bare
    // connection opens.
    bench::drop_suggest_index("import_bench", database.string());
    sqlite3* db = nullptr;
    // Only this thread uses the connection, so it goes without SQLite's mutex.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        fail("cannot open the floor's database");
    must_sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    // IS instead of = lets the same statement look at the top level, where the parent is bound as
    // NULL and = would match no row. Of several folders with one title, the one with the lowest
    // position is taken.
    sqlite3_stmt* find_folder = prepare(db,
                                        "SELECT id FROM bookmarks WHERE parent_id IS ?1 AND folder = 1 AND title = ?2"
                                        " ORDER BY position LIMIT 1");
    sqlite3_stmt* find_link = prepare(db, "SELECT 1 FROM bookmarks WHERE parent_id = ?1 AND url = ?2");
    // A new row goes behind its siblings: after positions 0 to 4 it gets 5. In an empty folder MAX
    // is NULL, and COALESCE makes that 0.
    sqlite3_stmt* insert =
        prepare(db, "INSERT INTO bookmarks (parent_id, folder, title, url, position, created_at)"
                    " VALUES (?1, ?2, ?3, ?4,"
                    " (SELECT COALESCE(MAX(position) + 1, 0) FROM bookmarks WHERE parent_id IS ?1), ?5)");
    // The conflict branch updates even when the title stays as it was, because RETURNING gives no
    // row for a conflict that does nothing, and the loop below needs the id either way. A title
    // already stored wins over the imported one unless it is empty.
    sqlite3_stmt* upsert = prepare(db, "INSERT INTO urls (url, title) VALUES (?1, ?2) ON CONFLICT(url) DO UPDATE SET"
                                       " title = CASE WHEN urls.title = '' THEN excluded.title ELSE urls.title END"
                                       " RETURNING id");
    sqlite3_stmt* find_visit = prepare(db, "SELECT 1 FROM visits WHERE url_id = ?1 AND visited_at = ?2");
    sqlite3_stmt* insert_visit = prepare(db, "INSERT INTO visits (url_id, visited_at, transition, agent_session, agent)"
                                             " VALUES (?1, ?2, ?3, NULL, 0)");
    // MAX keeps the latest time whatever order the visits come in, so an older visit never moves a
    // page's time back.
    sqlite3_stmt* update = prepare(db, "UPDATE urls SET visit_count = visit_count + ?2, typed_count = typed_count + ?3,"
                                       " last_visit = CASE WHEN ?4 THEN MAX(last_visit, ?5) ELSE last_visit END,"
                                       " last_any_visit = MAX(last_any_visit, ?5) WHERE id = ?1");
    // The clock starts after the connection is open and the statements are prepared, and stops
    // after COMMIT, so the floor holds the writing of the transaction but not the setup.
    const auto start = Clock::now();
    must_sql(db, "BEGIN DEFERRED");
    // A null url makes the row a folder. The texts are bound without a copy, which holds because
    // finish runs the insert while the caller's strings are still alive. The returned rowid serves
    // as parent for the folder's children.
    auto add = [&](std::optional<std::int64_t> parent, const char* url, const std::string& title, std::int64_t at) {
        parent ? sqlite3_bind_int64(insert, 1, *parent) : sqlite3_bind_null(insert, 1);
        sqlite3_bind_int(insert, 2, url ? 0 : 1);
        sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_STATIC);
        url ? sqlite3_bind_text(insert, 4, url, -1, SQLITE_STATIC) : sqlite3_bind_null(insert, 4);
        sqlite3_bind_int64(insert, 5, at);
        finish(insert, db);
        return sqlite3_last_insert_rowid(db);
    };
    // Finds the folder or creates it, so a name that comes twice under one parent shares one row.
    // The id is read before the reset, which would invalidate the column.
    auto folder = [&](std::optional<std::int64_t> parent, const std::string& title) {
        parent ? sqlite3_bind_int64(find_folder, 1, *parent) : sqlite3_bind_null(find_folder, 1);
        sqlite3_bind_text(find_folder, 2, title.c_str(), -1, SQLITE_STATIC);
        const bool found = sqlite3_step(find_folder) == SQLITE_ROW;
        const std::int64_t id = found ? sqlite3_column_int64(find_folder, 0) : 0;
        sqlite3_reset(find_folder);
        return found ? id : add(parent, nullptr, title, 0);
    };
    // A std::function, because the lambda has to call itself by name. All levels share the same
    // statements; this works since each one is reset before the recursion goes down, and the
    // subfolder's id is fetched before the inner call begins.
    std::function<void(std::int64_t, const std::vector<Node>&)> merge = [&](std::int64_t parent,
                                                                            const std::vector<Node>& children) {
        for (const Node& node : children) {
            if (const auto* sub = std::get_if<Node::Folder>(&node.value)) {
                merge(folder(parent, sub->title), sub->children);
                continue;
            }
            // A node that is not a folder has to be a link; std::get would throw for anything
            // else.
            const auto& link = std::get<Node::Link>(node.value);
            sqlite3_bind_int64(find_link, 1, parent);
            sqlite3_bind_text(find_link, 2, link.url.c_str(), -1, SQLITE_STATIC);
            // A link counts as present when its folder already holds the same address, whatever
            // the title. An address listed twice in one folder is thus added once.
            const bool present = sqlite3_step(find_link) == SQLITE_ROW;
            sqlite3_reset(find_link);
            if (!present)
                add(parent, link.url.c_str(), link.title, link.added);
        }
    };
    merge(folder(std::nullopt, "Imported from Chrome (Bench)"), nodes);
    // Remembers each page's row id, so the upsert runs once per visited page and not once per
    // visit: at the default sizes 200,000 times for 2,000,000 visits. 0 can stand for "not looked
    // up yet" because SQLite hands out row ids from 1. A page without visits is never written.
    std::vector<std::int64_t> ids(history.pages.size(), 0);
    for (const auto& visit : history.visits) {
        std::int64_t& id = ids[visit.page];
        if (id == 0) {
            sqlite3_bind_text(upsert, 1, history.pages[visit.page].url.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(upsert, 2, history.pages[visit.page].title.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(upsert) != SQLITE_ROW)
                fail(sqlite3_errmsg(db));
            // SQLite makes all the changes of a RETURNING statement in its first step, before the
            // row appears, so resetting after one row loses nothing. The id has to be read first.
            id = sqlite3_column_int64(upsert, 0);
            sqlite3_reset(upsert);
        }
        sqlite3_bind_int64(find_visit, 1, id);
        sqlite3_bind_int64(find_visit, 2, visit.visited_at);
        const bool present = sqlite3_step(find_visit) == SQLITE_ROW;
        sqlite3_reset(find_visit);
        if (present)
            continue;
        // A reload gets its row in visits but doesn't raise visit_count. A link, a typed visit and
        // a reload of one page leave three rows, a visit_count of 2 and a typed_count of 1.
        const bool typed = visit.transition == store::Transition::Typed;
        const bool reload = visit.transition == store::Transition::Reload;
        sqlite3_bind_int64(insert_visit, 1, id);
        sqlite3_bind_int64(insert_visit, 2, visit.visited_at);
        sqlite3_bind_text(insert_visit, 3, store::transition_text(visit.transition), -1, SQLITE_STATIC);
        finish(insert_visit, db);
        sqlite3_bind_int64(update, 1, id);
        sqlite3_bind_int(update, 2, reload ? 0 : 1);
        sqlite3_bind_int(update, 3, typed ? 1 : 0);
        sqlite3_bind_int(update, 4, 1);
        sqlite3_bind_int64(update, 5, visit.visited_at);
        finish(update, db);
    }
    must_sql(db, "COMMIT");
    const double elapsed = seconds_since(start);
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    for (sqlite3_stmt* statement : {find_folder, find_link, insert, upsert, find_visit, insert_visit, update})
        sqlite3_finalize(statement);
    sqlite3_close(db);
    return elapsed;
}

// The time covers opening and closing both files as well as copying the pages.
double bare_backup(const std::filesystem::path& source, const std::filesystem::path& copy)
{
    const auto start = Clock::now();
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_open_v2(copy.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The destination comes first in this call. A step of -1 copies all pages at once, so anything
    // but SQLITE_DONE means that the copy is incomplete.
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE)
        fail("bare backup failed");
    sqlite3_backup_finish(backup);
    sqlite3_close(to);
    sqlite3_close(from);
    return seconds_since(start);
}

// The peak resident set since the last reset, in MiB.
long peak_rss_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the figure in kB after some blanks; strtol skips the blanks and stops
        // at the unit. 524288 kB becomes 512 MiB. Without such a line the result is -1.
        if (line.starts_with("VmHWM:"))
            return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
    }
    return -1;
}

void reset_peak_rss()
{
    // Writing 5 here makes Linux set the peak back to the present resident size, not to zero.
    // Memory that main still holds, such as the rows read for the floor, therefore stays in the
    // next peak.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Serves both modes: burst is 0 for plain keys. Keystrokes are timed from start, which is set
// again after the import and once more after a burst.
int keys_after_import(int pages, const std::optional<std::filesystem::path>& kept, int burst)
{
    auto root = must(store::import::TempFolder::create(), "temporary folder");
    // With a folder given, only the database lives there. The generated profile stays in the
    // temporary folder.
    const std::filesystem::path database = (kept ? *kept : root.path()) / "profile.db";
    // Asked before the open below, which creates a missing file and would make every run look
    // imported.
    const bool imported = std::filesystem::exists(database);
    auto target = must(store::Store::open(database.string()), "open profile.db");
    auto start = Clock::now();
    if (!imported) {
        const std::filesystem::path profile = root.path() / "google-chrome" / "Default";
        generate(profile, pages, 2 * pages, 0);
        const store::import::ImportSource source{store::import::Browser::Chrome, "Bench", profile, false};
        start = Clock::now();
        must(target.import(source, false, true), "import");
        std::printf("%d pages: import %.2f s\n", pages, seconds_since(start));
    }
    // Typed a character at a time: an address, a host, a word and a number, two words.
    std::vector<std::string> keystrokes;
    // Each input yields all its prefixes, "site7.exa" for instance "s", "si" and so on up to its 9
    // characters. The five inputs make 58 keystrokes, which the loop below goes through in a
    // circle.
    for (const char* input : {"https://site12.example/", "site7.exa", "page 12", "number 4", "page number"})
        for (std::size_t length = 1; input[length - 1] != '\0'; ++length)
            keystrokes.emplace_back(input, length);
    // The burst: visits recorded one after another, three of every four of
    // pages already there, the fourth of a new one; the keystrokes begin as
    // it ends.
    start = Clock::now();
    if (burst > 0) {
        for (int i = 0; i < burst; ++i) {
            const std::string url = i % 4 == 3 ? "https://burst.example/" + std::to_string(i)
                                               : "https://site" + std::to_string(i % 997) + ".example/page/" +
                                                     std::to_string(1 + (std::int64_t(i) * 7919) % pages);
            must(target.record_visit(store::Visit{url, "Burst " + std::to_string(i), store::Transition::Link,
                                                  std::nullopt, store::now_ms()}),
                 "record_visit");
        }
        std::printf("%d visits recorded in %.2f s\n", burst, seconds_since(start));
        // The recording itself is left out of the catch-up time, which counts from here.
        start = Clock::now();
    }
    // Empty until the index first reports that it is ready, then the seconds from start to that
    // moment.
    std::optional<double> ready_s;
    std::size_t next = 0;
    std::printf("%6s %7s %9s %9s %9s %-7s %s\n", "second", "calls", "p50 ms", "p99 ms", "max ms", "index", "slowest");
    // Runs until two seconds past the catch-up: with the index ready at 3.4 s, the last row is
    // second 5, since 6 is no longer below 5.4.
    for (int second = 0; !ready_s || second < *ready_s + 2; ++second) {
        std::vector<double> samples;
        std::string slowest;
        // Rows are labelled by the state at the beginning of their second, so the second in which
        // the index catches up still reads "filling".
        const bool ready_before = target.suggest_index_ready();
        while (seconds_since(start) < second + 1) {
            const std::string& typed = keystrokes[next++ % keystrokes.size()];
            // next runs on from one second to the following one, so a new row continues the typing
            // where the last one stopped. micros_of gives microseconds, the table milliseconds.
            samples.push_back(bench::micros_of([&] { must(target.suggest(typed, 8), "suggest"); }) / 1000);
            // The new sample is already in the list, so this holds just when it equals the maximum
            // so far. The search for it lies outside the timed call.
            if (samples.back() >= *std::max_element(samples.begin(), samples.end()))
                slowest = typed;
            // Asked after each call until it first holds, so the catch-up time is exact to about
            // one suggest.
            if (!ready_s && target.suggest_index_ready())
                ready_s = seconds_since(start);
        }
        std::printf("%6d %7zu %9.2f %9.2f %9.2f %-7s %s\n", second, samples.size(), bench::percentile(samples, 0.5),
                    bench::percentile(samples, 0.99), *std::max_element(samples.begin(), samples.end()),
                    ready_before ? "ready" : "filling", slowest.c_str());
        std::fflush(stdout);
        if (second > 900)
            fail("the index did not catch up in 15 minutes");
    }
    // The loop above can end only with ready_s set, so it has a value here.
    std::printf("%d pages: the index caught up %.2f s after the %s\n", pages, *ready_s,
                burst > 0 ? "burst ended" : "import returned");
    std::printf("%-26s %9s %9s\n", "whole input, caught up", "p50 ms", "p99 ms");
    for (const char* input :
         {"https://site12.example/", "site7.exa", "page 12", "number 4", "page number", "p", "12"}) {
        // Each input is repeated whole 50 times with the index caught up, in contrast to the
        // growing prefixes above.
        std::vector<double> samples;
        for (int round = 0; round < 50; ++round)
            samples.push_back(bench::micros_of([&] { must(target.suggest(input, 8), "suggest"); }) / 1000);
        std::printf("%-26s %9.2f %9.2f\n", input, bench::percentile(samples, 0.5), bench::percentile(samples, 0.99));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "keys")
        return keys_after_import(std::atoi(argv[2]),
                                 argc == 4 ? std::optional(std::filesystem::path(argv[3])) : std::nullopt, 0);
    // The visits come before the folder on the command line, but the function takes the folder
    // first.
    if (argc == 5 && std::string(argv[1]) == "burst")
        return keys_after_import(std::atoi(argv[2]), std::filesystem::path(argv[4]), std::atoi(argv[3]));
    // The three sizes are taken together: with fewer than three arguments all the defaults hold.
    const int pages = argc > 3 ? std::atoi(argv[1]) : 200000;
    const int visits = argc > 3 ? std::atoi(argv[2]) : 2000000;
    const int bookmarks = argc > 3 ? std::atoi(argv[3]) : 20000;
    auto root = must(store::import::TempFolder::create(), "temporary folder");
    const std::filesystem::path profile = root.path() / "google-chrome" / "Default";
    auto generated = Clock::now();
    generate(profile, pages, visits, bookmarks);
    std::printf("generated %d pages, %d visits, %d bookmarks in %.1f s\n", pages, visits, bookmarks,
                seconds_since(generated));
    const store::import::ImportSource source{store::import::Browser::Chrome, "Bench", profile, false};

    // Stages, each on its own: the copy, the reads (each with its copy), and
    // the import as a whole; the merge is the rest.
    auto copies = must(store::import::TempFolder::create(), "temporary folder");
    auto start = Clock::now();
    // Timed by itself only to split the figures later; the readers below make their own copies.
    must(store::import::snapshot_database(profile / "History", copies.path()), "snapshot");
    const double copy_s = seconds_since(start);
    start = Clock::now();
    const auto nodes = must(store::import::chromium::read_bookmarks(profile), "read bookmarks");
    const auto history = must(store::import::chromium::read_history(profile), "read history");
    const double read_s = seconds_since(start);

    // The floor first, so that the import meets no colder caches than it.
    const double backup_floor_s = bare_backup(profile / "History", copies.path() / "bare-History");
    // The floor gets the rows read above, so neither reading nor parsing the profile counts in it.
    const double merge_floor_s = bare_merge(root.path() / "floor.db", nodes, history);
    const double floor_s = backup_floor_s + merge_floor_s;

    // The same import into a file without the suggestions' index: its cost before the index.
    double plain_s = 0;
    {
        const std::string plain_path = (root.path() / "plain.db").string();
        auto plain = must(store::Store::open(plain_path), "open plain.db");
        // The store has to be open first, as opening creates the schema that holds the index. The
        // enclosing block ends this store before profile.db is opened.
        bench::drop_suggest_index("import_bench", plain_path);
        start = Clock::now();
        must(plain.import(source, true, true), "import without the index");
        plain_s = seconds_since(start);
    }

    auto target = must(store::Store::open((root.path() / "profile.db").string()), "open profile.db");
    std::atomic<bool> importing{true};
    double longest_wait_ms = 0;
    int waits = 0;
    // Uses the same Store as the import, from a second thread. It sleeps before each call, so the
    // calls are 50 ms plus their own duration apart. longest_wait_ms and waits are plain
    // variables: only this thread writes them, and main reads them after the join.
    std::thread recorder([&] {
        while (importing.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto asked = Clock::now();
            must(target.record_visit(store::Visit{"https://recorded.example/" + std::to_string(waits), "",
                                                  store::Transition::Link, std::nullopt, 1}),
                 "record_visit");
            longest_wait_ms = std::max(longest_wait_ms, seconds_since(asked) * 1000);
            ++waits;
        }
    });
    // Set back right before the import, so the peaks of the generation and the floors don't show
    // in the figure.
    reset_peak_rss();
    start = Clock::now();
    const auto summary = must(target.import(source, true, true), "import");
    const double import_s = seconds_since(start);
    // Cleared after the time is taken, so waiting for the recorder's last round doesn't lengthen
    // import_s.
    importing = false;
    recorder.join();
    const long peak = peak_rss_mib();

    start = Clock::now();
    const auto again = must(target.import(source, true, true), "second import");
    const double again_s = seconds_since(start);

    // The other browser holds its history locked through every attempt.
    sqlite3* writer = nullptr;
    sqlite3_open((profile / "History").c_str(), &writer);
    // In the rollback journal mode that generate sets, an exclusive transaction keeps other
    // connections from reading too, which it would not do with a write-ahead log. The inserted row
    // is never committed; the ROLLBACK after the import removes it.
    must_sql(writer, "BEGIN EXCLUSIVE; INSERT INTO visits(url, visit_time) VALUES (1, 13400000000000000);");
    // A new database, so the visits added are those of the locked import alone.
    auto locked_target = must(store::Store::open((root.path() / "locked.db").string()), "open locked.db");
    start = Clock::now();
    const auto locked = must(locked_target.import(source, false, true), "locked import");
    const double locked_s = seconds_since(start);
    must_sql(writer, "ROLLBACK;");
    sqlite3_close(writer);

    // read_s includes a copy, and the import includes copy and read, so the stages come from
    // differences. A copy of 0.5 s, reads of 2 s and an import of 6 s print as copy 0.5, read 1.5
    // and merge 4.
    std::printf("import: %.2f s (copy %.2f s, read %.2f s, merge %.2f s); added %llu bookmarks, %llu visits\n",
                import_s, copy_s, read_s - copy_s, import_s - read_s, (unsigned long long)summary.bookmarks_added,
                (unsigned long long)summary.visits_added);
    // The import's time includes the upkeep of the index and the recorder's competing writes,
    // while the floor has neither. A floor of 4 s and an import of 5 s give 1.25.
    std::printf("floor: %.2f s (backup %.2f s, bare merge %.2f s); import / floor = %.2f (target <= 1.5)\n", floor_s,
                backup_floor_s, merge_floor_s, import_s / floor_s);
    std::printf("without the suggestions' index: %.2f s; import / that = %.2f (target <= 1.3)\n", plain_s,
                import_s / plain_s);
    std::printf("peak RSS during the import: %ld MiB\n", peak);
    std::printf("second import: %.2f s, skipped %llu bookmarks and %llu visits, added %llu\n", again_s,
                (unsigned long long)again.bookmarks_skipped, (unsigned long long)again.visits_skipped,
                (unsigned long long)(again.bookmarks_added + again.visits_added));
    std::printf("locked source: %.2f s, %llu visits added through the file copy\n", locked_s,
                (unsigned long long)locked.visits_added);
    std::printf("record_visit every 50 ms during the import: %d calls, longest wait %.0f ms\n", waits, longest_wait_ms);
    return 0;
}

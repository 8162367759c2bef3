// The profile store through the core interface (ui/bindings, the way the
// window calls it) beside the same calls on the C++ Store, on twin database
// files of 100,000 pages and 1,000,000 visits, rounds interleaved in one run:
// recordVisit, recentVisits of 300, suggest of 8, saveSession of 20 windows
// of 50 tabs. Target: each p50 within 1.3 times the direct call's.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/store_bench_common.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"
#include "ui/bindings/bindings.h"

namespace {

using namespace tavelin;
namespace ui = tavelin::bindings;

[[noreturn]] void fail(const std::string& what)
{
    bench::fail("store_interface_bench", what);
}

// Ends the program with `what` and the error's text when the Result holds no value. fail() does
// not return, so the dereference is reached with a value alone, and taking the Result by value
// lets that value be moved out.
template <class T>
T must(store::Result<T> result, const char* what)
{
    if (!result)
        fail(std::string(what) + ": " + result.error().text());
    return std::move(*result);
}

void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(std::string("fill: ") + sqlite3_errmsg(db));
}

// A store file of 100,000 pages and 1,000,000 visits (a tenth by agents).
void fill(const std::string& path)
{
    {
        // Makes the file with the store's own tables. The returned Store is a temporary, gone at
        // the semicolon, so the bare connection below does not write beside it.
        must(store::Store::open(path), "open");
    }
    sqlite3* db = bench::open_bare("store_interface_bench", path);
    exec(db, "BEGIN");
    // The recursion stops at i = 99999, which gives pages site0 to site99999. The addresses timed
    // in main() have the same form, so they name pages that are already here.
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
             "INSERT INTO urls (url, title) SELECT 'https://site' || i || '.example/page', 'Page about topic ' || i "
             "FROM n");
    // 7919 shares no factor with 100,000, so any 100,000 consecutive values of i reach each page
    // once, and the million visits come to ten a page. i = 0 goes to url_id 1, i = 1 to 7920, i =
    // 13 to 2948. This counts on the pages' ids running from 1 to 100,000.
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
             "INSERT INTO visits (url_id, visited_at, transition, agent_session, agent) "
             "SELECT 1 + (i * 7919) % 100000, 1700000000000 + i, CASE WHEN i % 10 = 0 THEN 'agent' ELSE 'link' END, "
             "CASE WHEN i % 10 = 0 THEN 'agent-1' END, i % 10 = 0 FROM n");
    // Totals written by hand to agree with the visits: 1,000,000 / 100,000 = 10 a page, and
    // 1700000000000 + 999999 is the newest visit's time, given to all pages alike.
    exec(db, "UPDATE urls SET visit_count = 10, typed_count = 0, last_visit = 1700000999999, "
             "last_any_visit = 1700000999999");
    exec(db, "COMMIT");
    // main() copies the .db file alone, so the rows have to be in it and not in the -wal file
    // beside it.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

struct Pair {
    std::vector<double> bindings;
    std::vector<double> direct;
};

// Prints one row under the heading main() prints, with the same column widths. Medians of 13.0 and
// 10.0 give a ratio of 1.30, just on the target, which is printed and not enforced.
void report(const char* name, const Pair& pair)
{
    const double ours = bench::percentile(pair.bindings, 0.5);
    const double floor = bench::percentile(pair.direct, 0.5);
    std::printf("%-40s %12.1f %12.1f %8.2f   (target <= 1.3)\n", name, ours, floor, ours / floor);
}

// Runs `a` and `b` `rounds` times each, alternating which goes first.
Pair rounds(int count, const std::function<void(int)>& viaBindings, const std::function<void(int)>& direct)
{
    Pair pair;
    for (int i = 0; i < count; ++i) {
        const auto ours = [&] { pair.bindings.push_back(bench::micros_of([&] { viaBindings(i); })); };
        const auto theirs = [&] { pair.direct.push_back(bench::micros_of([&] { direct(i); })); };
        // Even rounds start with the bindings and odd ones with the Store, so neither side gains
        // from always running second on a warmed machine. Both get the same i and so the same
        // work.
        if (i % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    return pair;
}

}  // namespace

int main()
{
    tavelin::test::TempDir dir;
    const std::string a = (dir.path() / "a.db").string();
    const std::string b = (dir.path() / "b.db").string();
    std::printf("filling twin databases of 100,000 pages and 1,000,000 visits ...\n");
    std::fflush(stdout);
    fill(a);
    // Copied before either store is opened on its file. With a file each, one side's writes
    // neither grow the other's tables nor wait for its lock.
    std::filesystem::copy_file(a, b);

    std::shared_ptr<ui::TavelinStore> viaInterface = ui::TavelinStore::create(a);
    store::Store direct = must(store::Store::open(b), "open");

    std::printf("%-40s %12s %12s %8s\n", "p50, microseconds", "bindings", "Store", "ratio");
    // i = 1 gives site37 and i = 1999 gives site73963: the 2,000 rounds visit 2,000 different
    // pages.
    const auto url = [](int i) { return "https://site" + std::to_string((i * 37) % 100000) + ".example/page"; };
    report("recordVisit", rounds(
                              2000,
                              [&](int i) {
                                  ui::FfiVisit visit;
                                  visit.url = url(i);
                                  visit.title = "Page about topic";
                                  visit.transition = ui::FfiTransition::Link;
                                  // Later than any visit of the fill, which ends at 1700000999999,
                                  // so each recorded visit is the newest so far.
                                  visit.visitedAtMs = 1800000000000 + i;
                                  viaInterface->recordVisit(visit);
                              },
                              [&](int i) {
                                  // Has to stay the same visit as the one above, or the ratio
                                  // would compare different work.
                                  store::Visit visit{url(i), "Page about topic", store::Transition::Link, std::nullopt,
                                                     1800000000000 + i};
                                  must(direct.record_visit(visit), "record_visit");
                              }));
    report("recentVisits of 300",
           rounds(
               1000,
               [&](int) {
                   if (viaInterface->recentVisits(std::nullopt, 300, true).size() != 300)
                       fail("short");
               },
               [&](int) {
                   if (must(direct.recent_visits(std::nullopt, 300, true), "recent").size() != 300)
                       fail("short");
               }));
    // Inputs site100 to site399 over the 300 rounds. Each begins many hosts: site100 also begins
    // site1000 to site1009 and site10000 to site10099, 111 in all.
    const auto text = [](int i) { return "site" + std::to_string(100 + i % 900); };
    report("suggest of 8", rounds(
                               300, [&](int i) { (void)viaInterface->suggest(text(i), 8); },
                               [&](int i) { (void)must(direct.suggest(text(i), 8), "suggest"); }));

    // One session in both sides' types, built before the timing starts so that the rounds measure
    // the saving alone.
    ui::FfiSession session;
    store::Session plain;
    for (int w = 0; w < 20; ++w) {
        ui::FfiSessionWindow window;
        store::SessionWindow plainWindow;
        for (int t = 0; t < 50; ++t) {
            const std::string address = "https://site" + std::to_string(w * 50 + t) + ".example/page";
            window.tabs.push_back({address, "Page about topic", t == 0, std::nullopt});
            plainWindow.tabs.push_back({address, "Page about topic", t == 0, std::nullopt});
        }
        window.selected = 3;
        plainWindow.selected = 3;
        session.windows.push_back(window);
        plain.windows.push_back(plainWindow);
    }
    report("saveSession, 20 windows of 50 tabs",
           rounds(
               300, [&](int) { (void)viaInterface->saveSession(session); },
               [&](int) { (void)must(direct.save_session(plain), "save_session"); }));
    std::printf("(one run on a shared, loaded machine: the ratios are what to read)\n");
    return 0;
}

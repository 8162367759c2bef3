// The interface's store object in C++: many threads at once on one object,
// and its release.

#include "core/store/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/runtime.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

namespace tavelin::store {
namespace {

// One integer from an independent connection.
std::int64_t query(const std::string& path, const char* sql)
{
    // The handle is read-only and separate from the store's, so it sees committed rows and can
    // change nothing.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // Stays -1 when the open or prepare fails or no row comes back, so a failed query cannot pass
    // for a count of 0.
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// Sixteen threads write and read through one object, then separate SQL recounts the visits and
// compares them with the counters kept per page. A lost update between two threads would leave a
// counter in `urls` different from the rows in `visits`.
TEST(TavelinStoreObject, ManyThreadsAtOnceKeepTheAggregatesTrue)
{
    test::TempDir dir;
    const std::string path = (dir.path() / "profile.db").string();
    auto opened = TavelinStoreObject::open(path);
    ASSERT_TRUE(opened);
    ffi::Ref<TavelinStoreObject> store = std::move(*opened);

    constexpr int kThreads = 16;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Just seven addresses, so the threads keep meeting on the same page row, where a
                // lost update would show.
                const std::string url = "https://p" + std::to_string(i % 7) + ".example/";
                bool ok = true;
                // Adding `t` spreads the threads over the operations in the same round. Over 60
                // rounds a thread gets each remainder 15 times: 30 visits, 15 saved sessions and
                // 15 reads.
                switch ((t + i) % 4) {
                case 0:
                case 1: {
                    ffi::FfiTransition how = i % 3 == 0 ? ffi::FfiTransition::Typed : ffi::FfiTransition::Link;
                    std::optional<std::string> agent;
                    // Threads 0, 5, 10 and 15 record as agents. That makes 4 × 30 = 120 agent
                    // visits, which the per-page counters must leave out, and 360 others.
                    if (t % 5 == 0)
                        agent = "agent-" + std::to_string(t);
                    ok = store->record_visit({url, "t", how, agent, std::nullopt}).has_value();
                    break;
                }
                case 2: {
                    // One window with one tab and tab 0 selected, so the index passes
                    // save_session's range check.
                    ffi::FfiSession session{{{{{url, "t", false, std::nullopt}}, 0u}}};
                    ok = store->save_session(session).has_value();
                    break;
                }
                default: {
                    auto page = store->recent_visits(std::nullopt, 20, true);
                    ok = page.has_value() && page->size() <= 20;
                }
                }
                // Failures are counted here and checked once on the main thread, after the join.
                if (!ok)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    // The per-page aggregates agree with the visits themselves.
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM urls u WHERE visit_count != (SELECT COUNT(*) FROM visits v "
                          "WHERE v.url_id = u.id AND v.agent = 0 AND v.transition != 'reload') OR last_visit != "
                          "(SELECT COALESCE(MAX(visited_at), 0) FROM visits v WHERE v.url_id = u.id AND v.agent = 0) "
                          "OR last_any_visit != (SELECT MAX(visited_at) FROM visits v WHERE v.url_id = u.id)"),
              0);
    // Typed visits are the rounds with i % 3 == 0 among the recorded ones, and agent visits do not
    // count here either.
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM urls u WHERE typed_count != (SELECT COUNT(*) FROM visits v "
                          "WHERE v.url_id = u.id AND v.agent = 0 AND v.transition = 'typed')"),
              0);
    // Replays the switch's arithmetic: remainders 0 and 1 record a visit, so 16 threads × 30
    // rounds give 480 rows, agents included.
    std::int64_t visits = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            visits += (t + i) % 4 < 2;
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM visits"), visits);
    // The limit of 100 is well above the seven pages, so it cuts none off and the sum below covers
    // the whole history.
    auto entries = store->search_history("", 100, true);
    ASSERT_TRUE(entries);
    std::int64_t counted = 0;
    for (const ffi::FfiHistoryEntry& entry : *entries)
        counted += entry.visit_count;
    // The entries' counts leave agent visits out even though agent pages were asked for: 360 of
    // the 480.
    EXPECT_EQ(counted, query(path, "SELECT COUNT(*) FROM visits WHERE agent = 0 AND transition != 'reload'"));
}

// The inner scope holds the one reference, so its end runs the destructor. The two checks after it
// need the database closed by then.
TEST(TavelinStoreObject, TheLastReleaseClosesTheDatabase)
{
    test::TempDir dir;
    const std::string path = (dir.path() / "profile.db").string();
    {
        auto store = TavelinStoreObject::open(path);
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->record_visit({"https://a.example/", "", ffi::FfiTransition::Link, std::nullopt, 1}));
    }
    // Closed: the write-ahead log was folded back into the file.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    // Read after the log is gone, so the visit must be in the main file.
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM visits"), 1);
}

using namespace std::chrono_literals;

// Gives each test its own local HTTP server and a store in memory whose suggestion endpoint points
// at it.
class RemoteSuggestionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto server = test::FixtureServer::start();
        // A fatal failure in SetUp keeps the test body from running without a server.
        ASSERT_TRUE(server.has_value());
        server_ = std::move(*server);
    }

    ffi::Ref<TavelinStoreObject> storeAt(const std::string& path)
    {
        auto made = TavelinStoreObject::in_memory({.endpoint = server_->url(path), .test_options = {}});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return a reference.
        EXPECT_TRUE(made);
        return made ? std::move(*made) : ffi::Ref<TavelinStoreObject>();
    }

    // A fixture member, so it outlives the stores that the test bodies hold as locals.
    std::unique_ptr<test::FixtureServer> server_;
};

// Eight blocking calls must be under way together for any to be answered; if the store ran them
// one after another, the first would time out.
TEST_F(RemoteSuggestionsTest, ConcurrentCallersEachGetTheirOwnAnswer)
{
    constexpr int kCallers = 8;
    // Word and phrase share a number, so a mixed-up answer shows: the caller asking "word3" must
    // get "phrase 3".
    for (int i = 0; i < kCallers; ++i)
        server_->route("/ac/?q=word" + std::to_string(i) + "&type=list",
                       {.content_type = "application/json",
                        .body = "[\"word" + std::to_string(i) + "\",[\"phrase " + std::to_string(i) + "\"]]",
                        .together = kCallers});
    ffi::Ref<TavelinStoreObject> store = storeAt("/ac/");
    // One slot per caller, sized beforehand, so the threads write to different elements and need
    // no lock. A slot left empty means that the call failed.
    std::vector<std::optional<std::vector<ffi::FfiSuggestion>>> answers(kCallers);
    std::vector<std::thread> callers;
    // The server answers none until all eight wait at once.
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            auto got = store->remote_suggestions("word" + std::to_string(i), 8);
            if (got)
                answers[i] = std::move(*got);
        });
    for (std::thread& caller : callers)
        caller.join();
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i]);
        ASSERT_EQ(answers[i]->size(), 1u);
        EXPECT_EQ((*answers[i])[0].kind, ffi::FfiSuggestionKind::RemoteSearch);
        EXPECT_EQ((*answers[i])[0].title, "phrase " + std::to_string(i));
    }
}

TEST_F(RemoteSuggestionsTest, AStalledServerFailsEveryCallerWithinItsTimeOut)
{
    // The body is a valid answer and the delay of 20 s far exceeds the provider's time-out of 3 s,
    // so the delay alone makes the calls fail.
    server_->route("/stalled/", {.content_type = "application/json", .body = "[\"q\",[\"p\"]]", .delay = 20s});
    ffi::Ref<TavelinStoreObject> store = storeAt("/stalled/");
    std::atomic<int> remote_errors{0};
    // The requests the server had when each caller gave up: all eight, unless
    // a caller waited for another's time-out.
    std::vector<std::size_t> seen(8);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            auto got = store->remote_suggestions("words", 8);
            // Taken as soon as the call returns. Were the calls run in turn, the first caller to
            // give up would see one request here, not eight.
            seen[i] = server_->requests().size();
            if (!got && std::holds_alternative<ffi::StoreError::Remote>(got.error().value))
                remote_errors.fetch_add(1);
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(remote_errors.load(), 8);
    // The smallest count matters: a single caller that gave up before all eight requests had
    // arrived fails the test.
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 8u);
    // The store itself was never held meanwhile and still answers.
    EXPECT_TRUE(store->suggest("words", 8));
}

TEST(StoreObjectDeathTest, RemoteSuggestionsOnARuntimeThreadAbort)
{
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // bare fork, which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime made below is not the store's own, so the abort must come on another runtime's
    // thread too, under either name.
    for (const char* name : {"tavelin-store", "tavelin-core"}) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(
            {
                auto store = TavelinStoreObject::in_memory({.endpoint = "http://127.0.0.1:9/ac/", .test_options = {}});
                auto runtime = base::Runtime::create({.worker_threads = 1, .thread_name = name});
                (*runtime)->block_on([&]() -> base::Task<void> {
                    (void)(*store)->remote_suggestions("words", 8);
                    // Makes the lambda a coroutine, so that calling it yields the Task that
                    // block_on takes.
                    co_return;
                }());
            },
            "TavelinStore::remote_suggestions called on a core runtime thread");
    }
}

}  // namespace
}  // namespace tavelin::store

/*
 * Tests the updater from its small helpers up to whole runs over loopback HTTPS. The fixture
 * serves lists from a local server, runs update() to its end on an io_context and then looks at
 * three things: the report, the files in a temporary cache folder and what the published engine
 * blocks. Since staleness is decided by file times, tests move those times with touch() instead of
 * sleeping. Write failures are provoked by putting a directory where a file should go. The later
 * groups test ListCache, the engine metadata and SharedEngine without a server.
 */
#include "core/adblock/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/adblock/metadata.h"
#include "tests/support/files.h"
#include "tests/support/fixture_server.h"
#include "tests/support/loopback_https_test.h"
#include "tests/support/temp_dir.h"

namespace tavelin::adblock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The title and the header line are not rules, so rule_count() of the result is exactly n. The
// hosts are numbered from 0: rules(2, "trk") blocks trk0.test and trk1.test.
std::string rules(int n, std::string_view host = "ads")
{
    std::string text = "! Title: test\n[Adblock Plus 2.0]\n";
    for (int i = 0; i < n; ++i)
        text += "||" + std::string(host) + std::to_string(i) + ".test^\n";
    return text;
}

using test::read_file;
using test::write_file;

// Sets a file's modification time `seconds` from now.
void touch(const fs::path& file, int seconds)
{
    // Only the modification time is set. A negative `seconds` makes the file older than what is
    // saved next, a positive one makes it newer.
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Sources made by source() use the HTTPS address of front_, while routes are set and requests are
// recorded on server_. A test drives one Updater through several runs and changes the served
// answer in between.
class UpdaterTest : public test::LoopbackHttpsTest {
protected:
    void SetUp() override
    {
        LoopbackHttpsTest::SetUp();
        // The folder does not exist yet. ListCache::open() creates it, so a test that puts files
        // there before calling updater() has to create it first.
        folder_ = cache_dir_.path() / "adblock";
    }

    std::shared_ptr<HttpFetcher> fetcher()
    {
        // The fixture's certificate authority is passed in, since the system's roots would not
        // vouch for the loopback server.
        auto made = HttpFetcher::create(io_.get_executor(), certificates_.ca_file);
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // The constructor loads the start-up engine at once, so cached files that should be part of it
    // must be written before this call.
    Updater updater(std::vector<ListSource> sources)
    {
        auto cache = ListCache::open(folder_);
        EXPECT_TRUE(cache.has_value());
        return Updater(std::move(*cache), std::move(sources), fetcher());
    }

    ListSource source(std::string name) { return {name, front_->url("/" + name)}; }

    // Serving the same name again replaces the answer, which is how a test changes what the next
    // run receives.
    void serve(const std::string& name, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
               int status = 200)
    {
        server_->route("/" + name, test::FixtureResponse{.status = status,
                                                         .content_type = "text/plain",
                                                         .body = std::move(body),
                                                         .headers = std::move(headers)});
    }

    // Blocks until the update has finished; an exception from the coroutine comes out of get().
    UpdateReport run(Updater& u)
    {
        auto future = asio::co_spawn(io_, u.update(), asio::use_future);
        // run() returns once no work is left and marks the context as stopped. Without restart()
        // the second run in a test would return at once and get() would wait forever.
        io_.restart();
        io_.run();
        return future.get();
    }

    std::vector<std::string> failure_texts(const UpdateReport& report)
    {
        std::vector<std::string> out;
        for (const auto& [name, message] : report.failures)
            out.push_back(name + ": " + message);
        return out;
    }

    test::TempDir cache_dir_;
    fs::path folder_;
    asio::io_context io_;
};

TEST_F(UpdaterTest, FirstRunStoresListsBuildsAndPublishes)
{
    serve("easylist", rules(3), {{"ETag", "\"e1\""}, {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}});
    serve("other", rules(2, "trk") + "example.test##div[data-ad]\n");
    Updater u = updater({source("easylist"), source("other")});
    // Nothing is cached yet, so the updater starts with an empty engine that blocks nothing.
    EXPECT_FALSE(
        u.engine().current().check({"https://ads0.test/x.png", "https://a.test/", ResourceType::Image}).blocked);
    UpdateReport report = run(u);
    EXPECT_EQ(failure_texts(report), std::vector<std::string>{});
    EXPECT_EQ(report.changed, (std::vector<std::string>{"easylist", "other"}));
    EXPECT_TRUE(report.rebuilt);
    EXPECT_EQ(report.lists, 2u);
    EXPECT_TRUE(
        u.engine().current().check({"https://ads0.test/x.png", "https://a.test/", ResourceType::Image}).blocked);
    EXPECT_EQ(read_file(folder_ / "easylist.txt"), rules(3));
    auto meta = read_list_metadata(read_file(folder_ / "easylist.meta.json"));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->validators.etag.value_or(""), "\"e1\"");
    // The served text has five lines, but its title and header do not count.
    EXPECT_EQ(meta->rules, 3u);
    // A newly opened cache has only the files to go by, so this tests what was saved and not what
    // is in memory.
    EXPECT_TRUE(ListCache::open(folder_)->engine_is_current());
    // The saved engine is what the next start loads.
    auto startup = load_startup(*ListCache::open(folder_));
    ASSERT_TRUE(startup.has_value());
    // The cosmetic rule came from "other", so the saved engine holds both lists.
    EXPECT_EQ(startup->cosmetic("https://example.test/"), "div[data-ad] { display: none !important; }");
}

TEST_F(UpdaterTest, ValidatorsGoBackAndNotModifiedChangesNothing)
{
    serve("easylist", rules(3), {{"ETag", "\"e1\""}, {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}});
    Updater u = updater({source("easylist")});
    run(u);
    auto before = modification_time(folder_ / "easylist.txt");
    std::string meta_before = read_file(folder_ / "easylist.meta.json");
    // From now on the server answers 304, which is accepted only because the first run left a
    // cached text.
    serve("easylist", "", {}, 304);
    UpdateReport report = run(u);
    // The streamed text is evaluated only if the expectation fails, so [0] is not reached on an
    // empty list.
    EXPECT_TRUE(report.failures.empty()) << failure_texts(report)[0];
    EXPECT_TRUE(report.changed.empty());
    EXPECT_FALSE(report.rebuilt);
    EXPECT_EQ(modification_time(folder_ / "easylist.txt"), before);
    // The metadata must be identical to the byte: a 304 returns from accept() before anything is
    // written, so even the fetch time stays.
    EXPECT_EQ(read_file(folder_ / "easylist.meta.json"), meta_before);
    auto requests = server_->requests();
    // Request 0 belongs to the first run and request 1 to the second, which is the one that should
    // carry the validators.
    ASSERT_EQ(requests.size(), 2u);
    std::map<std::string, std::string> headers(requests[1].headers.begin(), requests[1].headers.end());
    EXPECT_EQ(headers["If-None-Match"], "\"e1\"");
    EXPECT_EQ(headers["If-Modified-Since"], "Wed, 16 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(headers["User-Agent"], "tavelin-filter-updater");

    // A list file newer than its metadata is asked for without validators.
    touch(folder_ / "easylist.txt", 60);
    // The file is now a minute ahead of fetched_at, so the validators are dropped. The server
    // still says 304, and the cached text is kept.
    run(u);
    requests = server_->requests();
    std::map<std::string, std::string> third(requests[2].headers.begin(), requests[2].headers.end());
    EXPECT_EQ(third.count("If-None-Match"), 0u);
}

TEST_F(UpdaterTest, SameBodyRefreshesOnlyTheMetadata)
{
    serve("easylist", rules(3), {{"ETag", "\"e1\""}});
    Updater u = updater({source("easylist")});
    run(u);
    // Moved into the past so that a rewrite, which would set the current time, shows up in the
    // comparison below.
    touch(folder_ / "easylist.txt", -100);
    auto before = modification_time(folder_ / "easylist.txt");
    // The same text under a new ETag: accept() sees no change in the list but still has to store
    // the new validators.
    serve("easylist", rules(3), {{"ETag", "\"e2\""}});
    UpdateReport report = run(u);
    EXPECT_TRUE(report.changed.empty());
    EXPECT_EQ(modification_time(folder_ / "easylist.txt"), before);
    EXPECT_EQ(read_list_metadata(read_file(folder_ / "easylist.meta.json"))->validators.etag.value_or(""), "\"e2\"");
}

TEST_F(UpdaterTest, RefusedDownloads)
{
    fs::create_directories(folder_);
    // With nine cached rules a new body needs at least 9 - 4 = 5. "shrinks" is served with 4 and
    // "keeps" with 5, one on each side of the limit.
    write_file(folder_ / "shrinks.txt", rules(9));
    write_file(folder_ / "keeps.txt", rules(9));
    write_file(folder_ / "cached304.txt", rules(2));
    // Four lines and no rule among them: a comment, a header and two '#' lines without a cosmetic
    // marker.
    serve("empty", "! only comments\n[Adblock Plus]\n# hosts comment\n#\n");
    serve("shrinks", rules(4));
    serve("keeps", rules(5));
    serve("nothing304", "", {}, 304);
    serve("nocontent", "", {}, 204);
    serve("missing", "no", {}, 404);
    // One byte more than the limit allows.
    serve("huge", std::string(HttpFetcher::max_body + 1, 'x'));
    serve("latin1", "||caf\xe9.test^\n");
    // The request starts on HTTPS and is redirected to a plain HTTP address, which must not be
    // followed.
    server_->redirect("/tohttp", server_->url("/keeps"));
    // The order matters for "keeps" and "Keeps": the first takes the name and the second is the
    // duplicate.
    Updater u = updater({
        source("empty"),
        source("shrinks"),
        source("keeps"),
        source("nothing304"),
        source("nocontent"),
        source("missing"),
        source("huge"),
        source("latin1"),
        {"tohttp", front_->url("/tohttp")},
        {"plain", server_->url("/keeps")},
        {"creds", "https://user:pw@127.0.0.1:1/x"},
        {"Keeps", front_->url("/keeps")},
        {"engine", front_->url("/keeps")},
        {"with space", front_->url("/keeps")},
    });
    // Only requests from this point on are examined below.
    std::size_t requests_before = server_->requests().size();
    UpdateReport report = run(u);
    // Each list has at most one failure here, so a map by name loses none.
    std::map<std::string, std::string> failures(report.failures.begin(), report.failures.end());
    EXPECT_EQ(failures["empty"], "empty or truncated filter list");
    EXPECT_EQ(failures["shrinks"], "empty or truncated filter list");
    EXPECT_EQ(failures.count("keeps"), 0u);
    EXPECT_EQ(failures["nothing304"], "received NotModified without a cached list");
    EXPECT_EQ(failures["nocontent"], "unexpected HTTP status 204 No Content");
    EXPECT_EQ(failures["missing"], "HTTP error 404 Not Found");
    EXPECT_EQ(failures["huge"], "filter body exceeds 20 MB");
    EXPECT_EQ(failures["latin1"], "the filter body is not valid UTF-8");
    EXPECT_FALSE(failures["tohttp"].empty());
    EXPECT_EQ(failures["plain"], "filter URLs must use HTTPS without credentials");
    EXPECT_EQ(failures["creds"], "filter URLs must use HTTPS without credentials");
    EXPECT_EQ(failures["Keeps"], "invalid or duplicate list name");
    EXPECT_EQ(failures["engine"], "invalid or duplicate list name");
    EXPECT_EQ(failures["with space"], "invalid or duplicate list name");
    EXPECT_EQ(report.changed, std::vector<std::string>{"keeps"});
    EXPECT_EQ(read_file(folder_ / "shrinks.txt"), rules(9));
    // The body was refused before the first write, so no file was created.
    EXPECT_FALSE(fs::exists(folder_ / "empty.txt"));
    // Neither plain http nor credentials reach the server; the redirect's target does not either.
    std::vector<std::string> paths;
    auto requests = server_->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i)
        paths.push_back(requests[i].path);
    // Several sources and the redirect point at /keeps, yet only the list "keeps" itself may get
    // there.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/keeps"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tohttp"), 1);
    // rfind() with position 0 returns 0 exactly when the name begins with the prefix. Neither
    // accepted nor refused lists may leave a temporary file behind.
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_NE(entry.path().filename().string().rfind(".updater-", 0), 0u) << entry.path();
}

TEST_F(UpdaterTest, StaleEngineRebuildsWithHandAddedLists)
{
    serve("easylist", rules(3), {{"ETag", "\"e1\""}});
    Updater u = updater({source("easylist")});
    run(u);
    write_file(folder_ / "custom.txt", "||custom.test^\n");
    // Made older than engine.bin, so the engine is stale only because of the additional name and
    // not because of a newer file.
    touch(folder_ / "custom.txt", -10);
    EXPECT_FALSE(ListCache::open(folder_)->engine_is_current());
    // The download changes nothing, so the rebuild below can only come from the staleness check.
    serve("easylist", "", {}, 304);
    UpdateReport report = run(u);
    EXPECT_TRUE(report.rebuilt);
    EXPECT_TRUE(u.engine().current().check({"https://custom.test/a", "", ResourceType::Script}).blocked);
    EXPECT_TRUE(ListCache::open(folder_)->engine_is_current());

    // Now the names match and only the time differs: the list is two minutes newer than
    // engine.bin.
    touch(folder_ / "easylist.txt", 120);
    EXPECT_FALSE(ListCache::open(folder_)->engine_is_current());
    EXPECT_TRUE(run(u).rebuilt);
}

TEST_F(UpdaterTest, FailedSaveKeepsTheOldEngine)
{
    serve("easylist", rules(3));
    Updater u = updater({source("easylist")});
    // A directory named engine.bin cannot be replaced by renaming a file over it, so saving the
    // engine fails while the lists can still be written.
    fs::create_directories(folder_ / "engine.bin" / "inside");
    UpdateReport report = run(u);
    EXPECT_FALSE(report.rebuilt);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].first, "engine");
    // The list was stored and compiled, but the engine was not published because saving comes
    // first. The empty start-up engine is still in use.
    EXPECT_FALSE(u.engine().current().check({"https://ads0.test/x", "", ResourceType::Image}).blocked);
}

TEST_F(UpdaterTest, FailedMetadataWritePutsTheListBack)
{
    fs::create_directories(folder_);
    write_file(folder_ / "easylist.txt", rules(4));
    // Far enough in the past that the restored time cannot be mistaken for the time of a fresh
    // write.
    touch(folder_ / "easylist.txt", -1000);
    auto old_time = modification_time(folder_ / "easylist.txt");
    // Directories in place of the metadata files let the list write succeed and the metadata write
    // fail, which is the case that needs the rollback.
    fs::create_directories(folder_ / "easylist.meta.json" / "inside");
    fs::create_directories(folder_ / "fresh.meta.json" / "inside");
    serve("easylist", rules(6));
    serve("fresh", rules(6));
    Updater u = updater({source("easylist"), source("fresh")});
    UpdateReport report = run(u);
    // One failure for each list. As there is no engine.bin yet, the run also builds an engine, and
    // a failure there would make the count three.
    ASSERT_EQ(report.failures.size(), 2u) << failure_texts(report)[0];
    EXPECT_TRUE(report.changed.empty());
    EXPECT_EQ(read_file(folder_ / "easylist.txt"), rules(4));
    EXPECT_EQ(modification_time(folder_ / "easylist.txt"), old_time);
    // "fresh" had no earlier file, so its rollback removes the new one.
    EXPECT_FALSE(fs::exists(folder_ / "fresh.txt"));
}

// A cached list that is not UTF-8 neither stops the other lists from being
// compiled nor stays: it is fetched as if uncached and replaced.
TEST_F(UpdaterTest, ListThatIsNotUtf8IsSkippedAndReplaced)
{
    fs::create_directories(folder_);
    // One bad byte is enough to skip the whole file, including the valid rule on its second line.
    write_file(folder_ / "easylist.txt", "||caf\xe9.test^\n||x.test^\n");
    write_file(folder_ / "other.txt", rules(2, "trk"));
    auto cache = ListCache::open(folder_);
    auto cached = cache->lists();
    ASSERT_TRUE(cached.has_value());
    ASSERT_EQ(cached->lists.size(), 1u);
    EXPECT_EQ(cached->skipped, std::vector<std::string>{"easylist"});
    // No engine.bin exists, so this engine is compiled from the lists that could be read.
    auto startup = load_startup(*cache);
    ASSERT_TRUE(startup.has_value());
    EXPECT_TRUE(startup->check({"https://trk0.test/", "", ResourceType::Script}).blocked);

    serve("easylist", rules(3));
    Updater u = updater({source("easylist")});
    UpdateReport report = run(u);
    // By the time of the rebuild the bad file has been replaced, so it is not reported as skipped
    // either.
    EXPECT_EQ(failure_texts(report), std::vector<std::string>{});
    EXPECT_EQ(report.changed, std::vector<std::string>{"easylist"});
    EXPECT_TRUE(report.rebuilt);
    EXPECT_EQ(read_file(folder_ / "easylist.txt"), rules(3));
    auto requests = server_->requests();
    std::map<std::string, std::string> headers(requests.back().headers.begin(), requests.back().headers.end());
    // The file was there, but a text that is not UTF-8 does not count as cached, so no validators
    // are sent.
    EXPECT_EQ(headers.count("If-None-Match"), 0u);
    EXPECT_TRUE(u.engine().current().check({"https://ads1.test/", "", ResourceType::Script}).blocked);
    // "other" is not among the sources. It is compiled because a rebuild takes the lists in the
    // folder and not just those downloaded.
    EXPECT_TRUE(u.engine().current().check({"https://trk1.test/", "", ResourceType::Script}).blocked);
}

// A rebuild names the list it skipped as not UTF-8, so the next round, and
// the next launch, find the engine current instead of compiling again.
TEST_F(UpdaterTest, ARebuildRemembersAListSkippedAsNotUtf8)
{
    fs::create_directories(folder_);
    write_file(folder_ / "easylist.txt", "||caf\xe9.test^\n");
    write_file(folder_ / "other.txt", rules(2, "trk"));
    // Both files are older than the engine built below, so only the stored names decide whether it
    // is current.
    touch(folder_ / "easylist.txt", -10);
    touch(folder_ / "other.txt", -10);
    // Without sources a run downloads nothing and consists only of the staleness check and the
    // rebuild.
    Updater u = updater({});
    UpdateReport first = run(u);
    EXPECT_TRUE(first.rebuilt);
    EXPECT_TRUE(ListCache::open(folder_)->engine_is_current());
    // If the skipped name were not stored, easylist.txt would look like a new list and each run
    // would compile again.
    UpdateReport second = run(u);
    EXPECT_FALSE(second.rebuilt);
    EXPECT_TRUE(u.engine().current().check({"https://trk1.test/", "", ResourceType::Script}).blocked);
}

// Which of the hosts a.test, b.test and c.test an engine blocks, by a bit each.
unsigned blocked_hosts(const AdblockEngine& engine)
{
    unsigned bits = 0;
    for (unsigned i = 0; i < 3; ++i) {
        std::string url = std::string("https://") + static_cast<char>('a' + i) + ".test/x.js";
        // a.test gives 1, b.test 2 and c.test 4, so an engine that blocks just one of them gives a
        // single bit and an empty one gives 0.
        bits |= engine.check({url, "", ResourceType::Script}).blocked ? 1u << i : 0;
    }
    return bits;
}

AdblockEngine blocking(std::string_view host)
{
    return AdblockEngine::from_lists(std::vector{FilterList{"test", "||" + std::string(host) + "^\n"}});
}

// Two lists, older than anything saved after.
std::vector<FilterList> two_cached_lists(const fs::path& folder)
{
    std::vector<FilterList> lists = {{"alpha", "||alpha.test^\n"}, {"beta", "||beta.test^\n"}};
    for (const FilterList& list : lists) {
        write_file(folder / (list.name + ".txt"), list.text);
        touch(folder / (list.name + ".txt"), -10);
    }
    return lists;
}

TEST(ListCacheTest, AnEngineSavedFromListsInAnyOrderIsCurrent)
{
    test::TempDir dir;
    std::vector<FilterList> lists = two_cached_lists(dir.path());
    // The lists are now in the order beta, alpha, as a caller might pass them.
    std::swap(lists[0], lists[1]);
    auto cache = ListCache::open(dir.path());
    ASSERT_TRUE(cache.has_value());
    ASSERT_TRUE(cache->save_engine(AdblockEngine::from_lists(lists), lists).has_value());
    EXPECT_TRUE(cache->engine_is_current());
    auto meta = read_engine_metadata(read_file(dir.path() / "engine.meta.json"));
    ASSERT_TRUE(meta.has_value());
    // The names are stored in ascending order whatever order they were passed in.
    EXPECT_EQ(meta->list_names, (std::vector<std::string>{"alpha", "beta"}));
}

TEST(ListCacheTest, StoredNamesCountAsASetOfTheListFiles)
{
    // Metadata as earlier versions may have written it.
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        bool current;
    };
    // The folder always holds alpha and beta. "one twice" names nothing foreign but has three
    // entries for two files, so it must not count as a match.
    const Case cases[] = {
        {"ascending", {"alpha", "beta"}, true},
        {"another order", {"beta", "alpha"}, true},
        {"one missing", {"alpha"}, false},
        {"one more", {"alpha", "beta", "gamma"}, false},
        {"one twice", {"beta", "alpha", "beta"}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::vector<FilterList> lists = two_cached_lists(dir.path());
        auto cache = ListCache::open(dir.path());
        ASSERT_TRUE(cache.has_value());
        ASSERT_TRUE(cache->save_engine(AdblockEngine::from_lists(lists), lists).has_value());
        // save_engine() has just written a matching pair; only the metadata is replaced, so the
        // stored names are the one thing that varies between cases.
        write_file(dir.path() / "engine.meta.json",
                   write_engine_metadata({std::chrono::system_clock::now(), c.stored, {}}));
        EXPECT_EQ(cache->engine_is_current(), c.current);
    }
}

// A list file skipped as not UTF-8 when the engine was built keeps the
// engine current until the file changes, so launches meanwhile load
// engine.bin instead of compiling the lists again.
TEST(ListCacheTest, AListSkippedAsNotUtf8KeepsTheEngineCurrentUntilItChanges)
{
    test::TempDir dir;
    two_cached_lists(dir.path());
    write_file(dir.path() / "gamma.txt", "||caf\xe9.test^\n");
    touch(dir.path() / "gamma.txt", -10);
    auto cache = ListCache::open(dir.path());
    ASSERT_TRUE(cache.has_value());
    auto cached = cache->lists();
    ASSERT_TRUE(cached.has_value());
    ASSERT_EQ(cached->skipped, std::vector<std::string>{"gamma"});
    AdblockEngine engine = AdblockEngine::from_lists(cached->lists);
    // Saved without it, the file counts as a list the engine lacks.
    ASSERT_TRUE(cache->save_engine(engine, cached->lists).has_value());
    // The file times are in order here, so it is the name "gamma", found on disk but not in the
    // metadata, that makes the engine stale.
    EXPECT_FALSE(cache->engine_is_current());
    ASSERT_TRUE(cache->save_engine(engine, cached->lists, cached->skipped).has_value());
    EXPECT_TRUE(cache->engine_is_current());
    auto meta = read_engine_metadata(read_file(dir.path() / "engine.meta.json"));
    ASSERT_TRUE(meta.has_value());
    // The skipped list is kept apart from the compiled ones, so the metadata still tells which
    // lists the engine contains.
    EXPECT_EQ(meta->list_names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(meta->skipped_names, std::vector<std::string>{"gamma"});
    write_file(dir.path() / "gamma.txt", "||gamma.test^\n");
    // The names still match, so it is the newer time that must trigger a rebuild, now that the
    // text can be read.
    touch(dir.path() / "gamma.txt", 10);
    EXPECT_FALSE(cache->engine_is_current());
}

TEST(EngineMetadataTest, SkippedNamesAreOptionalAndMustBeStrings)
{
    // The fields that the cases share, without braces, so that each case can add its own and close
    // the object.
    const std::string built = "\"built_at\":\"2027-01-15T08:00:00Z\",\"list_names\":[\"a\"]";
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> skipped;  // none: not read
    };
    const Case cases[] = {
        {"{" + built + ",\"format_version\":1}", std::vector<std::string>{}},
        {"{" + built + ",\"skipped_names\":[\"b\",\"c\"],\"format_version\":1}", std::vector<std::string>{"b", "c"}},
        {"{" + built + ",\"skipped_names\":\"b\",\"format_version\":1}", std::nullopt},
        {"{" + built + ",\"skipped_names\":[1],\"format_version\":1}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto meta = read_engine_metadata(c.text);
        // A malformed skipped_names makes the whole metadata unreadable; it is not treated as an
        // empty list.
        ASSERT_EQ(meta.has_value(), c.skipped.has_value());
        if (meta) {
            EXPECT_EQ(meta->skipped_names, *c.skipped);
        }
    }
    // Written only when there are any, so files without skipped lists read as before.
    EngineMetadata meta{std::chrono::system_clock::now(), {"a"}, {}};
    EXPECT_EQ(write_engine_metadata(meta).find("skipped_names"), std::string::npos);
    meta.skipped_names = {"b"};
    auto back = read_engine_metadata(write_engine_metadata(meta));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->skipped_names, std::vector<std::string>{"b"});
}

// Four threads read without pause while this one swaps. Each engine used blocks exactly one host,
// so any reading other than a single bit would mean that a reader did not see one whole engine.
TEST(SharedEngineTest, ReadersSeeWholeEnginesWhileItIsSwapped)
{
    SharedEngine shared(blocking("a.test"));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, stale{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_acquire)) {
                // The last engine may be read before the stop is seen.
                unsigned bits = blocked_hosts(shared.current());
                torn += bits != 1 && bits != 2 && bits != 4;
            }
            // The last swap happened before the stop was set.
            stale += blocked_hosts(shared.current()) != 4;
        });
    // Even steps publish b.test and odd ones a.test. The start is a.test, so each swap really
    // changes the engine.
    for (int i = 0; i < 200; ++i)
        shared.swap(blocking(i % 2 ? "a.test" : "b.test"));
    // c.test is published only here, so bit 4 proves that a reader has seen the last swap.
    shared.swap(blocking("c.test"));
    // The release pairs with the acquire in the readers' loop: a thread that sees the stop also
    // sees the swap before it.
    stop.store(true, std::memory_order_release);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stale.load(), 0);
}

TEST(SharedEngineTest, CopiesShareOneEngineAndOthersKeepTheirOwn)
{
    SharedEngine first(blocking("a.test"));
    SharedEngine copy = first;
    SharedEngine other(blocking("b.test"));
    // Read by turns on one thread, each before and after a swap of the first.
    EXPECT_EQ(blocked_hosts(first.current()), 1u);
    // This replaces the engine that the thread remembered from `first`, so the next line has to
    // fetch that one again.
    EXPECT_EQ(blocked_hosts(other.current()), 2u);
    EXPECT_EQ(blocked_hosts(copy.current()), 1u);
    first.swap(blocking("c.test"));
    EXPECT_EQ(blocked_hosts(other.current()), 2u);
    // The swap went through `first`, and the copy shows it because both hold the same cell.
    // `other` has its own and was not affected.
    EXPECT_EQ(blocked_hosts(copy.current()), 4u);
    EXPECT_EQ(blocked_hosts(first.current()), 4u);
}

TEST(UpdaterPiecesTest, RuleCount)
{
    EXPECT_EQ(rule_count("! c\n[Adblock Plus 2.0]\n# hosts\n#\n\n   \n"), 0u);
    // Seven lines cover the seven markers once each. The other three are a line ending in "\r\n",
    // an indented one and a last one without a newline.
    EXPECT_EQ(rule_count("||a^\r\n##.ad\n#@#.ad\n#$#x\n#%#y\n#?#z\n#@?#w\n#@$#v\n  ||b^  \nexample.com##.x"), 10u);
}

TEST(UpdaterPiecesTest, ValidNames)
{
    for (const char* good : {"easylist", "ublock-filters", "A_1"})
        EXPECT_TRUE(valid_name(good)) << good;
    // The last name is two bytes in UTF-8, neither of them an ASCII letter. The variants of
    // "engine" show that case is ignored.
    for (const char* bad : {"", "engine", "Engine", "ENGINE", "with space", "dot.txt", "é"})
        EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(UpdaterPiecesTest, NextCheckIsADayAndTheSeedsOffset)
{
    base::SystemTime t = base::SystemTime(std::chrono::seconds(1'700'000'000));
    // The largest seed makes the addition inside wrap around, which must still give a delay within
    // the range.
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xffffffffffffffffull}) {
        auto after = next_check_after(t, seed) - t;
        EXPECT_GE(after, std::chrono::seconds(86'400));
        EXPECT_LE(after, std::chrono::seconds(86'400 + 3'600));
        EXPECT_EQ(next_check_after(t, seed), next_check_after(t, seed));
    }
    // SplitMix64 seeded with 0 first gives 0xe220a8397b1dcdaf.
    EXPECT_EQ(next_check_after(t, 0) - t, std::chrono::seconds(86'400 + 0xe220a8397b1dcdafull % 3'601));
}

TEST(UpdaterPiecesTest, MetadataTimes)
{
    base::SystemTime whole = base::SystemTime(std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(metadata_time(whole), "2023-11-14T22:13:20Z");
    // The fraction has 3, 6 or 9 digits, whichever is the fewest that lose nothing. Zeros within
    // such a group stay, so 120 ms is ".120".
    EXPECT_EQ(metadata_time(whole + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.120Z");
    EXPECT_EQ(metadata_time(whole + std::chrono::microseconds(5)), "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(metadata_time(whole + std::chrono::nanoseconds(7)), "2023-11-14T22:13:20.000000007Z");
}

TEST(UpdaterPiecesTest, AtomicWriteNeedsAParent)
{
    // A bare name has an empty parent path, so there is no folder in which to create the temporary
    // file.
    auto result = atomic_write("bare-name", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "cache path has no parent");
}

TEST(UpdaterPiecesTest, ReadFileGivesEveryByteWhateverTheSize)
{
    test::TempDir dir;
    // The sizes cover an empty file, a single byte, both sides of 65,536 and a file several times
    // as long.
    for (std::size_t size : {0, 1, 65'535, 65'536, 65'537, 300'001}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The letters repeat every 23 bytes, and 65,536 leaves a remainder of 9 when divided by
        // 23. A block of that size lost or read twice would shift the letters and be noticed.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + i % 23);
        write_file(dir.path() / "list.txt", bytes);
        // Qualified because the plain name read_file here means the test helper brought in by the
        // using declaration above.
        auto got = adblock::read_file(dir.path() / "list.txt");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, bytes);
    }
    // A file whose size the system does not know beforehand.
    auto status = adblock::read_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_NE(status->find("Name:"), std::string::npos);
    auto missing = adblock::read_file(dir.path() / "gone.txt");
    ASSERT_FALSE(missing);
    // Only the beginning is compared, since the rest of the message is the system's own text.
    EXPECT_EQ(missing.error().message.rfind("cannot read gone.txt: ", 0), 0u);
}

}  // namespace
}  // namespace tavelin::adblock

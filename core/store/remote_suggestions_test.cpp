/*
 * Tests the remote suggestions from the reply reader up to the finished rows, against a local HTTP
 * server in place of the real service. The fixture joins a test store, a runtime with one worker
 * and a provider pointed at the server's /ac/ path. A test sets the reply, calls remote, which
 * blocks until the task ends, and then checks both the rows and the requests the server recorded.
 * The later tests cover timeouts, the store's lock, reuse of connections and TLS.
 */
#include "core/store/remote_suggestions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/base/text.h"
#include "core/store/test_store.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_front.h"

namespace tavelin::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the reader over accepted and refused bodies. White space between tokens, an empty phrase
// list and empty strings are accepted. Refused are a third element, text after the array, a phrase
// that is not a string, an empty body and a byte that is not UTF-8; each refusal must carry a
// message.
TEST(SuggestionReplyTest, ReadsExactlyAStringAndAnArrayOfStrings)
{
    struct Case {
        const char* body;
        std::optional<std::vector<std::string>> phrases;  // none: refused
    };
    const Case cases[] = {
        {R"(["q",["a","b"]])", std::vector<std::string>{"a", "b"}},
        {R"( [ "q" , [ ] ] )", std::vector<std::string>{}},
        {R"(["",["","\u00fc"]])", std::vector<std::string>{"", "\u00fc"}},
        {R"({"q":["a"]})", std::nullopt},
        {R"(["q"])", std::nullopt},
        {R"(["q",["a"],"x","y"])", std::nullopt},
        {R"(["q",["a"]] [])", std::nullopt},
        {R"(["q",["a",1]])", std::nullopt},
        {R"([1,["a"]])", std::nullopt},
        {R"(["q","a"])", std::nullopt},
        {R"(["q",["a",null]])", std::nullopt},
        {"", std::nullopt},
        {"[\"q\",[\"\xff\"]]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = read_suggestion_reply(c.body);
        // Fatal on a mismatch, because the next lines read *got and *c.phrases on the strength of
        // both agreeing.
        ASSERT_EQ(got.has_value(), c.phrases.has_value());
        if (got)
            EXPECT_EQ(*got, *c.phrases);
        else
            EXPECT_FALSE(got.error().message.empty());
    }
}

TEST(SuggestionReplyTest, TheDefaultEndpointIsDuckDuckGosOverHttps)
{
    EXPECT_EQ(DuckDuckGoSuggestions::default_endpoint, "https://duckduckgo.com/ac/");
    EXPECT_EQ(DuckDuckGoSuggestions::timeout, 3s);
}

// One worker thread is enough for the tests to show when something blocks it: any wait on that
// thread would hold up every other request. The provider is made on the runtime's executor, so the
// runtime has to exist first.
class RemoteSuggestionsTest : public test::StoreTest {
protected:
    void SetUp() override
    {
        auto server = tavelin::test::FixtureServer::start();
        ASSERT_TRUE(server.has_value());
        server_ = std::move(*server);
        auto runtime = base::Runtime::create({.worker_threads = 1, .thread_name = "tavelin-store"});
        ASSERT_TRUE(runtime.has_value());
        runtime_ = std::move(*runtime);
        provider_ = provider(server_->url("/ac/"));
    }
    void TearDown() override
    {
        // Released before the runtime, since its client works on that runtime's executor.
        provider_.reset();
        runtime_.reset();
        test::StoreTest::TearDown();
    }

    // Makes a further provider on the same runtime. A failure is recorded with EXPECT, as ASSERT
    // cannot be used in a function that returns a value, and the caller gets a null pointer.
    std::shared_ptr<DuckDuckGoSuggestions> provider(std::string endpoint, SuggestionTestOptions options = {})
    {
        auto made = DuckDuckGoSuggestions::create(runtime_->executor(), std::move(endpoint), std::move(options));
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // Sets what /ac/ answers from now on; a later call replaces the earlier reply.
    void reply(std::string body, int status = 200)
    {
        server_->route("/ac/", {.status = status, .content_type = "application/json", .body = std::move(body)});
    }

    // Runs the whole path and blocks the calling thread until the rows or the error are there.
    // Without `through` it asks the fixture's own provider.
    Result<std::vector<Suggestion>> remote(std::string text, std::uint32_t limit = 8,
                                           RemoteSuggestions* through = nullptr)
    {
        return runtime_->block_on(remote_suggestions(store_, through ? *through : *provider_, std::move(text), limit));
    }

    // On an error this records a failure and returns an empty list, so a test that expects no rows
    // cannot pass by way of an error.
    std::vector<std::string> titles(const Result<std::vector<Suggestion>>& rows)
    {
        std::vector<std::string> out;
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
        if (rows)
            for (const auto& r : *rows)
                out.push_back(r.title);
        return out;
    }

    std::unique_ptr<tavelin::test::FixtureServer> server_;
    std::unique_ptr<base::Runtime> runtime_;
    std::shared_ptr<DuckDuckGoSuggestions> provider_;
};

// Checks the request as it goes over the wire. In "a b&ü" the space becomes "+", the "&" becomes
// "%26", which keeps it from starting a new parameter, and "ü" becomes its two UTF-8 bytes,
// "%C3%BC". No body and no User-Agent header may go with it.
TEST_F(RemoteSuggestionsTest, SendsTheWordsFormEncodedAndNothingElse)
{
    reply(R"(["a b&ü",["a b&üx"]])");
    auto rows = remote("a b&ü");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    const auto expected = Suggestion{SuggestionKind::RemoteSearch, "a b&üx",
                                     settings::search_url_with(settings::builtin_search_engine, "a b&üx")};
    EXPECT_EQ(*rows, std::vector<Suggestion>{expected});
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/ac/?q=a+b%26%C3%BC&type=list");
    EXPECT_EQ(seen[0].body, "");
    for (const auto& [name, value] : seen[0].headers)
        EXPECT_NE(base::ascii_lowercase(name), "user-agent") << value;
    // A forced search sends the words without the "?"; the engine setting names the result pages.
    ASSERT_TRUE(store_.set_search_engine("https://search.test/?s="));
    // Without the "?" this text would count as an address and nothing would be sent. The server
    // still gives its first reply, so the row's URL holds that phrase behind the new prefix.
    EXPECT_EQ((*remote("?example.com"))[0].url, "https://search.test/?s=a+b%26%C3%BCx");
    EXPECT_EQ(server_->requests()[1].target, "/ac/?q=example.com&type=list");
}

TEST_F(RemoteSuggestionsTest, FiltersAndLimits)
{
    // Of the six phrases, "rust" repeats the query and " ", "" and the tab are blank, which leaves
    // two.
    reply(R"(["rust",["rust"," ","","Rust","rust book","\t"]])");
    EXPECT_EQ(titles(remote("rust")), (std::vector<std::string>{"Rust", "rust book"}));
    reply(R"(["q",["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]])");
    EXPECT_EQ(titles(remote("q", 4)), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(titles(remote("q", 0)), std::vector<std::string>{});
    EXPECT_EQ(server_->requests().size(), 3u);  // limit 0 still asks
}

// The server would answer with a phrase, so a request sent by mistake would show both as a row and
// in the server's record. The last case has text that is a search, so there only the setting can
// hold the request back.
TEST_F(RemoteSuggestionsTest, SendsNothingForAddressesBlankTextOrWhenOff)
{
    reply(R"(["q",["p"]])");
    for (const char* typed : {"", "   ", "?", "example.com", "localhost:8080", "http://x.org"}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(titles(remote(typed)), std::vector<std::string>{});
    }
    ASSERT_TRUE(store_.set_remote_suggestions_enabled(false));
    EXPECT_EQ(titles(remote("plain words")), std::vector<std::string>{});
    EXPECT_TRUE(server_->requests().empty());
}

// Takes failures of the transfer, of the reply's shape and of the endpoint itself through the
// whole path, and checks that each ends as a Suggestions error whose text gives away neither the
// address nor the words typed.
TEST_F(RemoteSuggestionsTest, FailuresAreSuggestionErrorsWithoutTheUrl)
{
    int closed_port = 0;
    {
        // Started only to obtain a port number; the server is gone at the end of this block, so
        // nothing of the test's listens there any more.
        auto gone = tavelin::test::FixtureServer::start();
        ASSERT_TRUE(gone.has_value());
        closed_port = (*gone)->port();
    }
    struct Case {
        const char* name;
        std::string endpoint;
        std::optional<std::string> body;  // routed at /ac/ with `status`
        int status;
        // True where the transfer succeeds and the body is refused, which adds "unexpected
        // response: " to the text.
        bool format;
    };
    const std::string here = server_->url("/ac/");
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/ac/";
    const Case cases[] = {
        {"status 500", here, R"(["q",["p"]])", 500, false},
        {"a JSON object", here, R"({"q":["p"]})", 200, true},
        {"four elements", here, R"(["q",["p"],[],[]])", 200, true},
        {"text after the array", here, R"(["q",["p"]] x)", 200, true},
        {"a number as phrase", here, R"(["q",["p",7]])", 200, true},
        {"a closed port", closed, std::nullopt, 0, false},
        {"an endpoint that does not parse", "http://[::1/ac/", std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.body)
            reply(*c.body, c.status);
        // Succeeds even for the endpoint that does not parse, as the parsing happens in fetch.
        auto through = provider(c.endpoint);
        ASSERT_TRUE(through);
        auto rows = remote("markerword two", 8, through.get());
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error().kind(), Error::Kind::Suggestions);
        const std::string text = rows.error().text();
        EXPECT_TRUE(text.starts_with(c.format ? "search suggestions: unexpected response: " : "search suggestions: "))
            << text;
        for (const std::string& hidden : {c.endpoint, std::string("/ac/"), std::string("markerword")})
            EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
}

// Shows that the limit covers the whole exchange. /slow/ holds its answer back for 10 s. /trickle/
// sends 51 bytes, one every 200 ms, about 10 s in all: a limit that began anew with every byte
// would not fire, and the JSON is complete after 11 bytes, so the client must be waiting for the
// end of the body.
TEST_F(RemoteSuggestionsTest, TimesOutAfterThreeSeconds)
{
    server_->route("/slow/", {.body = R"(["q",["p"]])", .delay = 10s});
    server_->route(
        "/trickle/",
        {.body = std::string(R"(["q",["p"]])") + std::string(40, ' '), .slice_bytes = 1, .slice_interval = 200ms});
    for (const char* path : {"/slow/", "/trickle/"}) {
        SCOPED_TRACE(path);
        auto through = provider(server_->url(path));
        const auto started = Clock::now();
        auto rows = remote("words here", 8, through.get());
        const auto took = Clock::now() - started;
        ASSERT_FALSE(rows.has_value());
        EXPECT_NE(rows.error().text().find("timed out"), std::string::npos) << rows.error().text();
        // Timed out, not answered: no bound above, which a busy machine can pass.
        EXPECT_GE(took, 2900ms);
    }
}

// Ten threads ask at the same time through one worker, and the server keeps them all waiting past
// the time limit. Their requests must overlap, and the store must take a write in the meantime.
TEST_F(RemoteSuggestionsTest, CallersAtOnceShareTheWorkerAndLeaveTheLockFree)
{
    server_->route("/ac/", {.body = R"(["q",["p"]])", .delay = 10s});
    constexpr int callers = 10;
    std::vector<Clock::time_point> ended(callers);
    // Each thread writes only the slot of its own index, and the slots are read after the joins,
    // so they need no lock.
    std::vector<std::optional<Error>> errors(callers);
    // The requests the server had when each caller gave up: all of them,
    // unless a caller waited for another.
    std::vector<std::size_t> seen(callers);
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            auto rows = remote("slow words");
            ended[i] = Clock::now();
            seen[i] = server_->requests().size();
            if (!rows)
                errors[i] = rows.error();
        });
    // Wait until every request is out, then write from another thread.
    while (server_->requests().size() < callers && Clock::now() - started < 30s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->requests().size(), std::size_t{callers});
    // Needs the store's lock while the ten requests are still open. Were the lock held during a
    // transfer, this write would end after some caller had given up, and the comparison of
    // `written` with `ended` below would fail.
    ASSERT_TRUE(store_.record_visit({"https://written.test/", "w", Transition::Link, std::nullopt, now_ms()}));
    const auto written = Clock::now();
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < callers; ++i) {
        ASSERT_TRUE(errors[i].has_value()) << i;
        EXPECT_NE(errors[i]->text().find("timed out"), std::string::npos) << errors[i]->text();
        EXPECT_LT(written, ended[i]);
        // Callers served one after another would leave a smaller number here: the first would have
        // seen a single request.
        EXPECT_EQ(seen[i], std::size_t{callers});
    }
}

// One caller is stuck on the store's lock while another fetches through the same worker. It passes
// because the settings are read on the caller's own thread, which leaves the worker free.
TEST_F(RemoteSuggestionsTest, ACallerWaitingForTheLockHoldsUpNoOtherRequest)
{
    reply(R"(["q",["p"]])");
    // Declared outside the block that holds the lock. The destructor of a future from std::async
    // waits for its thread, so if an assertion below returns early, the lock must be released
    // before this future is destroyed, or the two would wait for each other.
    std::future<Result<std::vector<Suggestion>>> waiting;
    {
        auto held = store_.lock();
        waiting = std::async(std::launch::async, [&] { return remote("waiting words"); });
        // Time for it to reach the lock; the outcome below does not depend on it.
        std::this_thread::sleep_for(100ms);
        // The one worker is free for the others' requests while it waits.
        auto other =
            std::async(std::launch::async, [&] { return runtime_->block_on(provider_->fetch("other words")); });
        ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
        auto phrases = other.get();
        ASSERT_TRUE(phrases) << phrases.error().text();
        EXPECT_EQ(*phrases, std::vector<std::string>{"p"});
        // Still unfinished, which shows that the call does wait for the lock; it completes once
        // the block ends.
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    }
    EXPECT_EQ(titles(waiting.get()), std::vector<std::string>{"p"});
}

// With keep-alive on at the server, the second request must travel over the first one's
// connection: two requests, one accepted connection.
TEST_F(RemoteSuggestionsTest, TwoFetchesShareOneConnection)
{
    server_->set_keep_alive(true);
    reply(R"(["q",["p"]])");
    EXPECT_EQ(titles(remote("first words")), std::vector<std::string>{"p"});
    EXPECT_EQ(titles(remote("second words")), std::vector<std::string>{"p"});
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_EQ(server_->accepted_connections(), 1u);
}

// Puts a TLS front before the plain server and makes two unrelated authorities, in separate
// folders so that their files do not mix. Only the provider given the authority of the front's
// certificate gets an answer.
TEST_F(RemoteSuggestionsTest, HttpsWithTheTestAuthorityOnly)
{
    tavelin::test::TempDir folder;
    std::filesystem::create_directories(folder.path() / "ours");
    std::filesystem::create_directories(folder.path() / "theirs");
    auto certificates = tavelin::test::make_test_certificates(folder.path() / "ours");
    auto unrelated = tavelin::test::make_test_certificates(folder.path() / "theirs");
    ASSERT_TRUE(certificates.has_value() && unrelated.has_value());
    auto front = tavelin::test::TlsFront::start(*certificates, server_->port());
    ASSERT_TRUE(front.has_value());
    reply(R"(["q",["over tls"]])");
    const std::string endpoint = (*front)->url("/ac/");
    auto trusted = provider(endpoint, {.ca_file = certificates->ca_file});
    EXPECT_EQ(titles(remote("secure words", 8, trusted.get())), std::vector<std::string>{"over tls"});
    // The empty path names no authority file, so the default roots apply; the other is a test
    // authority that did not sign this certificate. Both must fail in the TLS handshake.
    for (const std::filesystem::path& ca : {std::filesystem::path(), unrelated->ca_file}) {
        SCOPED_TRACE(ca.string());
        auto untrusted = provider(endpoint, {.ca_file = ca});
        auto rows = remote("secure words", 8, untrusted.get());
        ASSERT_FALSE(rows.has_value());
        EXPECT_NE(rows.error().text().find("SSL"), std::string::npos) << rows.error().text();
    }
}

}  // namespace
}  // namespace tavelin::store

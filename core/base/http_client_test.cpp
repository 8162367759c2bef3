/*
 * Exercises the HTTP client against servers on the loopback interface, for success, refusal,
 * time-out, cancellation and connection reuse. Requests to front_ addresses go over https and
 * those to server_ addresses over plain http, while server_ holds the routes and records what
 * arrived. A test sets its routes, makes a client on io_, sends requests, then checks the results
 * and often the server's record. The client and its coroutines share io_, which runs on the test's
 * own thread, so nothing moves until a helper or the test itself calls run(), and run() comes back
 * once the work is done.
 */
#include "core/base/http_client.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/text.h"
#include "tests/support/fixture_server.h"
#include "tests/support/loopback_https_test.h"
#include "tests/support/temp_dir.h"

namespace tavelin::http {
namespace {

namespace asio = boost::asio;

class HttpClientTest : public test::LoopbackHttpsTest {
protected:
    void SetUp() override
    {
        // The client runs here, so this thread blocks SIGPIPE as the runtime's threads do.
        sigset_t pipe_signal;
        // The mask is set ahead of the base SetUp because a new thread inherits the mask of the
        // thread that starts it.
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        test::LoopbackHttpsTest::SetUp();
    }

    // Each call makes a separate Client with its own connections and options, so a test that looks
    // at reuse or at parallel transfers has to keep one and pass it on.
    std::shared_ptr<Client> client(ClientOptions options)
    {
        auto made = Client::create(io_.get_executor(), std::move(options));
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // The usual starting point: tests copy these options and change the field they are about.
    // https_only is on, so a case that means to speak plain http has to switch it off first.
    ClientOptions trusting()
    {
        ClientOptions options;
        options.user_agent = "tavelin-test";
        options.https_only = true;
        options.ca_file = certificates_.ca_file;
        return options;
    }

    // Starts a coroutine for each request before running io_, so the transfers overlap. results[i]
    // belongs to requests[i] whatever order they finish in. The coroutines hold references to this
    // function's locals, which is sound because run() returns only after they have ended.
    std::vector<base::Result<Response>> get_all(const std::shared_ptr<Client>& c, std::vector<GetRequest> requests)
    {
        // Sized in full up front, so no slot moves while a coroutine writes to it. The internal
        // error is a filler: a slot whose coroutine never finished reads as a failure.
        std::vector<base::Result<Response>> results(requests.size(), base::make_error(base::ErrorCode::internal, ""));
        for (std::size_t i = 0; i < requests.size(); ++i)
            asio::co_spawn(
                io_, [&, i]() -> asio::awaitable<void> { results[i] = co_await c->get(std::move(requests[i])); },
                asio::detached);
        // A run() that ended for lack of work leaves the context stopped, and the next run() would
        // return at once. Without restart() the second get() of a test would yield only the filler
        // error.
        io_.restart();
        io_.run();
        return results;
    }

    base::Result<Response> get(const std::shared_ptr<Client>& c, GetRequest request)
    {
        return std::move(get_all(c, {std::move(request)})[0]);
    }

    // Clients are locals of the test bodies, so they are gone before the fixture destroys the
    // context they run on.
    asio::io_context io_;
};

TEST_F(HttpClientTest, GetsOverTlsWithItsHeaders)
{
    server_->route("/list",
                   test::FixtureResponse{
                       .status = 200, .content_type = "text/plain", .body = "hello", .headers = {{"ETag", "\"v1\""}}});
    auto c = client(trusting());
    auto response = get(c, {.url = front_->url("/list"), .headers = {{"If-None-Match", "\"v0\""}}});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    // Asks for "etag" where the route sent "ETag", which covers the case-blind lookup of
    // Response::header().
    EXPECT_EQ(response->header("etag").value_or(""), "\"v1\"");
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The map compares names exactly, so the lookups below also pin the spelling in which the
    // header names reach the server.
    std::map<std::string, std::string> headers(seen[0].headers.begin(), seen[0].headers.end());
    EXPECT_EQ(headers["User-Agent"], "tavelin-test");
    EXPECT_EQ(headers["If-None-Match"], "\"v0\"");
    EXPECT_EQ(headers.count("Referer"), 0u);
}

TEST_F(HttpClientTest, ManyRequestsAtOnce)
{
    // The server answers none until all four wait at once; one after another,
    // the first would time out.
    server_->route("/together", test::FixtureResponse{.body = "together", .together = 4});
    auto c = client(trusting());
    std::vector<GetRequest> requests(4, GetRequest{.url = front_->url("/together")});
    // get_all() takes the vector by value and puts all four on the one client, so a client that
    // ran its transfers in turn would never bring the fourth request to the server.
    auto results = get_all(c, requests);
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->body, "together");
    }
}

TEST_F(HttpClientTest, StatusesAreValuesAndRedirectsFollowed)
{
    server_->route("/gone", test::FixtureResponse{.status = 404, .body = "no"});
    // The target is an https address on purpose: trusting() sets https_only, which covers
    // redirects too.
    server_->redirect("/moved", front_->url("/target"));
    server_->route("/target", test::FixtureResponse{.body = "here"});
    auto c = client(trusting());
    auto gone = get(c, {.url = front_->url("/gone")});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->status, 404);
    auto moved = get(c, {.url = front_->url("/moved")});
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    // The status is that of the last response, not the 302 that led to it.
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "here");
}

TEST_F(HttpClientTest, Refusals)
{
    // The body is 1000 bytes, so a limit of 999 is the largest that must fail, and 1000, tried
    // after the table, the smallest that must pass.
    server_->route("/big", test::FixtureResponse{.body = std::string(1000, 'x')});
    // The first hop is https and allowed, the second is plain http, so the refusal has to come
    // while following the redirect.
    server_->redirect("/to-http", server_->url("/big"));
    server_->route("/late", test::FixtureResponse{.body = "late", .delay = std::chrono::milliseconds(3000)});
    auto c = client(trusting());
    struct Case {
        const char* name;
        GetRequest request;
        base::ErrorCode code;
    };
    std::vector<Case> cases{
        {"announced body over the limit",
         {.url = front_->url("/big"), .max_body = 999},
         base::ErrorCode::invalid_input},
        {"plain http", {.url = server_->url("/big")}, base::ErrorCode::io},
        {"redirect to http", {.url = front_->url("/to-http")}, base::ErrorCode::io},
    };
    for (Case& c2 : cases) {
        auto result = get(c, c2.request);
        ASSERT_FALSE(result.has_value()) << c2.name;
        EXPECT_EQ(result.error().code, c2.code) << c2.name << ": " << result.error().message;
    }
    auto exact = get(c, {.url = front_->url("/big"), .max_body = 1000});
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->body.size(), 1000u);

    ClientOptions quick = trusting();
    // A tenth of the route's 3000 ms delay, so the time-out comes well before any answer.
    quick.timeout = std::chrono::milliseconds(300);
    auto timed_out = get(client(quick), {.url = front_->url("/late")});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().code, base::ErrorCode::timed_out);

    // Another authority's roots do not vouch for the server.
    test::TempDir other;
    auto stranger = test::make_test_certificates(other.path());
    ASSERT_TRUE(stranger.has_value());
    ClientOptions untrusting = trusting();
    // Only the trusted roots differ from the client that succeeded above, so the io error comes
    // from checking the certificate.
    untrusting.ca_file = stranger->ca_file;
    auto untrusted = get(client(untrusting), {.url = front_->url("/big")});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().code, base::ErrorCode::io);
}

TEST_F(HttpClientTest, UserAgentOnlyWhenSet)
{
    server_->route("/ua", test::FixtureResponse{.body = "ok"});
    ClientOptions plain = trusting();
    plain.user_agent.clear();
    ASSERT_TRUE(get(client(plain), {.url = front_->url("/ua")}).has_value());
    ASSERT_TRUE(get(client(trusting()), {.url = front_->url("/ua")}).has_value());
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    // Compares names in lower case, since header names ignore case, and tells a missing header
    // (nullopt) from an empty one.
    auto user_agent = [](const test::FixtureRequest& r) -> std::optional<std::string> {
        for (const auto& [name, value] : r.headers)
            if (base::ascii_lowercase(name) == "user-agent")
                return value;
        return std::nullopt;
    };
    // The two get() calls ran one after the other, so seen[0] is the client without a user agent
    // and seen[1] the one with it.
    EXPECT_EQ(user_agent(seen[0]), std::nullopt);
    EXPECT_EQ(user_agent(seen[1]), "tavelin-test");
}

TEST_F(HttpClientTest, RedirectsOffOrUpToTheLimit)
{
    // /hop1 to /end takes three redirects: a limit of 3 just reaches the end, while with 2 the
    // client gets to /hop3 and must refuse the third.
    server_->redirect("/hop1", front_->url("/hop2"));
    server_->redirect("/hop2", front_->url("/hop3"));
    server_->redirect("/hop3", front_->url("/end"));
    server_->route("/end", test::FixtureResponse{.body = "end"});
    ClientOptions off = trusting();
    off.max_redirects = 0;
    auto first = get(client(off), {.url = front_->url("/hop1")});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // With following switched off the redirect itself is the result, a value with its Location
    // header. Running past a limit above 0 is an error instead.
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->header("location").value_or(""), front_->url("/hop2"));

    ClientOptions three = trusting();
    three.max_redirects = 3;
    auto followed = get(client(three), {.url = front_->url("/hop1")});
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->body, "end");
    EXPECT_EQ(followed->version, "1.1");

    three.max_redirects = 2;
    auto too_many = get(client(three), {.url = front_->url("/hop1")});
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().code, base::ErrorCode::io);
}

TEST_F(HttpClientTest, BodyLimitWhileStreaming)
{
    // Five slices of 1000 bytes without a Content-Length: the client can't refuse up front and has
    // to count what arrives. At a limit of 4999 the first 4000 bytes fit and only the last slice
    // goes over.
    server_->route("/unannounced", test::FixtureResponse{.body = std::string(5000, 'x'),
                                                         .slice_bytes = 1000,
                                                         .slice_interval = std::chrono::milliseconds(10),
                                                         .omit_content_length = true});
    ClientOptions limited = trusting();
    // Set on the client this time, not the request. The request keeps its huge default, so this
    // smaller limit is the one that counts.
    limited.max_body = 4999;
    auto over = get(client(limited), {.url = front_->url("/unannounced")});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, base::ErrorCode::invalid_input);
    limited.max_body = 5000;
    auto exact = get(client(limited), {.url = front_->url("/unannounced")});
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 5000u);
}

TEST_F(HttpClientTest, TransportErrors)
{
    server_->route("/plain", test::FixtureResponse{.body = "plain"});
    // Nothing listens on a port whose listener was closed.
    int closed_port = 0;
    {
        auto gone = test::FixtureServer::start();
        ASSERT_TRUE(gone.has_value());
        closed_port = (*gone)->port();
    }
    ClientOptions system_store = trusting();
    system_store.ca_file.clear();
    ClientOptions h2 = trusting();
    // server_ speaks plain http, so with https_only left on the request would fail for its scheme
    // and never try HTTP/2.
    h2.https_only = false;
    h2.http2_only = true;
    struct Case {
        const char* name;
        ClientOptions options;
        std::string url;
        // Text the error message must contain, to show that the case failed for the intended
        // reason.
        std::string holds;
    };
    // Appended to the address in every case, so that the checks in the loop can show that neither
    // path nor query leaks into an error message. The host may appear, as the closed port case
    // expects.
    const std::string secret = "/secret/path?q=markerword";
    const Case cases[] = {
        {"the system store does not vouch for the test authority", system_store, front_->url(secret), "SSL"},
        {"HTTP/2 spoken at once to an HTTP/1.1 server", h2, server_->url(secret), ""},
        {"a closed port", h2, "http://127.0.0.1:" + std::to_string(closed_port) + secret, "127.0.0.1"},
        {"http refused by an HTTPS-only client", trusting(), server_->url(secret), "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = get(client(c.options), {.url = c.url});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, base::ErrorCode::io);
        EXPECT_NE(result.error().message.find(c.holds), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("secret"), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("markerword"), std::string::npos) << result.error().message;
    }
}

TEST_F(HttpClientTest, RequestFailsOnErrorStatuses)
{
    // A 302 without a Location gives the client nowhere to go, so it comes back as it is.
    // request() turns only 4xx and 5xx into errors, so this one stays a value.
    server_->route("/fine", test::FixtureResponse{.status = 302, .body = "moved nowhere"});
    server_->route("/broken", test::FixtureResponse{.status = 500, .body = "no"});
    server_->route("/missing", test::FixtureResponse{.status = 404, .body = "no"});
    auto c = client(trusting());
    // Spawned by hand because get_all() goes through get(), which would return the 404 and the 500
    // as values.
    std::vector<base::Result<Response>> results(3, base::make_error(base::ErrorCode::internal, ""));
    const char* paths[] = {"/fine", "/broken", "/missing"};
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            io_,
            [&, i]() -> asio::awaitable<void> {
                GetRequest request{.url = front_->url(paths[i])};
                results[i] = co_await c->request(std::move(request));
            },
            asio::detached);
    io_.run();
    ASSERT_TRUE(results[0].has_value());
    EXPECT_EQ(results[0]->status, 302);
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().message, "HTTP status 500");
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error().message, "HTTP status 404");
}

TEST_F(HttpClientTest, CancellingTheAwaitDropsTheTransfer)
{
    server_->route("/never", test::FixtureResponse{.body = "late", .delay = std::chrono::seconds(60)});
    auto c = client(trusting());
    // The outer optional stays empty if the coroutine never finishes; the inner one is empty when
    // with_timeout() gave up before a result came.
    std::optional<std::optional<base::Result<Response>>> outcome;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            GetRequest request{.url = front_->url("/never")};
            // The 200 ms end long before the route's 60 s delay and the client's own default
            // time-out of 30 s, so it is the cancelled await that ends the transfer.
            outcome = co_await base::with_timeout(c->request(std::move(request)), std::chrono::milliseconds(200));
        },
        asio::detached);
    io_.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    // Had the transfer gone on, the await would have ended with the answer.
    EXPECT_EQ(server_->answered(), 0u);
}

TEST_F(HttpClientTest, KeepsConnectionsForReuse)
{
    server_->set_keep_alive(true);
    server_->route("/again", test::FixtureResponse{.body = "again"});
    // Both requests must use this one client, as open connections belong to the Client and are not
    // shared between two of them.
    auto c = client(trusting());
    ASSERT_TRUE(get(c, {.url = front_->url("/again")}).has_value());
    ASSERT_TRUE(get(c, {.url = front_->url("/again")}).has_value());
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_EQ(server_->accepted_connections(), 1u);
}

TEST(ReasonPhraseTest, KnownAndUnknown)
{
    EXPECT_EQ(reason_phrase(204), "No Content");
    // An unknown status gives an empty phrase, not an error.
    EXPECT_EQ(reason_phrase(418), "");
}

}  // namespace
}  // namespace tavelin::http

#include "core/base/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/loopback_https_test.h"

namespace tavelin::http {
namespace {

namespace asio = boost::asio;

class HttpClientTest : public test::LoopbackHttpsTest {
protected:

    std::shared_ptr<Client> client(ClientOptions options)
    {
        auto made = Client::create(io_.get_executor(), std::move(options));
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    ClientOptions trusting()
    {
        ClientOptions options;
        options.user_agent = "tavelin-test";
        options.https_only = true;
        options.ca_file = certificates_.ca_file;
        return options;
    }

    std::vector<base::Result<Response>> get_all(const std::shared_ptr<Client>& c, std::vector<GetRequest> requests)
    {
        std::vector<base::Result<Response>> results(requests.size(), base::make_error(base::ErrorCode::internal, ""));
        for (std::size_t i = 0; i < requests.size(); ++i)
            asio::co_spawn(
                io_,
                [&, i]() -> asio::awaitable<void> { results[i] = co_await c->get(std::move(requests[i])); },
                asio::detached);
        io_.restart();
        io_.run();
        return results;
    }

    base::Result<Response> get(const std::shared_ptr<Client>& c, GetRequest request)
    {
        return std::move(get_all(c, {std::move(request)})[0]);
    }

    asio::io_context io_;
};

TEST_F(HttpClientTest, GetsOverTlsWithItsHeaders)
{
    server_->route("/list", test::FixtureResponse{.status = 200, .content_type = "text/plain", .body = "hello",
                                                  .headers = {{"ETag", "\"v1\""}}});
    auto c = client(trusting());
    auto response = get(c, {.url = front_->url("/list"), .headers = {{"If-None-Match", "\"v0\""}}});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->header("etag").value_or(""), "\"v1\"");
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    std::map<std::string, std::string> headers(seen[0].headers.begin(), seen[0].headers.end());
    EXPECT_EQ(headers["User-Agent"], "tavelin-test");
    EXPECT_EQ(headers["If-None-Match"], "\"v0\"");
    EXPECT_EQ(headers.count("Referer"), 0u);
}

TEST_F(HttpClientTest, ManyRequestsAtOnce)
{
    server_->route("/slow", test::FixtureResponse{.body = "slow", .delay = std::chrono::milliseconds(400)});
    auto c = client(trusting());
    auto started = std::chrono::steady_clock::now();
    std::vector<GetRequest> requests(4, GetRequest{.url = front_->url("/slow")});
    auto results = get_all(c, requests);
    for (auto& r : results)
        ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(HttpClientTest, StatusesAreValuesAndRedirectsFollowed)
{
    server_->route("/gone", test::FixtureResponse{.status = 404, .body = "no"});
    server_->redirect("/moved", front_->url("/target"));
    server_->route("/target", test::FixtureResponse{.body = "here"});
    auto c = client(trusting());
    auto gone = get(c, {.url = front_->url("/gone")});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->status, 404);
    auto moved = get(c, {.url = front_->url("/moved")});
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "here");
}

TEST_F(HttpClientTest, Refusals)
{
    server_->route("/big", test::FixtureResponse{.body = std::string(1000, 'x')});
    server_->redirect("/to-http", server_->url("/big"));
    server_->route("/late", test::FixtureResponse{.body = "late", .delay = std::chrono::milliseconds(3000)});
    auto c = client(trusting());
    struct Case {
        const char* name;
        GetRequest request;
        base::ErrorCode code;
    };
    std::vector<Case> cases{
        {"announced body over the limit", {.url = front_->url("/big"), .max_body = 999}, base::ErrorCode::invalid_input},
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
    quick.timeout = std::chrono::milliseconds(300);
    auto timed_out = get(client(quick), {.url = front_->url("/late")});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().code, base::ErrorCode::timed_out);

    // Another authority's roots do not vouch for the server.
    test::TempDir other;
    auto stranger = test::make_test_certificates(other.path());
    ASSERT_TRUE(stranger.has_value());
    ClientOptions untrusting = trusting();
    untrusting.ca_file = stranger->ca_file;
    auto untrusted = get(client(untrusting), {.url = front_->url("/big")});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().code, base::ErrorCode::io);
}

TEST(ReasonPhraseTest, KnownAndUnknown)
{
    EXPECT_EQ(reason_phrase(204), "No Content");
    EXPECT_EQ(reason_phrase(418), "");
}

}  // namespace
}  // namespace tavelin::http

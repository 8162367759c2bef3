/*
 * Sends hand-written HTTP requests over loopback sockets to a running FixtureServer and checks the
 * bytes that come back. Most of the traffic goes through one helper that opens a connection per
 * request, reads to the end and cuts the reply into status line, head and body. Tests on the
 * fixture class share a prepared set of routes over the pages folder, while the plain ones start a
 * server of their own without a folder. Because the end of a reply is the closing of its
 * connection, the helper relies on keep-alive staying off.
 */
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tavelin::test {
namespace {

const std::filesystem::path fixture_pages = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages";

// All three fields stay empty unless a complete head arrived, so an empty status_line is how a
// test recognises that no answer came.
struct Reply {
    std::string status_line;
    std::string head;  // the header lines, CRLF-separated
    std::string body;
};

// Sends `request` as raw bytes (so malformed and climbing paths reach the
// server unaltered) and reads until the server closes. The receive time-out
// is the deadline: a server that never answers fails the test.
Reply round_trip(std::uint16_t port, std::string_view request)
{
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    // Ten seconds for each single recv, not for the whole reply: a server that keeps sending small
    // pieces may take longer in total.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string data;
    // A short send counts as a failure, and nothing is read then. MSG_NOSIGNAL makes a peer that
    // has already closed show up as an error return instead of a SIGPIPE that would end the test
    // process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got = 0;
        // Ends on 0 (closed) and on -1 (time-out or error) alike; whatever arrived by then is
        // still parsed below.
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t line_end = data.find("\r\n");
    const std::size_t head_end = data.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos)
        return reply;
    reply.status_line = data.substr(0, line_end);
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", line_end is 15 and head_end is 21, so the head is
    // the 4 characters from 17, "A: b", and the body starts at 25.
    reply.head = data.substr(line_end + 2, head_end - line_end - 2);
    reply.body = data.substr(head_end + 4);
    return reply;
}

Reply get(std::uint16_t port, std::string_view target)
{
    // The target is pasted in unescaped, so a caller can pass a query as it should appear on the
    // wire.
    return round_trip(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class FixtureServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = FixtureServer::start(fixture_pages);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `server`
        // without checking it.
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
        FixtureResponse hello;
        hello.content_type = "text/plain; charset=utf-8";
        hello.body = "hello";
        hello.headers.emplace_back("X-Fixture", "yes");
        server->route("/hello", hello);
        // The body differs from the "not found" of an unmatched path, which lets the table below
        // tell a routed 404 from the server's own.
        server->route("/missing", {.status = 404, .body = "gone"});
        server->redirect("/old", "/a.html");
        // Nothing has to listen at this address, since the helper reports a redirect and does not
        // follow it.
        server->redirect("/moved", "http://127.0.0.1:1/elsewhere", 301);
    }

    // GoogleTest builds a new fixture object for each test, so routes, recorded requests and port
    // do not carry over; destroying it stops the server.
    std::unique_ptr<FixtureServer> server;
};

TEST_F(FixtureServerTest, AnswersRoutesFilesErrorsAndRedirects)
{
    // The status line must match exactly, whereas header and body are searched for as substrings
    // of the reply.
    struct Case {
        const char* request;
        const char* status_line;
        const char* header;  // a header line the reply must hold
        const char* body;    // a text the body must hold
    };
    // The "/hello?x=1#f" case must still reach the "/hello" route. Of the two climbing paths, one
    // leaves the folder at once and the other goes down one level and then up two.
    static constexpr Case cases[] = {
        {.request = "GET /hello HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 200 OK",
         .header = "X-Fixture: yes",
         .body = "hello"},
        {.request = "GET /hello?x=1#f HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 200 OK",
         .header = "Content-Type: text/plain; charset=utf-8",
         .body = "hello"},
        {.request = "GET /missing HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 404 Not Found",
         .header = "Cache-Control: no-store",
         .body = "gone"},
        {.request = "GET /a.html HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 200 OK",
         .header = "Content-Type: text/html; charset=utf-8",
         .body = "<title>Page A</title>"},
        {.request = "GET / HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 404 Not Found",
         .header = "",
         .body = "not found"},
        {.request = "GET /nothing-here.html HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 404 Not Found",
         .header = "",
         .body = "not found"},
        {.request = "GET /../CMakeLists.txt HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 404 Not Found",
         .header = "",
         .body = "not found"},
        {.request = "GET /pages/../../support/CMakeLists.txt HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 404 Not Found",
         .header = "",
         .body = "not found"},
        {.request = "GET /old HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 302 Found",
         .header = "Location: /a.html",
         .body = ""},
        {.request = "GET /moved HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 301 Moved Permanently",
         .header = "Location: http://127.0.0.1:1/elsewhere",
         .body = ""},
        {.request = "NONSENSE\r\n\r\n", .status_line = "HTTP/1.1 400 Bad Request", .header = "", .body = "bad request"},
        {.request = "GET http://example.com/ HTTP/1.1\r\n\r\n",
         .status_line = "HTTP/1.1 400 Bad Request",
         .header = "",
         .body = ""},
    };
    for (const Case& c : cases) {
        // The cases share the same checks, so the trace is what names the failing request.
        SCOPED_TRACE(c.request);
        const Reply reply = round_trip(server->port(), c.request);
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_NE(reply.head.find(c.header), std::string::npos) << reply.head;
        EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    }
}

TEST_F(FixtureServerTest, HeadAnswersWithoutBody)
{
    const Reply reply = round_trip(server->port(), "HEAD /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    // 5 is the length of "hello": the head announces the body a GET would get, though none
    // follows.
    EXPECT_NE(reply.head.find("Content-Length: 5"), std::string::npos);
    EXPECT_EQ(reply.body, "");
}

TEST_F(FixtureServerTest, RecordsRequestsWithQueryHeadersAndBody)
{
    get(server->port(), "/hello?q=1");
    // No route exists for this path, but the request must be recorded all the same. The announced
    // 11 bytes are exactly "name=tester".
    round_trip(server->port(), "POST /submitted HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 11\r\n\r\nname=tester");
    const auto requests = server->requests();
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/hello?q=1");
    EXPECT_EQ(requests[0].path, "/hello");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/submitted");
    EXPECT_EQ(requests[1].body, "name=tester");
    // Only the two headers written above count; this raw request carries no Host line.
    ASSERT_EQ(requests[1].headers.size(), 2u);
    EXPECT_EQ(requests[1].headers[0].first, "Content-Type");
    EXPECT_EQ(requests[1].headers[0].second, "application/x-www-form-urlencoded");
}

TEST_F(FixtureServerTest, ALaterRouteReplacesAnEarlierOne)
{
    server->route("/hello", {.body = "changed"});
    EXPECT_EQ(get(server->port(), "/hello").body, "changed");
}

TEST_F(FixtureServerTest, AnAuthorizedRouteAnswersOnlyItsAuthorizationValue)
{
    // The plain route is the fallback for requests without the right Authorization value.
    server->route("/private", {.status = 401, .body = "who are you"});
    server->route_authorized("/private", "Basic YWRhOnNlY3JldA==", {.body = "welcome"});
    // `header` brings its own line end, so the "\r\n" added after it is the blank line that closes
    // the head.
    const auto with = [&](std::string_view header) {
        return round_trip(server->port(),
                          "GET /private HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(header) + "\r\n");
    };
    EXPECT_EQ(get(server->port(), "/private").body, "who are you");
    // The lower-case name must match too, as HTTP header names ignore case.
    EXPECT_EQ(with("authorization: Basic YWRhOnNlY3JldA==\r\n").body, "welcome");
    EXPECT_EQ(with("Authorization: Basic YWRhOmd1ZXNz\r\n").body, "who are you");
    // Holds the right name and value as a suffix, so a mere text search through the head would
    // wrongly accept it.
    EXPECT_EQ(with("X-Authorization: Basic YWRhOnNlY3JldA==\r\n").body, "who are you");
}

TEST_F(FixtureServerTest, BaseUrlNamesTheLoopbackPort)
{
    EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(server->url("/a.html"), server->base_url() + "/a.html");
}

TEST(FixtureServer, ADelayedResponseHoldsUpNoOtherAndEndsWithTheServer)
{
    auto started = FixtureServer::start();
    ASSERT_TRUE(started) << started.error().message;
    auto server = std::move(*started);
    server->route("/slow", {.body = "late", .delay = std::chrono::minutes(10)});
    server->route("/fast", {.body = "quick"});

    Reply slow;
    // The port is copied into the thread, which therefore never touches `server` while the main
    // thread resets it. `slow` is read only after the join.
    std::thread waiting([&slow, port = server->port()] { slow = get(port, "/slow"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stopping before the slow request has arrived would prove nothing, so this waits until it is
    // recorded, for ten seconds at most.
    while (server->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Not fatal on purpose: returning here would destroy a joinable std::thread, which terminates
    // the process.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(get(server->port(), "/fast").body, "quick");

    // Stopping must not wait out the delay; the held client gets nothing.
    server.reset();
    waiting.join();
    EXPECT_EQ(slow.status_line, "");
}

TEST(FixtureServer, WithoutAFolderEveryUnroutedPathIsNotFound)
{
    auto started = FixtureServer::start();
    ASSERT_TRUE(started) << started.error().message;
    // The same target gets a 200 in the table test, where the server has the pages folder.
    EXPECT_EQ(get((*started)->port(), "/a.html").status_line, "HTTP/1.1 404 Not Found");
}

TEST(FixtureServer, ASlicedBodyArrivesWholeAndAnEarlyCloseCutsItShort)
{
    auto started = FixtureServer::start();
    ASSERT_TRUE(started) << started.error().message;
    auto& server = **started;
    // Ten bytes in slices of three make 3, 3, 3 and 1, so the last, shorter slice is covered as
    // well.
    server.route("/sliced", {.body = "abcdefghij", .slice_bytes = 3, .slice_interval = std::chrono::milliseconds(1)});
    server.route("/broken", {.body = std::string(1000, 'x'), .close_after_bytes = 10});
    // The limit of 6 falls inside the second slice (bytes 5 to 8), which must be cut to "ef".
    server.route("/broken-sliced", {.body = "abcdefghij",
                                    .slice_bytes = 4,
                                    .slice_interval = std::chrono::milliseconds(1),
                                    .close_after_bytes = 6});

    EXPECT_EQ(get(server.port(), "/sliced").body, "abcdefghij");
    const Reply broken = get(server.port(), "/broken");
    EXPECT_EQ(broken.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(broken.head.find("Content-Length: 1000"), std::string::npos) << broken.head;
    EXPECT_EQ(broken.body, std::string(10, 'x'));
    EXPECT_EQ(get(server.port(), "/broken-sliced").body, "abcdef");
}

// The first slice is read before the server stops; the wait for the next one
// ends with the server, and nothing more arrives.
TEST(FixtureServer, ASlowBodyStopsAfterItsFirstSliceWhenTheServerEnds)
{
    auto started = FixtureServer::start();
    ASSERT_TRUE(started) << started.error().message;
    auto server = std::move(*started);
    server->route("/slow", {.body = "abcdefghij", .slice_bytes = 4, .slice_interval = std::chrono::minutes(10)});

    // Uses its own socket rather than round_trip, because the server has to be stopped between two
    // reads of the same connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string data;
    char buffer[4096];
    // Works on everything received so far and stays empty until the blank line after the head is
    // in.
    auto body = [&data] {
        const std::size_t end = data.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : data.substr(end + 4);
    };
    // The head and the first slice may come in one recv or in several, so the loop counts body
    // bytes, not reads.
    while (body().size() < 4) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0) << "the first slice did not arrive";
        data.append(buffer, static_cast<std::size_t>(got));
    }
    server.reset();
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        data.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // 0 means an orderly close; -1 would mean a time-out or a reset connection.
    EXPECT_EQ(got, 0) << "the connection was not closed";
    EXPECT_EQ(body(), "abcd");
}

}  // namespace
}  // namespace tavelin::test

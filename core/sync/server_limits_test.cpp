// The phone server against clients that do not play fair: what it holds for
// them, how many it keeps, how long, and what it answers to broken requests.
// Every attack is a bounded loop on loopback against the real server, with
// its limits lowered, and a paired phone is answered during and after it.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sync/http2.h"
#include "core/sync/server.h"
#include "tests/support/http_client.h"
#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"

namespace tavelin::sync {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::HttpClient;
using test::HttpVersion;
using test::RawConnection;

// Raw HTTP/2 for what no client sends: frames, and header blocks of
// literal fields (no Huffman, no indexing).
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload)
{
    std::string out;
    for (int shift : {16, 8, 0})
        out += static_cast<char>((payload.size() >> shift) & 0xFF);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((stream >> shift) & 0xFF);
    return out + payload;
}

std::string fields(const std::vector<std::pair<std::string, std::string>>& list)
{
    std::string out;
    for (const auto& [name, value] : list) {
        out += '\0';
        out += static_cast<char>(name.size());
        out += name;
        out += static_cast<char>(value.size());
        out += value;
    }
    return out;
}

constexpr std::uint8_t end_stream = 0x1;
constexpr std::uint8_t end_headers = 0x4;

struct Frame {
    int type;
    std::uint32_t stream;
    std::string payload;
};

std::vector<Frame> frames_of(const std::string& bytes)
{
    std::vector<Frame> out;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        std::size_t length = (std::size_t(std::uint8_t(bytes[at])) << 16) |
                             (std::size_t(std::uint8_t(bytes[at + 1])) << 8) | std::uint8_t(bytes[at + 2]);
        std::uint32_t stream = 0;
        for (int i = 5; i < 9; ++i)
            stream = (stream << 8) | std::uint8_t(bytes[at + i]);
        out.push_back({std::uint8_t(bytes[at + 3]), stream & 0x7FFFFFFF, bytes.substr(at + 9, length)});
        at += 9 + length;
    }
    return out;
}

constexpr int headers_frame = 1;
constexpr int goaway_frame = 7;

// The error code of the first GOAWAY, -1 when none came.
long goaway_error(const std::vector<Frame>& frames)
{
    for (const auto& frame : frames)
        if (frame.type == goaway_frame && frame.payload.size() >= 8)
            return (long(std::uint8_t(frame.payload[4])) << 24) | (long(std::uint8_t(frame.payload[5])) << 16) |
                   (long(std::uint8_t(frame.payload[6])) << 8) | long(std::uint8_t(frame.payload[7]));
    return -1;
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = std::move(*base::Runtime::create({.worker_threads = 4}));
        devices = *JsonDeviceStore::open(dir.path() / "devices.json", *runtime, {});
        auto store = *scheduler::Store::open_in_memory();
        scheduler::Routine daily;
        daily.id = "daily";
        daily.name = "Daily";
        daily.prompt = "Look";
        ASSERT_TRUE(store.save_routine(daily));
        backend = std::make_shared<SchedulerBackend>(std::move(store), nullptr, "1.2.3", *runtime);
        auto code = pairing->new_code().first;
        auto paired = runtime->block_on(pairing->exchange(*devices, code, "Phone"));
        ASSERT_TRUE(paired);
        token = paired->token;
    }

    void TearDown() override
    {
        if (served.valid()) {
            stop.cancel();
            EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
        }
        backend.reset();
        devices.reset();
        runtime.reset();
    }

    void start(ServerLimits limits = {})
    {
        auto listener = bind_listener(*runtime, {boost::asio::ip::make_address("127.0.0.1"), 0});
        ASSERT_TRUE(listener) << listener.error().message;
        bound = listener->local_endpoint();
        auto done = std::make_shared<std::promise<void>>();
        served = done->get_future();
        runtime->spawn(serve(std::move(*listener), App{backend, pairing, devices}, base::Log{}, stop, limits),
                       [done](std::exception_ptr) { done->set_value(); });
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(bound.port()); }
    std::string host() const { return "127.0.0.1:" + std::to_string(bound.port()); }
    std::string bearer() const { return "Authorization: Bearer " + token; }

    // The HTTP/2 preface, an empty SETTINGS, and a GET of `path` on `stream`.
    std::string h2_get(std::uint32_t stream, const std::string& path, bool with_token = true) const
    {
        std::vector<std::pair<std::string, std::string>> list = {
            {":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", host()}};
        if (with_token)
            list.push_back({"authorization", "Bearer " + token});
        return frame(headers_frame, end_headers | end_stream, stream, fields(list));
    }
    static std::string h2_hello() { return std::string(http2_preface) + frame(4, 0, 0, ""); }

    // The paired phone's GET /v1/health on a connection of its own.
    long health(HttpVersion version = HttpVersion::http1)
    {
        HttpClient phone(version);
        HttpCall call;
        call.url = url() + "/v1/health";
        call.headers = {bearer()};
        return phone.send(call).status;
    }

    // An HTTP/1.1 request head; `fields` are "Name: value" lines.
    std::string head(const std::string& method, const std::string& path, const std::vector<std::string>& fields) const
    {
        std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n";
        for (const auto& field : fields)
            out += field + "\r\n";
        return out + "\r\n";
    }

    // A JSON body for PATCH /v1/routines/daily of exactly `size` bytes.
    static std::string enable_body(std::size_t size)
    {
        std::string prefix = R"({"enabled":true,"pad":")";
        return prefix + std::string(size - prefix.size() - 2, 'x') + "\"}";
    }

    test::TempDir dir;
    std::unique_ptr<base::Runtime> runtime;
    std::shared_ptr<JsonDeviceStore> devices;
    std::shared_ptr<Pairing> pairing = std::make_shared<Pairing>();
    std::shared_ptr<SyncBackend> backend;
    std::string token;
    boost::asio::ip::tcp::endpoint bound;
    base::CancellationToken stop;
    std::future<void> served;
};

std::string status_line(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

// Over HTTP/1.1, 100 unpaired connections announce 2 MiB bodies and send all
// but the last byte: each is refused on its head, none of it is kept.
TEST_F(LimitsTest, AnUnpairedBodyIsNeverBuffered)
{
    start();
    const std::size_t announced = 2 * 1024 * 1024;
    const std::string request =
        head("PATCH", "/v1/routines/daily",
             {"Content-Type: application/json", "Content-Length: " + std::to_string(announced)}) +
        std::string(announced - 1, 'x');
    const auto before = test::heap_bytes();
    std::vector<std::unique_ptr<RawConnection>> attackers;
    for (int i = 0; i < 100; ++i) {
        attackers.push_back(std::make_unique<RawConnection>(bound.port()));
        attackers.back()->send(request);
    }
    EXPECT_EQ(health(), 200);
    const auto during = test::heap_bytes();
    for (auto& attacker : attackers) {
        auto answer = attacker->read_to_end();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 401 Unauthorized");
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":{"code":"unauthorized","message":"Missing bearer token"}})"));
    }
    attackers.clear();
    EXPECT_EQ(health(), 200);
    // Holding the bodies would take 200 MiB.
    EXPECT_LT(during, before + 48 * 1024 * 1024) << before << " then " << during;
}

// Paired bodies share one budget: past it a new body gets 503 and its
// connection closes; the budget comes back once the bodies are answered.
TEST_F(LimitsTest, BodiesPastTheBudgetGet503AndTheBudgetComesBack)
{
    ServerLimits limits;
    limits.buffered_bytes = 1024 * 1024;
    start(limits);
    const std::size_t size = 300 * 1024;
    const std::string body = enable_body(size);
    const std::string request =
        head("PATCH", "/v1/routines/daily",
             {bearer(), "Content-Type: application/json", "Content-Length: " + std::to_string(size)});
    std::vector<std::unique_ptr<RawConnection>> held;
    std::vector<std::string> verdicts;
    for (int i = 0; i < 6; ++i) {
        auto connection = std::make_unique<RawConnection>(bound.port());
        connection->send(request + body.substr(0, size - 1));
        ASSERT_TRUE(test::wait_until_read_by_server(bound.port(), connection->local_port()));
        auto answer = connection->read_available();
        if (answer.empty()) {
            verdicts.push_back("held");
            held.push_back(std::move(connection));
            continue;
        }
        answer += connection->read_to_end();
        verdicts.push_back(status_line(answer));
        EXPECT_TRUE(
            answer.ends_with(R"({"error":{"code":"server_busy","message":"The server is busy; try again shortly"}})"));
        EXPECT_EQ(health(), 200);
    }
    const std::string busy = "HTTP/1.1 503 Service Unavailable";
    EXPECT_EQ(verdicts, (std::vector<std::string>{"held", "held", "held", busy, busy, busy}));
    for (auto& connection : held) {
        connection->send(body.substr(size - 1));
        auto answer = connection->read_available();
        for (int i = 0; i < 100 && answer.find(R"("id":"daily")") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            answer += connection->read_available();
        }
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    }
    held.clear();
    // Answered, the three bodies gave their share back.
    for (int i = 0; i < 3; ++i) {
        HttpClient phone;
        HttpCall call;
        call.method = "PATCH";
        call.url = url() + "/v1/routines/daily";
        call.headers = {bearer(), "Content-Type: application/json"};
        call.body = body;
        call.send_body = true;
        EXPECT_EQ(phone.send(call).status, 200);
    }
}

// The same over HTTP/2: a body past the budget is refused with 503; one
// within it is read after its head passed, and an unpaired one never is.
TEST_F(LimitsTest, Http2BodiesAreCheckedAndBudgeted)
{
    ServerLimits limits;
    limits.buffered_bytes = 64 * 1024;
    start(limits);
    struct Case {
        std::vector<std::string> headers;
        std::size_t size;
        long status;
    };
    const Case cases[] = {
        {{bearer(), "Content-Type: application/json"}, 32 * 1024, 200},
        {{bearer(), "Content-Type: application/json"}, 100 * 1024, 503},
        {{"Content-Type: application/json"}, 100 * 1024, 401},
        {{bearer(), "Content-Type: application/json"}, 48 * 1024, 200},
    };
    for (const auto& c : cases) {
        HttpClient phone(HttpVersion::http2);
        HttpCall call;
        call.method = "PATCH";
        call.url = url() + "/v1/routines/daily";
        call.headers = c.headers;
        call.body = enable_body(c.size);
        call.send_body = true;
        auto reply = phone.send(call);
        EXPECT_EQ(reply.status, c.status) << c.size << " " << reply.error;
    }
    EXPECT_EQ(health(HttpVersion::http2), 200);
}

// A body whose DATA arrives with its HEADERS, in one read, waits for the
// head's checks and is then answered.
TEST_F(LimitsTest, Http2BodyReadTogetherWithItsHeadIsAnswered)
{
    start();
    const std::string body = R"({"enabled":true})";
    for (bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "paired" : "unpaired");
        std::vector<std::pair<std::string, std::string>> list = {{":method", "PATCH"},
                                                                 {":scheme", "http"},
                                                                 {":path", "/v1/routines/daily"},
                                                                 {":authority", host()},
                                                                 {"content-type", "application/json"},
                                                                 {"content-length", std::to_string(body.size())}};
        if (with_token)
            list.push_back({"authorization", "Bearer " + token});
        RawConnection connection(bound.port());
        connection.send(h2_hello() + frame(headers_frame, end_headers, 1, fields(list)) +
                        frame(0, end_stream, 1, body));
        const std::string expected = with_token ? R"("id":"daily")" : "Missing bearer token";
        std::string received;
        for (int i = 0; i < 500 && received.find(expected) == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
            received += connection.read_available();
        }
        EXPECT_NE(received.find(expected), std::string::npos);
    }
}

// Every way a stream can end gives its share of the budget back: the
// budget is seen taken while the stream is open, then whole again after.
TEST_F(LimitsTest, TheBudgetComesBackHoweverAStreamEnds)
{
    ServerLimits limits;
    limits.buffered_bytes = 64 * 1024;
    limits.connection_bytes = 64 * 1024;
    limits.body_time = 3s;
    start(limits);
    const std::size_t share = 24 * 1024;
    // The whole budget in one body: answered only when nothing else holds any.
    auto whole_budget = [&] {
        HttpClient phone;
        HttpCall call;
        call.method = "PATCH";
        call.url = url() + "/v1/routines/daily";
        call.headers = {bearer(), "Content-Type: application/json"};
        call.body = enable_body(limits.buffered_bytes);
        call.send_body = true;
        return phone.send(call).status;
    };
    // A closed connection's teardown runs after the client saw the close.
    auto budget_whole_again = [&] {
        for (int i = 0; i < 100; ++i) {
            if (whole_budget() == 200)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    // A body's head, the start of its body, then (HTTP/2) a PING: the
    // session reads it only once the head was admitted and its share taken,
    // and HTTP/1.1 says 100 Continue then.
    const std::string ping = "tvl-ping";
    auto h2_body = [&](std::uint32_t stream, const std::string& path, std::size_t length) {
        std::vector<std::pair<std::string, std::string>> list = {{":method", path == "/v1/pair" ? "POST" : "PATCH"},
                                                                 {":scheme", "http"},
                                                                 {":path", path},
                                                                 {":authority", host()},
                                                                 {"content-type", "application/json"},
                                                                 {"content-length", std::to_string(length)}};
        if (path != "/v1/pair")
            list.push_back({"authorization", "Bearer " + token});
        return frame(headers_frame, end_headers, stream, fields(list)) + frame(0, 0, stream, "{\"enab");
    };
    const std::string h2_patch = h2_hello() + h2_body(1, "/v1/routines/daily", share) + frame(6, 0, 0, ping);
    const std::string h2_pair = h2_hello() + h2_body(1, "/v1/pair", 4096) + frame(6, 0, 0, ping);
    auto h1_body = [&](const std::string& method, const std::string& path, std::vector<std::string> fields,
                       std::size_t length) {
        fields.push_back("Content-Type: application/json");
        fields.push_back("Content-Length: " + std::to_string(length));
        fields.push_back("Expect: 100-continue");
        return head(method, path, fields);
    };
    const std::string h1_patch = h1_body("PATCH", "/v1/routines/daily", {bearer()}, share);
    const std::string h1_pair = h1_body("POST", "/v1/pair", {}, 4096);
    enum class End { client_reset, client_close, client_goaway, server_close };
    struct Case {
        std::string name;
        std::string sent;
        End end;
        // What shows the share taken (or the answer given) before the end.
        std::string awaited;
        bool holds = true;
    };
    const std::string h1_taken = "HTTP/1.1 100 Continue";
    const Case cases[] = {
        {"HTTP/2 stream reset by the client", h2_patch, End::client_reset, ping},
        {"HTTP/2 connection closed with the stream open", h2_patch, End::client_close, ping},
        {"HTTP/2 GOAWAY from the client, then its close", h2_patch, End::client_goaway, ping},
        {"HTTP/2 body out of time", h2_patch, End::server_close, ping},
        {"HTTP/2 pairing body left unsent", h2_pair, End::client_close, ping},
        // Two shares fit the connection's cap, the third gets 503 and the
        // connection ends.
        {"HTTP/2 past the connection's cap",
         h2_hello() + h2_body(1, "/v1/routines/daily", share) + h2_body(3, "/v1/routines/daily", share) +
             h2_body(5, "/v1/routines/daily", share),
         End::server_close, "", false},
        {"HTTP/2 body answered",
         h2_hello() + h2_body(1, "/v1/routines/daily", 16) + frame(0, end_stream, 1, "led\":true}"), End::client_close,
         R"("id":"daily")", false},
        {"HTTP/1.1 connection closed in the body", h1_patch, End::client_close, h1_taken},
        {"HTTP/1.1 body out of time", h1_patch, End::server_close, h1_taken},
        {"HTTP/1.1 pairing body left unsent", h1_pair, End::client_close, h1_taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = std::make_unique<RawConnection>(bound.port());
        connection->send(c.sent);
        std::string received;
        for (int i = 0; i < 250 && received.find(c.awaited) == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
            received += connection->read_available();
        }
        ASSERT_NE(received.find(c.awaited), std::string::npos) << status_line(received);
        if (c.awaited == h1_taken)
            connection->send("{\"enab");
        if (c.holds) {
            EXPECT_EQ(whole_budget(), 503);
        }
        switch (c.end) {
        case End::client_reset:
            connection->send(frame(3, 0, 1, std::string("\0\0\0\x8", 4)));  // CANCEL
            break;
        case End::client_goaway:
            connection->send(frame(goaway_frame, 0, 0, std::string(8, '\0')));
            connection.reset();
            break;
        case End::client_close:
            connection.reset();
            break;
        case End::server_close:
            connection->read_to_end();
            EXPECT_TRUE(connection->closed_by_peer_now());
            connection.reset();
            break;
        }
        EXPECT_TRUE(budget_whole_again());
    }
}

// Connections that send nothing: at most the limit stays open, the oldest
// waiting ones make room, and the paired phone is answered between rounds.
TEST_F(LimitsTest, AConnectionFloodLeavesRoomForThePhone)
{
    ServerLimits limits;
    limits.connections = 16;
    start(limits);
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 15; ++i)
            flood.push_back(std::make_unique<RawConnection>(bound.port()));
        EXPECT_EQ(health(), 200) << round;
        EXPECT_EQ(health(HttpVersion::http2), 200) << round;
    }
    // The phone came after all of them: every one but the newest few left.
    for (std::size_t i = 0; i + limits.connections < flood.size(); ++i)
        EXPECT_TRUE(flood[i]->closed_by_peer()) << i;
    // A connection being answered is never the one closed for room.
    HttpClient kept;
    HttpCall call;
    call.url = url() + "/v1/health";
    call.headers = {bearer()};
    EXPECT_EQ(kept.send(call).status, 200);
    flood.clear();
    EXPECT_EQ(health(), 200);
}

// Connections that hold no admitted request make room for the phone at
// once, whatever they wait for; only room made can serve it, the limits'
// times being past the client's patience.
TEST_F(LimitsTest, ConnectionsHoldingNoAdmittedRequestMakeRoom)
{
    ServerLimits limits;
    limits.connections = 16;
    limits.head_time = 60s;
    limits.body_time = 60s;
    limits.idle_time = 120s;
    start(limits);
    std::string window_shut = std::string(http2_preface) + frame(4, 0, 0, std::string("\0\x4\0\0\0\0", 6)) +
                              h2_get(1, "/v1/health");
    const std::string json = "Content-Type: application/json";
    struct Case {
        std::string name;
        std::string sent;
    };
    const Case cases[] = {
        {"silent", ""},
        {"HTTP/2 with no stream", h2_hello()},
        {"HTTP/2 answered, window shut", window_shut},
        {"pairing head, no body", head("POST", "/v1/pair", {json, "Content-Length: 4096"})},
        {"refused head, small body awaited", head("PATCH", "/v1/routines/daily", {json, "Content-Length: 100"})},
        {"HTTP/2 pairing head, no body", h2_hello() + frame(headers_frame, end_headers, 1,
                                                            fields({{":method", "POST"},
                                                                    {":scheme", "http"},
                                                                    {":path", "/v1/pair"},
                                                                    {":authority", host()},
                                                                    {"content-length", "4096"}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (std::size_t i = 0; i < limits.connections; ++i) {
            held.push_back(std::make_unique<RawConnection>(bound.port()));
            held.back()->send(c.sent);
            ASSERT_TRUE(test::wait_until_read_by_server(bound.port(), held.back()->local_port()));
        }
        EXPECT_EQ(health(), 200);
        EXPECT_EQ(health(HttpVersion::http2), 200);
        // The oldest made room (the phone's first connection may have left
        // before its second came).
        held[0]->read_to_end();
        EXPECT_TRUE(held[0]->closed_by_peer_now());
    }
}

// A kept-alive connection that was answered makes room only after those
// never answered, though it has waited longer.
TEST_F(LimitsTest, KeptAliveConnectionsMakeRoomLast)
{
    ServerLimits limits;
    limits.connections = 4;
    start(limits);
    // Each phone keeps its connection open once answered.
    auto answered = [](RawConnection& connection, const std::string& request) {
        connection.send(request);
        std::string received;
        for (int i = 0; i < 250 && received.find("paired_devices") == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
            received += connection.read_available();
        }
        return received.find("paired_devices") != std::string::npos;
    };
    auto closed = [](RawConnection& connection) {
        connection.read_to_end();
        return connection.closed_by_peer_now();
    };
    const std::string h1_health = head("GET", "/v1/health", {bearer()});
    RawConnection kept(bound.port());
    ASSERT_TRUE(answered(kept, h1_health));
    RawConnection kept_h2(bound.port());
    ASSERT_TRUE(answered(kept_h2, h2_hello() + h2_get(1, "/v1/health")));
    RawConnection silent_1(bound.port());
    RawConnection silent_2(bound.port());
    RawConnection phone_1(bound.port());
    ASSERT_TRUE(answered(phone_1, h1_health));
    RawConnection phone_2(bound.port());
    ASSERT_TRUE(answered(phone_2, h1_health));
    // Both silent ones made room; the kept-alive ones go on.
    EXPECT_TRUE(closed(silent_1));
    EXPECT_TRUE(closed(silent_2));
    EXPECT_FALSE(kept_h2.closed_by_peer_now());
    EXPECT_TRUE(answered(kept, h1_health));
    // With none left that was never answered, the one answered longest ago
    // makes room.
    RawConnection phone_3(bound.port());
    ASSERT_TRUE(answered(phone_3, h1_health));
    EXPECT_TRUE(closed(kept_h2));
    EXPECT_TRUE(answered(kept, h1_health));
}

// Each slow client is closed once its step's time is up; the phone goes on.
TEST_F(LimitsTest, SlowAndIdleConnectionsAreClosed)
{
    ServerLimits limits;
    limits.head_time = 1s;
    limits.body_time = 1s;
    limits.idle_time = 1s;
    start(limits);
    struct Case {
        std::string name;
        std::string sent;
        std::string answer;  // the status line before the close, if any
    };
    const std::string json = "Content-Type: application/json";
    const Case cases[] = {
        {"silent", "", ""},
        {"half a head", "GET /v1/health HTTP/1.1\r\nHo", ""},
        {"5 of 50 body bytes", head("PATCH", "/v1/routines/daily", {bearer(), json, "Content-Length: 50"}) + "{\"ena",
         ""},
        {"idle after an answer", head("GET", "/v1/health", {bearer()}), "HTTP/1.1 200 OK"},
        {"HTTP/2 with no stream", h2_hello(), ""},
        {"HTTP/2 idle after an answer", h2_hello() + h2_get(1, "/v1/health"), ""},
    };
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (const auto& c : cases) {
        slow.push_back(std::make_unique<RawConnection>(bound.port()));
        slow.back()->send(c.sent);
    }
    EXPECT_EQ(health(), 200);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto received = slow[i]->read_to_end();
        if (cases[i].sent.starts_with(http2_preface)) {
            EXPECT_EQ(goaway_error(frames_of(received)), 0);
        } else {
            EXPECT_EQ(status_line(received), cases[i].answer);
        }
        EXPECT_TRUE(slow[i]->closed_by_peer());
    }
    // A head trickled a byte at a time is closed once the head's time is up,
    // long before it would be whole.
    RawConnection trickle(bound.port());
    const std::string request = head("GET", "/v1/health", {bearer(), "X-Pad: " + std::string(400, 'x')});
    std::size_t sent = 0;
    try {
        for (; sent < request.size() && !trickle.closed_by_peer_now(); ++sent) {
            trickle.send(request.substr(sent, 1));
            std::this_thread::sleep_for(50ms);
        }
    } catch (const std::exception&) {
        // the server closed it under the send
    }
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(health(), 200);
}

// A later head on a kept-alive connection has the head's time from its
// first byte: the wait before it is idle time, however long, and a head
// trickled past its time is cut off.
TEST_F(LimitsTest, AKeptAliveHeadIsTimedFromItsFirstByte)
{
    ServerLimits limits;
    limits.head_time = 1s;
    limits.idle_time = 30s;
    start(limits);
    RawConnection connection(bound.port());
    const std::string request = head("GET", "/v1/health", {bearer()});
    auto answered = [&] {
        std::string received;
        for (int i = 0; i < 250 && received.find("paired_devices") == std::string::npos; ++i) {
            std::this_thread::sleep_for(20ms);
            received += connection.read_available();
        }
        return status_line(received);
    };
    connection.send(request);
    EXPECT_EQ(answered(), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(limits.head_time + 500ms);
    connection.send(request);
    EXPECT_EQ(answered(), "HTTP/1.1 200 OK");
    // Three times the head's time to send it whole.
    const std::string padded = head("GET", "/v1/health", {bearer(), "X-Pad: " + std::string(40, 'x')});
    const auto pause = 3 * limits.head_time / padded.size();
    std::size_t sent = 0;
    try {
        for (; sent < padded.size() && !connection.closed_by_peer_now(); ++sent) {
            connection.send(padded.substr(sent, 1));
            std::this_thread::sleep_for(pause);
        }
    } catch (const std::exception&) {
        // the server closed it under the send
    }
    EXPECT_LT(sent, padded.size());
    EXPECT_EQ(connection.read_available(), "");
    EXPECT_EQ(health(), 200);
}

// The head's limit is exact, whether the head comes in one write or a field
// a write, and however long its request line.
TEST_F(LimitsTest, TheHeadLimitIsExactHoweverItIsWritten)
{
    start();
    const std::size_t limit = ServerLimits{}.head_bytes;
    // The head of a GET of `target` of exactly `size` bytes, in pieces of
    // about 1,000 bytes: the request line and fixed fields, padding fields,
    // the blank line.
    auto pieces = [&](const std::string& target, std::size_t size) {
        std::vector<std::string> out = {"GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() +
                                        "\r\nConnection: close\r\n"};
        const std::size_t pad = size - out[0].size() - 2;
        const std::size_t field = 1000;
        for (std::size_t i = 0; i < pad / field; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "X-Pad-%04zu: ", i);
            std::size_t value = field - std::strlen(name) - 2 + (i == 0 ? pad % field : 0);
            out.push_back(name + std::string(value, 'a') + "\r\n");
        }
        out.push_back("\r\n");
        return out;
    };
    struct Case {
        std::size_t size;
        bool one_write;
        bool long_line;
        std::string status;
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large";
    const Case cases[] = {
        {limit, true, false, ok},  {limit + 1, true, false, too_large},
        {limit, false, false, ok}, {limit + 1, false, false, too_large},
        {limit, true, true, ok},   {limit + 1, true, true, too_large},
        {limit, false, true, ok},  {limit + 1, false, true, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.one_write ? " in one write" : " a field a write") +
                     (c.long_line ? ", 1 KB request line" : ""));
        const std::string target = c.long_line ? "/v1/health?pad=" + std::string(1000, 'p') : "/v1/health";
        auto parts = pieces(target, c.size);
        std::string whole;
        for (const auto& part : parts)
            whole += part;
        ASSERT_EQ(whole.size(), c.size);
        RawConnection connection(bound.port());
        try {
            if (c.one_write) {
                connection.send(whole);
            } else {
                for (const auto& part : parts) {
                    connection.send(part);
                    ASSERT_TRUE(test::wait_until_read_by_server(bound.port(), connection.local_port()));
                }
            }
        } catch (const std::exception&) {
            // refused and closed before all of it was sent
        }
        EXPECT_EQ(status_line(connection.read_to_end()), c.status);
    }
    // A request line that alone fills the limit leaves no room for the rest:
    // its target is too long.
    RawConnection connection(bound.port());
    const std::string line = "GET /" + std::string(limit - 16, 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line.size(), limit);
    connection.send(line);
    ASSERT_TRUE(test::wait_until_read_by_server(bound.port(), connection.local_port()));
    try {
        connection.send("Host: " + host() + "\r\n\r\n");
    } catch (const std::exception&) {
        // refused and closed before all of it was sent
    }
    EXPECT_EQ(status_line(connection.read_to_end()), "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(health(), 200);
}

// An HTTP/2 answer the client's window keeps from going out has the body's
// time, then its stream is reset and, with nothing else open, the
// connection ends; answers held for the client count against a cap.
TEST_F(LimitsTest, Http2AnswersTheClientDoesNotReadAreTimedAndCapped)
{
    ServerLimits limits;
    limits.body_time = 1s;
    // Two health answers fit, not three.
    limits.connection_answer_bytes = 100;
    start(limits);
    auto hello_with_window = [](std::uint32_t window) {
        std::string setting = {0, 4};  // SETTINGS_INITIAL_WINDOW_SIZE
        for (int shift : {24, 16, 8, 0})
            setting += static_cast<char>((window >> shift) & 0xFF);
        return std::string(http2_preface) + frame(4, 0, 0, setting);
    };
    struct Case {
        std::string name;
        std::uint32_t window;
        int streams;
        std::vector<std::pair<int, std::uint32_t>> frames;  // HEADERS, DATA, RST_STREAM and GOAWAY in order
        int refused;                                        // answered 503 for the cap
    };
    const Case cases[] = {
        {"window shut", 0, 1, {{1, 1}, {3, 1}, {7, 0}}, 0},
        {"10 bytes of window, never updated", 10, 1, {{1, 1}, {0, 1}, {3, 1}, {7, 0}}, 0},
        {"four answers held", 0, 4, {{1, 1}, {1, 3}, {1, 5}, {1, 7}, {3, 1}, {3, 3}, {3, 5}, {3, 7}, {7, 0}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(bound.port());
        std::string sent = hello_with_window(c.window);
        for (int i = 0; i < c.streams; ++i)
            sent += h2_get(1 + 2 * i, "/v1/health");
        connection.send(sent);
        auto frames = frames_of(connection.read_to_end());
        EXPECT_TRUE(connection.closed_by_peer_now());
        std::vector<std::pair<int, std::uint32_t>> seen;
        std::vector<std::pair<int, std::uint32_t>> answers;
        int refused = 0;
        for (const auto& f : frames) {
            if (f.type == 0 || f.type == headers_frame || f.type == 3 || f.type == goaway_frame)
                seen.push_back({f.type, f.stream});
            // Every answer's header block starts with :status; 200 is the
            // static table's entry 8, anything else is spelled out.
            if (f.type == headers_frame && !f.payload.empty() && std::uint8_t(f.payload[0]) != 0x88)
                ++refused;
        }
        // The streams' answers may be ready in any order.
        std::stable_sort(seen.begin(), seen.end() - 1, [](auto a, auto b) {
            return std::pair(a.first == 3, a.second) < std::pair(b.first == 3, b.second);
        });
        EXPECT_EQ(seen, c.frames);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(goaway_error(frames), 0);
    }
    EXPECT_EQ(health(HttpVersion::http2), 200);
}

// Every malformed HTTP/1.1 request gets an answer, then the connection closes.
TEST_F(LimitsTest, MalformedRequestsAreAnsweredThenClosed)
{
    start();
    const std::string h = "Host: " + host() + "\r\n";
    const std::string patch = "PATCH /v1/routines/daily HTTP/1.1\r\n" + h + bearer() +
                              "\r\nContent-Type: application/json\r\n";
    std::string many_fields;
    for (int i = 0; i < 40; ++i)
        many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(2000, 'a') + "\r\n";
    struct Case {
        std::string name;
        std::string sent;
        std::string status;
    };
    const Case cases[] = {
        {"garbage request line", "\x01\x02 garbage\r\n\r\n", "400 Bad Request"},
        {"no target", "GET HTTP/1.1\r\n" + h + "\r\n", "400 Bad Request"},
        {"HTTP/9.9", "GET /v1/health HTTP/9.9\r\n" + h + "\r\n", "505 HTTP Version Not Supported"},
        {"NUL in the target", std::string("GET /v1/he\0alth HTTP/1.1\r\n", 27) + h + "\r\n", "400 Bad Request"},
        {"bare LF", "GET /v1/health HTTP/1.1\nHost: " + host() + "\n\n", "400 Bad Request"},
        {"header line over 64 KiB",
         "GET /v1/health HTTP/1.1\r\n" + h + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"over 64 KiB of header lines", "GET /v1/health HTTP/1.1\r\n" + h + many_fields + "\r\n",
         "431 Request Header Fields Too Large"},
        {"100,000-byte target", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", "414 URI Too Long"},
        {"Content-Length of 20 digits", patch + "Content-Length: 99999999999999999999\r\n\r\n", "400 Bad Request"},
        {"Content-Length -1", patch + "Content-Length: -1\r\n\r\n", "400 Bad Request"},
        {"two Content-Lengths", patch + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "400 Bad Request"},
        {"Content-Length with chunked", patch + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400 Bad Request"},
        {"chunk size not hex", patch + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "400 Bad Request"},
        {"chunk size overflowing", patch + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n{}\r\n",
         "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(bound.port());
        try {
            connection.send(c.sent);
        } catch (const std::exception&) {
            // answered and closed before all of it was sent
        }
        auto answer = connection.read_to_end();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
    }
    EXPECT_EQ(health(), 200);
}

// Every answer to HEAD has the GET's headers and no body, on both versions.
TEST_F(LimitsTest, HeadAnswersCarryNoBody)
{
    start();
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        long status;
    };
    const Case cases[] = {
        {"/v1/health", {bearer()}, 200},
        {"/v1/health", {}, 401},
        {"/v1/health", {"Authorization: Bearer wrong"}, 401},
        {"/v1/nowhere", {bearer()}, 404},
        {"/v1/health", {bearer(), "Host: localhost:1"}, 421},
        {"/v1/pair", {bearer()}, 405},
        {"/v1/runs/%FF", {bearer()}, 400},
    };
    for (auto version : {HttpVersion::http1, HttpVersion::http2}) {
        HttpClient client(version);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " " + std::to_string(c.status) +
                         (version == HttpVersion::http1 ? " HTTP/1.1" : " HTTP/2"));
            HttpCall call;
            call.url = url() + c.path;
            call.headers = c.headers;
            auto get = client.send(call);
            call.method = "HEAD";
            auto reply = client.send(call);
            EXPECT_EQ(reply.status, c.status) << reply.error;
            EXPECT_EQ(get.status, c.status);
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.headers["content-length"], std::to_string(get.body.size()));
            EXPECT_EQ(reply.headers["content-type"], get.headers["content-type"]);
        }
        // Nothing was left on the connection ahead of the next answer.
        HttpCall call;
        call.url = url() + "/v1/health";
        call.headers = {bearer()};
        EXPECT_EQ(client.send(call).status, 200);
        if (version == HttpVersion::http1) {
            EXPECT_EQ(client.connections_opened(), 1);
        }
    }
}

// A new stream's id must go up: a HEADERS frame on a lower idle stream is a
// connection error.
TEST_F(LimitsTest, Http2StreamIdsThatGoDownEndTheConnection)
{
    start();
    struct Case {
        std::string name;
        std::vector<std::uint32_t> streams;
        long goaway;  // -1: none before the client leaves
        int answers;
    };
    const Case cases[] = {
        {"up", {3, 5}, -1, 2},
        {"down", {5, 3}, 1, -1},
        // The session itself refuses a stream it has closed.
        {"the same twice", {3, 3}, 5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(bound.port());
        std::string sent = h2_hello();
        for (auto stream : c.streams)
            sent += h2_get(stream, "/v1/health");
        connection.send(sent);
        std::string received;
        if (c.goaway < 0) {
            // Wait for both answers, then leave.
            for (int i = 0; i < 200 && std::count(received.begin(), received.end(), '{') < c.answers; ++i) {
                std::this_thread::sleep_for(20ms);
                received += connection.read_available();
            }
        } else {
            received = connection.read_to_end();
        }
        auto frames = frames_of(received);
        EXPECT_EQ(goaway_error(frames), c.goaway);
        if (c.answers >= 0) {
            int headers = 0;
            for (const auto& frame : frames)
                headers += frame.type == headers_frame;
            EXPECT_EQ(headers, c.answers);
        }
    }
    EXPECT_EQ(health(HttpVersion::http2), 200);
}

}  // namespace
}  // namespace tavelin::sync

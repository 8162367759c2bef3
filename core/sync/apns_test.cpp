/*
 * Tests the push payloads, the checks made on a client's configuration and key, and the HTTP/2
 * transport, the last against real servers run as child processes on loopback. Each fixture test
 * gets its own folder, runtime and certificates, and send() builds a new transport, posts a fixed
 * notification and blocks until the answer is in. A Peer owns a server's process and output
 * descriptor. The Node peer prints its port and then a line for each request, so a test must read
 * those lines in the order it sent the requests. The nghttpd peer's output is not read; a test
 * knows it is up once its port accepts a connection.
 */
#include "core/sync/apns.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base/child_process.h"
#include "tests/support/interrupted.h"
#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_front.h"

namespace tavelin::sync {
namespace {

using namespace std::chrono_literals;
using Kind = ApnsError::Kind;

// Takes ownership of the key and frees it, so a caller can pass a newly generated one inline and
// must not use it afterwards.
std::string pem_of(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied into the string before BIO_free releases
    // them.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

ApnsConfig config(std::string pem)
{
    return ApnsConfig{"TEAM123456", "KEY1234567", std::move(pem), "app.tavelin.phone", false};
}

// A loopback peer as a child process whose first line is "port N" and then
// one line per request it saw.
class Peer {
public:
    explicit Peer(base::ChildProcess child) : child_(std::move(child)), out_(child_->take_output()) {}
    // The source is left with -1 as its descriptor, so its destructor does not close the one that
    // moved here. node_peer() and nghttpd() rely on this when they return a Peer inside a pair.
    Peer(Peer&& other) noexcept
        : child_(std::move(other.child_)), out_(std::exchange(other.out_, -1)), buffer_(std::move(other.buffer_))
    {
    }
    ~Peer()
    {
        if (out_ >= 0)
            ::close(out_);
    }

    // The next line, or empty after 10 s.
    std::string line()
    {
        // One deadline covers the whole line: a peer that sends a few bytes at a time does not get
        // a new 10 s with each read.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            // The buffer is searched before anything is read, since one read may bring several
            // lines. With "a\nb\n" buffered, this call returns "a" and the next returns "b"
            // without touching the descriptor.
            if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
                std::string line = buffer_.substr(0, cut);
                buffer_.erase(0, cut + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{out_, POLLIN, 0};
            if (left.count() <= 0 || ::tavelin::test::poll_within(&entry, 1, left) != 1)
                return {};
            char chunk[4096];
            const ssize_t n = ::tavelin::test::retry_interrupted([&] { return ::read(out_, chunk, sizeof chunk); });
            // End of output and a read error both give an empty line; a part of a line already
            // buffered is not returned.
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Neither waits nor consumes: the poll has a zero timeout and the byte is only peeked at, so
    // output already there stays for line().
    bool exited_early()
    {
        pollfd entry{out_, POLLIN, 0};
        char byte;
        return ::poll(&entry, 1, 0) == 1 && ::recv(out_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    // Declared before out_ because members are initialised in this order and out_ is taken from
    // the child.
    std::optional<base::ChildProcess> child_;
    int out_ = -1;
    std::string buffer_;
};

// A loopback port nothing listens on now.
std::uint16_t free_port()
{
    // The port is given up on return, so another process can take it before the caller's server
    // binds it. nghttpd() allows for that by trying again with a new port.
    test::HeldPort held;
    return held.port();
}

class ApnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = base::Runtime::create({.worker_threads = 2});
        ASSERT_TRUE(made);
        runtime = std::move(*made);
        auto certificates = test::make_test_certificates(dir.path());
        ASSERT_TRUE(certificates) << certificates.error().message;
        certs = *certificates;
    }

    // The transport is made anew for each call, so one test can use different timeouts. Trusting
    // the fixture's CA file is what lets the https peers pass certificate checks.
    ApnsResult<void> send(const std::string& url, std::chrono::milliseconds timeout = 30s)
    {
        auto transport = HttpPushTransport::create(runtime->executor(), {timeout, certs.ca_file});
        EXPECT_TRUE(transport);
        PushRequest request{url, "bearer eyJ.test.token", "app.tavelin.phone",
                            build_payload(PushKind::run_finished, "run-1", "Daily news", "Finished")};
        return runtime->block_on((*transport)->send(std::move(request)));
    }

    // A Node peer in "h2" or "https" mode, and its port.
    std::pair<Peer, std::string> node_peer(const std::string& mode)
    {
        // The child is given PATH so that env can find node.
        auto child =
            base::ChildProcess::spawn("/usr/bin/env",
                                      {"node", std::string(TAVELIN_SOURCE_DIR) + "/core/sync/testdata/push_peer.mjs",
                                       mode, certs.cert_file.string(), certs.key_file.string()},
                                      {"PATH=" + std::string(std::getenv("PATH"))},
                                      {base::ChildStream::null, base::ChildStream::pipe, base::ChildStream::null});
        EXPECT_TRUE(child);
        Peer peer(std::move(*child));
        // Reading the port line here also waits until the peer is ready to say it, and leaves only
        // request lines for the test to read.
        const std::string first = peer.line();
        EXPECT_TRUE(first.starts_with("port ")) << first;
        return {std::move(peer), "https://127.0.0.1:" + first.substr(5)};
    }

    // nghttpd serving a folder with one file "ok"; https unless `plain`.
    std::pair<Peer, std::string> nghttpd(bool plain)
    {
        std::filesystem::create_directories(dir.path() / "htdocs");
        std::ofstream(dir.path() / "htdocs" / "ok") << "delivered\n";
        // An attempt ends when the server's output closes or after 200 waits of 10 ms, about 2 s.
        // Its Peer then goes out of scope and the next attempt picks another port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::uint16_t port = free_port();
            std::vector<std::string> args{"--htdocs=" + (dir.path() / "htdocs").string()};
            if (plain)
                args.push_back("--no-tls");
            args.push_back(std::to_string(port));
            if (!plain) {
                args.push_back(certs.key_file.string());
                args.push_back(certs.cert_file.string());
            }
            auto child =
                base::ChildProcess::spawn("/usr/sbin/nghttpd", args, {},
                                          {base::ChildStream::null, base::ChildStream::pipe, base::ChildStream::null});
            EXPECT_TRUE(child);
            Peer peer(std::move(*child));
            for (int wait = 0; wait < 200 && !peer.exited_early(); ++wait) {
                if (test::RawConnection::can_connect(port))
                    return {std::move(peer),
                            std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port)};
                std::this_thread::sleep_for(10ms);
            }
        }
        ADD_FAILURE() << "nghttpd did not start";
        // A Peer cannot be made without a child, so a trivial one is returned. The empty address
        // is the sign of failure, and the caller asserts on it before sending.
        return {Peer(std::move(*base::ChildProcess::spawn("/bin/true", {}, {}))), ""};
    }

    // Declared first, so the folder is destroyed last, after the runtime whose transports were
    // given a CA file in it.
    test::TempDir dir;
    std::unique_ptr<base::Runtime> runtime;
    test::TestCertificates certs;
};

TEST(ApnsPayloadTest, BothKindsAsExactBytes)
{
    EXPECT_EQ(build_payload(PushKind::approval, "ap-1", "Sign in?", "shop.example wants to sign in").dump(),
              R"({"aps":{"alert":{"title":"Sign in?","body":"shop.example wants to sign in"},)"
              R"("category":"TAVELIN_APPROVAL"},"tavelin":{"type":"approval","id":"ap-1"}})");
    EXPECT_EQ(build_payload(PushKind::run_finished, "run-7", "Daily \"news\"", "Done \u00e9").dump(),
              "{\"aps\":{\"alert\":{\"title\":\"Daily \\\"news\\\"\",\"body\":\"Done \u00e9\"}},"
              "\"tavelin\":{\"type\":\"run_finished\",\"id\":\"run-7\"}}");
}

// No request is sent, so a null transport is enough. What is tested is the order of checks:
// missing identifiers are a configuration error, while a bad key is a provider token error.
TEST(ApnsClientTest, ConfigurationAndKeyErrors)
{
    const std::string ec = pem_of(EVP_EC_gen("P-256"));
    const std::string rsa = pem_of(EVP_RSA_gen(2048));
    const std::string required = "invalid APNs configuration: team_id, key_id and topic are required";
    struct Case {
        const char* name;
        ApnsConfig config;
        std::string error;  // empty: made; "APNs provider token: " alone: any reason after it
    };
    // Starts from the complete configuration and changes one field, so a refusal can come from
    // that field alone.
    auto with = [&](auto change) {
        ApnsConfig c = config(ec);
        change(c);
        return c;
    };
    const Case cases[] = {
        {"complete", config(ec), ""},
        {"no topic", with([](ApnsConfig& c) { c.topic.clear(); }), required},
        {"no team", with([](ApnsConfig& c) { c.team_id.clear(); }), required},
        {"no key id", with([](ApnsConfig& c) { c.key_id.clear(); }), required},
        {"not PEM", config("MHcCAQEEI..."), "APNs provider token: "},
        {"empty key", config(""), "APNs provider token: "},
        {"an RSA key", config(rsa), "APNs provider token: the key is not an elliptic-curve key"},
    };
    for (const Case& c : cases) {
        auto made = ApnsClient::with_transport(c.config, nullptr);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << c.name << ": " << made.error().display();
            continue;
        }
        ASSERT_FALSE(made) << c.name;
        EXPECT_TRUE(made.error().display().starts_with(c.error)) << c.name << ": " << made.error().display();
        // The prefix by itself would satisfy the check above for the cases that accept any reason;
        // this makes sure some text follows it.
        EXPECT_GT(made.error().display().size(), std::string("APNs provider token: ").size()) << c.name;
    }
}

// Every send here is matched by one peer.line(), even where the line is thrown away. Skipping one
// would make the later path checks compare against the wrong request.
TEST_F(ApnsTest, AnHttp2PeerSeesThePostAndItsAnswersAreTheResult)
{
    auto [peer, base] = node_peer("h2");
    auto delivered = send(base + "/ok");
    ASSERT_TRUE(delivered) << delivered.error().display();
    const auto seen = nlohmann::json::parse(peer.line());
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/ok");
    EXPECT_EQ(seen["headers"]["authorization"], "bearer eyJ.test.token");
    EXPECT_EQ(seen["headers"]["apns-topic"], "app.tavelin.phone");
    EXPECT_EQ(seen["headers"]["apns-push-type"], "alert");
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen["body"], build_payload(PushKind::run_finished, "run-1", "Daily news", "Finished").dump());

    auto rejected = send(base + "/reject");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display(),
              R"(APNs rejected the notification (403): {"reason":"BadDeviceToken","timestamp":1700000000000})");
    (void)peer.line();

    // A redirect is an answer like any other, never followed.
    auto moved = send(base + "/moved");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), (ApnsError{Kind::rejected, "moved", 301}));
    EXPECT_EQ(nlohmann::json::parse(peer.line())["path"], "/moved");

    // The 300 ms limit replaces the default 30 s so that the unanswered request fails quickly; a
    // timeout is reported as a transport error.
    auto late = send(base + "/hang", 300ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::transport);
    EXPECT_TRUE(late.error().display().starts_with("APNs transport: ")) << late.error().display();
    // The request after the redirect is the next one the peer saw: /ok was not asked for.
    EXPECT_EQ(nlohmann::json::parse(peer.line())["path"], "/hang");
}

// The peer receives the request, as its line shows, yet send() fails: the protocol version of the
// answer is checked as well as its status.
TEST_F(ApnsTest, AnHttp11AnswerIsRefusedEvenWithStatus200)
{
    auto [peer, base] = node_peer("https");
    auto answered = send(base + "/ok");
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().display(), "APNs requires HTTP/2");
    EXPECT_EQ(nlohmann::json::parse(peer.line())["path"], "/ok");
}

// Covers both ways of reaching HTTP/2 against a server other than Node. The 404 page shows that a
// rejected answer's body is kept as it stands, even when it is HTML and not JSON.
TEST_F(ApnsTest, NghttpdAnswersAFileAndItsNotFoundPage)
{
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "prior knowledge over http" : "ALPN over https");
        auto [peer, base] = nghttpd(plain);
        ASSERT_FALSE(base.empty());
        EXPECT_TRUE(send(base + "/ok"));
        auto missing = send(base + "/missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, Kind::rejected);
        EXPECT_EQ(missing.error().status, 404);
        EXPECT_TRUE(missing.error().text.starts_with("<html><head><title>404 Not Found</title>"))
            << missing.error().text;
        EXPECT_TRUE(missing.error().display().starts_with("APNs rejected the notification (404): <html>"));
    }
}

TEST_F(ApnsTest, AClosedPortIsATransportError)
{
    auto closed = send("https://127.0.0.1:" + std::to_string(free_port()) + "/3/device/abc");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Kind::transport);
    EXPECT_TRUE(closed.error().display().starts_with("APNs transport: ")) << closed.error().display();
    // In an APNs URL the last part of the path is the device token, so the path must stay out of
    // error text that may be logged or shown.
    EXPECT_EQ(closed.error().display().find("/3/device/abc"), std::string::npos) << closed.error().display();
}

}  // namespace
}  // namespace tavelin::sync

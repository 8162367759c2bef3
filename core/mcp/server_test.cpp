/*
 * Tests the tool service's Unix-socket server end to end: a blocking client speaks JSON-RPC lines
 * to a real socket file in a new temporary folder, while a fake browser stands in for the tabs and
 * an in-memory sink holds the log. The fixture owns the runtime, the audit log, the session
 * secrets and the servers it starts; its teardown must let held browser calls go first, then
 * release the servers, and only then the runtime. What the server did is read from three places:
 * the bytes or the end of the stream at the client, the captured warnings, and the file system.
 * Since warnings come from other threads, tests that cannot rely on an order poll for them up to a
 * deadline. Two tests at the end call pure functions and need no server.
 */
#include "core/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/secret.h"
#include "core/mcp/audit.h"
#include "core/mcp/service.h"
#include "core/mcp/session_cells.h"
#include "tests/support/fake_browser_driver.h"

// POSIX leaves the declaration of this variable to the program. The test that starts a child
// process passes it on as the child's environment.
extern char** environ;

namespace tavelin::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds each single wait, so a server that hangs fails a test instead of blocking it for good. It
// has to stay well above the default header timeout of 5 seconds, which one test waits out in
// full.
constexpr auto socket_deadline = 20s;

// The fixture registers this id with this secret. The secret has the 64 hex characters that the
// header rule demands, so a case that changes it can fail for one reason at a time.
const std::string agent_id = "agent-" + std::string(32, 'c');
const std::string agent_secret(64, 'd');
// The fixture gives this tab to the session "agent-other" and the next one to no session. Whether
// this address turns up in a listing is how the tests tell an unscoped connection from a scoped
// one.
const std::string other_tab_url = "https://other-session.test/";
const std::string user_tab_url = "https://user.test/";

// Ends with a line feed, so it can be joined directly to a header before it and to calls after it.
// A caller that adds keys to the object has to take the line feed off first.
std::string initialize_line(int id = 1)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
           R"("clientInfo":{"name":"server-test","version":"1"}}})"
           "\n";
}

// Two lines: the notification that completes the MCP handshake, which gets no answer, and a call
// with id 2. Callers wait for the answer with that id, so the initialize request sent before it
// must use another one.
const std::string tabs_list_call = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                                   R"("params":{"name":"tabs_list","arguments":{}}})"
                                   "\n";

// A blocking client on a real Unix socket. Every wait ends at `socket_deadline`.
class Client {
public:
    // A failed connect is not thrown: it leaves the client closed, with the reason in
    // `connect_errno_`. Later sends then fail, so a test sees "not served" rather than a crash.
    explicit Client(const fs::path& path) : Client() { connect(path); }
    // A socket that connects later: connecting takes no new descriptor.
    Client() { fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

    bool connect(const fs::path& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the array, so the path
        // stays terminated. A longer path would be cut silently; the fixture's is 28 characters,
        // such as "/tmp/tvl-srv-XXXXXX/mcp.sock".
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved before close(), which may itself change errno.
            connect_errno_ = errno;
            close();
        }
        return connected();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }

    // Tells only that the descriptor is open. For a client made without a path it is already true
    // before connect(); after a failed connect() it is false, because that closes the descriptor.
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // True once a read found the end of the stream.
    bool ended() const { return ended_; }
    int connect_errno() const { return connect_errno_; }

    // Loops because the kernel may take only part of a large message, such as the 64 KiB line. An
    // empty string sends nothing and counts as success.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has already closed would
            // raise SIGPIPE and end the whole test program instead of returning an error.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line without its line feed, or none when the stream ended or
    // the deadline passed first.
    std::optional<std::string> read_line()
    {
        // Fixed once for the whole line, so a server that trickles bytes without a line feed
        // cannot extend the wait.
        auto until = Clock::now() + socket_deadline;
        for (;;) {
            if (auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                // Bytes after the line feed stay in `pending_` for the next call, since one
                // receive can bring several lines.
                pending_.erase(0, newline + 1);
                return line;
            }
            if (fill(until) != Read::data)
                return std::nullopt;
        }
    }

    // Reads the answer with this id, skipping other lines; none when the
    // stream ended first.
    std::optional<json> read_answer(int id)
    {
        // Each line read gets a deadline of its own, so skipped lines renew the wait. Skipped
        // lines are gone: answers have to be asked for in the order they arrive.
        while (auto line = read_line()) {
            // With exceptions turned off, a line that is not JSON becomes a discarded value, which
            // is no object and is passed over. A notification has no "id", so it compares as null
            // and is passed over too.
            json message = json::parse(*line, nullptr, false);
            if (message.is_object() && message.value("id", json()) == id)
                return message;
        }
        return std::nullopt;
    }

    // True when the server ends the stream before the deadline without
    // having sent a single byte.
    bool closed_without_answer()
    {
        Read read;
        // Data does not stop the loop. It lands in `pending_`, and the check below then fails, so
        // a server that answers first and closes afterwards is told apart from one that closes in
        // silence.
        while ((read = fill(Clock::now() + socket_deadline)) == Read::data) {}
        return read == Read::ended && pending_.empty();
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    enum class Read { data, ended, timed_out };

    // Waits for one piece of input and appends it to `pending_`. It returns after the first
    // successful receive, whether or not that completes a line; read_line() calls it again with
    // the same deadline.
    Read fill(Clock::time_point until)
    {
        for (;;) {
            // Worked out anew on each pass, so a poll interrupted by a signal goes on with the
            // time that is left and not with the full wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms)
                return Read::timed_out;
            pollfd watched{fd_, POLLIN, 0};
            int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return Read::timed_out;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {  // the end of the stream, or a reset: both close it
                ended_ = true;
                return Read::ended;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
            return Read::data;
        }
    }

    int fd_ = -1;
    int connect_errno_ = 0;
    bool ended_ = false;
    std::string pending_;
};

// Sends `first_line` (when not empty), the MCP handshake and a tabs_list call
// in one write, and returns the listed tabs' text; none when the server
// closed the connection instead.
std::optional<std::string> list_tabs_after(Client& client, const std::string& first_line)
{
    // One write puts the header and the MCP messages into the stream together. The server may
    // therefore receive bytes past the first line while it looks for the header, and must hand
    // them on to MCP, or the call is never answered.
    if (!client.send(first_line + initialize_line() + tabs_list_call))
        return std::nullopt;
    auto answer = client.read_answer(2);
    if (!answer)
        return std::nullopt;
    // at() throws when the answer has no such text, for instance when it is a JSON-RPC error, so
    // that fails the test and is not mistaken for a closed connection.
    return answer->at("/result/content/0/text"_json_pointer).get<std::string>();
}

// Holds the first `held` tab listings until opened, so that their
// connections keep blocking threads busy; everything else is the fake's.
class GatedDriver final : public types::BrowserDriver {
public:
    GatedDriver(std::shared_ptr<test::FakeBrowserDriver> inner, int held) : inner_(std::move(inner)), held_(held) {}

    bool wait_until_holding(int count)
    {
        std::unique_lock guard(lock_);
        // `holding_` only grows and stops at the constructor's `held`. The tests wait for exactly
        // that total; with a smaller number the count could pass it between two wake-ups and the
        // wait would miss it.
        return changed_.wait_for(guard, socket_deadline, [&] { return holding_ == count; });
    }
    void open()
    {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

    std::vector<types::TabInfo> list_tabs() override
    {
        std::unique_lock guard(lock_);
        // Each held call uses up one place, so with held = 63 the 64th listing goes straight
        // through. Once the gate is open, a call that still takes a place no longer waits.
        if (held_ > 0) {
            --held_;
            ++holding_;
            changed_.notify_all();
            // Never longer than the deadline, so a failed test cannot hang shutdown.
            changed_.wait_for(guard, socket_deadline, [&] { return open_; });
        }
        // Released before the inner call, so that the fake's work never runs under the gate's lock
        // and listings do not queue up behind one another.
        guard.unlock();
        return inner_->list_tabs();
    }
    types::DriverResult<types::TabId> open_tab(std::string_view url, const types::OpenTabOptions& options) override
    {
        return inner_->open_tab(url, options);
    }
    types::DriverResult<void> close_tab(types::TabId tab) override { return inner_->close_tab(tab); }
    types::DriverResult<void> focus_tab(types::TabId tab) override { return inner_->focus_tab(tab); }
    types::DriverResult<std::string> cdp(types::TabId tab, std::string_view method, std::string_view params) override
    {
        return inner_->cdp(tab, method, params);
    }
    bool request_approval(const types::ApprovalRequest& request) override { return inner_->request_approval(request); }
    void withdraw_approval(const std::string& id) override { inner_->withdraw_approval(id); }
    void set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session) override
    {
        inner_->set_agent_activity(tab, session);
    }

private:
    std::shared_ptr<test::FakeBrowserDriver> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    int held_;
    int holding_ = 0;
    bool open_ = false;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Socket paths must fit in 108 bytes, so stay short and out of TMPDIR.
        char pattern[] = "/tmp/tvl-srv-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // Kept in the folder that TearDown() deletes, next to the audit log, so no test can meet
        // another one's socket file.
        socket_path = dir / "mcp.sock";

        auto created = base::Runtime::create();
        ASSERT_TRUE(created) << created.error().message;
        runtime = std::move(*created);

        auto audit = AuditLog::open(dir / "mcp-audit.jsonl");
        ASSERT_TRUE(audit) << audit.error().message;
        audit_log = std::make_shared<AuditLog>(std::move(*audit));

        // Two tabs with different owners: the first belongs to no session, the second to
        // "agent-other". No test connects as that session, so a scoped client must not see the
        // second tab.
        fake->add_tab(user_tab_url);
        fake->add_tab(other_tab_url, "", "agent-other");
        secrets.insert(agent_id, base::Secret(agent_secret));
    }

    // The order matters. Held listings are let go first, or ending the runtime could wait for them
    // until their deadline; servers go before the runtime that serves them; the folder goes last,
    // when nothing uses its files any more.
    void TearDown() override
    {
        if (gated)
            gated->open();
        servers.clear();
        runtime.reset();
        fs::remove_all(dir);
    }

    // Builds the root service that the server copies for each connection. The audit log, the
    // warnings' log and the registered secrets are the fixture's, so a test can see what any
    // connection did; the other cells start out empty.
    McpService service(std::shared_ptr<types::BrowserDriver> driver) const
    {
        return McpService::create(std::move(driver), Policy{}, audit_log, log)
            .with_routine_sites(RoutineSites())
            .with_routine_approvals(RoutineApprovals())
            .with_skip_confirmation(SkipConfirmation())
            .with_session_secrets(secrets);
    }

    // Blocks the test's thread until the server listens or has failed. The caller owns the result
    // and must let it go before the runtime ends, which a local variable in a test body does, as
    // TearDown() runs later.
    base::Result<UnixServer> serve(ServerOptions options = {}, std::optional<fs::path> path = std::nullopt,
                                   std::shared_ptr<types::BrowserDriver> driver = nullptr)
    {
        // Overwrites whatever log the caller set, so that every server's warnings reach `capture`.
        options.log = log;
        return runtime->block_on(
            serve_unix(service(driver ? std::move(driver) : fake), path.value_or(socket_path), std::move(options)));
    }

    // Starts a server that the fixture keeps until the test ends.
    void start(ServerOptions options = {}, std::shared_ptr<types::BrowserDriver> driver = nullptr)
    {
        auto server = serve(std::move(options), std::nullopt, std::move(driver));
        // A failure here returns only from start(), not from the test that called it. That test
        // goes on and then fails at its first client.
        ASSERT_TRUE(server) << server.error().message;
        servers.push_back(std::move(*server));
    }

    // Starts a server whose browser holds the first `held` tab listings
    // until the test opens it, or until it ends.
    GatedDriver& start_gated(int held)
    {
        // The fixture keeps a share of the driver so that TearDown() can open it even when the
        // test stopped early at a failed assertion.
        gated = std::make_shared<GatedDriver>(fake, held);
        start({}, gated);
        return *gated;
    }

    std::size_t warnings(std::string_view text) const { return capture->count(text); }

    fs::path dir;
    fs::path socket_path;
    std::unique_ptr<base::Runtime> runtime;
    std::shared_ptr<base::CaptureSink> capture = std::make_shared<base::CaptureSink>();
    // The members from `capture` down to `secrets` are built from one another by their
    // initializers, which run in the order of declaration. Moving `log` above `logger`, for
    // example, would make it use a pointer that is not set yet.
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{capture});
    base::Log log{logger, "mcp"};
    std::shared_ptr<AuditLog> audit_log;
    std::shared_ptr<test::FakeBrowserDriver> fake = std::make_shared<test::FakeBrowserDriver>();
    SessionSecrets secrets{log};
    std::shared_ptr<GatedDriver> gated;
    std::vector<UnixServer> servers;
};

// ---------------------------------------------------------------------------
// The first line

TEST_F(ServerTest, FirstLineDecidesHowTheConnectionIsServed)
{
    // The outcomes and how each is seen: `scoped` is served without the other session's tab,
    // `unscoped` is served with it, `bad_header` and `refused` are closed without a byte and with
    // one warning, and `not_mcp` is passed on to MCP, whose handshake then fails.
    enum class Expect { scoped, unscoped, bad_header, refused, not_mcp };
    struct Case {
        const char* name;
        std::string first_line;
        Expect expect;
        std::string warning = {};
    };
    const std::string session_rule = "tavelin-mcp: bad session header: tavelin_session must be 1-128 letters, "
                                     "digits, '-', '_' or '.'";
    const std::string secret_rule = "tavelin-mcp: bad session header: tavelin_secret must be 64 hex characters";
    const std::string refusal = "tavelin-mcp: refused a tavelin session id without its secret, or a routine that is "
                                "not running";
    const std::string handshake = "tavelin-mcp: client handshake failed: ";
    // 6 + 58 = 64 characters, so the length is right and only the case of the letters is put to
    // the test.
    const std::string upper_secret = "ABCDEF" + std::string(58, '0');
    std::string initialize = initialize_line(7);
    // Without its line feed the text ends in the closing brace. The case that adds the session key
    // cuts that brace off too and writes a longer ending.
    initialize.pop_back();
    // Several cases sit right at a limit: a 129-character id is one over, and 63 digits plus "g"
    // has the right length but a wrong character. The 65536 spaces have no line feed, so the
    // initialize request follows on the same line; leading white space leaves it valid JSON, and
    // the connection is served as one without a header.
    const Case cases[] = {
        {"an own id",
         R"({"tavelin_session":"own.id_1"})"
         "\n",
         Expect::scoped},
        {"white space around, other keys, an upper-case secret of an unregistered id",
         " {\"other\":1,\"tavelin_session\":\"own\",\"tavelin_secret\":\"" + upper_secret + "\"} \r\n", Expect::scoped},
        {"a registered secret",
         R"({"tavelin_session":")" + agent_id + R"(","tavelin_secret":")" + agent_secret + "\"}\n", Expect::scoped},
        {"no header: an initialize request", "", Expect::unscoped},
        {"an MCP message that carries the session key",
         initialize.substr(0, initialize.size() - 1) + R"(,"tavelin_session":"own"})"
                                                       "\n",
         Expect::unscoped},
        {"a line of 64 KiB without a line feed is MCP's", std::string(65536, ' '), Expect::unscoped},
        {"129-character id", R"({"tavelin_session":")" + std::string(129, 'a') + "\"}\n", Expect::bad_header,
         session_rule},
        {"id with a space",
         R"({"tavelin_session":"own id"})"
         "\n",
         Expect::bad_header, session_rule},
        {"empty id",
         R"({"tavelin_session":""})"
         "\n",
         Expect::bad_header, session_rule},
        {"id that is a number",
         R"({"tavelin_session":7})"
         "\n",
         Expect::bad_header, session_rule},
        {"63-digit secret", R"({"tavelin_session":"own","tavelin_secret":")" + std::string(63, 'a') + "\"}\n",
         Expect::bad_header, secret_rule},
        {"secret with a g", R"({"tavelin_session":"own","tavelin_secret":")" + std::string(63, 'a') + "g\"}\n",
         Expect::bad_header, secret_rule},
        {"null secret",
         R"({"tavelin_session":"own","tavelin_secret":null})"
         "\n",
         Expect::bad_header, secret_rule},
        {"numeric secret",
         R"({"tavelin_session":"own","tavelin_secret":12})"
         "\n",
         Expect::bad_header, secret_rule},
        {"reserved id without a secret",
         R"({"tavelin_session":"agent-1"})"
         "\n",
         Expect::refused, refusal},
        {"reserved id with a wrong secret",
         R"({"tavelin_session":")" + agent_id + R"(","tavelin_secret":")" + std::string(64, 'e') + "\"}\n",
         Expect::refused, refusal},
        {"an array", "[1,2]\n", Expect::not_mcp, handshake},
        {"an object without the session key",
         R"({"session":"own"})"
         "\n",
         Expect::not_mcp, handshake},
        {"broken JSON",
         R"({"tavelin_session":)"
         "\n",
         Expect::not_mcp, handshake},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server and one log, so the records of the last case must go before
        // this one's warnings are counted.
        capture->clear();
        Client client(socket_path);
        ASSERT_TRUE(client.connected());
        switch (c.expect) {
        case Expect::scoped:
        case Expect::unscoped: {
            auto listed = list_tabs_after(client, c.first_line);
            ASSERT_TRUE(listed) << "the connection was not served";
            EXPECT_NE(listed->find(user_tab_url), std::string::npos);
            // Only an unscoped connection sees another session's tab.
            EXPECT_EQ(listed->find(other_tab_url) != std::string::npos, c.expect == Expect::unscoped);
            break;
        }
        case Expect::bad_header:
        case Expect::refused:
            // A valid initialize request follows the bad header, so silence proves that the server
            // dropped the connection and not merely that it had nothing to answer.
            ASSERT_TRUE(client.send(c.first_line + initialize_line()));
            EXPECT_TRUE(client.closed_without_answer());
            ASSERT_TRUE(capture->wait_for(c.warning, socket_deadline));
            EXPECT_EQ(warnings(c.warning), 1u);
            break;
        case Expect::not_mcp:
            ASSERT_TRUE(client.send(c.first_line));
            // The client leaves without ever sending an initialize request, so the handshake
            // cannot succeed whatever is made of the line. Only the warning is checked here, not
            // how the stream ended.
            client.close();
            ASSERT_TRUE(capture->wait_for(c.warning, socket_deadline));
            break;
        }
        // Warnings name the broken rule, never the line or its secret.
        for (const base::LogRecord& record : capture->records()) {
            EXPECT_EQ(record.message.find(agent_secret), std::string::npos);
            // The refused headers all contain a brace, so a brace in a warning would mean that the
            // line was copied into it. Handshake warnings end in a text the header rules do not
            // shape, so for them only the secret is looked for.
            if (c.expect != Expect::not_mcp) {
                EXPECT_EQ(record.message.find('{'), std::string::npos) << record.message;
            }
        }
    }
}

TEST_F(ServerTest, AHeaderIsAuditedAsTheConnectionsSession)
{
    start();
    Client client(socket_path);
    ASSERT_TRUE(list_tabs_after(client, R"({"tavelin_session":"own"})"
                                        "\n"));

    // Read straight after the answer, without waiting: the entry has to be in the file before the
    // client hears the result.
    std::ifstream audit(dir / "mcp-audit.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(audit, line));
    json entry = json::parse(line);
    EXPECT_EQ(entry["tool"], "tabs_list");
    // This is the name from the clientInfo of the initialize request, while the session below
    // comes from the header. The detail is compared as a whole, so an extra key in it would fail
    // too.
    EXPECT_EQ(entry["client"], "server-test");
    EXPECT_EQ(entry["detail"], json({{"session", "own"}}));
}

// A session's call waiting for the user is cancelled by its client: the
// request is withdrawn from the browser, the call is audited as left, and no
// answer is sent. Many rounds, since the cancellation meets the approval's
// blocking call at any point of its hand-over.
TEST_F(ServerTest, ACallCancelledWhileItsApprovalWaitsIsWithdrawn)
{
    // Stands for a user who never decides: the handler blocks the approval call until that very
    // request is withdrawn, then denies it. It captures a plain pointer, because a shared one
    // stored inside the fake would keep the fake alive for good.
    fake->set_approval_handler([driver = fake.get()](const types::ApprovalRequest& request) {
        (void)driver->wait_for_withdrawal(request.id, socket_deadline);
        return false;
    });
    start();
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Client client(socket_path);
        ASSERT_TRUE(client.send(R"({"tavelin_session":"own"})"
                                "\n" +
                                initialize_line()));
        ASSERT_TRUE(client.read_answer(1));
        ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                                R"("params":{"name":"tab_close","arguments":{"tab":1}}})"
                                "\n"));
        // The fake collects requests over all rounds, so round 0 waits for one and round 19 for
        // twenty. Only after this wait is the last entry sure to be this round's.
        ASSERT_TRUE(fake->wait_for_approval_requests(std::size_t(round) + 1, socket_deadline));
        const std::string id = fake->approval_requests().back().id;
        // The requestId repeats the 7 of the call above; that number is what ties the cancellation
        // to the waiting call.
        ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"
                                "\n"));
        EXPECT_TRUE(fake->wait_for_withdrawal(id, socket_deadline)) << "the cancelled call's request was not withdrawn";
    }
}

TEST_F(ServerTest, SilentClientIsClosedAfterTheHeaderTimeout)
{
    start(ServerOptions{.log = log, .header_timeout = 100ms});
    // The message names 5 seconds even though this server waits only 100 ms, since its wording
    // does not follow the option.
    const std::string timed_out = "tavelin-mcp: bad session header: no first line within 5 seconds";

    Client silent(socket_path);
    EXPECT_TRUE(silent.closed_without_answer());
    // A line that never ends is no better.
    Client unfinished(socket_path);
    // A complete header apart from its line feed. The server cannot tell that no more is coming,
    // so it must treat it like silence.
    ASSERT_TRUE(unfinished.send(R"({"tavelin_session":"own"})"));
    EXPECT_TRUE(unfinished.closed_without_answer());

    auto until = Clock::now() + socket_deadline;
    // The client can see the close before the warning is recorded, so the count is polled. The
    // check after the loop asks for exactly two, one for each client.
    while (warnings(timed_out) < 2 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(warnings(timed_out), 2u);
}

// Runs with the default options and so really takes about 5 seconds, the only test here of the
// timeout the product uses.
TEST_F(ServerTest, SilentClientIsClosedAtFiveSeconds)
{
    start();
    Client silent(socket_path);
    EXPECT_TRUE(silent.closed_without_answer());
    EXPECT_TRUE(capture->wait_for("tavelin-mcp: bad session header: no first line within 5 seconds", socket_deadline));
}

// ---------------------------------------------------------------------------
// The connection limit

TEST_F(ServerTest, The65thClientIsClosedAndTheNextIsServedOnceOneEnds)
{
    // The clients below send nothing. With the default 5 seconds the first of them could time out
    // while the rest still connect, freeing a place and letting the 65th in.
    start(ServerOptions{.log = log, .header_timeout = 60s});
    const std::string full = "tavelin-mcp: 64 clients already connected; closing a new one";
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(socket_path));
        ASSERT_TRUE(clients.back()->connected());
    }
    // Connections are accepted in order, so this one finds every permit taken.
    Client extra(socket_path);
    EXPECT_TRUE(extra.closed_without_answer());
    // Checked without a wait, so the server has to log the refusal before it closes the
    // connection.
    EXPECT_EQ(warnings(full), 1u);

    clients.front()->close();
    ASSERT_TRUE(capture->wait_for("tavelin-mcp: client handshake failed: ", socket_deadline));
    // The permit comes back as the ended connection's task unwinds, just
    // after its warning; until then a newcomer may still be turned away.
    std::optional<std::string> listed;
    auto until = Clock::now() + socket_deadline;
    // Each try uses a new client, because one that was turned away is closed for good. The last
    // try's client is destroyed at the end of its pass and gives its own place back.
    while (!listed && Clock::now() < until) {
        Client next(socket_path);
        listed = list_tabs_after(next, "");
    }
    EXPECT_TRUE(listed) << "no client was served after one ended";
}

TEST_F(ServerTest, ClientsThatLeaveAtOnceGiveTheirPermitsBack)
{
    // With four rounds against a limit of two, places that were not given back would run out after
    // the second round. The second place also covers the short time between a round's warning and
    // the return of its permit.
    start(ServerOptions{.log = log, .max_connections = 2});
    const std::string handshake = "tavelin-mcp: client handshake failed: ";
    for (std::size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        {
            Client leaving(socket_path);
            ASSERT_TRUE(leaving.connected());
        }
        auto until = Clock::now() + socket_deadline;
        // Each round waits for its own warning before the next one starts, so that the clients
        // leave one after another and never meet the limit together.
        while (warnings(handshake) < round && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(warnings(handshake), round);
    }
    Client client(socket_path);
    EXPECT_TRUE(list_tabs_after(client, ""));
    // The final client could also have been served if an earlier one had been turned away; this
    // rules that out.
    EXPECT_EQ(warnings("clients already connected"), 0u);
}

TEST_F(ServerTest, CallsBlockedInTheBrowserDoNotStopTheLastConnection)
{
    // One less than the default limit of 64, so exactly one place is left for the client that must
    // still be answered. The browser holds just these 63 listings and lets the next one through.
    constexpr int blocked = 63;
    GatedDriver& browser = start_gated(blocked);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < blocked; ++i) {
        clients.push_back(std::make_unique<Client>(socket_path));
        ASSERT_TRUE(clients.back()->send(initialize_line() + tabs_list_call));
    }
    // Until all 63 listings are held, the last client's own call could take a place at the gate
    // and block, and the test would prove nothing.
    ASSERT_TRUE(browser.wait_until_holding(blocked));

    Client last(socket_path);
    EXPECT_TRUE(list_tabs_after(last, "")) << "the 64th connection was not answered";

    browser.open();
    for (auto& client : clients)
        EXPECT_TRUE(client->read_answer(2));
}

TEST_F(ServerTest, CallsSentBeforeTheClientEndsItsInputAreAllAnswered)
{
    constexpr int calls = 50;
    GatedDriver& browser = start_gated(calls);

    Client client(socket_path);
    std::string pipelined = initialize_line() + R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                "\n";
    // The calls get the ids 100 to 149, apart from the 1 of the initialize request, so that the
    // answers can be counted by id.
    for (int id = 100; id < 100 + calls; ++id)
        pipelined += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"tabs_list","arguments":{}}})"
                     "\n";
    ASSERT_TRUE(client.send(pipelined));
    // Closes only the sending half. The server reads the end of the input, but the client can
    // still receive, so the answers it owes have somewhere to go.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    // Every call is held in the browser while the server meets the end of
    // the input.
    ASSERT_TRUE(browser.wait_until_holding(calls));
    browser.open();

    ASSERT_TRUE(client.read_answer(1));
    std::set<int> answered;
    // The loop ends at the end of the stream or at the deadline; the check of ended() after it
    // tells the two apart and shows that the server closes once it has answered everything.
    while (auto line = client.read_line()) {
        json answer = json::parse(*line);
        EXPECT_EQ(answer["result"]["isError"], false) << *line;
        answered.insert(answer["id"].get<int>());
    }
    EXPECT_TRUE(client.ended());
    // Fifty different ids with 100 as the smallest and 149 as the largest can only be the whole
    // range, so these three checks together show that no call was lost.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
    EXPECT_EQ(*answered.begin(), 100);
    EXPECT_EQ(*answered.rbegin(), 100 + calls - 1);
}

// ---------------------------------------------------------------------------
// The socket file

TEST_F(ServerTest, StaleFileAtThePathIsReplaced)
{
    struct Case {
        const char* name;
        void (*leave_behind)(const fs::path&);
    };
    const Case cases[] = {
        {"a socket nobody listens on",
         [](const fs::path& path) {
             // Binding creates the file, and closing the descriptor does not remove it. As the
             // socket never listens, a connect to it is refused, which is how a dead server's file
             // differs from a live one.
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);  // a crash: the file stays
         }},
        {"a regular file", [](const fs::path& path) { std::ofstream(path) << "left over"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave_behind(socket_path);
        // symlink_status looks at the entry itself and does not follow a link, so whatever lies at
        // the path is noticed.
        ASSERT_TRUE(fs::exists(fs::symlink_status(socket_path)));
        {
            auto server = serve();
            ASSERT_TRUE(server) << server.error().message;
            Client client(socket_path);
            EXPECT_TRUE(list_tabs_after(client, ""));
        }
        // The server went out of scope with the block above. An empty path here also means that
        // the next case starts clean.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    }
}

TEST_F(ServerTest, ALiveServerIsNotReplaced)
{
    start();
    auto second = serve();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, base::ErrorCode::already_exists);
    EXPECT_EQ(second.error().message, "another process is serving " + socket_path.string());

    // The failed second start must leave the first server's file alone: a new client finds the
    // server through that path, so it would fail if the file had been removed or replaced.
    Client client(socket_path);
    EXPECT_TRUE(list_tabs_after(client, "")) << "the first server stopped serving";
}

TEST_F(ServerTest, SocketIsPrivateToTheUser)
{
    struct Case {
        const char* name;
        fs::path folder;
        std::optional<fs::perms> existing;
    };
    // The first case needs two levels created, "a" and then "b". The second starts as 0755 and
    // must end as 0700, so setting the mode only on creation would not be enough. fs::permissions
    // sets the mode exactly, whatever the process's umask.
    const Case cases[] = {
        {"missing folders are created", dir / "a" / "b", std::nullopt},
        {"an open folder is closed", dir / "open",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existing) {
            fs::create_directories(c.folder);
            fs::permissions(c.folder, *c.existing);
        }
        auto server = serve({}, c.folder / "mcp.sock");
        ASSERT_TRUE(server) << server.error().message;
        struct stat info {};
        ASSERT_EQ(::stat(c.folder.c_str(), &info), 0);
        // The mask 07777 also covers the set-id and sticky bits, so a mode with one of those added
        // would fail.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat((c.folder / "mcp.sock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(ServerTest, ReleasingTheServerRemovesTheSocket)
{
    {
        auto server = serve();
        ASSERT_TRUE(server) << server.error().message;
        // Moving must hand over the duty to remove the file. Both objects are destroyed at the end
        // of the block, `moved` first, and the emptied one must do no harm.
        UnixServer moved = std::move(*server);
        EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path)));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    Client late(socket_path);
    EXPECT_FALSE(late.connected());
    // ENOENT means that the file itself is gone. A file left behind without a listener would give
    // ECONNREFUSED instead.
    EXPECT_EQ(late.connect_errno(), ENOENT);

    // Nothing is left to stop the next start.
    start();
    Client client(socket_path);
    EXPECT_TRUE(list_tabs_after(client, ""));
}

TEST_F(ServerTest, ProcessesStartedLaterInheritNoSocket)
{
    start();
    // Kept open while the child starts, so that the process holds both the listening socket and an
    // accepted one, the two that could leak.
    Client client(socket_path);
    ASSERT_TRUE(list_tabs_after(client, ""));

    // A child that names every descriptor it holds.
    int output[2];
    // Both ends close on exec, so the child gets neither directly. The copy made onto its standard
    // output below does not carry that flag and is the one pipe it keeps.
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The shell expands $$ to its own process id, so readlink, though a process of its own, names
    // the descriptors the shell inherited.
    const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string held;
    char chunk[4096];
    ssize_t n;
    // Reads until the last writing end is closed. The parent closed its own end above; otherwise
    // this loop would never end, even after the child has exited.
    while ((n = ::read(output[0], chunk, sizeof chunk)) > 0)
        held.append(chunk, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Guards the next check: the child's standard output must show up as a pipe, otherwise an
    // empty listing would pass as "no sockets".
    EXPECT_NE(held.find("pipe:"), std::string::npos) << "the child listed nothing";
    EXPECT_EQ(held.find("socket:"), std::string::npos) << held;
}

TEST_F(ServerTest, FailureToBindIsReported)
{
    // A name of 120 characters is fine for the file system but not for the 108 bytes of a socket
    // address, so the folder can be prepared and the failure comes from the listening step.
    fs::path too_long = dir / std::string(120, 'x');
    auto server = serve({}, too_long);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, base::ErrorCode::io);
    EXPECT_NE(server.error().message.find("cannot listen on"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Failed accepts

// Lowers this process's soft descriptor limit below every descriptor it has,
// so that no thread can open another, until restored or destroyed.
//
// The sanitizer checks the object of a polymorphic call by opening a pipe the
// first time it meets the object's type; with no descriptor left that check
// fails and stops the test. So every kind of such call that the server and
// this test make while descriptors are out is made once before: a warning
// through the test's log sink, a read of the sink, and the text of a system
// error code. The caller also makes sure that no connection is still being
// served or torn down, and that every thread of one has left (the runtime
// has joined it), since a thread's start and end meet types of their own.
class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(const base::Log& log, const base::CaptureSink& capture)
    {
        // These three calls have to come before the limit is lowered. The warning's text shares
        // nothing with "accept failed", so the counts the test compares are not disturbed.
        log.warning("descriptors run out now");
        (void)capture.count("");
        (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();

        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        rlimit lowered = saved_;
        // Descriptors that are already open keep working; only new ones fail, with EMFILE. The
        // hard limit is left as it was, so the soft one can be raised again without special
        // rights.
        lowered.rlim_cur = 0;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    ~DescriptorsExhausted() { restore(); }

    bool lowered() const { return lowered_; }
    void restore()
    {
        // Acts only when lowering succeeded, because otherwise `saved_` may never have been
        // filled. Clearing the flag makes a second call harmless.
        if (lowered_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

// Serves `client` a tool call, ends its input and waits until the server has
// closed the connection, so that nothing of it still runs on the server.
void serve_to_the_end(Client& client)
{
    EXPECT_TRUE(list_tabs_after(client, "")) << "the client was not served";
    ::shutdown(client.fd(), SHUT_WR);
    // No line can mean the end of the stream or a deadline that passed, so the check of ended()
    // after it is needed to show that the server really closed the connection.
    EXPECT_FALSE(client.read_line()) << "the server sent more";
    EXPECT_TRUE(client.ended()) << "the server did not close the connection";
}

TEST_F(ServerTest, RunningOutOfDescriptorsLogsOnceAndServesWhenTheyAreBack)
{
    // The pauses run 1, 2, 4, 4 ms and so on, which leaves room for about two dozen retries in the
    // 100 ms that the test waits below.
    start(ServerOptions{.log = log, .accept_retry_first = 1ms, .accept_retry_cap = 4ms});
    const std::string failed = "tavelin-mcp: accept failed: ";
    // Whole connections first, from the header to the last clean-up, so that
    // the types they meet are known before any descriptor runs out. The
    // second one gives the clean-up of the first time to end.
    for (int warm = 0; warm < 2; ++warm) {
        Client client(socket_path);
        serve_to_the_end(client);
    }

    // The first run shows that repeated failures are logged once; the second shows that the accept
    // in between reset this, so the count must go from 1 to 2.
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto joined = Clock::now() + socket_deadline;
        // Meets what DescriptorsExhausted asks of its caller: no connection's loop or thread may
        // be left when the limit drops.
        while (runtime->dedicated_loop_count() > 0 && Clock::now() < joined)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(runtime->dedicated_loop_count(), 0u) << "a connection's threads never left";
        Client client;
        {
            DescriptorsExhausted exhausted(log, *capture);
            ASSERT_TRUE(exhausted.lowered()) << std::strerror(errno);
            // Connecting succeeds although the server cannot accept: the kernel queues the
            // connection at the listening socket, where it waits until accepting works again.
            ASSERT_TRUE(client.connect(socket_path)) << std::strerror(client.connect_errno());
            auto until = Clock::now() + socket_deadline;
            while (warnings(failed) < run && Clock::now() < until)
                std::this_thread::sleep_for(5ms);
            ASSERT_GE(warnings(failed), run) << "the server never failed to accept";
            // Room for many retries: at once, each would have logged again.
            std::this_thread::sleep_for(100ms);
        }
        // The queued client is taken once descriptors are free, and a
        // successful accept ends the run, so the next one is logged anew.
        serve_to_the_end(client);
        EXPECT_EQ(warnings(failed), run);
    }
    for (const base::LogRecord& record : capture->records()) {
        if (record.message.starts_with(failed)) {
            // The whole message is compared, so the warning must carry the system's own text for
            // running out of descriptors and nothing more.
            EXPECT_EQ(record.message, failed + std::strerror(EMFILE));
        }
    }
}

// Each connection has a loop and threads of its own; they end with it,
// however the client left, so a long-running core keeps none of them.
TEST_F(ServerTest, AConnectionsLoopEndsWithTheConnection)
{
    start(ServerOptions{.log = log});
    {
        // Three clients at different stages: one served and ended in good order, one that never
        // reads the answers to its call, and one still connected when the block ends and closes
        // them all.
        Client served(socket_path);
        serve_to_the_end(served);
        Client gone(socket_path);
        ASSERT_TRUE(gone.send(initialize_line() + tabs_list_call));
        Client open(socket_path);
        EXPECT_TRUE(list_tabs_after(open, ""));
        // `open` still has its connection here, so at least one loop must exist. Without this, the
        // final zero could come from a counter that never moves.
        EXPECT_GE(runtime->dedicated_loop_count(), 1u);
    }
    auto until = Clock::now() + socket_deadline;
    while (runtime->dedicated_loop_count() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runtime->dedicated_loop_count(), 0u);
}

TEST(AcceptRetryPause, GrowsFromTheFirstPauseToTheCap)
{
    struct Case {
        std::size_t failures;
        std::chrono::milliseconds first;
        std::chrono::milliseconds cap;
        std::chrono::milliseconds pause;
    };
    // From the second failure on the pause is first * 2^(failures - 1), so 7 failures give 10 * 64
    // = 640 ms, and 8 would give 1280 and are held at 1000. The largest possible count must reach
    // the cap without overflowing, a cap below the first pause wins at once, and a first pause of
    // zero stays zero.
    const Case cases[] = {
        {0, 10ms, 1000ms, 0ms},   {1, 10ms, 1000ms, 10ms},   {2, 10ms, 1000ms, 20ms},
        {7, 10ms, 1000ms, 640ms}, {8, 10ms, 1000ms, 1000ms}, {static_cast<std::size_t>(-1), 10ms, 1000ms, 1000ms},
        {1, 50ms, 20ms, 20ms},    {3, 0ms, 1000ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(accept_retry_pause(c.failures, c.first, c.cap), c.pause);
    }
}

// ---------------------------------------------------------------------------
// The peer's user

TEST(PeerRefusal, OnlyTheServersOwnUserIsAdmitted)
{
    struct Case {
        std::optional<uid_t> peer;
        uid_t own;
        std::optional<std::string> refusal;
    };
    // Only equal ids pass, and root has no special standing in either direction: uid 0 is refused
    // by user 1000, and user 1000 by a server that runs as root. An unknown uid is refused as
    // well, with a message of its own.
    const Case cases[] = {
        {1000, 1000, std::nullopt},
        {0, 0, std::nullopt},
        {0, 1000, "tavelin-mcp: refused a connection from uid 0, not this user's"},
        {1001, 1000, "tavelin-mcp: refused a connection from uid 1001, not this user's"},
        {1000, 0, "tavelin-mcp: refused a connection from uid 1000, not this user's"},
        {std::nullopt, 1000, "tavelin-mcp: refused a connection whose peer uid could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer ? std::to_string(*c.peer) : "unknown");
        EXPECT_EQ(peer_refusal(c.peer, c.own), c.refusal);
    }
}

}  // namespace
}  // namespace tavelin::mcp

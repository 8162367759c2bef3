/*
 * Runs serve_mcp against a real Unix socket pair: the test thread plays the client with blocking
 * calls, while the server and its tool calls run on a base::Runtime. start() makes the pair and
 * spawns serve(), which awaits serve_mcp, closes the server's socket and then hands the result to
 * the promise behind served(). TestHandler is shared by both sides, so its counters are atomic and
 * its promises tell the test thread when a call has started or was cancelled. A test has to end
 * the connection, by closing, half-closing, cancelling or breaking the protocol, before it calls
 * served(), and has to call served() before it starts another connection.
 */
#include "core/mcp/mcp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/json_rpc.h"
#include "core/mcp/json_text_test_texts.h"
#include "tests/support/interrupted.h"

namespace tavelin::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Every wait in these tests ends by call_deadline and fails rather than hangs.
constexpr auto call_deadline = 20s;

constexpr std::string_view test_instructions = "Drive the test tabs.";

// The returned line ends in its "\n" and can be sent as it is. The name and version given here
// come back from the echo tool as "tester/9.1", so the expected texts below depend on them.
std::string initialize_line(std::string_view version = "2025-06-18", int id = 1)
{
    json request = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", version},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "tester"}, {"version", "9.1"}}}}}};
    return request.dump() + "\n";
}

// A null `params` leaves the member out instead of sending "params":null. `id` is a json value so
// that a test can choose its type: 41 and "41" are different ids.
std::string request_line(const json& id, std::string_view method, const json& params = nullptr)
{
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null())
        request["params"] = params;
    return request.dump() + "\n";
}

// Null `arguments` are left out, as in request_line. A test that needs a literal "arguments":null
// on the wire builds its params itself and calls request_line.
std::string call_line(const json& id, std::string_view tool, const json& arguments = nullptr)
{
    json params = {{"name", tool}};
    if (!arguments.is_null())
        params["arguments"] = arguments;
    return request_line(id, "tools/call", params);
}

using test_texts::tricky_texts;

// A handler whose tools exercise what the server must do around a call.
class TestHandler final : public McpHandler {
public:
    ServerInfo server_info() const override { return {"tavelin", "0.1.0", std::string(test_instructions)}; }

    // The names differ on purpose from those of has_tool: "tab_open" is listed here but unknown
    // there, which lets a test call a listed name and still get "tool not found".
    nlohmann::ordered_json tool_list() const override
    {
        // Deliberately unsorted: the server orders the list.
        nlohmann::ordered_json tools = nlohmann::ordered_json::array();
        for (const char* name : {"tabs_list", "tab_open", "slow", "Zed", "echo", "block", "scroll", "screenshot"})
            tools.push_back({{"name", name}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}});
        return tools;
    }

    bool has_tool(std::string_view name) const override
    {
        // std::less<> makes the lookup transparent, so contains() takes the string_view without
        // building a std::string.
        static const std::set<std::string, std::less<>> tools = {"echo", "fail",  "refuse", "image", "boom",
                                                                 "slow", "block", "later",  "texts"};
        return tools.contains(name);
    }

    base::Task<tl::expected<ToolResult, RpcError>> call_tool(RequestContext context, std::string name,
                                                             std::optional<json> arguments) override
    {
        if (name == "echo") {
            // Writes the client as name/version, or "none" without clientInfo, so that a test can
            // see which RequestContext reached the call.
            std::string client = context.client ? context.client->name + "/" + context.client->version : "none";
            co_return ToolResult{
                {ContentItem::of_text((arguments ? arguments->dump() : "no arguments") + " from " + client)}};
        }
        if (name == "fail")
            co_return ToolResult{{ContentItem::of_text("tab 3 not found")}, true};
        if (name == "refuse")
            co_return tl::unexpected(RpcError{-32602, "failed to deserialize parameters: missing field `tab`"});
        // ToolResultLinesAreWhatTheJsonWriterWrites builds the same content by hand. The image
        // first, then tricky_texts in order, and the true error flag must stay in step with it.
        if (name == "texts") {
            ToolResult result{{ContentItem::of_image("iVBORw0K+/=", "image/png")}, true};
            for (const std::string& text : tricky_texts)
                result.content.push_back(ContentItem::of_text(text));
            co_return result;
        }
        // The byte 0xff cannot occur in UTF-8, so the answer can be valid JSON only if the server
        // replaces it. The test expects U+FFFD in its place.
        if (name == "image")
            co_return ToolResult{
                {ContentItem::of_image("iVBORw0K", "image/png"), ContentItem::of_text("bad \xff byte")}};
        // Thrown inside the coroutine, so it comes out where the returned task is awaited, not
        // where call_tool is called.
        if (name == "boom")
            throw std::runtime_error("a bug in a tool");
        if (name == "slow")
            co_return co_await slow();
        if (name == "later") {
            std::string text = arguments ? arguments->dump() : "";
            auto answer = co_await later(std::move(text));
            co_return answer;
        }
        // "block" is the one name of has_tool not handled above. A name added there without a
        // branch here would end up blocking too.
        co_return co_await block();
    }

    // Each slow call waits until the other one has started, so two of them
    // finish only when they run at the same time.
    base::Task<tl::expected<ToolResult, RpcError>> slow()
    {
        // The count is not reset after a call, so a third slow call on the same handler would find
        // it at 2 or more and return at once. Each test has its own fixture and so its own
        // handler.
        ++slow_started;
        auto give_up = std::chrono::steady_clock::now() + call_deadline;
        // The wait has to be a co_await: calls of one connection take turns on one executor, so a
        // blocking wait here would keep the second call from starting and raising the count. The
        // deadline lets a server that runs calls one by one answer "alone" instead of hanging.
        while (slow_started < 2 && std::chrono::steady_clock::now() < give_up)
            co_await base::sleep_for(1ms);
        // A large answer, so that interleaved writes would show.
        std::string text = (slow_started >= 2 ? "together " : "alone ") + std::string(512 * 1024, 'x');
        co_return ToolResult{{ContentItem::of_text(std::move(text))}};
    }

    // Answers `text` after a short blocking call, as a browser call would.
    base::Task<tl::expected<ToolResult, RpcError>> later(std::string text)
    {
        // The sleep happens on a blocking thread, so the coroutine is suspended meanwhile and
        // other calls of the connection can overtake it. A cancelled wait comes back as an error
        // value here, not as an exception.
        auto slept = co_await base::Runtime::current()->spawn_blocking([] { std::this_thread::sleep_for(2ms); });
        if (!slept)
            co_return tl::unexpected(RpcError{-32603, slept.error().message});
        // Named: g++ 12 destroys a braced temporary twice in a coroutine.
        ToolResult result;
        result.content.push_back(ContentItem::of_text(std::move(text)));
        co_return result;
    }

    // Runs until cancelled, and records that it was.
    base::Task<tl::expected<ToolResult, RpcError>> block()
    {
        // A promise can be set once, and a second set_value throws. A test that runs block() again
        // must first put fresh promises into the handler.
        block_started.set_value();
        try {
            // Far longer than call_deadline, so within a test the wait ends through cancellation.
            co_await base::sleep_for(24h);
        } catch (...) {
            // Counted before the promise is set, so a test woken by block_cancelled already sees
            // the new count.
            ++block_cancelled_count;
            block_cancelled.set_value();
            // Rethrown so that the cancellation goes on to the server, which would otherwise get a
            // normal "woke up" result.
            throw;
        }
        co_return ToolResult{{ContentItem::of_text("woke up")}};
    }

    // Raised on runtime threads; the atomics below let the test thread read a count without a
    // lock.
    std::atomic<int> slow_started = 0;
    std::promise<void> block_started;
    std::promise<void> block_cancelled;
    std::atomic<int> block_cancelled_count = 0;
};

// The client end of the connection, driven with plain blocking calls and
// poll() deadlines from the test thread.
class Client {
public:
    // Takes ownership of `fd`, which close() or the destructor closes.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }

    // The ASSERTs return from this function alone, so after a failed send the test body carries on
    // and its later reads fail as well.
    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ASSERT_TRUE(wait_for(POLLOUT)) << "the server stopped reading";
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process. The call may take just part of the bytes,
            // hence the loop.
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(sent, 0) << "send failed";
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Returns the next line without its "\n", or nullopt at the end of the stream.
    std::optional<std::string> read_line()
    {
        while (true) {
            // One recv can bring several lines or a part of one. The buffer is searched before the
            // socket is polled, because a line that is already here would not make the socket
            // readable again.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // A timeout also returns nullopt, after recording a failure, so loops over read_line
            // end instead of waiting again.
            if (!wait_for(POLLIN)) {
                ADD_FAILURE() << "no line from the server in time";
                return std::nullopt;
            }
            char chunk[65536];
            ssize_t got = ::tavelin::test::retry_interrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
            // An error such as a reset counts as the end of the stream, just like 0. Bytes of an
            // unfinished last line stay in buffer_ and are not returned.
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Returns the next message, checked to be a whole JSON-RPC 2.0 response.
    json read_message()
    {
        std::optional<std::string> line = read_line();
        if (!line) {
            ADD_FAILURE() << "the stream ended";
            // A null json turns into an object when a non-const one is indexed by a key, so a
            // caller's answer["id"] gives null and its comparison fails instead of crashing.
            return nullptr;
        }
        // The false turns exceptions off: text that does not parse gives a discarded value, which
        // the next line reports together with the start of the text.
        json message = json::parse(*line, nullptr, false);
        EXPECT_FALSE(message.is_discarded()) << "not a whole JSON line: " << line->substr(0, 200);
        EXPECT_EQ(message.value("jsonrpc", ""), "2.0");
        EXPECT_TRUE(message.contains("id"));
        // Two bools that differ mean that exactly one of "result" and "error" is present.
        EXPECT_NE(message.contains("result"), message.contains("error")) << *line;
        return message;
    }

    // Takes the next message whatever its id, so it fits only while no other answer is
    // outstanding. Tests with several calls in flight use send and read_message.
    json request(const std::string& line)
    {
        send(line);
        return read_message();
    }

    // Returns every line left until the server ends the stream.
    std::vector<std::string> read_to_end()
    {
        std::vector<std::string> lines;
        // poll ignores a negative descriptor, so reading after close() would wait out the full
        // deadline and record a failure. Returning at once lets a test call this whether or not it
        // closed the client.
        if (fd_ < 0)
            return lines;
        while (std::optional<std::string> line = read_line())
            lines.push_back(std::move(*line));
        return lines;
    }

    // Ends the client's input but leaves its reading side open, so answers to calls already sent
    // can still arrive.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close(), such as the destructor's, do nothing. The old number may by then
        // belong to another descriptor of the process.
        fd_ = -1;
    }

private:
    bool wait_for(short events)
    {
        pollfd p{fd_, events, 0};
        // poll reports a hang-up or an error even when it was not asked for, so a closed
        // connection also ends the wait, and the following send or recv then shows what happened.
        return ::tavelin::test::poll_within(&p, 1, std::chrono::milliseconds(call_deadline)) == 1;
    }

    int fd_;
    // Bytes received but not yet returned as lines; they carry over from one read_line to the
    // next.
    std::string buffer_;
};

// Leaves `log` at its default, since start() puts the fixture's log in.
ServeOptions with_line_limit(std::size_t max_line_bytes)
{
    ServeOptions options;
    options.max_line_bytes = max_line_bytes;
    return options;
}

// Waits without consuming the future, so it can be asked again.
bool ready(std::future<void>& future)
{
    return future.wait_for(call_deadline) == std::future_status::ready;
}

// The members belong to one test but outlast a single connection: the handler's counters, the
// token and the collected warnings carry over when a test calls start() repeatedly.
class McpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto runtime = base::Runtime::create({.worker_threads = 4});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use runtime_
        // without a check.
        ASSERT_TRUE(runtime) << runtime.error().message;
        runtime_ = std::move(*runtime);
    }

    void TearDown() override
    {
        // served_ is invalid when no connection was started or when served() has already taken the
        // result. Otherwise the server may still be running, as after a test that leaves its
        // client open, and it uses handler_ and server_socket_, so it is cancelled and waited for
        // first.
        if (served_.valid() && served_.wait_for(0s) != std::future_status::ready) {
            cancel_.cancel();
            EXPECT_EQ(served_.wait_for(call_deadline), std::future_status::ready);
        }
        runtime_.reset();
    }

    // Connects a client and serves it in the background.
    Client& start(std::string replay = {}, ServeOptions options = {})
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Replacing the client closes the previous one and invalidates the reference that an
        // earlier start() returned.
        client_ = std::make_unique<Client>(fds[0]);
        // The previous socket is destroyed here, so the serve() that used it must have finished.
        // That is why tests with several connections call served() between them.
        server_socket_ = std::make_unique<asio::local::stream_protocol::socket>(runtime_->executor(),
                                                                                asio::local::stream_protocol(), fds[1]);
        // Shared with the coroutine, which fulfils the promise after this function has returned.
        auto done = std::make_shared<std::promise<base::Result<void>>>();
        served_ = done->get_future();
        // Overrides any log the caller set, so warnings_ sees what the server logs.
        options.log = log_;
        runtime_->spawn(serve(std::move(replay), std::move(options), done));
        return *client_;
    }

    // What serve_mcp returned, once it has.
    base::Result<void> served()
    {
        // On a timeout the future stays valid, so TearDown still cancels the server and waits for
        // it.
        if (served_.wait_for(call_deadline) != std::future_status::ready) {
            ADD_FAILURE() << "serve_mcp did not return";
            return base::make_error(base::ErrorCode::timed_out, "serve_mcp did not return");
        }
        // get() empties the future, so this works once for each start(), and TearDown then knows
        // there is nothing left to stop.
        return served_.get();
    }

    // Starts a client and completes the handshake.
    Client& start_initialized(ServeOptions options = {})
    {
        Client& client = start({}, std::move(options));
        json answer = client.request(initialize_line());
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        // Sent without waiting for an answer, since a notification gets none; request() would wait
        // here until the deadline.
        client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
        return client;
    }

    TestHandler handler_;
    // Shared by the connections of a test. The tests that fire it do so on their last connection,
    // so that no later one starts with a token already cancelled.
    base::CancellationToken cancel_;
    // Must be declared before log_, whose initializer uses it: members are initialized in the
    // order of their declaration.
    std::shared_ptr<base::CaptureSink> warnings_ = std::make_shared<base::CaptureSink>();
    base::Log log_{std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{warnings_}), "mcp"};
    std::unique_ptr<base::Runtime> runtime_;

private:
    base::Task<void> serve(std::string replay, ServeOptions options,
                           std::shared_ptr<std::promise<base::Result<void>>> done)
    {
        base::Result<void> result =
            co_await serve_mcp(*server_socket_, std::move(replay), handler_, cancel_, std::move(options));
        // Closing is the caller's part; the client then sees the end of the stream.
        boost::system::error_code ignored;
        // Closed before the promise is set, so once served() returns the client's stream has ended
        // as well.
        server_socket_->close(ignored);
        // The last step, with no member used after it: the test thread may replace the socket as
        // soon as the promise is set.
        done->set_value(std::move(result));
    }

    std::unique_ptr<Client> client_;
    std::unique_ptr<asio::local::stream_protocol::socket> server_socket_;
    std::future<base::Result<void>> served_;
};

// A supported version comes back unchanged, and anything else gets the newest: "2023-01-01" and
// the empty string are both answered with "2025-11-25".
TEST_F(McpServerTest, InitializeNegotiatesTheProtocolVersion)
{
    struct Case {
        std::string_view requested;
        std::string_view answered;
    };
    constexpr Case cases[] = {
        {.requested = "2024-11-05", .answered = "2024-11-05"}, {.requested = "2025-03-26", .answered = "2025-03-26"},
        {.requested = "2025-06-18", .answered = "2025-06-18"}, {.requested = "2025-11-25", .answered = "2025-11-25"},
        {.requested = "2023-01-01", .answered = "2025-11-25"}, {.requested = "", .answered = "2025-11-25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        Client& client = start();
        json answer = client.request(initialize_line(c.requested, 7));
        EXPECT_EQ(answer["id"], 7);
        EXPECT_EQ(answer["result"]["protocolVersion"], c.answered);
        // Ends the connection so that served() can return and the next round can replace the
        // socket.
        client.close();
        EXPECT_TRUE(served());
    }
}

TEST_F(McpServerTest, InitializeAnswersIdentityToolsCapabilityAndInstructions)
{
    Client& client = start();
    json answer = client.request(initialize_line());
    // Compares the whole object, so an additional member would fail the test just as a missing one
    // would.
    EXPECT_EQ(answer["result"]["serverInfo"], json({{"name", "tavelin"}, {"version", "0.1.0"}}));
    EXPECT_EQ(answer["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(answer["result"]["instructions"], test_instructions);

    // The client's own description reaches every call.
    json echoed = client.request(call_line(2, "echo"));
    EXPECT_EQ(echoed["result"]["content"][0]["text"], "no arguments from tester/9.1");

    // A second initialize on the same connection is refused.
    EXPECT_EQ(client.request(initialize_line("2025-06-18", 3))["error"]["code"], -32600);
}

// Without clientInfo the handshake still succeeds, and the context's client stays empty, which
// echo writes as "none".
TEST_F(McpServerTest, ClientInfoIsOptional)
{
    Client& client = start();
    json params = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
    ASSERT_TRUE(client.request(request_line(1, "initialize", params)).contains("result"));
    EXPECT_EQ(client.request(call_line(2, "echo"))["result"]["content"][0]["text"], "no arguments from none");
}

TEST_F(McpServerTest, ToolsAreListedInByteOrderOfTheirNames)
{
    Client& client = start_initialized();
    json answer = client.request(request_line(2, "tools/list", {{"cursor", "ignored"}}));
    std::vector<std::string> names;
    for (const json& tool : answer["result"]["tools"])
        names.push_back(tool["name"]);
    // Byte order puts upper case first and looks at the first differing byte: "Zed" precedes
    // "block" because Z is 0x5A and b is 0x62, and "tab_open" precedes "tabs_list" because _ is
    // 0x5F and s is 0x73.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "block", "echo", "screenshot", "scroll", "slow", "tab_open",
                                               "tabs_list"}));
    EXPECT_EQ(answer["result"]["tools"][0],
              json({{"name", "Zed"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}));
}

TEST_F(McpServerTest, ToolCallsAnswerResultsAndErrors)
{
    struct Case {
        const char* name;
        std::string line;
        json expected;  // the whole "result" or "error" member
        // Says which JSON-RPC member holds the answer, not whether the tool failed: the "fail"
        // tool has false here, because its failure is a result with "isError" true.
        bool is_error;
    };
    const Case cases[] = {
        {.name = "arguments reach the tool",
         .line = call_line(10, "echo", {{"tab", 3}}),
         .expected = {{"content", {{{"type", "text"}, {"text", R"({"tab":3} from tester/9.1)"}}}}, {"isError", false}},
         .is_error = false},
        {.name = "null arguments count as none",
         .line = request_line(10, "tools/call", {{"name", "echo"}, {"arguments", nullptr}}),
         .expected = {{"content", {{{"type", "text"}, {"text", "no arguments from tester/9.1"}}}}, {"isError", false}},
         .is_error = false},
        {.name = "a failed tool is still a result",
         .line = call_line(10, "fail"),
         .expected = {{"content", {{{"type", "text"}, {"text", "tab 3 not found"}}}}, {"isError", true}},
         .is_error = false},
        {.name = "images, and invalid UTF-8 repaired",
         .line = call_line(10, "image"),
         .expected = {{"content",
                       {{{"type", "image"}, {"data", "iVBORw0K"}, {"mimeType", "image/png"}},
                        {{"type", "text"}, {"text", "bad \xEF\xBF\xBD byte"}}}},
                      {"isError", false}},
         .is_error = false},
        {.name = "the tool's own refusal",
         .line = call_line(10, "refuse", {{"tab", "x"}}),
         .expected = {{"code", -32602}, {"message", "failed to deserialize parameters: missing field `tab`"}},
         .is_error = true},
        {.name = "an unknown tool",
         .line = call_line(10, "tab_open"),
         .expected = {{"code", -32602}, {"message", "tool not found"}},
         .is_error = true},
        {.name = "no tool name",
         .line = request_line(10, "tools/call", {{"arguments", json::object()}}),
         .expected = {{"code", -32602}, {"message", "Invalid params: tools/call needs a name string"}},
         .is_error = true},
        {.name = "a tool that throws",
         .line = call_line(10, "boom"),
         .expected = {{"code", -32603}, {"message", "Internal error"}},
         .is_error = true},
    };
    // The cases share one connection and the id 10. Reusing the id works because each call is
    // answered before the next one is sent.
    Client& client = start_initialized();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json answer = client.request(c.line);
        EXPECT_EQ(answer["id"], 10);
        EXPECT_EQ(answer[c.is_error ? "error" : "result"], c.expected);
    }
    // Shows that the connection outlived the tool that threw in the last case.
    EXPECT_TRUE(client.request(request_line(11, "ping")).contains("result"));
    EXPECT_EQ(warnings_->count("tavelin-mcp: the tool boom failed with an exception"), 1u);
}

// The server writes tool results itself; each line must be byte for byte
// what the general JSON writer makes of the same result and id.
TEST_F(McpServerTest, ToolResultLinesAreWhatTheJsonWriterWrites)
{
    // ordered_json keeps the order of insertion, while plain json sorts its keys. The comparison
    // is byte for byte, so the members must be added in the order in which the server writes them.
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    content.push_back({{"type", "image"}, {"data", "iVBORw0K+/="}, {"mimeType", "image/png"}});
    for (const std::string& text : tricky_texts)
        content.push_back({{"type", "text"}, {"text", text}});
    nlohmann::ordered_json result;
    result["content"] = content;
    result["isError"] = true;

    // The large numbers catch a detour through another type: 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, and 18446744073709551615 is 2^64 - 1, which a signed 64-bit integer
    // cannot hold. The last string needs escapes for the quote, the backslash and the control
    // character.
    const json ids[] = {7,
                        -3,
                        json(9007199254740993LL),
                        json(18446744073709551615ULL),
                        "call-1",
                        "quote \" and \\ and \u0001 and \u00e9"};
    Client& client = start_initialized();
    for (const json& id : ids) {
        SCOPED_TRACE(id.dump());
        client.send(call_line(id, "texts"));
        std::optional<std::string> line = client.read_line();
        ASSERT_TRUE(line);
        std::string expected = base::json_rpc::write_result(id, result);
        expected.pop_back();  // the line feed, which read_line drops
        // A plain bool check with clipped texts, so that a mismatch prints at most 300 bytes of
        // each line.
        EXPECT_TRUE(*line == expected) << "got:  " << line->substr(0, 300) << "\nwant: " << expected.substr(0, 300);
    }
}

TEST_F(McpServerTest, BadLinesAreAnsweredAndTheConnectionGoesOn)
{
    struct Case {
        std::string line;
        int code;
        json id;
    };
    // An id that is a string or an integer is given back even when the rest of the message is bad,
    // so the missing "jsonrpc" is answered under id 2. An object, a fraction such as 1.5, or text
    // that does not parse is answered under a null id.
    const Case cases[] = {
        {.line = "garbage", .code = -32700, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","method":"tools/list")", .code = -32700, .id = nullptr},
        // Invalid UTF-8 is repaired, so this is a method of another name.
        {.line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", .code = -32601, .id = 1},
        // Nested too deep to be walked safely: answered as malformed JSON.
        {.line = std::string(100'000, '[') + std::string(100'000, ']'), .code = -32700, .id = nullptr},
        {.line = "42", .code = -32600, .id = nullptr},
        {.line = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", .code = -32600, .id = nullptr},
        {.line = R"({"id":2,"method":"ping"})", .code = -32600, .id = 2},
        {.line = R"({"jsonrpc":"1.0","id":"three","method":"ping"})", .code = -32600, .id = "three"},
        {.line = R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", .code = -32600, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", .code = -32600, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":null,"method":"ping"})", .code = -32600, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":4,"method":7})", .code = -32600, .id = 4},
        {.line = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", .code = -32600, .id = 5},
        {.line = R"({"jsonrpc":"2.0","id":6,"method":"ping","result":{}})", .code = -32600, .id = 6},
        {.line = R"({"jsonrpc":"2.0","id":"abc","method":"resources/list"})", .code = -32601, .id = "abc"},
    };
    Client& client = start_initialized();
    for (const Case& c : cases) {
        // Clipped because the deeply nested case is 200,000 bytes long.
        SCOPED_TRACE(c.line.substr(0, 80));
        json answer = client.request(c.line + "\n");
        EXPECT_EQ(answer["id"], c.id);
        EXPECT_EQ(answer["error"]["code"], c.code);
        // The ping also proves that the bad line got exactly one answer: a second one would be
        // read here in place of the ping's.
        EXPECT_EQ(client.request(request_line(99, "ping")), json::parse(R"({"jsonrpc":"2.0","id":99,"result":{}})"));
    }
}

TEST_F(McpServerTest, NotificationsResponsesAndBlankLinesGetNoAnswer)
{
    // The lines below are blank, or responses, or notifications, one of them a cancellation for an
    // id that is not running. An answer to any of them would arrive before the ping's and fail the
    // id check.
    Client& client = start_initialized();
    client.send("\n   \r\n"
                R"({"jsonrpc":"2.0","id":40,"result":{}})"
                "\n"
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"x"}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/unknown"})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})"
                "\r\n");
    // The next answer is the ping's, and the ids keep their JSON type.
    EXPECT_EQ(client.request(request_line("41", "ping"))["id"], "41");
    // The number 42 must come back as a number, as the string "41" above came back as a string.
    EXPECT_EQ(client.request(request_line(42, "ping"))["id"], 42);
}

TEST_F(McpServerTest, ReplayedBytesComeFirstAndJoinTheStream)
{
    // The replay ends inside a line that the stream completes.
    std::string replay = initialize_line() + R"({"jsonrpc":"2.0","id":2,"me)";
    // The replay ends in `"me` and the stream goes on with `thod"`, so the ping is understood only
    // if both are joined into one line. The initialize request is answered from the replay alone.
    Client& client = start(replay);
    client.send("thod\":\"ping\"}\n");
    EXPECT_EQ(client.read_message()["id"], 1);
    EXPECT_EQ(client.read_message(), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
}

// A request sent too early is refused without failing the handshake: after the -32600 for
// tools/list, an initialize on the same connection still succeeds. The last request also shows
// that tools/list works before "notifications/initialized" has been sent.
TEST_F(McpServerTest, PingIsAnsweredBeforeInitializeButOtherRequestsAreNot)
{
    Client& client = start();
    EXPECT_EQ(client.request(request_line(1, "ping")), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    json refused = client.request(request_line(2, "tools/list"));
    EXPECT_EQ(refused["error"]["code"], -32600);
    EXPECT_EQ(refused["error"]["message"], "the client must send initialize before tools/list");
    EXPECT_TRUE(client.request(initialize_line("2025-06-18", 3)).contains("result"));
    EXPECT_TRUE(client.request(request_line(4, "tools/list")).contains("result"));
}

TEST_F(McpServerTest, HandshakeFailures)
{
    struct Case {
        const char* name;
        std::string sent;
        std::string_view error;  // part of the returned error
        int answered_code;       // 0: nothing is answered
    };
    const Case cases[] = {
        {.name = "the stream ends at once",
         .sent = "",
         .error = "closed the connection before initialize",
         .answered_code = 0},
        {.name = "after a ping", .sent = request_line(1, "ping"), .error = "before initialize", .answered_code = 0},
        {.name = "not JSON", .sent = "hello\n", .error = "not JSON", .answered_code = -32700},
        {.name = "not a request",
         .sent = "{\"jsonrpc\":\"2.0\",\"id\":1}\n",
         .error = "not a JSON-RPC",
         .answered_code = -32600},
        {.name = "initialize without a version",
         .sent = request_line(1, "initialize", {{"clientInfo", {{"name", "x"}, {"version", "1"}}}}),
         .error = "protocolVersion",
         .answered_code = -32602},
        {.name = "a line over the limit",
         .sent = std::string(300, ' ') + "\n",
         .error = "longer than 256 bytes",
         .answered_code = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a limit of 256 bytes, the 300 spaces of the last case are too long while the other
        // cases fit.
        Client& client = start({}, with_line_limit(256));
        client.send(c.sent);
        // Ends the input for the cases in which the server would otherwise keep waiting for a
        // line, such as the one after a ping.
        client.shutdown_write();
        std::vector<std::string> lines = client.read_to_end();
        // A code of 0 skips the check of the answers. Otherwise the error is expected in the last
        // line before the server closed.
        if (c.answered_code != 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(json::parse(lines.back())["error"]["code"], c.answered_code);
        }
        base::Result<void> result = served();
        // Fatal on purpose, because the checks below read error(), which a successful result does
        // not have.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, base::ErrorCode::protocol);
        EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("handshake"), std::string::npos);
    }
    // A failed handshake is reported through the returned error and not logged, even for the line
    // over the limit, which does log a warning once the handshake is done.
    EXPECT_TRUE(warnings_->records().empty());
}

TEST_F(McpServerTest, NormalEndsReturnSuccess)
{
    // Half-closing after the handshake is a normal end, whereas the same step before initialize is
    // an error in HandshakeFailures.
    start_initialized().shutdown_write();
    EXPECT_TRUE(served());

    // Cancelling is our own decision, never the client's handshake failure.
    start();
    cancel_.cancel();
    EXPECT_TRUE(served());
}

TEST_F(McpServerTest, SlowCallsOfOneConnectionRunTogether)
{
    Client& client = start_initialized();
    // Both calls go out in one send, so the second is already on its way while the first waits for
    // it.
    client.send(call_line(1, "slow") + call_line(2, "slow"));
    std::set<int> ids;
    for (int i = 0; i < 2; ++i) {
        json answer = client.read_message();
        ids.insert(answer["id"].get<int>());
        // "together " has nine characters. A call that gave up waiting would start with "alone "
        // instead. read_message has already parsed the line, which would fail if the two 512 KiB
        // answers were mixed.
        EXPECT_EQ(answer["result"]["content"][0]["text"].get<std::string>().substr(0, 9), "together ");
    }
    // A set, because the two answers may come in either order.
    EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

TEST_F(McpServerTest, CancelledCallIsStoppedAndNotAnswered)
{
    Client& client = start_initialized();
    std::future<void> started = handler_.block_started.get_future();
    std::future<void> cancelled = handler_.block_cancelled.get_future();
    client.send(call_line("c7", "block"));
    ASSERT_TRUE(ready(started));
    client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c7","reason":"no"}})"
                "\n");
    // Waits until the tool itself has seen the cancellation, not merely until the notification was
    // sent.
    ASSERT_TRUE(ready(cancelled));
    EXPECT_EQ(client.request(request_line(8, "ping"))["id"], 8);
    // The server now ends once no call is left, so read_to_end collects everything it still had to
    // say, and an answer to "c7" could not slip in later.
    client.shutdown_write();
    for (const std::string& line : client.read_to_end())
        EXPECT_EQ(line.find("c7"), std::string::npos) << line;
    EXPECT_TRUE(served());
}

TEST_F(McpServerTest, ClientLeavingOrTheTokenCancelsRunningCalls)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing and get what
        // they need as arguments.
        void (*end)(Client&, base::CancellationToken&);
    };
    constexpr Case cases[] = {
        {.name = "the client closes", .end = [](Client& client, base::CancellationToken&) { client.close(); }},
        {.name = "the client closes after ending its input",
         .end =
             [](Client& client, base::CancellationToken&) {
                 client.shutdown_write();
                 // Give the server time to see the end of the input alone.
                 std::this_thread::sleep_for(20ms);
                 client.close();
             }},
        {.name = "the token fires", .end = [](Client&, base::CancellationToken& cancel) { cancel.cancel(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Promises are used up by one call, so each round needs new ones. Replacing them is sound
        // because the previous round waited for served(), by which time its call had ended.
        handler_.block_started = {};
        handler_.block_cancelled = {};
        std::future<void> started = handler_.block_started.get_future();
        std::future<void> cancelled = handler_.block_cancelled.get_future();
        Client& client = start_initialized();
        client.send(call_line(1, "block"));
        ASSERT_TRUE(ready(started));
        c.end(client, cancel_);
        EXPECT_TRUE(ready(cancelled));
        EXPECT_TRUE(served());
        // Reads what is left when the token fired. After a close by the client it returns an empty
        // list without touching the socket.
        EXPECT_TRUE(client.read_to_end().empty()) << "a cancelled call was answered";
    }
}

TEST_F(McpServerTest, EndOfInputStopsReadingButEveryCallReadIsAnswered)
{
    std::future<void> started = handler_.block_started.get_future();
    std::future<void> cancelled = handler_.block_cancelled.get_future();
    Client& client = start_initialized();
    // A call that never ends on its own keeps the connection open past the
    // others, until the client closes the rest of its connection.
    client.send(call_line("held", "block"));
    // Makes sure the held call is running before the input ends, so that it really keeps the
    // connection open.
    ASSERT_TRUE(ready(started));
    constexpr int calls = 50;
    std::string pipelined;
    for (int i = 0; i < calls; ++i)
        pipelined += call_line(i, "later", {{"n", i}});
    client.send(pipelined);
    client.shutdown_write();

    std::set<int> answered;
    for (int i = 0; i < calls; ++i) {
        json answer = client.read_message();
        // Fatal, because an answer to "held" would carry a string id, on which get<int>() below
        // throws.
        ASSERT_TRUE(answer["id"].is_number_integer()) << answer.dump();
        int id = answer["id"].get<int>();
        // Ties each answer to its own call: the call with id 7 sent {"n":7} and must get exactly
        // that text back.
        EXPECT_EQ(answer["result"]["content"][0]["text"], json({{"n", id}}).dump());
        answered.insert(id);
    }
    // Fifty answers with fifty different ids mean that no call was answered twice and none was
    // left out.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
    // The end of the input alone must not cancel a running call; the full close that follows must.
    EXPECT_EQ(handler_.block_cancelled_count.load(), 0);
    client.close();
    EXPECT_TRUE(ready(cancelled));
    EXPECT_TRUE(served());
}

TEST_F(McpServerTest, CancellationNamesACallOnlyByAStringOrAnInteger)
{
    std::future<void> started = handler_.block_started.get_future();
    Client& client = start_initialized();
    client.send(call_line(1, "block"));
    ASSERT_TRUE(ready(started));
    // None of these may match the running call 1. The value 1.0 matters because the JSON library
    // finds it equal to the integer 1, so comparing values alone would cancel the call. The nested
    // array lies inside params and the message, two more levels, which makes max_json_depth - 1 in
    // all and keeps it just within the limit.
    const std::string cancels[] = {
        "1.0",  "[1]",  "{\"id\":1}",
        "true", "null", std::string(base::max_json_depth - 3, '[') + "1" + std::string(base::max_json_depth - 3, ']'),
    };
    for (const std::string& request_id : cancels) {
        SCOPED_TRACE(request_id.substr(0, 20));
        client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + request_id +
                    "}}\n");
        // The ping comes after the cancellation on the same stream, so its answer shows that the
        // server has read past that line and goes on.
        EXPECT_EQ(client.request(request_line(9, "ping"))["id"], 9);
    }
    EXPECT_EQ(handler_.block_cancelled_count.load(), 0);
    client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                "\n");
    EXPECT_EQ(client.request(request_line(10, "ping"))["id"], 10);
    client.shutdown_write();
    // The stream can end in time only because the call was cancelled: block() would otherwise hold
    // the connection open for 24 hours. The empty list shows that the call was not answered.
    EXPECT_TRUE(client.read_to_end().empty());
    EXPECT_TRUE(served());
    // Read after served(), since serve_mcp waits for cancelled calls before it returns and the
    // count is final by then.
    EXPECT_EQ(handler_.block_cancelled_count.load(), 1);
}

TEST_F(McpServerTest, LineLimitCountsTheMessageWithoutItsTerminator)
{
    struct Case {
        std::string_view terminator;
        std::size_t length;
        // Whether the ping is answered. serve_mcp itself returns success in each case, because the
        // handshake is already done.
        bool served;
    };
    // The pairs at 256 and 257 bytes show that neither "\n" nor "\r\n" counts towards the length.
    // The last case has no terminator, so the server must give up on the length alone instead of
    // waiting for the line to end.
    constexpr Case cases[] = {
        {.terminator = "\n", .length = 256, .served = true},  {.terminator = "\r\n", .length = 256, .served = true},
        {.terminator = "\n", .length = 257, .served = false}, {.terminator = "\r\n", .length = 257, .served = false},
        {.terminator = "", .length = 400, .served = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes and " << c.terminator.size());
        // The sink keeps its records between rounds, and a warning from an earlier case would
        // spoil the count below.
        warnings_->clear();
        Client& client = start_initialized(with_line_limit(256));
        std::string ping = request_line(5, "ping");
        ping.pop_back();
        // Pads with spaces before the closing brace, so the text stays valid JSON of exactly
        // c.length bytes: the ping has 40 bytes, so a length of 256 adds 216 spaces.
        ping.insert(ping.size() - 1, c.length - ping.size(), ' ');
        client.send(ping + std::string(c.terminator));
        if (c.served) {
            EXPECT_EQ(client.read_message()["id"], 5);
            // Needed just when the ping was answered; after an oversized line the server closes
            // the connection by itself.
            client.shutdown_write();
        }
        EXPECT_TRUE(client.read_to_end().empty());
        EXPECT_TRUE(served());
        EXPECT_EQ(warnings_->count("longer than 256 bytes"), c.served ? 0u : 1u);
    }
}

TEST_F(McpServerTest, OversizedLineEndsOnlyThatConnection)
{
    Client& client = start_initialized();
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    // One byte more than the default limit of 16 MiB, which is the 16777216 of the expected
    // warning. The text is not complete JSON, but the length is what decides.
    line.resize(16 * 1024 * 1024 + 1, 'a');
    client.send(line + "\n");
    EXPECT_TRUE(client.read_to_end().empty());
    EXPECT_TRUE(served());
    // Fatal, because the next checks index the first record.
    ASSERT_EQ(warnings_->records().size(), 1u);
    EXPECT_EQ(warnings_->records()[0].level, base::LogLevel::warning);
    EXPECT_EQ(warnings_->records()[0].message,
              "tavelin-mcp: the client sent a message line longer than 16777216 bytes; closing its connection");

    // The process and the runtime go on serving others.
    EXPECT_TRUE(start_initialized().request(request_line(2, "ping")).contains("result"));
}

}  // namespace
}  // namespace tavelin::mcp

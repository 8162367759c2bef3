// The MCP server on one connection, fed any bytes as the client's stream, with
// a fake tool handler. Every request gets exactly one answer (a tool call that
// the client cancelled may get none), every answer is a whole JSON-RPC
// response to something that was asked, and the connection ends with the
// documented outcome: an error for a failed handshake, success otherwise.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/json_rpc.h"
#include "core/base/runtime.h"
#include "core/mcp/mcp_server.h"
#include "fuzz/check.h"
#include "fuzz/mcp_client.h"

namespace {

namespace asio = boost::asio;
using namespace tavelin;
using nlohmann::json;

constexpr std::size_t max_line_bytes = 512;

// Tools that answer at once, after a few turns of the runtime (so that a
// cancellation can reach them), with an error, or with an exception.
class FakeTools final : public mcp::McpHandler {
public:
    mcp::ServerInfo server_info() const override { return {"tavelin", "0.1.0", "Fuzzed."}; }

    nlohmann::ordered_json tool_list() const override
    {
        nlohmann::ordered_json tools = nlohmann::ordered_json::array();
        for (const std::string_view name : tool_names)
            tools.push_back({{"name", std::string(name)}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}});
        return tools;
    }

    bool has_tool(std::string_view name) const override
    {
        return std::ranges::find(tool_names, name) != std::end(tool_names);
    }

    base::Task<tl::expected<mcp::ToolResult, mcp::RpcError>> call_tool(mcp::RequestContext, std::string name,
                                                                       std::optional<json> arguments) override
    {
        if (name == "later") {
            for (int turn = 0; turn < 3; ++turn)
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        if (name == "refuse")
            co_return tl::unexpected(mcp::RpcError{mcp::invalid_params_code, "failed to deserialize parameters"});
        if (name == "boom")
            throw std::runtime_error("a fault in a tool");
        co_return mcp::ToolResult{{mcp::ContentItem::of_text(arguments ? arguments->dump() : "none")}};
    }

    static constexpr std::string_view tool_names[] = {"echo", "later", "refuse", "boom"};
};

struct Setup {
    std::unique_ptr<base::Runtime> runtime;
    FakeTools tools;
};

Setup& setup()
{
    // One runtime for the whole run: starting threads per input would drown the
    // parsing in set-up.
    static Setup* const instance = [] {
        auto runtime = base::Runtime::create({.worker_threads = 2});
        FUZZ_CHECK(runtime.has_value(), "the runtime starts");
        return new Setup{std::move(*runtime), {}};
    }();
    return *instance;
}

// What a correct server answers to the stream, line by line as it reads it.
struct Expected {
    std::map<std::string, int> answers;      // by id as JSON text; "null" for refusals without one
    std::map<std::string, int> cancellable;  // tool calls of that id that may end unanswered
    std::set<std::string> running;           // ids of tool calls handed to the tools
    bool initialized = false;
    bool handshake_failed = false;

    void stop()
    {
        if (!initialized)
            handshake_failed = true;
        // Calls still running when the server stops reading are cancelled.
        for (const auto& id : running)
            cancellable[id] = answers[id];
    }

    // Returns false once the server stops reading.
    bool read(std::string_view line)
    {
        if (line.size() > max_line_bytes) {
            stop();
            return false;
        }
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            return true;
        auto message = base::json_rpc::parse_message(line);
        if (!message) {
            ++answers[message.error().id.dump()];
            if (!initialized) {
                stop();
                return false;
            }
            return true;
        }
        if (message->kind == base::json_rpc::Message::Kind::response)
            return true;
        if (message->kind == base::json_rpc::Message::Kind::notification) {
            const json& params = message->params;
            if (message->method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
                const std::string id = params["requestId"].dump();
                if (running.contains(id))
                    cancellable[id] = answers[id];
            }
            return true;
        }
        const std::string id = message->id.dump();
        ++answers[id];
        const json& params = message->params;
        if (message->method == "initialize" && !initialized) {
            if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
                stop();
                return false;
            }
            initialized = true;
        } else if (message->method == "tools/call" && initialized && params.is_object() && params.contains("name") &&
                   params["name"].is_string() && FakeTools().has_tool(params["name"].get<std::string>())) {
            running.insert(id);
        }
        return true;
    }

    // Reads the whole stream: lines end at "\n", a "\r" before it is dropped,
    // and an unfinished last line is never read (but may be too long).
    explicit Expected(std::string_view stream)
    {
        for (;;) {
            const std::size_t end = stream.find('\n');
            if (end == std::string_view::npos) {
                if (stream.size() > max_line_bytes + 1)
                    stop();
                return;
            }
            std::string_view line = stream.substr(0, end);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (!read(line))
                return;
            stream.remove_prefix(end + 1);
        }
    }

    bool complete(const std::map<std::string, int>& seen) const
    {
        for (const auto& [id, count] : answers) {
            const auto found = seen.find(id);
            const int got = found == seen.end() ? 0 : found->second;
            const auto allowance = cancellable.find(id);
            if (got < count - (allowance == cancellable.end() ? 0 : allowance->second))
                return false;
        }
        return true;
    }
};

// `done` is shared: the coroutine may still be inside set_value when the
// waiting thread wakes and returns.
base::Task<void> serve(asio::local::stream_protocol::socket& socket, mcp::McpHandler& handler,
                       std::shared_ptr<std::promise<base::Result<void>>> done)
{
    mcp::ServeOptions options;
    options.max_line_bytes = max_line_bytes;
    base::Result<void> result = co_await mcp::serve_mcp(socket, {}, handler, base::CancellationToken(), options);
    // The client sees the end of the stream once the server is done with it.
    boost::system::error_code ignored;
    socket.close(ignored);
    done->set_value(std::move(result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Setup& s = setup();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Expected expected(input);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
    tavelin::fuzz::StreamClient client(fds[0]);
    asio::local::stream_protocol::socket socket(s.runtime->executor(), asio::local::stream_protocol(), fds[1]);
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    std::future<base::Result<void>> served = done->get_future();
    s.runtime->spawn(serve(socket, s.tools, done));

    client.send(input);
    // The end of the input stops reading only: every call read is answered.
    client.shutdown_write();
    std::map<std::string, int> seen;
    for (const std::string& line : client.read_to_end())
        ++seen[tavelin::fuzz::checked_answer(line)["id"].dump()];
    FUZZ_CHECK(expected.complete(seen), "every request is answered unless its call was cancelled");
    for (const auto& [id, count] : seen) {
        const auto asked = expected.answers.find(id);
        FUZZ_CHECK(asked != expected.answers.end() && count <= asked->second, "no request is answered twice");
    }
    FUZZ_CHECK(served.wait_for(std::chrono::seconds(20)) == std::future_status::ready, "the server returns");
    const base::Result<void> result = served.get();
    FUZZ_CHECK(result.has_value() == (expected.initialized && !expected.handshake_failed),
               "the connection ends as documented");
    if (!result)
        FUZZ_CHECK(result.error().code == base::ErrorCode::protocol, "a failed handshake is a protocol error");
    return 0;
}

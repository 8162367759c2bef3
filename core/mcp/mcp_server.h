#pragma once
// The server side of MCP on one connected stream: newline-delimited JSON-RPC
// 2.0 with the lifecycle ("initialize", "notifications/initialized", "ping"),
// the tool methods ("tools/list", "tools/call") and cancellation
// ("notifications/cancelled"). What the tools are and do is the handler's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/cancellation.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/runtime.h"

namespace tavelin::mcp {

// What the client said of itself in "initialize".
struct ClientInfo {
    std::string name;
    std::string version;

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Per connection, set by "initialize"; each tool call gets its own copy.
struct RequestContext {
    std::optional<ClientInfo> client;  // none when the client sent no usable clientInfo
};

// The server's part of the answer to "initialize". Empty instructions are left out.
struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
};

// One item of a tool result: a text, or an image as base64 with its MIME type.
struct ContentItem {
    enum class Kind { text, image } kind = Kind::text;
    std::string text;         // for Kind::text
    std::string data_base64;  // for Kind::image
    std::string mime_type;    // for Kind::image, e.g. "image/png"

    static ContentItem of_text(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
    static ContentItem of_image(std::string data_base64, std::string mime_type)
    {
        return {Kind::image, {}, std::move(data_base64), std::move(mime_type)};
    }
};

// The result of one tool call; `is_error` marks a tool that failed in a way
// the agent should read (it is still a JSON-RPC result, not an error).
struct ToolResult {
    std::vector<ContentItem> content;
    bool is_error = false;
};

// A JSON-RPC error that a tool call answers instead of a result, such as
// -32602 for arguments that do not fit the tool.
struct RpcError {
    int code;
    std::string message;
};

// The JSON-RPC code for invalid params, which refusals of tool arguments use.
inline constexpr int invalid_params_code = -32602;

// The protocol versions this server speaks, oldest first; the last is the one
// offered to a client that asks for one not in the list.
inline constexpr std::string_view supported_protocol_versions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};

// Returns `requested` when it is one of supported_protocol_versions, else the newest.
[[nodiscard]] std::string_view negotiate_protocol_version(std::string_view requested);

// Implemented by the tool service. The server calls it from runtime threads:
// the calls of one connection one at a time (on its own loop or a
// strand), where they interleave at their
// waits (so a call's long computation holds up the others of its
// connection), and those of many connections in parallel.
class McpHandler {
public:
    virtual ~McpHandler() = default;

    // Returns the identity and instructions sent in answer to "initialize".
    virtual ServerInfo server_info() const = 0;

    // Returns the "tools" array of "tools/list": one object per tool with
    // "name", "description" and "inputSchema". The server sorts it by name.
    virtual nlohmann::ordered_json tool_list() const = 0;

    // Returns whether `name` is a registered tool; calls of other names are
    // refused with -32602 "tool not found" before call_tool runs.
    virtual bool has_tool(std::string_view name) const = 0;

    // Runs one call of a tool for which has_tool is true. `arguments` is none
    // when the request had none (or null). A returned RpcError becomes a
    // JSON-RPC error. The task is cancelled through Asio's terminal
    // cancellation when the client cancelled the call, when the client has
    // gone (its connection closed or broke, or a write to it failed; a
    // client that only ended its input is still answered) or when the
    // connection was cancelled: the wait the task is in ends with
    // operation_aborted, or a cancelled spawn_blocking, with_timeout or
    // with_cancellation result. Its answer is then not sent.
    virtual base::Task<tl::expected<ToolResult, RpcError>> call_tool(RequestContext context, std::string name,
                                                                     std::optional<nlohmann::json> arguments) = 0;
};

// Pass a named ServeOptions, not a braced temporary inside the co_await
// expression: g++ 12 destroys such an aggregate temporary twice.
struct ServeOptions {
    // The longest message line, not counting its terminator; a longer one
    // closes the connection.
    std::size_t max_line_bytes = 16 * 1024 * 1024;
    // Receives the warnings: an oversized line, a handler that threw.
    base::Log log;
};

// Serves MCP on one connected stream until the client closes it or `cancel`
// fires. `replay` holds bytes already read from the stream (they are
// processed first, e.g. a first line that was not a session header). Tool
// calls run concurrently on the calling coroutine's executor when that is a
// dedicated loop (base::Runtime::is_dedicated), else on a strand of it; answers are
// written whole, one at a time. The end of the client's input stops reading
// only: the calls already read finish and are answered before this returns.
// When the client has gone (the connection closed or broke, also after the
// end of its input) or `cancel` fires, the calls still running are cancelled
// and waited for before this returns, so `stream` and `handler` need only
// outlive the returned task. The stream is put in non-blocking mode. Asio's own
// cancellation of the returned task is ignored; stop it through `cancel`.
// Returns success on a normal end (the stream ended or `cancel` fired after a
// successful "initialize", or `cancel` fired at any time); an Error of code
// protocol for a failed handshake: the stream ended, or a line that is not a
// valid JSON-RPC message or an "initialize" with unusable params arrived,
// before "initialize" succeeded. The message has no "client handshake failed"
// prefix; the caller adds it when it logs. Await it on a runtime thread.
base::Task<base::Result<void>> serve_mcp(boost::asio::local::stream_protocol::socket& stream, std::string replay,
                                         McpHandler& handler, base::CancellationToken cancel,
                                         ServeOptions options = {});

}  // namespace tavelin::mcp

#pragma once
// JSON-RPC 2.0 as newline-delimited messages on a byte stream, for both ends
// of the core's line protocols (the MCP server, the ACP client): cutting the
// stream into bounded lines, reading one line as a message through the strict
// JSON reader's bounds, and writing answers. Pure functions and a buffer, no
// I/O; the protocol layers drive them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tavelin::base::json_rpc {

// The JSON-RPC 2.0 error codes.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

// One incoming message that follows the JSON-RPC 2.0 rules.
struct Message {
    enum class Kind { request, notification, response };
    Kind kind = Kind::notification;
    nlohmann::json id;      // a string or an integer; null for notifications and for
                            // error responses about an unreadable request
    std::string method;     // empty for responses
    nlohmann::json params;  // an object or an array; null when the message carried none
    // A response's "result" (any value, null included), or its "error" as sent
    // when it failed; `error` is empty for every other kind.
    nlohmann::json result;
    std::optional<nlohmann::json> error;
};

// Why a line is not a message, and what to answer it with.
struct Refusal {
    int code = invalid_request;
    std::string message;
    nlohmann::json id;  // the id when the line carried a usable one, else null
};

// Reads one line (its terminator already removed) as a JSON-RPC 2.0 message.
// Invalid UTF-8 is repaired (each bad sequence becomes U+FFFD) before the line
// is parsed, and a repeated key keeps its last value. Returns the message; or
// a Refusal with -32700 "Parse error" when the line is not JSON or breaks the
// strict reader's size or nesting bound (so nothing recursive ever walks an
// over-deep value), or -32600 "Invalid Request" when it is JSON but neither a
// request, a notification nor a response: not an object (a batch array is
// refused too), "jsonrpc" not "2.0", an id that is not a string or an
// integer, a method that is not a string, params that are neither an object
// nor an array, a response with both or neither of "result" and "error".
// Callable from any thread.
[[nodiscard]] tl::expected<Message, Refusal> parse_message(std::string_view line);

// Returns whether `id` may name a request: a string or an integer.
[[nodiscard]] bool is_request_id(const nlohmann::json& id);

// Returns the whole answer line, compact JSON ending in "\n", with "jsonrpc",
// "id" and "result" in that order. `id` must be a string, an integer or null.
// Invalid UTF-8 in strings is written as U+FFFD instead of failing.
[[nodiscard]] std::string write_result(const nlohmann::json& id, const nlohmann::ordered_json& result);

// Returns the whole error line: {"jsonrpc":"2.0","id":..,"error":{"code":..,"message":..}} and "\n".
[[nodiscard]] std::string write_error(const nlohmann::json& id, int code, std::string_view message);

// Cuts a byte stream into lines. A line ends at "\n"; a "\r" before it is
// dropped, and lines that hold only white space are skipped. A line longer than
// the limit (not counting its terminator) makes the reader stop for good, and
// read_budget keeps an unfinished line from growing past the limit and its
// terminator. One reader per stream, used from one strand or thread.
class LineReader {
public:
    explicit LineReader(std::size_t max_line_bytes);

    // Adds bytes read from the stream. Call it only after next_line has given
    // nullopt, so that the lines handed out before stay valid until then.
    void append(std::string_view bytes);

    // Returns the next complete line, valid until the next append; nullopt when
    // no complete line is buffered or the reader stopped on a long line.
    [[nodiscard]] std::optional<std::string_view> next_line();

    // Returns true once a line longer than the limit was met.
    [[nodiscard]] bool too_long() const { return too_long_; }

    // Returns how many bytes the next read may take, at most `chunk` and at
    // least 1 while the reader has not stopped.
    [[nodiscard]] std::size_t read_budget(std::size_t chunk) const;

private:
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
    bool too_long_ = false;
};

}  // namespace tavelin::base::json_rpc

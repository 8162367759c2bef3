#pragma once
// Internal: the JSON-RPC error the agent connection hands back, and the
// texts made from errors. Values only; any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavelin::acp {

namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int request_cancelled = -32800;
inline constexpr int auth_required = -32000;
inline constexpr int resource_not_found = -32002;
}  // namespace rpc_code

// An error answer of the agent, or one the connection made itself.
struct RpcError {
    int code = rpc_code::internal_error;
    std::string message;
    std::optional<nlohmann::json> data;

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The message every request still waiting gets when the agent's stream ends.
inline constexpr std::string_view connection_terminated_message = "Connection terminated";

// The error of a request the connection can no longer answer.
RpcError connection_terminated();
// True for that error only.
bool is_connection_terminated(const RpcError& error);

// The standard name of a JSON-RPC or ACP error code ("Parse error",
// "Authentication required", ...), or "Unknown error" for any other code.
std::string_view error_code_name(int code);

// What users see of an error: its message (the code's name when the message
// is empty), then ": " and the data as compact JSON when there is data.
std::string display_text(const RpcError& error);

// `text` double-quoted with `"`, `\`, line feed, carriage return, tab and NUL
// escaped as \" \\ \n \r \t \0 and other control characters as \u{1b};
// invalid UTF-8 is read as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace tavelin::acp

/*
 * Makes and recognises the error that stands for an ended connection, and turns errors and strings
 * into readable text. Recognition goes by value, with no separate flag, so the maker and the check
 * must change together. The quoting helper is independent of the error type.
 */
#include "core/acp/rpc_error.h"

#include <cstdio>

#include "core/base/json.h"
#include "core/base/text.h"

namespace tavelin::acp {

RpcError connection_terminated()
{
    return RpcError{rpc_code::internal_error, std::string(connection_terminated_message), std::nullopt};
}

bool is_connection_terminated(const RpcError& error)
{
    // An internal error with another message, or with data attached, doesn't count. The session
    // code depends on this to tell a request cut off by the stream's end from an error the agent
    // answered with.
    return error.code == rpc_code::internal_error && error.message == connection_terminated_message && !error.data;
}

std::string_view error_code_name(int code)
{
    switch (code) {
    case rpc_code::parse_error:
        return "Parse error";
    case rpc_code::invalid_request:
        return "Invalid request";
    case rpc_code::method_not_found:
        return "Method not found";
    case rpc_code::invalid_params:
        return "Invalid params";
    case rpc_code::internal_error:
        return "Internal error";
    case rpc_code::request_cancelled:
        return "Request cancelled";
    case rpc_code::auth_required:
        return "Authentication required";
    case rpc_code::resource_not_found:
        return "Resource not found";
    default:
        return "Unknown error";
    }
}

std::string display_text(const RpcError& error)
{
    // For example, code -32601 with an empty message and data {"a":1} gives "Method not found:
    // {"a":1}".
    std::string text = error.message.empty() ? std::string(error_code_name(error.code)) : error.message;
    if (error.data)
        text += ": " + base::to_json_text(*error.data);
    return text;
}

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    // Goes by code point, not by byte, so the 0x7f to 0x9f test below can't mistake the
    // continuation bytes of a multibyte character for control characters.
    for (char32_t c : base::decode_utf8(text)) {
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                out += escape;
            } else {
                base::append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace tavelin::acp

#include "core/base/json_rpc.h"

#include <algorithm>
#include <limits>

#include "core/base/json.h"
#include "core/base/text.h"

namespace tavelin::base::json_rpc {
namespace {

using nlohmann::json;

// Writes `value` as compact JSON onto the end of `out`, without a text of its
// own in between. Text coming from tools or clients may hold invalid UTF-8;
// an answer must still go out, so such bytes become U+FFFD.
template <class Json>
void append_compact(std::string& out, const Json& value)
{
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                  Json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

bool is_blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Keeps the arithmetic on the limit, its terminator and one more byte from
// overflowing; no buffer could reach this size anyway.
constexpr std::size_t largest_limit = std::numeric_limits<std::size_t>::max() / 2;

constexpr std::size_t shrink_above_bytes = 1024 * 1024;

// {"jsonrpc":"2.0","id":..,"<member>":..} and "\n", with the members in this order.
std::string answer_line(const json& id, std::string_view member, const nlohmann::ordered_json& body)
{
    std::string line = R"({"jsonrpc":"2.0","id":)";
    append_compact(line, id);
    line += ",\"";
    line += member;
    line += "\":";
    append_compact(line, body);
    line += "}\n";
    return line;
}

}  // namespace

bool is_request_id(const json& id)
{
    return id.is_string() || id.is_number_integer();
}

tl::expected<Message, Refusal> parse_message(std::string_view line)
{
    std::string repaired;
    if (!is_valid_utf8(line)) {
        repaired = repair_utf8(line);
        line = repaired;
    }
    Result<json> parsed = parse_json(line, DuplicateKeys::keep_last);
    if (!parsed)
        return tl::unexpected(Refusal{parse_error, "Parse error", nullptr});
    json& value = *parsed;
    if (!value.is_object())
        return tl::unexpected(Refusal{invalid_request, "Invalid Request", nullptr});

    auto id = value.find("id");
    bool has_id = id != value.end();
    auto refuse = [&] {
        return tl::unexpected(
            Refusal{invalid_request, "Invalid Request", has_id && is_request_id(*id) ? *id : json(nullptr)});
    };

    auto version = value.find("jsonrpc");
    if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
        return refuse();

    auto result = value.find("result");
    auto error = value.find("error");
    bool has_result = result != value.end();
    bool has_error = error != value.end();
    auto method = value.find("method");
    if (method == value.end()) {
        // An answer to a request; a null id is allowed there, for errors about
        // a request whose id could not be read.
        if (!has_id || has_result == has_error || !(is_request_id(*id) || id->is_null()))
            return refuse();
        Message response{Message::Kind::response, std::move(*id), {}, nullptr, nullptr, std::nullopt};
        if (has_result)
            response.result = std::move(*result);
        else
            response.error = std::move(*error);
        return response;
    }

    if (!method->is_string() || has_result || has_error)
        return refuse();
    if (has_id && !is_request_id(*id))
        return refuse();
    json params;
    if (auto found = value.find("params"); found != value.end()) {
        if (!found->is_object() && !found->is_array() && !found->is_null())
            return refuse();
        params = std::move(*found);
    }
    Message message{has_id ? Message::Kind::request : Message::Kind::notification,
                    has_id ? std::move(*id) : json(nullptr),
                    std::move(method->get_ref<std::string&>()),
                    std::move(params),
                    nullptr,
                    std::nullopt};
    return message;
}

std::string write_result(const json& id, const nlohmann::ordered_json& result)
{
    return answer_line(id, "result", result);
}

std::string write_error(const json& id, int code, std::string_view message)
{
    nlohmann::ordered_json error;
    error["code"] = code;
    error["message"] = std::string(message);
    return answer_line(id, "error", error);
}

LineReader::LineReader(std::size_t max_line_bytes) : max_line_bytes_(std::min(max_line_bytes, largest_limit)) {}

void LineReader::append(std::string_view bytes)
{
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    // One huge message should not pin its memory for the rest of the connection.
    if (buffer_.empty() && buffer_.capacity() > shrink_above_bytes)
        buffer_.shrink_to_fit();
    buffer_.append(bytes);
}

std::optional<std::string_view> LineReader::next_line()
{
    while (!too_long_) {
        // Resume the search where the last one ended, so a long line that
        // arrives in many reads is scanned once.
        std::size_t end = buffer_.find('\n', start_ + scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size() - start_;
            // The limit does not count the "\r" that may still come before "\n".
            too_long_ = scanned_ > max_line_bytes_ + 1;
            return std::nullopt;
        }
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = end + 1;
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > max_line_bytes_) {
            too_long_ = true;
            return std::nullopt;
        }
        if (!is_blank(line))
            return line;
    }
    return std::nullopt;
}

std::size_t LineReader::read_budget(std::size_t chunk) const
{
    if (too_long_)
        return 0;
    // An unfinished line may reach the limit, its "\r" and one byte more:
    // that byte is what shows it too long.
    std::size_t pending = buffer_.size() - start_;
    std::size_t most = max_line_bytes_ + 2;
    std::size_t room = pending < most ? most - pending : 1;
    return std::max<std::size_t>(1, std::min(chunk, room));
}

}  // namespace tavelin::base::json_rpc

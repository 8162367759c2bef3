#pragma once
// The request side of the phone interface as pure functions: the Host check,
// the bearer header, the route table with its 405 and 404 answers, path
// segment and query decoding, and the readers of the JSON bodies. The server
// feeds them what it read off the wire. Any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/sync/error.h"

namespace tavelin::sync {

// Largest JSON request body read; one byte more is refused.
inline constexpr std::size_t max_body_bytes = 2'097'152;

// The plain-text answer to a path segment that is not UTF-8 once decoded.
inline constexpr std::string_view invalid_segment_text =
    "Invalid URL: a path segment is not valid UTF-8 once percent-decoded";

// Whether `host` (a Host header or a target's authority) names `bound`:
// same port (80 when none), and "localhost" for a loopback address or the
// very IP address otherwise.
[[nodiscard]] bool host_matches(std::string_view host, const boost::asio::ip::tcp::endpoint& bound);

// The text the Host check reads: the Host header when present and visible
// ASCII (or tab), else an HTTP/2 request's :authority, else the authority of
// an absolute-form target, else none.
[[nodiscard]] std::optional<std::string> request_host(const std::optional<std::string>& host_header,
                                                      std::string_view target,
                                                      const std::optional<std::string>& authority = std::nullopt);

// The path of a target (origin or absolute form), without the query.
[[nodiscard]] std::string_view target_path(std::string_view target);
// The query of a target without its "?", empty when none.
[[nodiscard]] std::string_view target_query(std::string_view target);

// The token of an Authorization value "Bearer {token}", or the 401 "Missing
// bearer token" when the header is missing, not visible ASCII or not of that
// form.
[[nodiscard]] ApiResult<std::string> bearer_token(const std::optional<std::string>& authorization);

// Each has its row in the route table (api.cpp), in this order; health stays
// last.
enum class Route {
    pair,
    routines,
    run_routine,
    enable,
    runs,
    run,
    cancel,
    screenshot,
    approvals,
    answer,
    register_apns,
    unpair,
    health,
};

// What the route table makes of a method and a path.
struct Matched {
    Route route;
    std::vector<std::string> params;  // raw (still percent-encoded) segments
    bool head = false;                // a HEAD on a GET route: answer without body
};
struct MethodNotAllowed {
    std::string allow;  // "POST", "GET,HEAD", ...
};
struct NoRoute {};
using RouteLookup = std::variant<Matched, MethodNotAllowed, NoRoute>;

[[nodiscard]] RouteLookup find_route(std::string_view method, std::string_view path);

// Whether the route reads a JSON body.
[[nodiscard]] bool takes_json(Route route);

// The percent-decoded text of a path segment, none when it is not UTF-8.
// A "%" not followed by two hexadecimal digits stays as it is.
[[nodiscard]] std::optional<std::string> decode_segment(std::string_view segment);

// A screenshot index: a decimal unsigned 32-bit number, else 400 bad_input.
[[nodiscard]] ApiResult<std::uint32_t> read_index(std::string_view decoded);

struct RunsQuery {
    std::uint64_t limit = 50;
    std::optional<std::string> routine_id;

    friend bool operator==(const RunsQuery&, const RunsQuery&) = default;
};

// Reads the form-encoded query of GET /v1/runs; 400 bad_input when a key
// repeats or limit is no unsigned 64-bit decimal.
[[nodiscard]] ApiResult<RunsQuery> read_runs_query(std::string_view query);

// Whether a Content-Type value declares JSON: application/json or
// application/*+json, any letter case, parameters allowed.
[[nodiscard]] bool is_json_content_type(std::string_view value);

struct PairInput {
    std::string code;
    std::string device_name;
};
enum class Environment { sandbox, production };
struct Registration {
    std::string token;
    Environment environment = Environment::sandbox;
};

// What the server read of a JSON body.
struct Body {
    std::optional<std::string> content_type;
    std::string bytes;
    bool too_large = false;  // more than max_body_bytes were sent
};

// The body readers: every failure is a bad_json answer.
[[nodiscard]] ApiResult<bool> read_enabled(const Body& body);
[[nodiscard]] ApiResult<bool> read_answer(const Body& body);
[[nodiscard]] ApiResult<PairInput> read_pair_input(const Body& body);
[[nodiscard]] ApiResult<Registration> read_registration(const Body& body);

}  // namespace tavelin::sync

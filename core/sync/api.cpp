/*
 * Turns the raw parts of an HTTP request into typed values or an error for the reply, without
 * doing any network work itself. The host and target functions split and compare text, and
 * find_route matches a path against one constant table and hands back its parameters still
 * percent-encoded. Those go through decode_segment, and a numeric one then through read_index. The
 * JSON body readers each name their fields and share read_record, which fixes the order of checks
 * and the error texts. Nothing is kept between calls.
 */
#include "core/sync/api.h"

#include <array>
#include <cctype>
#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"

namespace tavelin::sync {

namespace {

// Tab and the bytes 32 to 126 pass, so DEL and everything above ASCII fail. An empty text passes.
bool is_visible_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c != '\t' && (c < 32 || c > 126))
            return false;
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && base::ascii_lowercase(a) == base::ascii_lowercase(b);
}

// A reg-name, IPv4 or bracketed IPv6 host with an optional port.
struct Authority {
    // A view into the parsed text, which must outlive it. An IPv6 host keeps its brackets.
    std::string_view host;
    std::uint16_t port = 80;
};

// "localhost:8787" gives port 8787, while "localhost" and "localhost:" both give 80. Text left
// over after the host or the port refuses the whole.
std::optional<Authority> parse_authority(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::string_view host;
    std::string_view rest;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // What stands between the brackets is not checked here; host_matches finds out when it
        // parses the address.
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends an unbracketed host, so a bare "::1" has an empty host and is
        // refused.
        auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        // The loop variable is unsigned because std::isalnum is undefined for negative values. "@"
        // is not in the set, so "user@host" is refused.
        for (unsigned char c : host) {
            bool allowed = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
            if (!allowed)
                return std::nullopt;
        }
        if (host.empty())
            return std::nullopt;
    }
    Authority authority{host, 80};
    if (rest.empty())
        return authority;
    if (rest.front() != ':')
        return std::nullopt;
    auto digits = rest.substr(1);
    if (digits.empty())
        return authority;
    // Wider than the port, so that 65536 is read as a number and caught by the range test instead
    // of wrapping to 0. The end test refuses "80x".
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535)
        return std::nullopt;
    authority.port = static_cast<std::uint16_t>(value);
    return authority;
}

bool is_loopback(const boost::asio::ip::address& ip)
{
    return ip.is_loopback();
}

// Decodes once, from left to right: "%2541" becomes "%41", not "A". A broken or cut-off escape
// such as "%zz" or "%4" is kept as written.
std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must exist: for "%41" the size is 3 and i + 2 is 2, which just fits.
        if (c == '%' && i + 2 < text.size()) {
            int high = base::hex_digit_value(text[i + 1]);
            int low = base::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // An escaped plus, "%2B", was handled above, so it stays a plus even where a bare plus
        // means a space.
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

struct RouteEntry {
    Route route;
    std::string_view method;
    std::string_view path;
    bool takes_json = false;  // reads a JSON body, so it may be as large as a JSON body may
};

// Paths are compared segment by segment, and a segment in braces is a parameter. The name inside
// the braces is never read; parameters are returned by position.
constexpr RouteEntry route_table[] = {
    {Route::pair, "POST", "/v1/pair", true},
    {Route::routines, "GET", "/v1/routines"},
    {Route::run_routine, "POST", "/v1/routines/{id}/run"},
    {Route::enable, "PATCH", "/v1/routines/{id}", true},
    {Route::runs, "GET", "/v1/runs"},
    {Route::run, "GET", "/v1/runs/{id}"},
    {Route::cancel, "POST", "/v1/runs/{id}/cancel"},
    {Route::screenshot, "GET", "/v1/runs/{id}/screenshots/{index}"},
    {Route::approvals, "GET", "/v1/approvals"},
    {Route::answer, "POST", "/v1/approvals/{id}", true},
    {Route::register_apns, "POST", "/v1/devices/apns", true},
    {Route::unpair, "DELETE", "/v1/devices/self"},
    {Route::health, "GET", "/v1/health"},
};

// One row per route at the route's own place, so a route's row is found by
// its value and none is left out.
constexpr bool rows_follow_routes()
{
    for (std::size_t i = 0; i < std::size(route_table); ++i)
        if (static_cast<std::size_t>(route_table[i].route) != i)
            return false;
    // Health has to remain the enum's last value, since the expected number of rows is counted
    // from it.
    return std::size(route_table) == static_cast<std::size_t>(Route::health) + 1;
}
// takes_json indexes the table by route value, so a row out of place would answer for another
// route; this stops the build instead.
static_assert(rows_follow_routes(), "route_table needs one row per Route, in the enum's order");

// "/v1/runs" gives "v1" and "runs"; a trailing slash adds an empty third segment, so "/v1/runs/"
// does not match that route. A path without a leading slash gives no segments. The views point
// into the path.
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/')
        return segments;
    std::size_t start = 1;
    while (true) {
        auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return segments;
        start = slash + 1;
    }
}

// The raw parameters when `path` fits `pattern`; a parameter is never empty.
std::optional<std::vector<std::string>> match_pattern(std::string_view pattern,
                                                      const std::vector<std::string_view>& segments)
{
    auto parts = split_path(pattern);
    if (parts.size() != segments.size())
        return std::nullopt;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].starts_with('{')) {
            if (segments[i].empty())
                return std::nullopt;
            // Copied as text, because the segments are only views of the caller's path.
            params.emplace_back(segments[i]);
        } else if (parts[i] != segments[i]) {
            return std::nullopt;
        }
    }
    return params;
}

// The JSON reader of the four small request records.
enum class FieldKind { boolean, text, environment };
struct Field {
    std::string_view name;
    FieldKind kind;
};
using FieldValue = std::variant<bool, std::string, Environment>;

// Names the type for error messages; what none of the tests recognises is called null.
std::string_view json_kind(const nlohmann::ordered_json& value)
{
    if (value.is_string())
        return "a string";
    if (value.is_boolean())
        return "a boolean";
    if (value.is_number())
        return "a number";
    if (value.is_object())
        return "an object";
    if (value.is_array())
        return "an array";
    return "null";
}

// Types are not converted: 1 or "true" is no boolean. A null value is a wrong type, not a missing
// field.
ApiResult<FieldValue> read_field(const Field& field, const nlohmann::ordered_json& value)
{
    auto wrong_type = [&](std::string_view expected) {
        return tl::unexpected(bad_json(BodyRejection::shape, "invalid type for `" + std::string(field.name) +
                                                                 "`: expected " + std::string(expected) + ", found " +
                                                                 std::string(json_kind(value))));
    };
    switch (field.kind) {
    case FieldKind::boolean:
        if (!value.is_boolean())
            return wrong_type("a boolean");
        return FieldValue(value.get<bool>());
    case FieldKind::text:
        if (!value.is_string())
            return wrong_type("a string");
        return FieldValue(value.get<std::string>());
    case FieldKind::environment: {
        if (!value.is_string())
            return wrong_type("`sandbox` or `production`");
        const auto& text = value.get_ref<const std::string&>();
        // The two names are matched exactly, including case.
        if (text == "sandbox")
            return FieldValue(Environment::sandbox);
        if (text == "production")
            return FieldValue(Environment::production);
        return tl::unexpected(bad_json(BodyRejection::shape, "unknown variant `" + base::repair_utf8(text) + "` for `" +
                                                                 std::string(field.name) +
                                                                 "`, expected `sandbox` or `production`"));
    }
    }
    return wrong_type("a value");
}

// Reads a body either as an object, by field name, or as an array, by position: a pairing body may
// be {"code": ..., "device_name": ...} or a list of the two strings in that order. Checks run from
// content type to size, syntax and then fields, and the first failure is returned, so their order
// decides which error a client sees.
template <std::size_t N>
ApiResult<std::array<FieldValue, N>> read_record(const Body& body, std::string_view record,
                                                 const std::array<Field, N>& fields)
{
    if (!body.content_type || !is_json_content_type(*body.content_type))
        return tl::unexpected(bad_json(BodyRejection::missing_content_type));
    // Tested before parsing, so the bytes of an oversized body are not read as JSON.
    if (body.too_large)
        return tl::unexpected(bad_json(BodyRejection::buffer, "length limit exceeded"));
    auto parsed = base::parse_ordered_json(body.bytes, base::DuplicateKeys::mark);
    if (!parsed)
        return tl::unexpected(bad_json(BodyRejection::syntax, parsed.error().message));
    const auto& value = *parsed;
    std::array<std::optional<FieldValue>, N> found;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                // The parser marks a repeated key with one leading character instead of dropping
                // it. A key that is the mark plus a known name is therefore a duplicate; repeats
                // of unknown keys match nothing and are ignored like the keys themselves.
                if (key.size() == fields[i].name.size() + 1 && key.front() == base::duplicate_mark &&
                    std::string_view(key).substr(1) == fields[i].name)
                    return tl::unexpected(
                        bad_json(BodyRejection::shape, "duplicate field `" + std::string(fields[i].name) + "`"));
                if (key == fields[i].name) {
                    // Items are read in the body's own order, so the first bad one there is
                    // reported, not the first in the field list.
                    auto read = read_field(fields[i], item);
                    if (!read)
                        return tl::unexpected(read.error());
                    found[i] = std::move(*read);
                }
            }
        }
    } else if (value.is_array()) {
        // For a record of two fields, three elements are reported as a syntax error and one
        // element as a wrong shape.
        if (value.size() > N)
            return tl::unexpected(bad_json(BodyRejection::syntax, "trailing characters"));
        if (value.size() < N)
            return tl::unexpected(bad_json(BodyRejection::shape, "invalid length " + std::to_string(value.size()) +
                                                                     ", expected struct " + std::string(record) +
                                                                     " with " + std::to_string(N) +
                                                                     (N == 1 ? " element" : " elements")));
        for (std::size_t i = 0; i < N; ++i) {
            auto read = read_field(fields[i], value[i]);
            if (!read)
                return tl::unexpected(read.error());
            found[i] = std::move(*read);
        }
    } else {
        return tl::unexpected(bad_json(BodyRejection::shape, "invalid type: " + std::string(json_kind(value)) +
                                                                 ", expected struct " + std::string(record)));
    }
    std::array<FieldValue, N> values;
    // Only an object can leave a gap here, as the array branch has filled every place. The first
    // missing field in the list's order is named.
    for (std::size_t i = 0; i < N; ++i) {
        if (!found[i])
            return tl::unexpected(
                bad_json(BodyRejection::shape, "missing field `" + std::string(fields[i].name) + "`"));
        values[i] = std::move(*found[i]);
    }
    return values;
}

ApiError bad_query(std::string_view reason)
{
    return ApiError::make(400, "bad_input", "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace

// Accepts a host only if it names the very endpoint the server is bound to. The port must agree,
// so "localhost" without a port fits only port 80. Names other than localhost are not looked up,
// and fail as addresses.
bool host_matches(std::string_view host, const boost::asio::ip::tcp::endpoint& bound)
{
    auto authority = parse_authority(host);
    if (!authority || authority->port != bound.port())
        return false;
    // The name stands for loopback, so it fits any loopback address but not a server bound to its
    // Tailscale address.
    if (equals_ignoring_case(authority->host, "localhost"))
        return is_loopback(bound.address());
    auto bare = authority->host;
    // make_address takes IPv6 text without brackets, so "[::1]" becomes "::1".
    while (bare.starts_with('['))
        bare.remove_prefix(1);
    while (bare.ends_with(']'))
        bare.remove_suffix(1);
    boost::system::error_code error;
    auto ip = boost::asio::ip::make_address(std::string(bare), error);
    if (error)
        return false;
    // Scoped IPv6 text such as "fe80::1%eth0" carries more than an address.
    if (ip.is_v6() && ip.to_v6().scope_id() != 0)
        return false;
    return ip == bound.address();
}

std::optional<std::string> request_host(const std::optional<std::string>& host_header, std::string_view target,
                                        const std::optional<std::string>& pseudo_authority)
{
    if (host_header && is_visible_ascii(*host_header))
        return *host_header;
    if (pseudo_authority)
        return *pseudo_authority;
    auto scheme_end = target.find("://");
    if (target.starts_with('/') || scheme_end == std::string_view::npos)
        return std::nullopt;
    auto rest = target.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty())
        return std::nullopt;
    return std::string(authority);
}

std::string_view target_path(std::string_view target)
{
    if (!target.starts_with('/')) {
        auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos)
            return {};
        target = target.substr(scheme_end + 3);
        auto slash = target.find_first_of("/?");
        if (slash == std::string_view::npos || target[slash] == '?')
            return "/";
        target = target.substr(slash);
    }
    return target.substr(0, target.find_first_of("?#"));
}

// "/a?x=1#y" gives "x=1", still percent-encoded. A missing and an empty query look the same to the
// caller.
std::string_view target_query(std::string_view target)
{
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return {};
    auto query = target.substr(question + 1);
    return query.substr(0, query.find('#'));
}

// The scheme must be written exactly so, with its one space. Only the form is checked; whatever
// follows the prefix, even nothing, is returned for the caller to judge.
ApiResult<std::string> bearer_token(const std::optional<std::string>& authorization)
{
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization || !is_visible_ascii(*authorization) || !authorization->starts_with(prefix))
        return tl::unexpected(ApiError::make(401, "unauthorized", "Missing bearer token"));
    return authorization->substr(prefix.size());
}

// Tells an unknown path from a known path with the wrong method: a POST to "/v1/runs" yields the
// allow list "GET,HEAD". A row whose path fits but whose method does not only adds to that list,
// and the search goes on.
RouteLookup find_route(std::string_view method, std::string_view path)
{
    auto segments = split_path(path);
    std::string allow;
    for (const auto& entry : route_table) {
        auto params = match_pattern(entry.path, segments);
        if (!params)
            continue;
        bool get = entry.method == "GET";
        if (method == entry.method)
            return Matched{entry.route, std::move(*params), false};
        // HEAD is answered by the GET row; the flag tells the caller which of the two it was.
        if (get && method == "HEAD")
            return Matched{entry.route, std::move(*params), true};
        if (!allow.empty())
            allow += ",";
        allow += entry.method;
        if (get)
            allow += ",HEAD";
    }
    if (!allow.empty())
        return MethodNotAllowed{std::move(allow)};
    return NoRoute{};
}

bool takes_json(Route route)
{
    return route_table[static_cast<std::size_t>(route)].takes_json;
}

// Meant for a parameter after matching: "a%2Fb" was one segment there and only now becomes "a/b".
// Decoding the path before the split would make two segments of it. Bytes that are not UTF-8, such
// as "%FF", give no value.
std::optional<std::string> decode_segment(std::string_view segment)
{
    auto decoded = percent_decode(segment, false);
    if (!base::is_valid_utf8(decoded))
        return std::nullopt;
    return decoded;
}

// The whole text must be digits and fit in 32 bits: 4294967295 is read, 4294967296 and "7a" are
// refused. Leading zeros are accepted.
ApiResult<std::uint32_t> read_index(std::string_view decoded)
{
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(decoded.data(), decoded.data() + decoded.size(), value);
    if (decoded.empty() || decoded.front() == '-' || error != std::errc{} || end != decoded.data() + decoded.size())
        return tl::unexpected(ApiError::make(400, "bad_input",
                                             "Invalid URL: cannot read `" + base::repair_utf8(decoded) +
                                                 "` as an unsigned 32-bit number"));
    return value;
}

// Names and values are decoded before they are compared, so "%6Cimit=5" sets the limit too.
// Unknown names are skipped, even when repeated, while a second limit or routine_id is an error. A
// field not given keeps its default.
ApiResult<RunsQuery> read_runs_query(std::string_view query)
{
    RunsQuery result;
    bool seen_limit = false;
    bool seen_routine = false;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        // The rest is moved on before the empty test, so "a=1&&b=2" passes over the gap and the
        // loop still ends.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        auto key = base::repair_utf8(percent_decode(pair.substr(0, equals), true));
        // A name without "=" has an empty value, so a bare "limit" is refused below as no number.
        auto value = base::repair_utf8(
            percent_decode(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true));
        if (key == "limit") {
            if (seen_limit)
                return tl::unexpected(bad_query("duplicate field `limit`"));
            seen_limit = true;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result.limit);
            if (value.empty() || error != std::errc{} || end != value.data() + value.size())
                return tl::unexpected(bad_query("`limit` is not an unsigned 64-bit number"));
        } else if (key == "routine_id") {
            if (seen_routine)
                return tl::unexpected(bad_query("duplicate field `routine_id`"));
            seen_routine = true;
            result.routine_id = std::move(value);
        }
    }
    return result;
}

// Parameters after the semicolon and letter case do not matter: "Application/JSON; charset=utf-8"
// passes, as does "application/problem+json". "text/json" does not.
bool is_json_content_type(std::string_view value)
{
    auto essence = base::ascii_lowercase(base::trim_white_space(value.substr(0, value.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos || essence.substr(0, slash) != "application")
        return false;
    auto subtype = std::string_view(essence).substr(slash + 1);
    // The length test asks for something before the suffix, so "application/+json" is refused.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The record name passed on appears only in error texts. The values come back in the order of the
// field list, and each kind fixes the type std::get must ask for.
ApiResult<bool> read_enabled(const Body& body)
{
    static constexpr std::array<Field, 1> fields{{{"enabled", FieldKind::boolean}}};
    auto values = read_record(body, "Enabled", fields);
    if (!values)
        return tl::unexpected(values.error());
    return std::get<bool>((*values)[0]);
}

ApiResult<bool> read_answer(const Body& body)
{
    static constexpr std::array<Field, 1> fields{{{"approve", FieldKind::boolean}}};
    auto values = read_record(body, "Answer", fields);
    if (!values)
        return tl::unexpected(values.error());
    return std::get<bool>((*values)[0]);
}

ApiResult<PairInput> read_pair_input(const Body& body)
{
    // This order is also the order of the array form, so swapping the two would exchange their
    // meaning for clients that send a list.
    static constexpr std::array<Field, 2> fields{{{"code", FieldKind::text}, {"device_name", FieldKind::text}}};
    auto values = read_record(body, "PairInput", fields);
    if (!values)
        return tl::unexpected(values.error());
    return PairInput{std::get<std::string>((*values)[0]), std::get<std::string>((*values)[1])};
}

ApiResult<Registration> read_registration(const Body& body)
{
    static constexpr std::array<Field, 2> fields{{{"token", FieldKind::text}, {"environment", FieldKind::environment}}};
    auto values = read_record(body, "Registration", fields);
    if (!values)
        return tl::unexpected(values.error());
    // Each std::get must match the kind at the same place in the list; a mismatch would throw at
    // run time, not fail to build.
    return Registration{std::get<std::string>((*values)[0]), std::get<Environment>((*values)[1])};
}

}  // namespace tavelin::sync

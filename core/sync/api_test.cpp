/*
 * Pins down the request-side functions by feeding each a set of inputs and comparing the answer,
 * often down to the exact error text. In the larger tables an empty optional marks an input that
 * must be refused, and the loop branches on it: an ASSERT first settles whether the read
 * succeeded, so that the value or the error is touched only when it is there, and an EXPECT then
 * checks the content. The tests share no state and run in any order. A reworded message or a
 * changed status in the implementation shows up here as a failing row.
 */
#include "core/sync/api.h"

#include <gtest/gtest.h>

namespace tavelin::sync {
namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::tcp::endpoint;

TEST(HostMatches, Table)
{
    struct Case {
        const char* bound;
        unsigned short port;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"127.0.0.1", 8787, "localhost:8787", true},
        {"127.0.0.1", 8787, "LocalHost:8787", true},
        {"127.0.0.1", 8787, "127.0.0.1:8787", true},
        {"127.0.0.1", 8787, "localhost", false},
        {"127.0.0.1", 8787, "127.0.0.1", false},
        {"127.0.0.1", 8787, "127.0.0.2:8787", false},
        {"127.0.0.1", 8787, "[::1]:8787", false},
        {"127.0.0.1", 8787, "[::ffff:127.0.0.1]:8787", false},
        {"127.0.0.1", 8787, "127.0.0.1:08787", true},
        {"127.0.0.1", 8787, "127.0.0.1:65536", false},
        {"127.0.0.1", 8787, "127.0.0.1:87a", false},
        {"127.0.0.1", 8787, "user@127.0.0.1:8787", false},
        {"127.0.0.1", 8787, "", false},
        {"127.0.0.1", 8787, "tavelin.local:8787", false},
        {"::1", 8787, "[::1]:8787", true},
        {"::1", 8787, "localhost:8787", true},
        {"::1", 8787, "127.0.0.1:8787", false},
        {"::1", 8787, "[[::1]]:8787", false},  // no authority
        {"100.101.102.103", 8787, "localhost:8787", false},
        {"100.101.102.103", 8787, "100.101.102.103:8787", true},
        {"100.101.102.103", 8787, "my-computer.tail1234.ts.net:8787", false},
        {"127.0.0.1", 80, "127.0.0.1", true},
        {"127.0.0.1", 80, "localhost", true},
        {"127.0.0.1", 80, "localhost:", true},
        {"127.0.0.1", 80, "localhost:8080", false},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide those after it; the streamed
    // text tells which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(host_matches(c.host, Endpoint(make_address(c.bound), c.port)), c.matches)
            << c.host << " against " << c.bound << ":" << c.port;
}

// Follows the order of the sources: a usable Host header wins, then :authority, then the authority
// inside the target. An unusable header counts as absent and does not end the search.
TEST(RequestHost, HeaderElseAbsoluteTarget)
{
    EXPECT_EQ(request_host(std::string("localhost:1"), "/v1/health"), "localhost:1");
    EXPECT_EQ(request_host(std::nullopt, "http://127.0.0.1:8787/v1/health"), "127.0.0.1:8787");
    // The authority ends at the "?" even when no slash comes before it.
    EXPECT_EQ(request_host(std::nullopt, "http://127.0.0.1:8787?x"), "127.0.0.1:8787");
    EXPECT_EQ(request_host(std::nullopt, "/v1/health"), std::nullopt);
    // A byte past 126 makes the header unusable; the target has no authority.
    EXPECT_EQ(request_host(std::string("localhost:1\x7f"), "/v1/health"), std::nullopt);
    // The two bytes of the accented letter lie outside ASCII, so the header is passed over and the
    // target's own authority is taken.
    EXPECT_EQ(request_host(std::string("local\xc3\xa9:1"), "http://127.0.0.1:1/"), "127.0.0.1:1");
    // HTTP/2: Host first, else :authority.
    EXPECT_EQ(request_host(std::string("localhost:1"), "/v1/health", std::string("127.0.0.1:1")), "localhost:1");
    EXPECT_EQ(request_host(std::nullopt, "/v1/health", std::string("127.0.0.1:1")), "127.0.0.1:1");
    EXPECT_EQ(request_host(std::string("local\xc3\xa9:1"), "/v1/health", std::string("[::1]:1")), "[::1]:1");
    EXPECT_EQ(target_path("http://127.0.0.1:8787/v1/pair?x=1"), "/v1/pair");
    // An absolute target without a path reads as the root path, not as an empty one.
    EXPECT_EQ(target_path("http://127.0.0.1:8787"), "/");
    EXPECT_EQ(target_path("/v1/pair?x=1"), "/v1/pair");
    // The fragment is cut off too; otherwise the limit would read as "2#f" and be no number.
    EXPECT_EQ(target_query("/v1/runs?limit=2#f"), "limit=2");
}

// The prefix is matched exactly, letter case included, and just one space belongs to it. "Bearer
// abc" therefore keeps its second space in the token, and "Bearer " gives an empty token instead
// of a 401, so a caller has to be ready for an empty string.
TEST(BearerToken, Table)
{
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;  // none: "Missing bearer token"
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},    {"bearer abc", std::nullopt},
        {"Bearerabc", std::nullopt},     {"Basic abc", std::nullopt},
        {"Bearer ab\x80", std::nullopt}, {"Bearer abc", "abc"},
        {"Bearer  abc", " abc"},         {"Bearer ", ""},
    };
    for (const auto& c : cases) {
        auto token = bearer_token(c.header);
        if (c.token) {
            // Reading the header for the message is fine here, since a row that expects a token
            // has a header.
            ASSERT_TRUE(token) << *c.header;
            EXPECT_EQ(*token, *c.token);
        } else {
            ASSERT_FALSE(token);
            // An absent header, another scheme and a byte past ASCII all get this same answer.
            EXPECT_EQ(token.error(), ApiError::make(401, "unauthorized", "Missing bearer token"));
        }
    }
}

// Covers the three outcomes of a lookup. A known path with the wrong method gives 405 with the
// methods it does take, and HEAD is listed after GET. A trailing slash, a doubled slash or an
// empty parameter makes the path unknown, hence 404 and not 405. Parameters come back still
// encoded: "r%201" stays as it is until decode_segment turns it into "r 1".
TEST(FindRoute, Table)
{
    struct Case {
        const char* method;
        const char* path;
        std::optional<Route> route;  // none: 405 with `allow`, or 404 when allow is empty
        std::vector<std::string> params;
        bool head = false;
        const char* allow = "";
    };
    // Rows rely on the defaults of the last two fields: one with no route and nothing after its
    // parameters has an empty `allow` and so expects a 404.
    const Case cases[] = {
        {"POST", "/v1/pair", Route::pair, {}},
        {"GET", "/v1/pair", std::nullopt, {}, false, "POST"},
        {"POST", "/v1/pair/", std::nullopt, {}},
        {"GET", "/v1/routines", Route::routines, {}},
        {"HEAD", "/v1/routines", Route::routines, {}, true},
        {"POST", "/v1/routines", std::nullopt, {}, false, "GET,HEAD"},
        {"POST", "/v1/routines/r%201/run", Route::run_routine, {"r%201"}},
        {"GET", "/v1/routines/r1/run", std::nullopt, {}, false, "POST"},
        {"PATCH", "/v1/routines/r1", Route::enable, {"r1"}},
        {"GET", "/v1/routines/r1", std::nullopt, {}, false, "PATCH"},
        {"PATCH", "/v1/routines/", std::nullopt, {}},
        {"GET", "/v1/runs", Route::runs, {}},
        {"GET", "/v1/runs/x", Route::run, {"x"}},
        {"POST", "/v1/runs/x/cancel", Route::cancel, {"x"}},
        {"GET", "/v1/runs/x/screenshots/3", Route::screenshot, {"x", "3"}},
        {"HEAD", "/v1/runs/x/screenshots/3", Route::screenshot, {"x", "3"}, true},
        {"GET", "/v1/approvals", Route::approvals, {}},
        {"POST", "/v1/approvals/a", Route::answer, {"a"}},
        {"GET", "/v1/approvals/a", std::nullopt, {}, false, "POST"},
        {"POST", "/v1/devices/apns", Route::register_apns, {}},
        {"DELETE", "/v1/devices/self", Route::unpair, {}},
        {"GET", "/v1/devices/self", std::nullopt, {}, false, "DELETE"},
        {"GET", "/v1/health", Route::health, {}},
        {"HEAD", "/v1/health", Route::health, {}, true},
        {"DELETE", "/v1/health", std::nullopt, {}, false, "GET,HEAD"},
        {"GET", "/v1/health/", std::nullopt, {}},
        {"GET", "/", std::nullopt, {}},
        {"GET", "", std::nullopt, {}},
        {"GET", "/v1//health", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto found = find_route(c.method, c.path);
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // The route is tested first, then the first character of `allow`, which is the terminating
        // zero for an empty text and so leads to the 404 branch.
        if (c.route) {
            // A null pointer here means the lookup gave another alternative; the ASSERT below
            // stops before it is dereferenced.
            auto* matched = std::get_if<Matched>(&found);
            ASSERT_NE(matched, nullptr);
            EXPECT_EQ(matched->route, *c.route);
            EXPECT_EQ(matched->params, c.params);
            EXPECT_EQ(matched->head, c.head);
        } else if (*c.allow) {
            auto* refused = std::get_if<MethodNotAllowed>(&found);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->allow, c.allow);
        } else {
            EXPECT_TRUE(std::holds_alternative<NoRoute>(found));
        }
    }
}

TEST(DecodeSegment, PercentDecodingMustGiveUtf8)
{
    EXPECT_EQ(decode_segment("r%201"), "r 1");
    // A plus sign is an ordinary character in a path segment, whereas in the runs query it stands
    // for a space.
    EXPECT_EQ(decode_segment("a+b"), "a+b");
    EXPECT_EQ(decode_segment("%C3%A9"), "\xc3\xa9");
    EXPECT_EQ(decode_segment("100%"), "100%");
    // Neither escape is complete: "zz" are no hexadecimal digits, and "%4" ends one digit short.
    // Both stay as typed instead of failing.
    EXPECT_EQ(decode_segment("%zz%4"), "%zz%4");
    EXPECT_EQ(decode_segment("%FF"), std::nullopt);
    // C3 opens a two-byte UTF-8 sequence, and with nothing after it the decoded text is invalid.
    // With A9 behind it, as above, the same byte is accepted.
    EXPECT_EQ(decode_segment("%C3"), std::nullopt);
}

// The whole text has to be digits: a sign, a trailing space, a "0x" prefix or an empty text is
// refused. 4294967295 is the largest 32-bit value, and one more is an error, not a wrap to 0.
TEST(ReadIndex, Table)
{
    EXPECT_EQ(read_index("0"), 0u);
    EXPECT_EQ(read_index("4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "abc", "", "1 ", "+1", "0x1"}) {
        auto index = read_index(bad);
        ASSERT_FALSE(index) << bad;
        EXPECT_EQ(index.error().status, 400);
        EXPECT_EQ(index.error().code, "bad_input");
        EXPECT_EQ(index.error().detail, std::nullopt);
    }
    EXPECT_EQ(read_index("abc").error().message, "Invalid URL: cannot read `abc` as an unsigned 32-bit number");
}

// Keys other than `limit` and `routine_id` are ignored, even when repeated, and empty pairs
// between "&" signs are skipped. A repeated known key is refused even if both values agree.
// `limit` keeps its default of 50 when absent, but "limit=" is an error, since an empty text is no
// number.
TEST(ReadRunsQuery, Table)
{
    struct Case {
        const char* query;
        // A `routine_id` that is present but empty is read as an empty string, which differs from
        // none; the comparison below tells the two apart.
        std::optional<RunsQuery> query_read;
        const char* message = "";
    };
    const Case cases[] = {
        {"", RunsQuery{50, std::nullopt}},
        {"limit=0", RunsQuery{0, std::nullopt}},
        {"limit=18446744073709551615", RunsQuery{18446744073709551615ull, std::nullopt}},
        {"other=1&more", RunsQuery{50, std::nullopt}},
        {"other=1&other=2", RunsQuery{50, std::nullopt}},
        {"routine_id=", RunsQuery{50, std::string()}},
        {"routine_id", RunsQuery{50, std::string()}},
        {"routine_id=a+b%2Fc&limit=3", RunsQuery{3, std::string("a b/c")}},
        {"&&limit=1&", RunsQuery{1, std::nullopt}},
        {"limit=18446744073709551616", std::nullopt,
         "Failed to deserialize query string: `limit` is not an unsigned 64-bit number"},
        {"limit=-1", std::nullopt, "Failed to deserialize query string: `limit` is not an unsigned 64-bit number"},
        {"limit=ten", std::nullopt, "Failed to deserialize query string: `limit` is not an unsigned 64-bit number"},
        {"limit=", std::nullopt, "Failed to deserialize query string: `limit` is not an unsigned 64-bit number"},
        {"limit=1&limit=1", std::nullopt, "Failed to deserialize query string: duplicate field `limit`"},
        {"routine_id=a&routine_id=b", std::nullopt, "Failed to deserialize query string: duplicate field `routine_id`"},
    };
    for (const auto& c : cases) {
        auto read = read_runs_query(c.query);
        SCOPED_TRACE(c.query);
        if (c.query_read) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.query_read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ApiError::make(400, "bad_input", c.message));
        }
    }
}

// The type has to match in full, so "application/jsonx" fails, and the "+json" form needs
// something before the plus. Letter case, surrounding spaces and parameters do not matter.
TEST(IsJsonContentType, Table)
{
    for (const char* yes : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                            "application/vnd.api+json", " application/json ;x=y"})
        EXPECT_TRUE(is_json_content_type(yes)) << yes;
    for (const char* no : {"text/plain", "application/jsonx", "application/+json", "text/json", "json", ""})
        EXPECT_FALSE(is_json_content_type(no)) << no;
}

// Fills in an accepted content type and the size flag, so that a row using it tests the JSON
// alone.
Body json_body(std::string bytes)
{
    return Body{"application/json", std::move(bytes), false};
}

// Two kinds of JSON failure have their own prefix: text that does not parse, and JSON of the wrong
// shape. A record may come as an object, where unknown fields are ignored, or as an array of its
// fields in order, so "[true]" means enabled. An array that is too short is a shape error, while
// one too long counts as trailing characters under the parse prefix. The oversized row has no
// bytes, yet gets the length message and not a parse error.
TEST(ReadEnabled, Table)
{
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        Body body;
        std::optional<bool> enabled;
        std::string message;
    };
    const Case cases[] = {
        {json_body(R"({"enabled":false,"colour":"red"})"), false, ""},
        {json_body("[true]"), true, ""},
        {json_body(" {\"enabled\":true} \n"), true, ""},
        {json_body(R"({"enabled":"true"})"), std::nullopt,
         shape + "invalid type for `enabled`: expected a boolean, found a string"},
        {json_body("{}"), std::nullopt, shape + "missing field `enabled`"},
        {json_body(R"({"enabled":true,"enabled":false})"), std::nullopt, shape + "duplicate field `enabled`"},
        {json_body("[]"), std::nullopt, shape + "invalid length 0, expected struct Enabled with 1 element"},
        {json_body("[true,false]"), std::nullopt, parse + "trailing characters"},
        {json_body("true"), std::nullopt, shape + "invalid type: a boolean, expected struct Enabled"},
        {Body{"text/plain", R"({"enabled":true})", false}, std::nullopt,
         "Expected request with `Content-Type: application/json`"},
        {Body{std::nullopt, R"({"enabled":true})", false}, std::nullopt,
         "Expected request with `Content-Type: application/json`"},
        {Body{"application/json", "", true}, std::nullopt, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto read = read_enabled(c.body);
        SCOPED_TRACE(c.body.bytes);
        if (c.enabled) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.enabled);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), ApiError::make(400, "bad_input", c.message));
        }
    }
    // The JSON reader's own reason follows the syntax prefix.
    auto broken = read_enabled(json_body("{\"enabled\":tru"));
    ASSERT_FALSE(broken);
    // Only the start is compared, because the rest is the JSON library's own wording.
    EXPECT_TRUE(broken.error().message.starts_with(parse + "parse error")) << broken.error().message;
    // A complete object followed by more text is refused as well.
    EXPECT_FALSE(read_enabled(json_body(R"({"enabled":true} x)")));
}

// Same rules as for `enabled`, but the message names this reader's own record.
TEST(ReadAnswer, NamesItsRecord)
{
    EXPECT_EQ(read_answer(json_body("[]")).error().message,
              "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct Answer "
              "with 1 element");
    // A refusal is a successful read that holds false, so testing the result alone would not tell
    // the answer.
    EXPECT_EQ(read_answer(json_body(R"({"approve":false})")), false);
}

// Fields are found by name, whatever their order. The code is text, which keeps the leading zeros
// of "000007"; a JSON number is refused rather than converted. Environment names are
// case-sensitive.
TEST(ReadPairInputAndRegistration, FieldsAndTypes)
{
    auto pair = read_pair_input(json_body(R"({"device_name":"Phone","code":"000007"})"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->code, "000007");
    EXPECT_EQ(pair->device_name, "Phone");
    EXPECT_EQ(read_pair_input(json_body(R"({"code":7,"device_name":"Phone"})")).error().message,
              "Failed to deserialize the JSON body into the target type: invalid type for `code`: expected a "
              "string, found a number");
    EXPECT_EQ(read_pair_input(json_body(R"({"code":"1"})")).error().message,
              "Failed to deserialize the JSON body into the target type: missing field `device_name`");
    auto registration = read_registration(json_body(R"({"token":"AB","environment":"production"})"));
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->environment, Environment::production);
    EXPECT_EQ(read_registration(json_body(R"({"token":"AB","environment":"Sandbox"})")).error().message,
              "Failed to deserialize the JSON body into the target type: unknown variant `Sandbox` for "
              "`environment`, expected `sandbox` or `production`");
}

TEST(ErrorBody, CompactWithKeysInOrder)
{
    // The third argument, here a database message, must show up neither in the body sent out nor
    // in display().
    auto error = ApiError::internal("internal", "Internal error", "sqlite: no such table: runs");
    EXPECT_EQ(error_body(error), R"({"error":{"code":"internal","message":"Internal error"}})");
    EXPECT_EQ(error.display(), "internal: Internal error");
    EXPECT_EQ(error_body(ApiError::make(421, "wrong_host", "a \"quoted\" text")),
              R"({"error":{"code":"wrong_host","message":"a \"quoted\" text"}})");
}

}  // namespace
}  // namespace tavelin::sync

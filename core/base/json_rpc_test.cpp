/*
 * Checks reading one line into a Message or a Refusal, writing an answer as a line, and cutting a
 * byte stream into lines. The tests for reading run tables of lines through parse_message and
 * compare the parts of the outcome, with the line in the failure trace. The test for writing
 * compares whole answer lines byte for byte. The LineReader tests call append only at the start or
 * after next_line has given nullopt, the order the reader needs, since append may move the buffer
 * that earlier lines point into.
 */
#include "core/base/json_rpc.h"

#include <string>

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace tavelin::base::json_rpc {
namespace {

using nlohmann::json;

TEST(JsonRpcTest, MessagesAreClassifiedAndKeepTheirParts)
{
    struct Case {
        std::string_view line;
        Message::Kind kind;
        json id;
        std::string_view method;
        json params;
        json result;
        std::optional<json> error;
    };
    // Parts a line does not carry are listed as parse_message leaves them: a null id, params or
    // result, an empty method, no error. In these initialisers {1} builds the array [1], while a
    // list of pairs that start with a string, such as {{"y", 2}}, builds the object {"y":2}.
    const Case cases[] = {
        {.line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
         .kind = Message::Kind::request,
         .id = 1,
         .method = "ping",
         .params = nullptr,
         .result = nullptr,
         .error = std::nullopt},
        {.line = R"({"jsonrpc":"2.0","id":"a","method":"m","params":[1]})",
         .kind = Message::Kind::request,
         .id = "a",
         .method = "m",
         .params = {1},
         .result = nullptr,
         .error = std::nullopt},
        {.line = R"({"jsonrpc":"2.0","method":"n","params":{"x":{"y":2}}})",
         .kind = Message::Kind::notification,
         .id = nullptr,
         .method = "n",
         .params = {{"x", {{"y", 2}}}},
         .result = nullptr,
         .error = std::nullopt},
        {.line = R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn"}})",
         .kind = Message::Kind::response,
         .id = 7,
         .method = "",
         .params = nullptr,
         .result = {{"stopReason", "end_turn"}},
         .error = std::nullopt},
        {.line = R"({"jsonrpc":"2.0","id":8,"result":null})",
         .kind = Message::Kind::response,
         .id = 8,
         .method = "",
         .params = nullptr,
         .result = nullptr,
         .error = std::nullopt},
        {.line = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no","data":[1]}})",
         .kind = Message::Kind::response,
         .id = nullptr,
         .method = "",
         .params = nullptr,
         .result = nullptr,
         .error = json{{"code", -32000}, {"message", "no"}, {"data", {1}}}},
        // A repeated key keeps its last value, as JSON.parse does.
        {.line = R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
         .kind = Message::Kind::request,
         .id = 2,
         .method = "ping",
         .params = nullptr,
         .result = nullptr,
         .error = std::nullopt},
        // Invalid UTF-8 is repaired rather than refused.
        {.line = "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":{\"t\":\"a\xff\"}}",
         .kind = Message::Kind::notification,
         .id = nullptr,
         .method = "n",
         .params = {{"t", "a\xEF\xBF\xBD"}},
         .result = nullptr,
         .error = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto message = parse_message(c.line);
        // Leaves the test at the first refused line, because the checks below read through
        // `message` and need a value in it.
        ASSERT_TRUE(message) << message.error().message;
        EXPECT_EQ(message->kind, c.kind);
        EXPECT_EQ(message->id, c.id);
        EXPECT_EQ(message->method, c.method);
        EXPECT_EQ(message->params, c.params);
        // A null result alone does not show success: the line with id 8 answers null, and the
        // error line leaves null here too. Kind and error together tell them apart.
        EXPECT_EQ(message->result, c.result);
        EXPECT_EQ(message->error, c.error);
    }
}

// Arrays nested `depth` deep around a number.
std::string nested(std::size_t depth)
{
    // nested(2) gives "[[1]]". A caller that puts this inside an object has to count that object
    // as one level more.
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(JsonRpcTest, RefusalsSayWhatToAnswer)
{
    struct Case {
        // Owns its text, unlike the view in the table above: the lines built with nested() are
        // temporaries, and a view of them would dangle once the table is built.
        std::string line;
        int code;
        json id;
    };
    // The id comes back when the text parsed as an object and its id is a string or an integer, as
    // 5 does beside the bad params. It is null for 1.5 and [1], and for text that failed to parse:
    // the too deep line with id 3 leaves no value to take the id from. The bytes FF FE are first
    // repaired to U+FFFD and then fail as JSON.
    const Case cases[] = {
        {.line = "garbage", .code = parse_error, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","method":"n")", .code = parse_error, .id = nullptr},
        {.line = "\xff\xfe", .code = parse_error, .id = nullptr},
        // Too deep to walk safely: refused as not JSON, before any value exists.
        {.line = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + nested(100'000) +
                 "}}",
         .code = parse_error,
         .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":3,"method":"m","params":)" + nested(max_json_depth) + "}",
         .code = parse_error,
         .id = nullptr},
        {.line = "42", .code = invalid_request, .id = nullptr},
        {.line = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", .code = invalid_request, .id = nullptr},
        {.line = R"({"id":2,"method":"ping"})", .code = invalid_request, .id = 2},
        {.line = R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", .code = invalid_request, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", .code = invalid_request, .id = nullptr},
        {.line = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", .code = invalid_request, .id = 5},
        {.line = R"({"jsonrpc":"2.0","id":6,"method":"ping","result":{}})", .code = invalid_request, .id = 6},
        {.line = R"({"jsonrpc":"2.0","id":7,"result":1,"error":{}})", .code = invalid_request, .id = 7},
        {.line = R"({"jsonrpc":"2.0","id":8})", .code = invalid_request, .id = 8},
        {.line = R"({"jsonrpc":"2.0","result":1})", .code = invalid_request, .id = nullptr},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, since the deepest line has 200,000 brackets and would flood a
        // failure report.
        SCOPED_TRACE(c.line.substr(0, 80));
        auto message = parse_message(c.line);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().code, c.code);
        EXPECT_EQ(message.error().message, c.code == parse_error ? "Parse error" : "Invalid Request");
        EXPECT_EQ(message.error().id, c.id);
    }
    // Just inside the bound the same message is read.
    auto inside = parse_message(R"({"jsonrpc":"2.0","id":3,"method":"m","params":)" + nested(max_json_depth - 1) + "}");
    // The message object is itself one level, so 511 arrays in it reach the bound of 512 exactly,
    // while the 512 arrays in the table made 513.
    EXPECT_TRUE(inside);
}

TEST(JsonRpcTest, AnswersAreOneCompactLine)
{
    nlohmann::ordered_json result;
    // "z" goes in before "a" so that sorting would show: ordered_json writes keys as inserted,
    // where nlohmann::json would put "a" first.
    result["z"] = "bad \xff byte";
    result["a"] = {1, 2};
    // The single bad byte FF is written as the three bytes EF BF BD, which are U+FFFD, and the
    // text around it stays.
    EXPECT_EQ(write_result("r1", result),
              "{\"jsonrpc\":\"2.0\",\"id\":\"r1\",\"result\":{\"z\":\"bad \xEF\xBF\xBD byte\",\"a\":[1,2]}}\n");
    EXPECT_EQ(write_error(nullptr, parse_error, "Parse error"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
              "\n");
}

TEST(LineReader, CutsLinesAndSkipsBlankOnes)
{
    LineReader reader(100);
    reader.append("a\r\n\n  \r\nb");
    EXPECT_EQ(reader.next_line(), "a");
    // This one call skips both the empty line and the one holding two spaces, then finds "b"
    // without a "\n" and remembers that one byte as scanned.
    EXPECT_EQ(reader.next_line(), std::nullopt);
    // The append first erases the eight bytes already consumed, so "b" moves to the front. The
    // scanned count is relative to the line's start and stays right: the search resumes at "c".
    reader.append("c\n");
    EXPECT_EQ(reader.next_line(), "bc");
    EXPECT_EQ(reader.next_line(), std::nullopt);
}

TEST(LineReader, NeverHoldsMoreThanALineAndItsTerminator)
{
    constexpr std::size_t limit = 1000;
    LineReader reader(limit);
    std::size_t buffered = 0;
    // Only next_line judges the length, so the loop ends through the call at its foot and not
    // through append.
    while (!reader.too_long()) {
        // Fifteen reads get the full 64 bytes, 960 in all. The sixteenth gets 42, the room left up
        // to 1002.
        std::size_t budget = reader.read_budget(64);
        ASSERT_GE(budget, 1u);
        reader.append(std::string(budget, 'x'));
        buffered += budget;
        ASSERT_FALSE(reader.next_line());
    }
    // 1001 bytes could still be a full line and its "\r"; the 1002nd proves the line too long.
    EXPECT_EQ(buffered, limit + 2);
    EXPECT_EQ(reader.read_budget(64), 0u);
}

}  // namespace
}  // namespace tavelin::base::json_rpc

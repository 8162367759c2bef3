/*
 * Checks the text that TypeScript pages exchange with DevTools, mostly by comparing whole strings,
 * so that key order and escaping count as well. Commands are built and parsed back to follow their
 * ids, which come from one counter for the whole process; apart from the first test, none relies
 * on a particular id. The parsing helpers are tried at their limits, and the script builders
 * against the exact JavaScript they should give.
 */
#include "core/ts/pages/ts_pages.h"

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

// ctest runs every test in a process of its own, so this is the process's first command.
TEST(TsMessages, FirstCommandOfAProcessCarriesTwoToTheThirty)
{
    // The counter hands out its value before adding to it, so the first command gets 1073741824,
    // which is 2^30. A command built earlier in the same process would shift it.
    auto first = command("Runtime.enable", Json::object());
    EXPECT_EQ(first.message, R"({"id":1073741824,"method":"Runtime.enable","params":{}})");
    EXPECT_EQ(first.method, "Runtime.enable");
}

TEST(TsMessages, SetupCommandsAreTheFiveInOrderWithSuccessiveIds)
{
    auto commands = ts_setup_commands();
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 5u);
    std::vector<std::string> methods;
    std::int64_t previous = 0;
    for (const auto& c : *commands) {
        auto message = Json::parse(c.message);
        methods.push_back(c.method);
        EXPECT_EQ(message["method"], c.method);
        auto id = message["id"].get<std::int64_t>();
        // 0 marks the first round, which has no id before it to compare with; real ids start far
        // higher.
        if (previous != 0) {
            EXPECT_EQ(id, previous + 1);
        }
        EXPECT_GE(id, first_message_id);
        previous = id;
        std::vector<std::string> keys;
        for (const auto& [key, value] : message.items())
            keys.push_back(key);
        // The keys must come back in the order they were written, so Json has to keep insertion
        // order.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "method", "params"}));
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding", "Page.enable",
                                                 "Page.addScriptToEvaluateOnNewDocument", "Fetch.enable"}));
    // The ids depend on which commands were built before, so the expected texts take them from the
    // messages themselves.
    auto id_of = [&](std::size_t i) {
        return std::to_string(Json::parse((*commands)[i].message)["id"].get<std::int64_t>());
    };
    EXPECT_EQ(
        (*commands)[1].message,
        R"({"id":)" + id_of(1) +
            R"(,"method":"Runtime.addBinding","params":{"name":"__tavelinTsTransform","executionContextName":"tavelin-ts"}})");
    EXPECT_EQ((*commands)[2].message, R"({"id":)" + id_of(2) + R"(,"method":"Page.enable","params":{}})");
    auto script = Json::parse((*commands)[3].message)["params"];
    EXPECT_EQ(script.dump(),
              Json({{"source", loader_source()}, {"worldName", "tavelin-ts"}, {"runImmediately", true}}).dump());
    // Goes through URLs and types in the same nested order as ts_setup_commands, because the
    // comparison is of text: *.ts with Script, *.ts with Document, then *.ts?* and so on, eight
    // entries in all.
    std::string patterns;
    for (const char* url : {"*.ts", "*.ts?*", "*.mts", "*.mts?*"})
        for (const char* type : {"Script", "Document"})
            patterns += std::string(patterns.empty() ? "" : ",") + R"({"urlPattern":")" + url +
                        R"(","resourceType":")" + type + R"(","requestStage":"Request"})";
    EXPECT_EQ((*commands)[4].message,
              R"({"id":)" + id_of(4) + R"(,"method":"Fetch.enable","params":{"patterns":[)" + patterns + "]}}");
}

TEST(TsMessages, IdsStayUniqueAcrossThreads)
{
    constexpr int threads = 8, per_thread = 500;
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed. The lists are read only after the joins.
    std::vector<std::vector<std::int64_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&seen, t] {
            for (int i = 0; i < per_thread; ++i)
                seen[t].push_back(
                    Json::parse(command("Page.enable", Json::object()).message)["id"].get<std::int64_t>());
        });
    for (auto& w : workers)
        w.join();
    std::set<std::int64_t> ids;
    for (const auto& list : seen)
        ids.insert(list.begin(), list.end());
    // A set drops duplicates, so a single id handed out twice would leave fewer than 8 * 500 =
    // 4000.
    EXPECT_EQ(ids.size(), std::size_t{threads * per_thread});
    // The set is sorted, so its first element is the lowest id and checking it covers the rest.
    EXPECT_GE(*ids.begin(), first_message_id);
}

TEST(TsMessages, TheLoaderIsTheSourceFileByteForByte)
{
    // Binary mode keeps line ends untranslated, which a comparison of bytes needs.
    std::ifstream file(std::string(TAVELIN_SOURCE_DIR) + "/core/ts/pages/loader.js", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // A file that could not be opened also reads as empty, so this stops the test before a
    // pointless comparison.
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(loader_source(), text.str());
}

TEST(TsMessages, EventsAreBoundedAndMustBeOneJsonValue)
{
    // The two quotation marks and max_event_bytes - 2 letters make a JSON string of exactly the
    // limit.
    std::string at_limit = "\"" + std::string(max_event_bytes - 2, 'a') + "\"";
    EXPECT_TRUE(parse_event(at_limit));
    // The added space leaves the JSON valid, so only the size can be the cause of the refusal.
    auto over = parse_event(at_limit + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), invalid("DevTools event over the size limit"));
    EXPECT_TRUE(parse_event("  {\"a\":1}\n"));
    auto trailing = parse_event("{\"a\":1} x");
    ASSERT_FALSE(trailing);
    EXPECT_TRUE(std::holds_alternative<ffi::FfiTsError::Invalid>(trailing.error().value));
    EXPECT_TRUE(message_of(trailing.error()).starts_with("bad DevTools event: ")) << message_of(trailing.error());
    // The parser's position must survive in the message that is passed on.
    EXPECT_NE(message_of(trailing.error()).find("line 1"), std::string::npos) << message_of(trailing.error());
}

// A name has to match in full, so one letter less or a trailing space is enough to fail, and an
// empty list matches nothing. In the last row r and R are folded together, but the bytes outside
// ASCII differ and are compared as they are.
TEST(TsMessages, HeaderNamesCompareAsciiLettersWithoutCase)
{
    struct Case {
        const char* name;
        std::vector<std::string_view> names;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"Content-Type", {"content-type"}, true},
                                           {"Content-Type", {"content-typ"}, false},
                                           {"Content-Type", {"content-type "}, false},
                                           {"REFERER", {"x", "referer"}, true},
                                           {"Referer", {}, false},
                                           {"r\xc3\xa9", {"R\xc3\x89"}, false}})
        EXPECT_EQ(is_named(header(c.name, "v"), c.names), c.expected) << c.name;
}

// The three rows cover a syntax error with a position, one without, and an error of another kind,
// which becomes a plain Error. The "x" in the first row is not part of the message, and the second
// row shows quotation marks and a line feed being escaped.
TEST(TsMessages, ErrorScriptsThrowTheClassOfTheFailure)
{
    using tavelin::ts::Position;
    using tavelin::ts::Syntax;
    struct Case {
        tavelin::ts::TsError error;
        std::string expected;
    };
    for (const auto& c :
         std::vector<Case>{{Syntax{"https://h/a.ts", "expected `)`", "x", Position{3, 7}},
                            "throw new SyntaxError(\"https://h/a.ts:3:7: expected `)`\");\n"},
                           {Syntax{"a.ts", "unexpected \"x\"\nhere", "", std::nullopt},
                            "throw new SyntaxError(\"a.ts: unexpected \\\"x\\\"\\nhere\");\n"},
                           {tavelin::ts::TooLarge{6'000'000, 5'242'880},
                            "throw new Error(\"TypeScript source is 6000000 bytes, over the 5242880-byte limit\");\n"}})
        EXPECT_EQ(response_error_script(c.error), c.expected);
}

// The largest 64-bit id must appear with all its digits, not rounded or in exponent form.
TEST(TsMessages, ResolveErrorCallsTheLoaderWithNullCode)
{
    EXPECT_EQ(resolve_error(18446744073709551615ull, "a \"b\""),
              "__tavelinTsResolve(18446744073709551615, null, \"a \\\"b\\\"\")");
    EXPECT_EQ(throw_script("Error", "x"), "throw new Error(\"x\");\n");
}

// A negative context id and an unknown extra field are accepted. Each rejected text breaks one
// rule: a missing id, a name or payload of the wrong type, a fractional id, an id one above
// INT64_MAX, and an array instead of an object.
TEST(TsMessages, BindingCallNeedsAllThreeFieldsOfTheirTypes)
{
    EXPECT_TRUE(read_binding_call(Json::parse(R"({"name":"n","payload":"p","executionContextId":-3,"x":1})")));
    for (const char* text : {R"({"name":"n","payload":"p"})", R"({"name":1,"payload":"p","executionContextId":1})",
                             R"({"name":"n","payload":{},"executionContextId":1})",
                             R"({"name":"n","payload":"p","executionContextId":1.5})",
                             R"({"name":"n","payload":"p","executionContextId":9223372036854775808})", "[]"})
        EXPECT_FALSE(read_binding_call(Json::parse(text))) << text;
}

}  // namespace
}  // namespace tavelin::ts_pages

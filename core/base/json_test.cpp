/*
 * Checks the strict reader and the writer against literal texts: which input parse_json and
 * parse_ordered_json refuse and with what message, how the three DuplicateKeys policies treat a
 * repeated key, and what to_json_text writes. Many tests put the same text through both readers,
 * since the two must agree on acceptance and on the error. Where a parsed value is written back
 * and compared with its source, the source is already compact, so that an exact match is a fair
 * demand.
 */
#include "core/base/json.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace tavelin::base {
namespace {

TEST(JsonTest, RejectsDuplicateKeysAtAnyDepth)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    constexpr Case cases[] = {
        {R"({"a":1,"a":2})", R"(duplicate key "a")"},
        {R"({"x":{"y":[{"k":1,"z":0,"k":2}]}})", R"(duplicate key "k")"},
        {R"([1,{"b":{}},{"c":1,"c":1}])", R"(duplicate key "c")"},
        {R"({"q\"":1,"q\u0022":2})", R"(duplicate key "q\"")"},  // the same key written two ways
        {R"({"":1,"":2})", R"(duplicate key "")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<nlohmann::json> plain = parse_json(c.text);
        ASSERT_FALSE(plain);
        // Compares the code as well as the text; the ordered reader below is held to the same
        // text.
        EXPECT_EQ(plain.error(), (Error{ErrorCode::invalid_input, std::string(c.message)}));
        const Result<nlohmann::ordered_json> ordered = parse_ordered_json(c.text);
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error().message, c.message);
    }
}

TEST(JsonTest, SameKeyInSiblingOrNestedObjectsIsNoDuplicate)
{
    // "a" appears at the top, inside itself, in two list elements and twice under "c", yet no
    // single object holds it twice. Keys seen must therefore be tracked per object and forgotten
    // when it closes.
    const Result<nlohmann::json> value = parse_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"a":{"a":3}}})");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ((*value)["c"]["a"]["a"], 3);
}

TEST(JsonTest, KeepLastTakesTheLastValue)
{
    const Result<nlohmann::json> plain = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})", DuplicateKeys::keep_last);
    ASSERT_TRUE(plain) << plain.error().message;
    // The inner object follows the policy too: its "c" ends as 2. Key order plays no part here,
    // since nlohmann::json sorts its keys.
    EXPECT_EQ(*plain, nlohmann::json::parse(R"({"a":3,"b":{"c":2}})"));

    const Result<nlohmann::ordered_json> ordered =
        parse_ordered_json(R"({"z":1,"a":2,"z":3})", DuplicateKeys::keep_last);
    ASSERT_TRUE(ordered) << ordered.error().message;
    // "z" has the value of its second appearance but the place of its first, so it still comes
    // before "a".
    EXPECT_EQ(to_json_text(*ordered), R"({"z":3,"a":2})");
}

TEST(JsonTest, MarkKeepsTheFirstValueAndSetsRepeatsApart)
{
    const std::string mark(1, duplicate_mark);
    const Result<nlohmann::ordered_json> value =
        parse_ordered_json(R"({"z":1,"a":{"b":1,"b":2,"b":3},"z":4,"\u00ffz":5})", DuplicateKeys::mark);
    ASSERT_TRUE(value) << value.error().message;
    // The text's own "\u00ff" key is U+00FF in UTF-8, never the one-byte mark.
    ASSERT_EQ(value->size(), 4u);
    EXPECT_EQ((*value)["z"], 1);
    EXPECT_EQ((*value)[mark + "z"], 4);
    // Here the compiler decodes the escape, into the bytes C3 BF when literals are UTF-8, so this
    // key differs from the mark's single FF byte.
    EXPECT_EQ((*value)["\u00ffz"], 5);
    EXPECT_EQ((*value)["a"]["b"], 1);
    // Of the values 1, 2 and 3 the first stays under "b", and the last repeat replaces the 2 under
    // the marked key. That leaves two entries, however often the key is repeated.
    EXPECT_EQ((*value)["a"][mark + "b"], 3);
    EXPECT_EQ((*value)["a"].size(), 2u);
}

TEST(JsonTest, OrderedParseKeepsKeyOrder)
{
    // Neither the outer keys nor "z" and "a" in args are in alphabetical order, so a reader that
    // sorted them would fail the comparison.
    constexpr std::string_view text = R"({"ts":"t","client":"c","tool":"x","args":{"z":1,"a":2},"outcome":"ok"})";
    const Result<nlohmann::ordered_json> value = parse_ordered_json(text);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(to_json_text(*value), text);
}

TEST(JsonTest, MalformedTextGivesTheParserMessage)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view message_start;
    };
    // The texts with a NUL give their length, because a view made from a plain literal would end
    // at that byte. Columns count from 1 on each line: in the last text the second line is a
    // space, "1" and the NUL, hence column 3.
    constexpr Case cases[] = {
        {"bad literal", "[1x]", "parse error at line 1, column 3: syntax error while parsing array"},
        {"empty", "", "parse error at line 1, column 1: "},
        {"trailing text", "{} {}", "parse error at line 1, column 4: "},
        {"trailing comma", "[1,]", "parse error at line 1, column 4: "},
        {"comment", "// c\n{}", "parse error at line 1, column 1: "},
        {"single quotes", "{'a':1}", "parse error at line 1, column 2: "},
        {"second line", "{\n\"a\":}", "parse error at line 2, column 5: "},
        {"invalid UTF-8 in a string", "[\"a\xC3(\"]",
         "parse error at line 1, column 5: syntax error while parsing "
         "value - invalid string: ill-formed UTF-8 byte"},
        {"lone surrogate escape", R"(["\ud800"])", "parse error at line 1, column 9: "},
        {"unterminated", R"({"a":"b)", "parse error at line 1, column 8: "},
        {"NUL after a whole value", std::string_view("\"[\"\0]", 5),
         "parse error at line 1, column 4: a NUL byte is not allowed"},
        {"NUL on a later line", std::string_view("{\"a\":\n 1\0}", 10),
         "parse error at line 2, column 3: a NUL byte is not allowed"},
    };
    for (const Case& c : cases) {
        // Traces the name and not the text, which may hold a NUL or invalid UTF-8.
        SCOPED_TRACE(c.name);
        const Result<nlohmann::json> value = parse_json(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().code, ErrorCode::invalid_input);
        // Compares only the start, as the rest is the library's own wording.
        EXPECT_TRUE(value.error().message.starts_with(c.message_start)) << value.error().message;
        // The parser's message can quote the input it last read, and one case has a stray C3 byte
        // there, so the message needs to be valid UTF-8 in its own right.
        EXPECT_TRUE(is_valid_utf8(value.error().message));
        // No text here repeats a key, so the other policy must not change the message.
        const Result<nlohmann::ordered_json> ordered = parse_ordered_json(c.text, DuplicateKeys::keep_last);
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error().message, value.error().message);
    }
}

TEST(JsonTest, AcceptsAnyTopLevelValue)
{
    // White space around the value, as in " [ ] ", is not trailing text and is accepted.
    for (const std::string_view text : {"0", "-1.5e3", "\"s\"", "null", "true", " [ ] ", "{}"}) {
        SCOPED_TRACE(text);
        const Result<nlohmann::json> value = parse_json(text);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(*value, nlohmann::json::parse(text));
    }
}

// Arrays or objects nested `depth` deep around a number.
std::string nested(std::size_t depth, bool objects)
{
    // nested(2, true) gives {"k":{"k":1}} and nested(2, false) gives [[1]], both without spaces so
    // that they can be compared with written text.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += objects ? R"({"k":)" : "[";
    text += "1";
    text.append(depth, objects ? '}' : ']');
    return text;
}

TEST(JsonTest, NestingIsBoundedBeforeAnythingRecurses)
{
    const std::string refused = "JSON nested deeper than " + std::to_string(max_json_depth) + " levels";
    struct Case {
        std::size_t depth;
        bool objects;
        bool accepted;
    };
    // The bound itself, 512, is accepted and 513 is refused, for arrays and objects alike. The
    // deepest text is about 2 MB, far below max_json_bytes, so its refusal comes from the nesting
    // and not from the size.
    constexpr Case cases[] = {
        {.depth = max_json_depth, .objects = false, .accepted = true},
        {.depth = max_json_depth, .objects = true, .accepted = true},
        {.depth = max_json_depth + 1, .objects = false, .accepted = false},
        {.depth = max_json_depth + 1, .objects = true, .accepted = false},
        // Deep enough to overflow any stack if the parser or the clean-up of
        // the half-built value recursed.
        {.depth = 1'000'000, .objects = false, .accepted = false},
        {.depth = 100'000, .objects = true, .accepted = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << (c.objects ? " objects" : " arrays"));
        const std::string text = nested(c.depth, c.objects);
        // The two readers run under different policies here, which shows that the depth bound does
        // not depend on how repeats are handled.
        const Result<nlohmann::json> plain = parse_json(text, DuplicateKeys::keep_last);
        const Result<nlohmann::ordered_json> ordered = parse_ordered_json(text);
        // Must come before the branches below, which read the value or the error according to what
        // the table expects.
        ASSERT_EQ(plain.has_value(), c.accepted);
        ASSERT_EQ(ordered.has_value(), c.accepted);
        if (c.accepted) {
            // A value at the bound can still be copied and written.
            const nlohmann::json copy = *plain;
            EXPECT_EQ(to_json_text(copy), text);
            EXPECT_EQ(to_json_text(*ordered), text);
        } else {
            EXPECT_EQ(plain.error(), (Error{ErrorCode::invalid_input, refused}));
            EXPECT_EQ(ordered.error().message, refused);
        }
    }
}

TEST(JsonTest, ADuplicateKeyIsFoundDeepInside)
{
    std::string text;
    // Opens 511 objects, so the one with the repeated key is level 512, still within the bound.
    // One level more would give the nesting error instead.
    for (std::size_t i = 0; i + 1 < max_json_depth; ++i)
        text += R"({"k":)";
    text += R"({"d":1,"d":2})";
    text.append(max_json_depth - 1, '}');
    const Result<nlohmann::json> value = parse_json(text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, R"(duplicate key "d")");
}

TEST(JsonTest, WritingRepairsInvalidUtf8)
{
    nlohmann::json value = nlohmann::json::object();
    value["text"] = "caf\xC3";
    value["list"] = {"ok", "\x80x", 1};
    value["bad\xFFkey"] = true;
    // Each bad byte becomes one U+FFFD: C3 lacks its second byte, 80 has no lead byte, and FF
    // never occurs in UTF-8. The keys come out sorted, not as inserted.
    EXPECT_EQ(to_json_text(value), "{\"bad\xEF\xBF\xBDkey\":true,\"list\":[\"ok\",\"\xEF\xBF\xBDx\",1],"
                                   "\"text\":\"caf\xEF\xBF\xBD\"}");

    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    // The first two bytes of a three-byte character: the cut sequence is repaired as a whole, to
    // one U+FFFD and not two.
    ordered["z"] = "\xE2\x82";
    ordered["a"] = "é";
    EXPECT_EQ(to_json_text(ordered), "{\"z\":\"\xEF\xBF\xBD\",\"a\":\"é\"}");
}

TEST(JsonTest, WritingIsCompactAndKeepsNonAscii)
{
    // The inner pairs start with a string, so the outer list becomes an object, while {1, 2}
    // becomes an array. On writing, the line break and the quotes must be escaped, but the
    // Japanese characters stay as UTF-8.
    const nlohmann::json value = {{"a", {1, 2}}, {"b", "日本\n\"x\""}};
    EXPECT_EQ(to_json_text(value), R"({"a":[1,2],"b":"日本\n\"x\""})");
}

}  // namespace
}  // namespace tavelin::base

/*
 * Checks the strict JSON reader from outside, through its one entry point. A table of short texts
 * pins down which syntax is accepted, and the other tests look into the returned tree for decoded
 * strings, types and repeated keys. The nesting test works at the exact limit, taken from the
 * shared constant, so it follows if that changes.
 */
#include "core/onepassword/json_reader.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace tavelin::onepassword::detail {
namespace {

using Type = JsonValue::Type;

struct SyntaxCase {
    std::string_view text;
    bool valid;
};

TEST(JsonReaderTest, AcceptsOnlyOneStrictValue)
{
    constexpr SyntaxCase cases[] = {
        {.text = " [1, -0.5e+3, true, false, null, \"x\", {}, []] \n", .valid = true},
        {.text = "{\"a\":{\"b\":[{}]}}", .valid = true},
        {.text = "0", .valid = true},
        {.text = "", .valid = false},
        {.text = "[1,]", .valid = false},
        {.text = "{\"a\":1,}", .valid = false},
        {.text = "{\"a\" 1}", .valid = false},
        {.text = "{a:1}", .valid = false},
        {.text = "[1] [2]", .valid = false},
        {.text = "[01]", .valid = false},
        {.text = "[1.]", .valid = false},
        {.text = "[.5]", .valid = false},
        {.text = "[-]", .valid = false},
        {.text = "[1e]", .valid = false},
        {.text = "[+1]", .valid = false},
        {.text = "[tru]", .valid = false},
        {.text = "[\"a\tb\"]", .valid = false},     // raw control character
        {.text = "[\"\\x\"]", .valid = false},      // unknown escape
        {.text = "[\"\\u12\"]", .valid = false},    // short escape
        {.text = "[\"\\ud800\"]", .valid = false},  // lone high surrogate
        {.text = "[\"\\udc00\"]", .valid = false},  // lone low surrogate
        {.text = "[\"\\ud800\\u0041\"]", .valid = false},
        {.text = "\xEF\xBB\xBF[]", .valid = false},  // a byte-order mark is not white space
        {.text = "[\"\xC3\"]", .valid = false},      // truncated UTF-8
        {.text = "[\"abc", .valid = false},
        {.text = "[1", .valid = false},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_json(c.text).has_value(), c.valid);
    }
}

TEST(JsonReaderTest, DecodesEscapesAndKeepsUtf8)
{
    // A raw literal, so the backslashes reach the reader undecoded. The second and third strings
    // spell the same characters, of two, three and four UTF-8 bytes, once as escapes and once
    // directly.
    std::optional<JsonValue> value =
        read_json(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀", "plain"])");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->items.size(), 4u);
    EXPECT_EQ(value->items[0].text.view(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(value->items[1].text.view(), "\u00e9\u20ac\U0001F600");
    // The escaped and the direct spelling must give identical bytes.
    EXPECT_EQ(value->items[2].text.view(), value->items[1].text.view());
    EXPECT_EQ(value->items[3].text.view(), "plain");
}

TEST(JsonReaderTest, ReadsTypesAndTheLastOfRepeatedKeys)
{
    std::optional<JsonValue> value = read_json(R"({"k": 1, "s": "x", "k": [true, null], "o": {}})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->type, Type::object);
    // All four members are kept although only three names differ; it is the lookup that picks
    // among the repeats.
    EXPECT_EQ(value->members.size(), 4u);
    const JsonValue* k = value->member("k");
    ASSERT_NE(k, nullptr);
    // The first "k" is a number, so finding an array proves that the later one was returned.
    ASSERT_EQ(k->type, Type::array);
    ASSERT_EQ(k->items.size(), 2u);
    EXPECT_EQ(k->items[0].type, Type::boolean);
    EXPECT_TRUE(k->items[0].boolean);
    EXPECT_EQ(k->items[1].type, Type::null);
    EXPECT_EQ(value->member("s")->type, Type::string);
    EXPECT_EQ(value->member("o")->type, Type::object);
    EXPECT_EQ(value->member("missing"), nullptr);
}

TEST(JsonReaderTest, LimitsNesting)
{
    // Brackets nested exactly to the limit must pass, and one more level must fail, which catches
    // a comparison that is off by one.
    std::string deep_enough = std::string(base::max_json_depth, '[') + std::string(base::max_json_depth, ']');
    std::string too_deep = std::string(base::max_json_depth + 1, '[') + std::string(base::max_json_depth + 1, ']');
    EXPECT_TRUE(read_json(deep_enough));
    EXPECT_FALSE(read_json(too_deep));
    // Far past the limit must fail, not overflow the stack.
    EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace tavelin::onepassword::detail

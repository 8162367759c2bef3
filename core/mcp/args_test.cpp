/*
 * Checks the argument records from the outside: JSON text goes in, and either the record's JSON
 * form or the whole error message comes out. Most of the checks are rows of one table, which a
 * single loop runs through a plain function pointer, so rows for different records can stand side
 * by side. Two further tests cover what such rows cannot show: integers that were not made by the
 * parser, and records compared field by field after being written and read again. The tests share
 * no state, and each row parses its own JSON value.
 */
#include "core/mcp/args.h"

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavelin::mcp {
namespace {

// Reads arguments into R and writes the record back, so one table can hold
// rows for every record and check field order at the same time.
using Reader = base::Result<std::string> (*)(const nlohmann::json* arguments);

// Each instantiation has the same signature, so its address fits Reader whatever R is. The result
// is compact text in record order, not input order: {"url": "", "tab": 2} read as NavigateArgs
// comes back as {"tab":2,"url":""}.
template <ArgumentRecord R>
base::Result<std::string> read_and_write(const nlohmann::json* arguments)
{
    auto record = read_args<R>(arguments);
    // The error goes on unchanged, so a row sees the very code and message that read_args
    // produced.
    if (!record)
        return tl::unexpected(record.error());
    // The dump has no spaces, so the expected texts in the table must have none between tokens
    // either. Absent optional values appear as null and applied defaults appear with their value.
    return to_json(*record).dump();
}

// A row fills in either `record` or `error`, not both. The loop decides by `error`: when it is
// empty the arguments must be accepted and `record` is compared, so a row for refused arguments
// has to give its message.
struct ReadCase {
    std::string_view name;
    Reader read;
    const char* arguments;         // null: the call carried no arguments
    std::string_view record = {};  // the record's JSON form when accepted
    std::string_view error = {};   // the whole message when refused
};

// How the parser stores a number decides which message a row expects. It keeps -1 as a signed
// integer, so the type is right and the value is wrong: "invalid value". It keeps
// 18446744073709551615 as an unsigned integer, but one more no longer fits 64 bits and becomes a
// double, hence "invalid type: floating point". The two rows with long strings show the cut at 40
// bytes: 40 digits are kept whole, while 39 digits followed by a two-byte character are cut after
// the 39th, since byte 40 would split that character.
constexpr ReadCase read_cases[] = {
    // Missing fields, reported in record order.
    {.name = "tab_open without url",
     .read = read_and_write<TabOpenArgs>,
     .arguments = "{}",
     .error = "failed to deserialize parameters: missing field `url`"},
    {.name = "click without arguments names tab, not ref",
     .read = read_and_write<ClickArgs>,
     .arguments = nullptr,
     .error = "failed to deserialize parameters: missing field `tab`"},
    {.name = "arguments null reads as none",
     .read = read_and_write<ClickArgs>,
     .arguments = "null",
     .error = "failed to deserialize parameters: missing field `tab`"},
    {.name = "click without ref",
     .read = read_and_write<ClickArgs>,
     .arguments = R"({"tab": 1})",
     .error = "failed to deserialize parameters: missing field `ref`"},
    {.name = "a bad value is reported before a missing field",
     .read = read_and_write<ClickArgs>,
     .arguments = R"({"ref": 5})",
     .error = "failed to deserialize parameters: invalid type: integer `5`, expected a string for field `ref`"},
    {.name = "type_text without text",
     .read = read_and_write<TypeTextArgs>,
     .arguments = R"({"tab": 1, "ref": "e1", "submit": true})",
     .error = "failed to deserialize parameters: missing field `text`"},

    // Keys match exactly; anything else is skipped whatever its value.
    {.name = "case variants and unrelated keys ignored",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": 3, "Tab": "x", "TAB": null, "window": [1, {"a": 2}]})",
     .record = R"({"tab":3})"},

    // Unsigned 64-bit integers.
    {.name = "tab as a string",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": "3"})",
     .error = "failed to deserialize parameters: invalid type: string \"3\", expected an unsigned 64-bit integer "
              "for field `tab`"},
    {.name = "tab negative",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": -1})",
     .error = "failed to deserialize parameters: invalid value: integer `-1`, expected an unsigned 64-bit integer "
              "for field `tab`"},
    {.name = "tab 2.0 is not an integer",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": 2.0})",
     .error = "failed to deserialize parameters: invalid type: floating point `2.0`, expected an unsigned 64-bit "
              "integer for field `tab`"},
    {.name = "tab with an exponent is not an integer",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": 1e3})",
     .error = "failed to deserialize parameters: invalid type: floating point `1000.0`, expected an unsigned "
              "64-bit integer for field `tab`"},
    {.name = "tab null",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": null})",
     .error = "failed to deserialize parameters: invalid type: null, expected an unsigned 64-bit integer for "
              "field `tab`"},
    {.name = "tab boolean",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": true})",
     .error = "failed to deserialize parameters: invalid type: boolean `true`, expected an unsigned 64-bit "
              "integer for field `tab`"},
    {.name = "tab 0", .read = read_and_write<TabArgs>, .arguments = R"({"tab": 0})", .record = R"({"tab":0})"},
    {.name = "tab at the largest u64",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": 18446744073709551615})",
     .record = R"({"tab":18446744073709551615})"},
    {.name = "tab one past the largest u64",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": 18446744073709551616})",
     .error = "failed to deserialize parameters: invalid type: floating point `1.8446744073709552e+19`, expected "
              "an unsigned 64-bit integer for field `tab`"},

    // Booleans and texts.
    {.name = "tab_open focus absent is false",
     .read = read_and_write<TabOpenArgs>,
     .arguments = R"({"url": "https://example.test/"})",
     .record = R"({"url":"https://example.test/","focus":false})"},
    {.name = "tab_open focus null",
     .read = read_and_write<TabOpenArgs>,
     .arguments = R"({"url": "https://example.test/", "focus": null})",
     .error = "failed to deserialize parameters: invalid type: null, expected a boolean for field `focus`"},
    {.name = "tab_open focus as a string",
     .read = read_and_write<TabOpenArgs>,
     .arguments = R"({"url": "u", "focus": "true"})",
     .error = "failed to deserialize parameters: invalid type: string \"true\", expected a boolean for field "
              "`focus`"},
    {.name = "navigate url as an object",
     .read = read_and_write<NavigateArgs>,
     .arguments = R"({"tab": 1, "url": {"href": "u"}})",
     .error = "failed to deserialize parameters: invalid type: object, expected a string for field `url`"},
    {.name = "empty url passes the record",
     .read = read_and_write<NavigateArgs>,
     .arguments = R"({"url": "", "tab": 2})",
     .record = R"({"tab":2,"url":""})"},
    {.name = "long string cut in the message",
     .read = read_and_write<TabArgs>,
     .arguments = R"({"tab": "0123456789012345678901234567890123456789tail"})",
     .error = "failed to deserialize parameters: invalid type: string \"0123456789012345678901234567890123456789...\", "
              "expected an unsigned 64-bit integer for field `tab`"},
    {.name = "long string cut on a character boundary",
     .read = read_and_write<TabArgs>,
     .arguments = "{\"tab\": \"012345678901234567890123456789012345678\xC3\xA9 tail\"}",
     .error = "failed to deserialize parameters: invalid type: string \"012345678901234567890123456789012345678...\", "
              "expected an unsigned 64-bit integer for field `tab`"},

    // Optional values: null and absent both mean none.
    {.name = "read_page max_chars null is none",
     .read = read_and_write<ReadPageArgs>,
     .arguments = R"({"tab": 1, "max_chars": null})",
     .record = R"({"tab":1,"max_chars":null})"},
    {.name = "read_page max_chars given",
     .read = read_and_write<ReadPageArgs>,
     .arguments = R"({"tab": 1, "max_chars": 500})",
     .record = R"({"tab":1,"max_chars":500})"},
    {.name = "read_page max_chars negative",
     .read = read_and_write<ReadPageArgs>,
     .arguments = R"({"tab": 1, "max_chars": -5})",
     .error = "failed to deserialize parameters: invalid value: integer `-5`, expected an unsigned 64-bit integer "
              "or null for field `max_chars`"},
    {.name = "wait_for with neither text nor selector",
     .read = read_and_write<WaitForArgs>,
     .arguments = R"({"tab": 4})",
     .record = R"({"tab":4,"text":null,"selector":null,"timeout_ms":null})"},
    {.name = "wait_for text as a number",
     .read = read_and_write<WaitForArgs>,
     .arguments = R"({"tab": 4, "text": 12})",
     .error = "failed to deserialize parameters: invalid type: integer `12`, expected a string or null for field "
              "`text`"},
    {.name = "select_option with both value and label",
     .read = read_and_write<SelectOptionArgs>,
     .arguments = R"({"label": "Red", "value": "r", "ref": "e9", "tab": 2})",
     .record = R"({"tab":2,"ref":"e9","value":"r","label":"Red"})"},
    {.name = "login choice 0 passes the record",
     .read = read_and_write<LoginArgs>,
     .arguments = R"({"tab": 1, "choice": 0})",
     .record = R"({"tab":1,"choice":0})"},

    // Signed 64-bit integers.
    {.name = "scroll up",
     .read = read_and_write<ScrollArgs>,
     .arguments = R"({"tab": 1, "dy": -400})",
     .record = R"({"tab":1,"dy":-400})"},
    {.name = "scroll without dy",
     .read = read_and_write<ScrollArgs>,
     .arguments = R"({"tab": 1})",
     .error = "failed to deserialize parameters: missing field `dy`"},
    {.name = "dy at the i64 bounds",
     .read = read_and_write<ScrollArgs>,
     .arguments = R"({"tab": 1, "dy": -9223372036854775808})",
     .record = R"({"tab":1,"dy":-9223372036854775808})"},
    {.name = "dy one past the largest i64",
     .read = read_and_write<ScrollArgs>,
     .arguments = R"({"tab": 1, "dy": 9223372036854775808})",
     .error = "failed to deserialize parameters: invalid value: integer `9223372036854775808`, expected a signed "
              "64-bit integer for field `dy`"},
    {.name = "dy with a fraction",
     .read = read_and_write<ScrollArgs>,
     .arguments = R"({"tab": 1, "dy": 1.5})",
     .error = "failed to deserialize parameters: invalid type: floating point `1.5`, expected a signed 64-bit "
              "integer for field `dy`"},

    // Lists of text.
    {.name = "press_key without modifiers",
     .read = read_and_write<PressKeyArgs>,
     .arguments = R"({"tab": 1, "key": "Enter"})",
     .record = R"({"tab":1,"key":"Enter","modifiers":[]})"},
    {.name = "press_key with modifiers",
     .read = read_and_write<PressKeyArgs>,
     .arguments = R"({"tab": 1, "key": "a", "modifiers": ["Shift", "Alt"]})",
     .record = R"({"tab":1,"key":"a","modifiers":["Shift","Alt"]})"},
    {.name = "modifiers as a string",
     .read = read_and_write<PressKeyArgs>,
     .arguments = R"({"tab": 1, "key": "Enter", "modifiers": "Shift"})",
     .error = "failed to deserialize parameters: invalid type: string \"Shift\", expected an array of strings for "
              "field `modifiers`"},
    {.name = "modifiers with an item that is not a string",
     .read = read_and_write<PressKeyArgs>,
     .arguments = R"({"tab": 1, "key": "Enter", "modifiers": ["Shift", null]})",
     .error = "failed to deserialize parameters: invalid type: null as item 1, expected an array of strings for "
              "field `modifiers`"},
    {.name = "modifiers null",
     .read = read_and_write<PressKeyArgs>,
     .arguments = R"({"tab": 1, "key": "Enter", "modifiers": null})",
     .error = "failed to deserialize parameters: invalid type: null, expected an array of strings for field "
              "`modifiers`"},

    // Arguments that are not an object at all.
    {.name = "arguments as an array",
     .read = read_and_write<TabArgs>,
     .arguments = "[3]",
     .error = "failed to deserialize parameters: invalid type: array, expected an object"},
    {.name = "arguments as a string",
     .read = read_and_write<TabArgs>,
     .arguments = R"("tab=3")",
     .error = "failed to deserialize parameters: invalid type: string \"tab=3\", expected an object"},

    // The JSON form writes fields in record order, defaults applied.
    {.name = "type_text without submit",
     .read = read_and_write<TypeTextArgs>,
     .arguments = R"({"text": "hello", "ref": "e3", "tab": 7})",
     .record = R"({"tab":7,"ref":"e3","text":"hello","submit":false})"},
};

// Runs each row through its reader and compares text for text. Messages are matched whole, so a
// change of wording in the reader means changing the rows here as well.
TEST(ReadArgs, FollowsTheReadingRules)
{
    for (const auto& c : read_cases) {
        // Names the row in a failure, since the assertions below have the same source position for
        // each of them.
        SCOPED_TRACE(std::string(c.name));
        // Declared outside the `if` because the reader gets a pointer to it; it has to live until
        // the call returns.
        nlohmann::json parsed;
        if (c.arguments != nullptr)
            parsed = nlohmann::json::parse(c.arguments);
        // Keeps two cases apart: a row with a null `arguments` passes a null pointer, while a row
        // with the text "null" passes a pointer to a JSON null. Both must read as an empty object,
        // so ClickArgs reports `tab` missing in either case.
        const auto result = c.read(c.arguments != nullptr ? &parsed : nullptr);
        if (c.error.empty()) {
            // A failed ASSERT leaves the whole test, so the rows after it are not run. It has to
            // come before the dereference below, which needs a value to be there.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, c.record);
        } else {
            // The streamed `*result` is evaluated only when the assertion fails, that is, when
            // there is a value to show.
            ASSERT_FALSE(result.has_value()) << *result;
            // The code is the same for each refused row, whether a field is missing, a value is
            // bad or the arguments are no object, so it is checked here and not listed in the
            // table.
            EXPECT_EQ(result.error().code, base::ErrorCode::invalid_input);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// Values built in code rather than parsed are signed integers even when
// non-negative; they must read like parsed ones.
TEST(ReadArgs, AcceptsSignedNonNegativeIntegersBuiltInCode)
{
    // The explicit std::int64_t makes the library store 3 as a signed integer. Parsing the text 3
    // would give an unsigned one, so no row of the table can reach this case.
    const nlohmann::json arguments = {{"tab", std::int64_t{3}}, {"dy", std::int64_t{-2}}};
    // Confirms the starting point of the test. is_number_integer() is true for signed and unsigned
    // integers alike, so the second condition is what shows that the value is stored as signed.
    ASSERT_TRUE(arguments["tab"].is_number_integer() && !arguments["tab"].is_number_unsigned());
    const auto record = read_args<ScrollArgs>(&arguments);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    // The parentheses around the record are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the comma between `.tab` and `.dy`.
    EXPECT_EQ(*record, (ScrollArgs{.tab = 3, .dy = -2}));
}

// Uses the records' own equality, so a field that was written but not read back, or the other way
// round, shows as a difference.
TEST(ReadArgs, ReadsBackWhatToJsonWrote)
{
    // The parameter is a const reference, and decay_t strips it to the bare record type, the only
    // form that ArgumentRecord accepts. An ASSERT in here returns from the lambda alone, so the
    // later records are still tried after one fails.
    const auto round_trip = [](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        // Goes through text instead of handing the ordered object on directly. That puts the
        // escaping and the parser's choice of number types into the round trip, and yields a plain
        // json value, which holds its keys in byte order and not in record order.
        const auto written = nlohmann::json::parse(to_json(record).dump());
        const auto read = read_args<R>(&written);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, record) << written.dump();
    };
    // The empty `text` is written as null and has to come back as no value, not as an empty
    // string.
    round_trip(WaitForArgs{.tab = 9, .text = std::nullopt, .selector = "#go", .timeout_ms = 60000});
    round_trip(PressKeyArgs{.tab = 1, .key = "Tab", .modifiers = {"Control", "Shift"}});
    // The quotes must be escaped in the written text, and the three bytes E2 82 AC are one
    // character outside ASCII that has to survive unchanged.
    round_trip(TypeTextArgs{.tab = 2, .ref = "e4", .text = "\"quoted\" \xE2\x82\xAC", .submit = true});
    // 18446744073709551615 survives only as an unsigned integer; as a double it would round up to
    // 18446744073709551616.
    round_trip(LoginArgs{.tab = UINT64_MAX, .choice = 2});
    // Covers the lowest signed value, together with a tab of 0, which must count as present
    // although it equals the field's default.
    round_trip(ScrollArgs{.tab = 0, .dy = INT64_MIN});
}

}  // namespace
}  // namespace tavelin::mcp

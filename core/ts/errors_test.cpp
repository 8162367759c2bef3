/*
 * Pins how TypeScript failures are worded and placed. The first test gives ready-made errors to
 * display; the rest pass findings to syntax_error, which picks one error, turns its byte offset
 * into a line and column, and cuts an excerpt of that line. Positions count from 1, and columns
 * count characters, not bytes.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

namespace tavelin::ts {
namespace {

Finding at(std::size_t start, std::string message = "boom")
{
    return Finding{Severity::error, std::move(message), {Label{start, start + 1, true}}};
}

TEST(Display, EveryVariant)
{
    EXPECT_EQ(display(TooLarge{5242881, 5242880}), "TypeScript source is 5242881 bytes, over the 5242880-byte limit");
    EXPECT_EQ(display(Syntax{"app.ts", "expected `)`", "let a = (b", Position{3, 7}}),
              "app.ts:3:7: expected `)`\n    let a = (b");
    EXPECT_EQ(display(Syntax{"app.ts", "expected `)`", "", Position{3, 7}}), "app.ts:3:7: expected `)`");
    EXPECT_EQ(display(Syntax{"app.ts", "invalid TypeScript", "", std::nullopt}), "app.ts: invalid TypeScript");
    EXPECT_EQ(display(Syntax{"app.ts", "m", "x", std::nullopt}), "app.ts: m\n    x");
    EXPECT_EQ(display(Unsupported{"app.ts", "__decorate"}),
              "app.ts: unsupported TypeScript feature: it needs the runtime helper `__decorate`");
}

TEST(SyntaxError, PlacesTheFirstErrorAndCountsTheRest)
{
    const std::string source = "a\nbc\r\nd   efg  \n";
    const auto error = syntax_error(
        "f.ts", source,
        {Finding{Severity::warning, "not me", {Label{0, 1, true}}}, at(10, "first"), at(1, "second"), at(2, "third")});
    EXPECT_EQ(error.message, "first (and 2 more)");
    ASSERT_TRUE(error.position);
    EXPECT_EQ(*error.position, (Position{3, 5}));  // the CRLF's carriage return is not counted
    EXPECT_EQ(error.excerpt, "d   efg");
}

TEST(SyntaxError, Places)
{
    struct Case {
        std::string source;
        Finding finding;
        std::optional<Position> position;
        std::string excerpt;
    };
    // Offset 199 lies 60 past the first 'b' at 139, so an excerpt of 120 'b's starts at most 60
    // characters before the error.
    const std::string long_line = std::string(139, 'a') + std::string(261, 'b');
    // The excerpt loses the outer spaces, yet the column counts from the untrimmed line: offset 10
    // stays column 11.
    const std::string fifty = "  " + std::string(46, 'x') + "  ";
    // An offset past the end is clamped, so 99 in "abc" gives column 4. A label flagged true wins
    // over an earlier unflagged one; with none flagged, the first listed is used.
    const Case cases[] = {
        {"abc", at(0), Position{1, 1}, "abc"},
        {"abc", at(99), Position{1, 4}, "abc"},
        {"x\n", at(2), Position{2, 1}, ""},
        {"é😀x = 1", at(6), Position{1, 3}, "é😀x = 1"},  // scalar values, not bytes
        {"é😀x = 1", at(3), Position{1, 2}, "é😀x = 1"},  // inside a character: its start
        {"a\r\nb", at(3), Position{2, 1}, "b"},
        {long_line, at(199), Position{1, 200}, std::string(120, 'b')},
        {fifty, at(10), Position{1, 11}, std::string(46, 'x')},
        {"abc", Finding{Severity::error, "no labels", {}}, std::nullopt, ""},
        {"abc\ndef", Finding{Severity::error, "m", {Label{0, 1, false}, Label{5, 6, true}}}, Position{2, 2}, "def"},
        {"abc\ndef", Finding{Severity::error, "m", {Label{5, 6, false}, Label{1, 2, false}}}, Position{2, 2}, "def"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 20));
        const auto error = syntax_error("f.ts", c.source, {c.finding});
        EXPECT_EQ(error.position, c.position);
        EXPECT_EQ(error.excerpt, c.excerpt);
        EXPECT_EQ(error.file, "f.ts");
    }
}

TEST(SyntaxError, WithoutErrorFindings)
{
    // Advice is not an error, so the fallback message appears and the finding's label gives no
    // position.
    const auto error = syntax_error("f.ts", "abc", {Finding{Severity::advice, "hint", {Label{0, 1, true}}}});
    EXPECT_EQ(error.message, "invalid TypeScript");
    EXPECT_FALSE(error.position);
    EXPECT_EQ(error.excerpt, "");
}

}  // namespace
}  // namespace tavelin::ts

/*
 * Checks check_nesting against one table of TypeScript sources, each paired with the refusal text
 * expected or nothing when the source is accepted. The sources are built by repeating short
 * pieces, so a limit of 1000 can be probed at exactly 1000 and 1001. Two counts are exercised:
 * open brackets, which also cover template substitutions and "<", and operators or keywords within
 * one expression. The other rows pin what resets a count and which text, such as strings, comments
 * and regular expressions, adds nothing to it.
 */
#include "core/ts/pages/ts_pages.h"

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

// Compared in full with what check_nesting returns, so a change to the wording of either message
// has to be made here as well.
const std::string brackets = "TypeScript nested more than 1000 brackets deep";
const std::string operators = "TypeScript nests more than 1000 operators or statements in one expression";

// Appends n copies of piece, so the nesting depth is n times the brackets in piece; n of zero
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(TsNesting, FollowsItsTable)
{
    // One row: an absent refusal means the source must be accepted, and a present one must match
    // the returned message exactly.
    struct Case {
        std::string name;
        std::string source;
        std::optional<std::string> refusal;
    };
    // Many rows sit in pairs around the limit: 333 times "([{" is 999 brackets, so one more is
    // accepted and two more are refused. Depth counts rather than the total, as 900 brackets
    // opened and closed three times pass. An operator count is set aside inside a bracket and
    // resumed after it: 600 "!" then "(a)" then 401 "!" makes 1001 and is refused, while 600
    // outside and 600 inside pass. Excess "<" is reported with the bracket message, not the
    // operator one.
    std::vector<Case> cases = {
        {"1000 (", repeat("(", 1000), std::nullopt},
        {"1001 (", repeat("(", 1001), brackets},
        {"1001 [", repeat("[", 1001), brackets},
        {"1001 {", repeat("{", 1001), brackets},
        {"1000 mixed", repeat("([{", 333) + "(", std::nullopt},
        {"1001 mixed", repeat("([{", 333) + "([", brackets},
        {"1000 ${", repeat("`${", 1000), std::nullopt},
        {"1001 ${", repeat("`${", 1001), brackets},
        {"1001 ${ then text", repeat("`${", 1001) + "a}`", brackets},
        {"${ mixed with (", repeat("`${(", 500) + "x", std::nullopt},
        {"${ mixed with ( past", repeat("`${(", 500) + "`${", brackets},
        {"closed brackets reopen", repeat(repeat("(", 900) + repeat(")", 900), 3), std::nullopt},
        {"1000 !", repeat("!", 1000) + "a", std::nullopt},
        {"1001 !", repeat("!", 1001) + "a", operators},
        {"!= is not counted", "a" + repeat(" != a", 2000), std::nullopt},
        {"comma restarts", repeat("!", 600) + "a," + repeat("!", 600) + "a", std::nullopt},
        {"semicolon restarts", repeat("!", 600) + "a;" + repeat("!", 600) + "a", std::nullopt},
        {"brace restarts", repeat("!", 600) + "{" + repeat("!", 600) + "a}", std::nullopt},
        {"a bracket counts apart", repeat("!", 600) + "(" + repeat("!", 600) + "a)", std::nullopt},
        {"and restores on close", repeat("!", 600) + "(a)" + repeat("!", 401) + "a", operators},
        {"5000 names joined by +", "x = a" + repeat(" + a", 4999), std::nullopt},
        {"1001 chained assignments", repeat("a = ", 1001) + "a", operators},
        {"1000 chained assignments", repeat("a = ", 1000) + "a", std::nullopt},
        {"1001 keywords", repeat("typeof ", 1001) + "a", operators},
        {"brackets in a string", "x = \"" + repeat("(", 2000) + "\"", std::nullopt},
        {"brackets in a single-quoted string", "x = '" + repeat("(", 2000) + "'", std::nullopt},
        {"a string ends at a line feed", "'" + repeat("(", 10) + "\n" + repeat("(", 1001), brackets},
        {"brackets in a line comment", "// " + repeat("(", 2000) + "\nx", std::nullopt},
        {"line comment ends at a line feed", "// x\n" + repeat("(", 1001), brackets},
        {"brackets in a block comment", "/* " + repeat("(", 2000) + " */ x", std::nullopt},
        {"unclosed block comment", "/* " + repeat("(", 2000), std::nullopt},
        {"brackets in template text", "`" + repeat("(", 2000) + "`", std::nullopt},
        {"operators in template text", "`" + repeat("!", 2000) + "`", std::nullopt},
        {"a regular expression after =", "x = /" + repeat("(", 2000) + "/", std::nullopt},
        {"a class holds a slash", "x = /[/]" + repeat("(", 2000) + "/", std::nullopt},
        {"a division after a name", repeat("a / (", 1001), brackets},
        {"a parenthesised name then division", "x = a / (b) / " + repeat("(", 1001), brackets},
        {"1001 < in one statement", "a" + repeat(" < a", 1001), brackets},
        {"1000 < in one statement", "a" + repeat(" < a", 1000), std::nullopt},
        {"<= is not counted", "a" + repeat(" <= a", 1001), std::nullopt},
        {"; resets <", "a" + repeat(" < a", 600) + ";" + repeat(" < a", 600), std::nullopt},
        {"> matches <", repeat("a < b > ", 2000), std::nullopt},
        // A line break that ends a statement restarts the count, as a ";" would.
        {"semicolon-free lines", repeat("const v: number = 1\n", 2000), std::nullopt},
        {"semicolon-free calls and strings", repeat("let s: string = f(a)\nlet t: string = 'x'\n", 1000), std::nullopt},
        {"semicolon-free postfix and templates", repeat("n: number = i++\nq: number = `t`\n", 1000), std::nullopt},
        {"semicolon-free prefix starts", repeat("a = b\n!c\n~d\n++e\n", 1000), std::nullopt},
        {"a comment before the line break", repeat("x: number = 1 // one\n/* two */ y = 2\n", 1000), std::nullopt},
        {"a block comment holding the line break", repeat("x = 1 /*\n*/ y = 2 ", 1000), std::nullopt},
        {"1001 ! on lines", repeat("!\n", 1001) + "a", operators},
        {"1001 assignments on lines", repeat("a =\n", 1001) + "a", operators},
        {"1001 assignments, each name on its line", repeat("a\n= ", 1001) + "a", operators},
        {"a line break inside an expression", repeat("x\n? y\n: ", 1001) + "z", operators},
        {"1001 < on lines", repeat("a <\n", 1001) + "a", brackets},
        {"a word that goes on", repeat("x: a\ninstanceof ", 1001) + "b", operators},
        {"empty", "", std::nullopt},
        {"a final !", repeat("!", 1001), operators},
    };
    // The row's name is printed on a mismatch because the sources run to thousands of characters
    // and look alike. EXPECT_EQ lets the loop go on, so one run shows all failing rows.
    for (const auto& c : cases)
        EXPECT_EQ(check_nesting(c.source), c.refusal) << c.name;
}

}  // namespace
}  // namespace tavelin::ts_pages

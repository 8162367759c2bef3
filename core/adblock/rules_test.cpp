/*
 * Checks the list parser on small inputs: which "!#if" expressions hold, malformed ones included,
 * and which lines of nested blocks come out as network rules.
 */
#include "core/adblock/rules.h"

#include <gtest/gtest.h>

namespace tavelin::adblock::detail {
namespace {

TEST(RulesTest, PreprocessorConditions)
{
    struct Case {
        const char* expression;
        bool holds;
    };
    // A malformed expression does not hold, even when the part that can be read would: a missing
    // right operand, an unclosed parenthesis and an empty string all expect false.
    for (Case c : {Case{"env_chromium", true}, Case{" cap_user_stylesheet ", true}, Case{"env_firefox", false},
                   Case{"ext_ublock", false}, Case{"!ext_ublock", true}, Case{"env_chromium && !env_mobile", true},
                   Case{"env_firefox || env_chromium", true}, Case{"(env_safari || env_edge) && env_chromium", false},
                   Case{"!(env_mv3)", true}, Case{"adguard_app_windows", false}, Case{"unknown_token", false},
                   Case{"env_chromium &&", false}, Case{"(env_chromium", false}, Case{"", false}})
        EXPECT_EQ(preprocessor_condition(c.expression), c.holds) << c.expression;
}

TEST(RulesTest, NestedBlocksAndSkippedLines)
{
    // c.test follows the inner "!#endif", so it shows that leaving the failed block returns to the
    // outer one, which still holds. d.test does the same for the skipped comment and include
    // lines.
    ParsedLists parsed = parse_lists({
        "!#if env_chromium\n"
        "||a.test^\n"
        "!#if env_firefox\n"
        "||b.test^\n"
        "!#endif\n"
        "||c.test^\n"
        "!#endif\n"
        "# hosts comment\n"
        "!#include other.txt\n"
        "||d.test^\n",
    });
    std::vector<std::string> rules;
    for (const NetworkRule& rule : parsed.network)
        rules.push_back(rule.rule);
    EXPECT_EQ(rules, (std::vector<std::string>{"||a.test^", "||c.test^", "||d.test^"}));
}

}  // namespace
}  // namespace tavelin::adblock::detail

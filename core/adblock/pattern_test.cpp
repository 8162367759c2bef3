#include "core/adblock/pattern.h"

#include <gtest/gtest.h>

namespace tavelin::adblock::detail {
namespace {

using Literals = std::vector<std::string>;

// What every match of a regex must hold: a wrong answer here would make a
// regex rule miss URLs it matches.
TEST(RegexRequiredLiterals, OnlyWhatEveryMatchHolds)
{
    struct Case {
        const char* re;
        Literals literals;
    };
    const Case cases[] = {
        {R"(^https?:\/\/[a-z]{8,15}\.top\/(?!api|team)[a-z]{4,}\.json$)", {".top/", ".json"}},
        {R"(^https?:\/\/(?:[a-z]{2}\.)?[0-9a-z]{5,16}\.[a-z]{3,7}\/)", {}},
        {R"(\/assets\/jquery\/jquery-\d\.\d\.)", {"/assets/jquery/jquery-"}},
        {"ab+c", {"ab"}},
        {"abcd?e", {"abc"}},
        {"abcd*", {"abc"}},
        {"abcx{2}yz", {"abc", "yz"}},
        {"a{1,2}bc{3}", {}},
        {"xy[abc|]z", {"xy"}},
        {"ab|cd", {}},
        {"(ab|cd)efg", {"efg"}},
        {R"(a\d\wbc\bde)", {"bc", "de"}},
        {R"(\.com\/ad)", {".com/ad"}},
        {"(?i)ABC", {}},
        {"a(?-i)bcd", {}},
        {R"(x(?:ab)?yz(?=q)w)", {"yz"}},
        {R"(\Qa.b\E)", {}},
        {"[unclosed", {}},
        {"trailing\\", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regex_required_literals(c.re), c.literals) << c.re;
}

// The fewest characters a match spans: too large an answer would make a regex
// rule miss URLs it matches; 0 means "cannot tell".
TEST(RegexMinLength, NeverMoreThanTheShortestMatch)
{
    struct Case {
        const char* re;
        std::size_t length;
    };
    const Case cases[] = {
        {R"(^https?:\/\/[a-z]{8,15}\.top\/(?!api|team)[a-z]{4,}\.json$)", 7 + 8 + 5 + 4 + 5},
        {R"(^https?:\/\/(?:[a-z]{2}\.)?[0-9a-z]{5,16}\.[a-z]{3,7}\/)", 7 + 5 + 1 + 3 + 1},
        {R"(^https?:\/\/[-a-z0-9]{200,1300}$)", 7 + 200},
        {"ab+c", 3},
        {"ab*c", 2},
        {"ab?c", 2},
        {"a+?b*+c{2,}?", 3},
        {"(ab|c)d", 2},
        {"ab|c", 1},
        {"(ab|)c", 1},
        {"(?:abc){3}", 9},
        {"x(?=abc)y(?<!q)", 2},
        {R"(a\d\w\.\bb)", 5},
        {"[]a-]x[^]]", 3},
        {"a{0}b", 1},
        // Syntax it does not read, and errors: no bound.
        {R"((a)\1)", 0},
        {"(?i)abc", 0},
        {"(?<name>ab)", 0},
        {"(*ACCEPT)abc", 0},
        {R"(\x41bc)", 0},
        {R"(\Qab\E)", 0},
        {"[[:alpha:]]bc", 0},
        {"a{x", 0},
        {"*a", 0},
        {"(ab", 0},
        {"ab)", 0},
        {"[ab", 0},
        {"ab\\", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regex_min_length(c.re), c.length) << c.re;
}

}  // namespace
}  // namespace tavelin::adblock::detail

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

}  // namespace
}  // namespace tavelin::adblock::detail

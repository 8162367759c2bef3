/*
 * Pins down which selectors pass the two checks, through tables of accepted and refused texts and
 * a few single cases. The tables call the public functions only, so the parser's inner steps can
 * change freely while the answers stay the same.
 */
#include "core/adblock/css_selector.h"

#include <gtest/gtest.h>

namespace tavelin::adblock::detail {
namespace {

TEST(CssSelectorTest, AcceptsWhatTheEngineParses)
{
    for (const char* s : {
             "div",
             "*",
             ".ad",
             "#banner",
             "a.ad",
             "div > a",
             "div + p",
             "div ~ p",
             "div  p",
             "ul li:first-child",
             "[data-ad]",
             "a[href^=\"http://ad\"]",
             "a[href$='.gif' i]",
             "a[href*=click]",
             "[class|=ad]",
             "[class~=ad]",
             "div:not(.a, .b > c)",
             "div:is(.a, .b)",
             "div:where(p)",
             "li:nth-child(2n+1)",
             "li:nth-of-type( odd )",
             "li:nth-last-child(-n + 3)",
             "p:lang(en)",
             "a:-webkit-any(.x, .y)",
             ".a\\:b",
             "#\\31 23",
             "div:empty",
             "a, b",
             "div[style*=\"width: 300px\"]",
             ".ad-box_x",
             "body > div:not([class]):not([id]) > iframe",
             "span.é",
         })
        EXPECT_TRUE(is_supported_selector(s)) << s;
}

// Covers several ways to fail: unknown names, arguments outside the grammar, and text that ends
// too early. In "a[href^=\"x\" s]" the fault is the flag, since only 'i' is read; in "a," it is
// the missing selector after the comma.
TEST(CssSelectorTest, RefusesWhatWouldVoidTheRule)
{
    for (const char* s : {
             "",
             "a:has(b)",
             "div:has(> .ad)",
             "div::before",
             "div:before",
             "div:has-text(Ad)",
             "div:upward(2)",
             "div:-abp-has(.a)",
             "div:style(color: red)",
             "div:remove()",
             "div:xpath(//a)",
             "svg|a",
             "a[href^=\"x\" s]",
             "a[",
             "a[href=]",
             "div >",
             "> div",
             ", a",
             "a,",
             "div { color: red }",
             "div:nth-child(2n+1 of .a)",
             "li:nth-child(foo)",
             "div:matches-css(a)",
             ":not()",
             "a:dir(rtl)",
             "div:unknown",
             "a\\",
             "[x=\"unterminated]",
         })
        EXPECT_FALSE(is_supported_selector(s)) << s;
}

// The 16 nested ":not(" reach the parser's depth limit exactly and pass; one more around them
// makes 17 and fails.
TEST(CssSelectorTest, NestingIsBounded)
{
    std::string nested;
    for (int i = 0; i < 16; ++i)
        nested += ":not(";
    nested += "a";
    nested += std::string(16, ')');
    EXPECT_TRUE(is_supported_selector("div" + nested));
    EXPECT_FALSE(is_supported_selector("div:not(" + nested + ")"));
    // At 100003 characters this is refused by the length limit of 4096, before any parsing starts.
    EXPECT_FALSE(is_supported_selector("div" + std::string(100000, '(')));
}

// The refused cases fail on a second '.', a first character other than '.' or '#', or a space.
// "[id=ad]" selects by id as well, but only the short form counts.
TEST(CssSelectorTest, PlainClassAndId)
{
    EXPECT_TRUE(is_plain_class_or_id(".ad"));
    EXPECT_TRUE(is_plain_class_or_id("#ad-top_1"));
    EXPECT_FALSE(is_plain_class_or_id(".ad.b"));
    EXPECT_FALSE(is_plain_class_or_id("div.ad"));
    EXPECT_FALSE(is_plain_class_or_id("#a > b"));
    EXPECT_FALSE(is_plain_class_or_id("[id=ad]"));
}

}  // namespace
}  // namespace tavelin::adblock::detail

// The filter engine's hiding selectors on the packaged lists, in the page
// engine itself: every selector kept parses there, and a host whose lists
// hold selectors it refuses still gets one working rule.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/adblock/engine.h"
#include "tests/support/packaged_filter_lists.h"
#include "ui/engine/browser_view.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

// The complex selectors of a selector list: split at commas outside brackets,
// parentheses and strings (CSS.supports' selector() takes one at a time).
std::vector<std::string> complexSelectors(std::string_view list)
{
    // For "a:is(b,c),d" the comma at index 6 has depth 1 and stays; the one at index 9 has depth
    // 0, so the parts are "a:is(b,c)" and "d".
    std::vector<std::string> parts;
    int depth = 0;
    // Holds the quote that opened the string, so the other kind of quote inside it ends nothing.
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quote != 0) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\') {
            // An escaped character outside a string is part of a name: the comma in ".a\,b" must
            // not split it.
            ++i;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.emplace_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last part has no comma after it. An empty list therefore gives one empty string, not an
    // empty vector.
    parts.emplace_back(list.substr(start));
    return parts;
}

class AdblockSelectorsTest : public ServedEngineTest {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the base class sets nothing up and the test body does
        // not run.
        if (!std::filesystem::exists(tavelin::test::packaged_filter_assets()))
            GTEST_SKIP() << "scripts/install-deps unpacks the packaged lists";
        ServedEngineTest::SetUp();
    }
};

TEST_F(AdblockSelectorsTest, EveryKeptSelectorParsesAndAHostWithRefusedOnesGetsOneRule)
{
    ENGINE_TEST_IN_CHILD();
    const adblock::AdblockEngine blocker = adblock::AdblockEngine::from_lists(tavelin::test::packaged_filter_lists());
    // A selector found in several lists is tried once.
    std::set<std::string> distinct;
    for (std::string_view list : blocker.selectors())
        for (std::string& selector : complexSelectors(list))
            distinct.insert(std::move(selector));
    const std::vector<std::string> selectors(distinct.begin(), distinct.end());
    // Without this floor, lists that came out empty would pass: the loop below would have nothing
    // to refuse.
    ASSERT_GT(selectors.size(), 10'000u);

    RecordingDelegate delegate;
    VXBrowserView& view = openLoadedPage(delegate);
    std::vector<std::string> refused;
    // Keeps each script to a bounded size. With 10,001 selectors there are six scripts, the last
    // holding a single selector.
    constexpr std::size_t batch = 2'000;
    for (std::size_t at = 0; at < selectors.size(); at += batch) {
        nlohmann::json texts = nlohmann::json::array();
        for (std::size_t i = at; i < std::min(selectors.size(), at + batch); ++i)
            texts.push_back(selectors[i]);
        // The dumped JSON array serves as a JavaScript literal, and the page sends back just the
        // selectors it refuses.
        const std::string answer =
            evaluate(view, "JSON.stringify(" + texts.dump() + ".filter(s => !CSS.supports('selector(' + s + ')')))");
        // The answer is JSON holding a string that is itself JSON, hence two parses. This one
        // gives a discarded value instead of throwing, so the assertion can print the raw answer.
        const auto value = nlohmann::json::parse(answer, nullptr, false);
        ASSERT_TRUE(value.is_string()) << answer;
        for (const auto& s : nlohmann::json::parse(value.get<std::string>()))
            refused.push_back(s.get<std::string>());
    }
    EXPECT_EQ(refused, std::vector<std::string>());

    // The lists hold ":has(" rules for this host, which this engine refuses.
    const std::string css = blocker.cosmetic("https://www.cars.com/");
    // The element built below must match a selector that is really in the sheet, or its display
    // would prove nothing.
    ASSERT_NE(css.find("ins.adsbygoogle[data-ad-client]"), std::string::npos);
    // Dumping the CSS as JSON escapes its quotes and line breaks for the script. In a plain
    // selector list one invalid selector voids the whole rule, which would show here as a count of
    // 0 and a visible element.
    const std::string check = R"js(
        (() => {
          const style = document.createElement('style');
          style.textContent = )js" +
                              nlohmann::json(css).dump() + R"js(;
          document.head.appendChild(style);
          const ad = document.createElement('ins');
          ad.className = 'adsbygoogle';
          ad.setAttribute('data-ad-client', 'ca-pub-1');
          document.body.appendChild(ad);
          return style.sheet.cssRules.length + ' ' + getComputedStyle(ad).display;
        })())js";
    EXPECT_EQ(evaluate(view, check), "\"1 none\"");
}

}  // namespace
}  // namespace tavelin::engine::test

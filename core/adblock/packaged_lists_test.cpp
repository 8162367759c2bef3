// The engine on the real lists Debian packages (scripts/install-deps unpacks
// them into tests/filter-lists): the same answers after engine.bin, and no
// selector the page engine would refuse.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "core/adblock/engine.h"
#include "core/adblock/updater.h"
#include "tests/support/packaged_filter_lists.h"

namespace tavelin::adblock {
namespace {

using test::packaged_filter_assets;
using test::packaged_filter_lists;

// Hosts named by "||host^" rules, and the hosts of hiding rules.
std::vector<std::string> listed_hosts(const std::vector<FilterList>& lists)
{
    // The set removes duplicates and sorts, so an index drawn at random picks the same host for
    // the same lists.
    std::set<std::string> hosts;
    for (const FilterList& list : lists) {
        std::istringstream lines(list.text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("||", 0) == 0) {
                // The search starts after the two bars: "||ads.example^$script" gives
                // "ads.example". Without any of these characters the rest of the line is taken.
                std::size_t end = line.find_first_of("^/$*", 2);
                hosts.insert(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
            } else if (std::size_t mark = line.find("##"); mark != std::string::npos && mark > 0) {
                // Takes the first host only: "a.example,b.example##.ad" gives "a.example". In
                // "a.example##.x, .y" the comma belongs to the selector, and the minimum picks the
                // mark before it. Rules that start with "##" name no host and were passed over
                // above.
                std::string first = line.substr(0, std::min(line.find(','), mark));
                // Leaves out negated hosts, wildcards and patterns, which would not make a usable
                // URL.
                if (first.find_first_of("~*/") == std::string::npos)
                    hosts.insert(first);
            }
        }
    }
    return {hosts.begin(), hosts.end()};
}

class PackagedListsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so a checkout without the
        // unpacked lists skips these tests instead of failing them.
        if (!std::filesystem::exists(packaged_filter_assets()))
            GTEST_SKIP() << "scripts/install-deps unpacks the packaged lists";
    }
};

TEST_F(PackagedListsTest, RuleCountOfTheFiveLists)
{
    std::size_t rules = 0;
    for (const FilterList& list : packaged_filter_lists())
        if (list.name != "ostrevan")
            rules += rule_count(list.text);
    // An exact count, tied to the packaged lists and to what rule_count takes for a rule; a change
    // in either one changes it.
    EXPECT_EQ(rules, 158'169u);
}

TEST_F(PackagedListsTest, SameAnswersAfterTheCacheFile)
{
    std::vector<FilterList> lists = packaged_filter_lists();
    AdblockEngine engine = AdblockEngine::from_lists(lists);
    // The serialized bytes are a temporary that is gone after this statement, so the checks below
    // also show that the second engine keeps its own data.
    auto again = AdblockEngine::deserialize(engine.serialize());
    ASSERT_TRUE(again.has_value()) << again.error().message();

    std::vector<std::string> hosts = listed_hosts(lists);
    // Also keeps the modulo by hosts.size() below from dividing by zero.
    ASSERT_GT(hosts.size(), 1000u);
    // The fixed seed makes a failure repeatable: with the same lists, each run draws the same
    // requests.
    std::mt19937 random(42);
    const char* paths[] = {"/",          "/ads/banner.js", "/pixel.gif?id=1",          "/static/app.css",
                           "/api/track", "/ad.png",        "/wp-content/plugins/x.js", "/pagead/js/adsbygoogle.js"};
    const char* others[] = {"example.org", "news.example", "cdn.example.net", "shop.test"};
    int blocked = 0;
    for (int i = 0; i < 10'000; ++i) {
        // About two requests in three go to a host named in the lists, the rest to hosts chosen
        // here.
        bool listed = random() % 3 != 0;
        std::string host = listed ? hosts[random() % hosts.size()] : others[random() % 4];
        std::string url = "https://" + host + paths[random() % 8];
        // Half of the requests come from a page on the same host, so rules that depend on first or
        // third party are tried both ways.
        std::string source = random() % 2 ? "https://" + host + "/"
                                          : "https://" + std::string(others[random() % 4]) + "/";
        // Draws 1 to 11. The cast checks nothing, so this range has to be kept in step with the
        // values of ResourceType.
        auto type = static_cast<ResourceType>(1 + random() % 11);
        Decision d = engine.check({url, source, type});
        blocked += d.blocked ? 1 : 0;
        ASSERT_EQ(again->check({url, source, type}), d) << url;
    }
    // Two engines that block nothing would also agree; this shows that the sample reached real
    // blocking rules.
    EXPECT_GT(blocked, 1000);
    for (int i = 0; i < 1'000; ++i) {
        std::string url = "https://" + hosts[random() % hosts.size()] + "/";
        ASSERT_EQ(again->cosmetic(url), engine.cosmetic(url)) << url;
    }
    // A host whose lists hold ":has(" rules still gets one rule without them.
    std::string css = engine.cosmetic("https://www.cars.com/");
    EXPECT_NE(css.find(" { display: none !important; }"), std::string::npos);
    EXPECT_EQ(css.find(":has("), std::string::npos);
    // The first opening brace is also the last one, so the style sheet holds exactly one rule.
    EXPECT_EQ(css.find('{'), css.rfind('{'));
}

// What the demonstration page (tests/support/pages/demo/ads.html) relies on.
// EasyList turns generic hiding off on localhost and 127.0.0.1, so the page
// is served on another loopback address.
TEST_F(PackagedListsTest, TheDemoPagesAdsAreListed)
{
    std::vector<FilterList> lists = packaged_filter_lists(false);  // `make run` starts without the host list
    AdblockEngine engine = AdblockEngine::from_lists(lists);
    std::string css = engine.cosmetic("http://127.0.0.2:8000/ads.html");
    // The selectors must appear in the style sheet exactly as written here, quotes included.
    for (const char* selector :
         {"ins.adsbygoogle[data-ad-client]", "[data-ad-module]", "a[href^=\"https://ad.doubleclick.net/\"]"})
        EXPECT_NE(css.find(selector), std::string::npos) << selector;
    EXPECT_TRUE(engine
                    .check({"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js",
                            "http://127.0.0.2:8000/ads.html", ResourceType::Script})
                    .blocked);
    // The counterpart on the excluded address: the same page gets no generic selector there, which
    // is why the port and path match those above.
    EXPECT_EQ(engine.cosmetic("http://127.0.0.1:8000/ads.html").find("[data-ad-module]"), std::string::npos);
}

}  // namespace
}  // namespace tavelin::adblock

/*
 * Drives the engine through its public interface only: filter text goes in, and decisions,
 * stylesheets and file bytes are compared with literal expected values. Two tables of cases, one
 * for requests and one for hidden elements, each feed one parameterized test that builds an
 * engine, asks it, then asks again after a round trip through serialize and deserialize. Rule
 * compiling, matching and the file format are therefore exercised together. The remaining tests
 * cover what a table row cannot express: the empty engine, lookup with few and many rules, the
 * byte layout of the cache file, damaged cache files, and the resource records.
 */
#include "core/adblock/engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace tavelin::adblock {
namespace {

// Builds an engine from a single list, so a case can hold all its rules in one string. The list is
// destroyed before the caller gets the engine, and the tests go on to query it, so an engine has
// to own whatever it keeps of the rule text.
AdblockEngine engine_of(std::string text)
{
    // The temporary vector lives until the full expression ends, which keeps the span that
    // from_lists receives valid for the whole call.
    return AdblockEngine::from_lists(std::vector{FilterList{"test", text}});
}

// One row of the request table. Rows are filled by position, so a new field in the middle would
// shift the values of the existing rows.
struct CheckCase {
    // Becomes the last part of the test name, where GoogleTest accepts only letters, digits and
    // underscores and requires each name to be unique within the suite.
    const char* name;
    // Rules of one list, parted by "\n". Order matters when two rules block alike:
    // "*$script\n*$script,domain=news.example" reports the first, and swapping the two reports the
    // keyed one. An important rule wins over that order: "||ads.test^\n/a.png$important" reports
    // the second rule, and the exception listed after it does not unblock the request.
    const char* rules;
    const char* url;
    const char* source;
    // Checked against the type options of a rule, so $~script lets an image match and a script
    // pass. Document stands apart: such a request is expected to pass with no filter even where
    // ||ads.test^ fits its URL.
    ResourceType type;
    // Independent of filter: a rule lifted by an exception gives false here and still names the
    // rule that matched.
    bool blocked;
    // The text must be the rule exactly as listed, options included, even where matching ignores
    // case: "/BANNER/" is reported in capitals for a URL with "banner".
    const char* filter;  // nullptr: no filter text
};

// Needs no state of its own; every case builds a fresh engine, so rules of one row cannot affect
// another.
class NetworkCheck : public testing::TestWithParam<CheckCase> {};

// Asks the same question twice, of the compiled engine and of the one loaded from its bytes, so a
// table that is built correctly but written or read wrongly fails here too.
TEST_P(NetworkCheck, Decides)
{
    const CheckCase& c = GetParam();
    AdblockEngine engine = engine_of(c.rules);
    // RequestInfo holds views, which stay valid because the table points at string literals. None
    // of the strings may be null, since a string_view built from a null pointer is undefined; a
    // missing page is written "".
    Decision d = engine.check({c.url, c.source, c.type});
    EXPECT_EQ(d.blocked, c.blocked);
    if (c.filter == nullptr)
        EXPECT_FALSE(d.filter.has_value()) << *d.filter;
    else
        EXPECT_EQ(d.filter.value_or("<none>"), c.filter);
    // Holds for every row, also for "redirect=noop.js": that rule blocks and is named as the
    // filter, but no redirect is returned.
    EXPECT_FALSE(d.redirect.has_value());
    // The same answer from the engine read back from its file.
    auto again = AdblockEngine::deserialize(engine.serialize());
    // Has to stop the test on failure, since the next line reaches into the result and there is no
    // engine in it after an error. The error text is read only on that failing path.
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Compares all four fields of Decision, so the important flag, which no row states, must at
    // least survive the round trip. The byte vector is gone by now, so the loaded engine cannot
    // depend on it.
    EXPECT_EQ(again->check({c.url, c.source, c.type}), d);
}

// Short names keep the rows of the table narrow enough to read side by side.
constexpr auto I = ResourceType::Image;
constexpr auto S = ResourceType::Script;
const char* page = "https://news.example/";

INSTANTIATE_TEST_SUITE_P(
    Rules, NetworkCheck,
    testing::Values(
        CheckCase{"host_anchor", "||ads.test^", "https://ads.test/banner.png", page, I, true, "||ads.test^"},
        CheckCase{"host_anchor_subdomain", "||ads.test^", "https://cdn.ads.test/x.js", page, S, true, "||ads.test^"},
        CheckCase{"host_anchor_not_inside_label", "||ads.test^", "https://badads.test/x", page, I, false, nullptr},
        CheckCase{"host_anchor_separator", "||ads.test^", "https://ads.testing.example/x", page, I, false, nullptr},
        CheckCase{"host_anchor_end_of_url", "||ads.test^", "https://ads.test", page, I, true, "||ads.test^"},
        CheckCase{"plain_substring", "/banner/", "https://x.example/img/banner/1.png", page, I, true, "/banner/"},
        CheckCase{"left_anchor", "|https://track.", "https://track.example/p", page, I, true, "|https://track."},
        CheckCase{"left_anchor_only_at_start", "|https://track.", "https://x.example/?u=https://track.", page, I, false,
                  nullptr},
        CheckCase{"right_anchor", ".gif|", "https://x.example/a.gif", page, I, true, ".gif|"},
        CheckCase{"right_anchor_not_before_query", ".gif|", "https://x.example/a.gif?x", page, I, false, nullptr},
        CheckCase{"wildcard", "/ad*banner.", "https://x.example/ad/big/banner.png", page, I, true, "/ad*banner."},
        CheckCase{"wildcard_order", "/ad*banner.", "https://x.example/banner./ad", page, I, false, nullptr},
        CheckCase{"caret_separator", "-ad^", "https://x.example/top-ad?x=1", page, I, true, "-ad^"},
        CheckCase{"caret_is_not_a_letter", "-ad^", "https://x.example/top-ads", page, I, false, nullptr},
        CheckCase{"case_insensitive", "/BANNER/", "https://x.example/banner/1", page, I, true, "/BANNER/"},
        CheckCase{"match_case_refuses", "/BANNER/$match-case", "https://x.example/banner/1", page, I, false, nullptr},
        CheckCase{"match_case_matches", "/BANNER/$match-case", "https://x.example/BANNER/1", page, I, true,
                  "/BANNER/$match-case"},
        CheckCase{"regex", "/\\/ad[0-9]+\\.js/", "https://x.example/ad123.js", page, S, true, "/\\/ad[0-9]+\\.js/"},
        CheckCase{"regex_no_match", "/\\/ad[0-9]+\\.js/", "https://x.example/adx.js", page, S, false, nullptr},
        CheckCase{"regex_with_options", "/\\/ad[0-9]+\\./$image", "https://x.example/ad1.js", page, S, false, nullptr},
        // A last option whose value is a regex ends the rule in '/': still options.
        CheckCase{"option_regex_value_not_loaded", "/theme/app.js|$script,replace=/a/b/",
                  "https://x.example/theme/app.js", page, S, false, nullptr},
        CheckCase{"regex_option_regex_value_not_loaded", "/\\/ad[0-9]+\\.js/$script,ipaddress=/^10\\./",
                  "https://x.example/ad1.js", page, S, false, nullptr},
        CheckCase{"regex_end_anchor", "/\\/ad[0-9]+\\.js$/", "https://x.example/ad1.js", page, S, true,
                  "/\\/ad[0-9]+\\.js$/"},
        CheckCase{"type_only_image", "||ads.test^$image", "https://ads.test/a.js", page, S, false, nullptr},
        CheckCase{"type_image", "||ads.test^$image", "https://ads.test/a.png", page, I, true, "||ads.test^$image"},
        CheckCase{"type_negated", "||ads.test^$~script", "https://ads.test/a.js", page, S, false, nullptr},
        CheckCase{"type_negated_other", "||ads.test^$~script", "https://ads.test/a.png", page, I, true,
                  "||ads.test^$~script"},
        CheckCase{"type_alias_xhr", "||ads.test^$xmlhttprequest", "https://ads.test/a", page, ResourceType::Xhr, true,
                  "||ads.test^$xmlhttprequest"},
        CheckCase{"type_websocket", "||ads.test^$websocket", "wss://ads.test/a", page, ResourceType::Websocket, true,
                  "||ads.test^$websocket"},
        CheckCase{"third_party", "||ads.test^$third-party", "https://ads.test/a", page, I, true,
                  "||ads.test^$third-party"},
        CheckCase{"third_party_same_site", "||ads.test^$3p", "https://ads.test/a", "https://www.ads.test/", I, false,
                  nullptr},
        CheckCase{"first_party", "||ads.test^$1p", "https://cdn.ads.test/a", "https://www.ads.test/", I, true,
                  "||ads.test^$1p"},
        CheckCase{"first_party_same_host", "||ads.test^$1p", "https://ads.test/a", "https://ads.test/p", I, true,
                  "||ads.test^$1p"},
        CheckCase{"party_host_trailing_dot", "/a.png$3p", "https://ads.test./a.png", "https://ads.test/", I, false,
                  nullptr},
        CheckCase{"first_party_other_site", "||ads.test^$first-party", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"not_third_party", "||ads.test^$~third-party", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"party_without_source", "||ads.test^$third-party", "https://ads.test/a", "", I, false, nullptr},
        CheckCase{"party_by_registrable_domain", "||b.co.uk^$third-party", "https://b.co.uk/x", "https://a.co.uk/", I,
                  true, "||b.co.uk^$third-party"},
        CheckCase{"domain_listed", "/ad.js$domain=news.example", "https://cdn.test/ad.js", "https://m.news.example/", S,
                  true, "/ad.js$domain=news.example"},
        CheckCase{"domain_unlisted", "/ad.js$domain=news.example", "https://cdn.test/ad.js", "https://other.example/",
                  S, false, nullptr},
        CheckCase{"domain_negated", "/ad.js$domain=~news.example", "https://cdn.test/ad.js", page, S, false, nullptr},
        CheckCase{"domain_negated_elsewhere", "/ad.js$domain=~news.example", "https://cdn.test/ad.js",
                  "https://other.example/", S, true, "/ad.js$domain=~news.example"},
        CheckCase{"domain_most_specific_wins", "/ad.js$domain=example|~news.example", "https://cdn.test/ad.js", page, S,
                  false, nullptr},
        CheckCase{"from_alias", "/ad.js$from=news.example", "https://cdn.test/ad.js", page, S, true,
                  "/ad.js$from=news.example"},
        CheckCase{"domain_entity", "/ad.js$domain=google.*", "https://cdn.test/ad.js", "https://www.google.co.uk/", S,
                  true, "/ad.js$domain=google.*"},
        CheckCase{"domain_entity_other", "/ad.js$domain=google.*", "https://cdn.test/ad.js", "https://google.test.org/",
                  S, false, nullptr},
        CheckCase{"domain_entity_not_across_suffix", "/ad.js$domain=co.*", "https://cdn.test/ad.js",
                  "https://www.google.co.uk/", S, false, nullptr},
        CheckCase{"to_entity", "/ad.js$to=example.*", "https://cdn.example.co.uk/ad.js", page, S, true,
                  "/ad.js$to=example.*"},
        // Rules without a token, found by the domains they name.
        CheckCase{"untokened_domain_subdomain", "*$script,domain=news.example", "https://cdn.test/x.js",
                  "https://m.news.example/", S, true, "*$script,domain=news.example"},
        CheckCase{"untokened_domain_entity", "*$script,domain=google.*", "https://cdn.test/x.js",
                  "https://www.google.co.uk/", S, true, "*$script,domain=google.*"},
        CheckCase{"untokened_domain_negated_child", "*$script,domain=example|~news.example", "https://cdn.test/x.js",
                  page, S, false, nullptr},
        CheckCase{"untokened_domain_elsewhere", "*$script,domain=news.example", "https://cdn.test/x.js",
                  "https://other.example/", S, false, nullptr},
        CheckCase{"untokened_first_listed_reported", "*$script,domain=news.example\n*$script", "https://cdn.test/x.js",
                  page, S, true, "*$script,domain=news.example"},
        CheckCase{"untokened_first_listed_reported_unkeyed", "*$script\n*$script,domain=news.example",
                  "https://cdn.test/x.js", page, S, true, "*$script"},
        CheckCase{"untokened_important_keyed", "*$script\n*$script,important,domain=news.example\n@@*$script",
                  "https://cdn.test/x.js", page, S, true, "*$script,important,domain=news.example"},
        CheckCase{"untokened_exception_keyed", "*$script\n@@*$script,domain=news.example", "https://cdn.test/x.js",
                  page, S, false, "*$script"},
        CheckCase{"document_exception_by_domain", "||ads.test^\n@@*$document,domain=news.example", "https://ads.test/a",
                  "https://m.news.example/", I, false, "||ads.test^"},
        CheckCase{"to_listed", "*$script,to=cdn.test", "https://a.cdn.test/x.js", page, S, true,
                  "*$script,to=cdn.test"},
        CheckCase{"to_unlisted", "*$script,to=cdn.test", "https://cdn.other/x.js", page, S, false, nullptr},
        CheckCase{"to_top_level_domain", "*$script,to=autos|sbs|shop", "https://cdn.deals.shop/x.js", page, S, true,
                  "*$script,to=autos|sbs|shop"},
        CheckCase{"to_top_level_domain_other", "*$script,to=autos|sbs|shop", "https://cdn.shop.test/x.js", page, S,
                  false, nullptr},
        CheckCase{"domain_top_level_domain", "/ad.js$domain=com", "https://cdn.test/ad.js", "https://www.news.com/", S,
                  true, "/ad.js$domain=com"},
        // Between the anchors '|' is an ordinary character.
        CheckCase{"pipe_inside", "/ad7|xtech", "https://a.test/ad7|xtech/1", page, I, true, "/ad7|xtech"},
        CheckCase{"pipe_inside_elsewhere", "/ad7|xtech", "https://a.test/ad7xtech/1", page, I, false, nullptr},
        CheckCase{"pipes_around_a_wildcard", "/addyn|*|adtech;", "https://ads.test/addyn|3.0|5113.1|0|16|adtech;size=1",
                  page, S, true, "/addyn|*|adtech;"},
        CheckCase{"pipe_inside_anchored", "|https://a.test/x|y|", "https://a.test/x|y", page, I, true,
                  "|https://a.test/x|y|"},
        CheckCase{"denyallow", "*$script,denyallow=cdn.test,domain=news.example", "https://cdn.test/x.js", page, S,
                  false, nullptr},
        CheckCase{"denyallow_other", "*$script,denyallow=cdn.test,domain=news.example", "https://evil.test/x.js", page,
                  S, true, "*$script,denyallow=cdn.test,domain=news.example"},
        CheckCase{"exception_keeps_filter", "||ads.test^\n@@||ads.test/ok^", "https://ads.test/ok/1", page, I, false,
                  "||ads.test^"},
        CheckCase{"exception_elsewhere", "||ads.test^\n@@||ads.test/ok^", "https://ads.test/no/1", page, I, true,
                  "||ads.test^"},
        CheckCase{"exception_type", "||ads.test^\n@@||ads.test^$script", "https://ads.test/a.png", page, I, true,
                  "||ads.test^"},
        CheckCase{"important_beats_exception", "||ads.test^$important\n@@||ads.test^", "https://ads.test/a", page, I,
                  true, "||ads.test^$important"},
        CheckCase{"important_among_others", "||ads.test^\n/a.png$important\n@@||ads.test^", "https://ads.test/a.png",
                  page, I, true, "/a.png$important"},
        // Rules of one token that differ in a label: each host meets its own rule only.
        CheckCase{"token_family_own_label", "||aa.family.at^\n||aa.family.be^\n||aa.family.ch^",
                  "https://aa.family.be/x", page, I, true, "||aa.family.be^"},
        CheckCase{"token_family_other_label", "||aa.family.at^\n||aa.family.be^\n||aa.family.ch^",
                  "https://aa.family.de/static/x", page, I, false, nullptr},
        // Pairs starting with 'j' share their bits with pairs after '*', which every URL has.
        CheckCase{"pairs_that_share_wildcard_bits", "/js/jquery.js", "https://x.example/js/jquery.js", page, S, true,
                  "/js/jquery.js"},
        CheckCase{"document_exception_allows_page", "||ads.test^\n@@||news.example^$document", "https://ads.test/a",
                  page, I, false, "||ads.test^"},
        CheckCase{"badfilter_cancels", "||ads.test^$image\n||ads.test^$image,badfilter", "https://ads.test/a", page, I,
                  false, nullptr},
        CheckCase{"badfilter_only_its_twin", "||ads.test^\n||ads.test^$image,badfilter", "https://ads.test/a", page, I,
                  true, "||ads.test^"},
        CheckCase{"redirect_blocks", "||ads.test/a.js$script,redirect=noop.js", "https://ads.test/a.js", page, S, true,
                  "||ads.test/a.js$script,redirect=noop.js"},
        CheckCase{"redirect_rule_does_nothing", "||ads.test/a.js$script,redirect-rule=noop.js", "https://ads.test/a.js",
                  page, S, false, nullptr},
        CheckCase{"popup_not_loaded", "||ads.test^$popup", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"csp_not_loaded", "||ads.test^$csp=script-src 'none'", "https://ads.test/a", page,
                  ResourceType::Subdocument, false, nullptr},
        CheckCase{"removeparam_not_loaded", "||ads.test^$removeparam=utm", "https://ads.test/a?utm=1", page, I, false,
                  nullptr},
        CheckCase{"unknown_option_not_loaded", "||ads.test^$frobnicate", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"header_not_loaded", "||ads.test^$header=x-ad", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"document_never_blocked", "||ads.test^", "https://ads.test/", "", ResourceType::Document, false,
                  nullptr},
        CheckCase{"unparsable_url", "||ads.test^", "https://ads.test:99999/a", page, I, false, nullptr},
        CheckCase{"not_a_web_url", "||ads.test^\n*$image", "data:image/png;base64,AAAA", page, I, false, nullptr},
        CheckCase{"upper_case_host_parsed", "||ads.test^", "https://ADS.test/a", page, I, true, "||ads.test^"},
        CheckCase{"comment_ignored", "! ||ads.test^\n[Adblock Plus 2.0]", "https://ads.test/a", page, I, false,
                  nullptr},
        CheckCase{"if_block_kept", "!#if env_chromium\n||ads.test^\n!#endif", "https://ads.test/a", page, I, true,
                  "||ads.test^"},
        CheckCase{"if_block_dropped", "!#if env_firefox\n||ads.test^\n!#endif", "https://ads.test/a", page, I, false,
                  nullptr},
        CheckCase{"if_else", "!#if ext_ublock\n||a.test^\n!#else\n||ads.test^\n!#endif", "https://ads.test/a", page, I,
                  true, "||ads.test^"},
        CheckCase{"method_get", "||ads.test^$method=get|post", "https://ads.test/a", page, I, true,
                  "||ads.test^$method=get|post"},
        CheckCase{"method_post_only", "||ads.test^$method=post", "https://ads.test/a", page, I, false, nullptr},
        CheckCase{"ip_host", "||127.0.0.1^$third-party", "http://127.0.0.1:8080/ad.png", page, I, true,
                  "||127.0.0.1^$third-party"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// An engine without lists must still answer, and with plain defaults rather than an error.
TEST(AdblockEngineTest, EmptyEngineBlocksAndHidesNothing)
{
    AdblockEngine engine = AdblockEngine::from_lists({});
    // Decision{} has both flags false and both optionals empty, so this also rules out a stray
    // filter text.
    EXPECT_EQ(engine.check({"https://ads.test/a.png", page, I}), Decision{});
    EXPECT_EQ(engine.cosmetic("https://ads.test/"), "");
}

// Many rules without a token that name only to= hosts are looked up by those
// hosts, a few are tried with the rest: both ways give each host its own rule.
TEST(AdblockEngineTest, RulesNamingOnlyTargets)
{
    // Rule 2 exists for both counts, so the same four expectations serve both ways of lookup. If
    // the point at which lookup by host starts is moved, the two counts must still lie on either
    // side of it, or one way goes untested.
    for (int count : {3, 40}) {
        // Adds the count to any failure message, which otherwise would not tell which pass of the
        // loop failed.
        SCOPED_TRACE(count);
        std::string rules;
        for (int i = 0; i < count; ++i)
            rules += "*$script,to=site" + std::to_string(i) + ".example|~www.site" + std::to_string(i) + ".example\n";
        AdblockEngine engine = engine_of(rules);
        // The reported text shows which rule was found, which blocked alone would not. The "-"
        // makes a missing filter a plain mismatch.
        EXPECT_EQ(engine.check({"https://cdn.site2.example/a.js", page, S}).filter.value_or("-"),
                  "*$script,to=site2.example|~www.site2.example");
        // Both names of rule 2 fit this host, and the longer, negated one decides.
        EXPECT_FALSE(engine.check({"https://www.site2.example/a.js", page, S}).blocked);
        // The host fits but the type does not, so finding a rule by its host must not skip its
        // other options.
        EXPECT_FALSE(engine.check({"https://site2.example/a.png", page, I}).blocked);
        // No rule names this host, so nothing found by host, nor anything tried with the rest, may
        // block it.
        EXPECT_FALSE(engine.check({"https://other.example/a.js", page, S}).blocked);
    }
}

// One row of the element hiding table, filled by position like CheckCase.
struct CosmeticCase {
    const char* name;
    // A host list before "##" limits a rule to those hosts; with no list, or only "~" entries, the
    // rule is generic. "#@#" cancels a selector and "@@" lines with the hide options switch off
    // whole groups for a page.
    const char* rules;
    // The page itself, not a request made by it. A file: address expects no CSS at all, even from
    // a generic rule.
    const char* url;
    // The complete stylesheet, compared byte for byte, or "" when nothing applies.
    const char* css;
};

class Cosmetic : public testing::TestWithParam<CosmeticCase> {};

// Exact comparison covers the sorting, the separators and the declaration as well as the choice of
// selectors, before and after the round trip.
TEST_P(Cosmetic, Stylesheet)
{
    const CosmeticCase& c = GetParam();
    AdblockEngine engine = engine_of(c.rules);
    EXPECT_EQ(engine.cosmetic(c.url), c.css);
    auto again = AdblockEngine::deserialize(engine.serialize());
    // Stops here on a refused file, because the next line would otherwise use an engine that is
    // not there.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->cosmetic(c.url), c.css);
}

// Selectors sort by bytes, so "#banner" (0x23) comes before "a.ad" (0x61) although listed second.
// A generic rule that is only a class or an id yields nothing here, while the same ".ad" tied to a
// host does. Generichide leaves the host's own ".own", specifichide leaves the generic selector,
// and elemhide leaves neither. For the "||" exceptions, a.b.x.test is reached by ||x.test^ and
// ax.test is not, because a match must start at a label; without the closing "^", ||x.te also
// reaches x.test.
INSTANTIATE_TEST_SUITE_P(
    Rules, Cosmetic,
    testing::Values(
        CosmeticCase{"host_rules_sorted", "news.example##a.ad\nnews.example###banner", "https://news.example/",
                     "#banner, a.ad { display: none !important; }"},
        CosmeticCase{"subdomain", "news.example##.ad", "https://m.news.example/x", ".ad { display: none !important; }"},
        CosmeticCase{"other_host", "news.example##.ad", "https://other.example/", ""},
        CosmeticCase{"excluded_host", "news.example,~m.news.example##.ad", "https://m.news.example/", ""},
        CosmeticCase{"generic_only_exclusions", "~news.example##div[id^=\"ad-\"]", "https://news.example/", ""},
        CosmeticCase{"generic_only_exclusions_elsewhere", "~news.example##div[id^=\"ad-\"]", "https://x.test/",
                     "div[id^=\"ad-\"] { display: none !important; }"},
        CosmeticCase{"entity", "google.*##.ad", "https://www.google.co.uk/", ".ad { display: none !important; }"},
        CosmeticCase{"generic_kept", "##div.ad-box > a[href*=\"click\"]", "https://x.test/",
                     "div.ad-box > a[href*=\"click\"] { display: none !important; }"},
        CosmeticCase{"generic_plain_class_and_id_out", "##.ad\n###banner", "https://x.test/", ""},
        CosmeticCase{"each_once", "##a[href^=\"http://ad\"]\nx.test##a[href^=\"http://ad\"]", "https://x.test/",
                     "a[href^=\"http://ad\"] { display: none !important; }"},
        CosmeticCase{"host_exception", "x.test##.ad\nx.test#@#.ad", "https://x.test/", ""},
        CosmeticCase{"generic_exception_on_host", "##div[data-ad]\nx.test#@#div[data-ad]", "https://x.test/", ""},
        CosmeticCase{"generic_exception_everywhere", "##div[data-ad]\n#@#div[data-ad]", "https://y.test/", ""},
        CosmeticCase{"generichide", "##div[data-ad]\nx.test##.own\n@@||x.test^$generichide", "https://x.test/",
                     ".own { display: none !important; }"},
        CosmeticCase{"specifichide", "##div[data-ad]\nx.test##.own\n@@||x.test^$specifichide", "https://x.test/",
                     "div[data-ad] { display: none !important; }"},
        CosmeticCase{"generichide_to_other_hosts", "##div[data-ad]\n@@*$ghide,to=other.test", "https://x.test/",
                     "div[data-ad] { display: none !important; }"},
        CosmeticCase{"generichide_to_this_host", "##div[data-ad]\n@@*$ghide,to=x.test", "https://x.test/", ""},
        CosmeticCase{"generichide_by_domain", "##div[data-ad]\nx.test##.own\n@@*$ghide,domain=x.test",
                     "https://m.x.test/", ".own { display: none !important; }"},
        CosmeticCase{"elemhide", "##div[data-ad]\nx.test##.own\n@@||x.test^$elemhide", "https://x.test/", ""},
        // A page exception naming its host reaches the host's subdomains, not a host that only ends alike.
        CosmeticCase{"elemhide_on_subdomain", "##div[data-ad]\n@@||x.test^$elemhide", "https://a.b.x.test/", ""},
        CosmeticCase{"elemhide_host_path", "##div[data-ad]\n@@||x.test/shop$elemhide", "https://m.x.test/shop/1", ""},
        CosmeticCase{"elemhide_other_host", "##div[data-ad]\n@@||x.test^$elemhide", "https://ax.test/",
                     "div[data-ad] { display: none !important; }"},
        CosmeticCase{"elemhide_host_prefix", "##div[data-ad]\n@@||x.te$elemhide", "https://x.test/", ""},
        CosmeticCase{"has_refused", "x.test##a:has(b)\nx.test##.zz", "https://x.test/",
                     ".zz { display: none !important; }"},
        CosmeticCase{"procedural_dropped",
                     "x.test##div:has-text(Ad)\nx.test#?#div\nx.test##div:upward(2)\nx.test##div:-abp-has(.a)\n"
                     "x.test##div:style(color: red)\nx.test##div:remove()\nx.test##+js(noeval)\nx.test##^script\n"
                     "x.test#$#div { color: red }\nx.test#%#alert(1)",
                     "https://x.test/", ""},
        CosmeticCase{"not_a_web_page", "##div[data-ad]", "file:///tmp/a.html", ""}),
    [](const testing::TestParamInfo<CosmeticCase>& info) { return std::string(info.param.name); });

// Pins the start of the file byte by byte: magic in bytes 0 to 7, length in 8 to 15, resource JSON
// from 16. A change here makes existing cache files unreadable.
TEST(AdblockEngineTest, SerializedFileFraming)
{
    AdblockEngine engine = engine_of("||ads.test^\nx.test##.ad");
    std::vector<std::uint8_t> bytes = engine.serialize();
    // 8 bytes of magic, 8 of length and 2 of JSON; fewer would make the reads below run past the
    // end.
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TVADBLK1");
    std::uint64_t length = 0;
    // Copied rather than read through a cast pointer, which would break the aliasing rules; the
    // value is taken in the byte order of the machine.
    std::memcpy(&length, bytes.data() + 8, 8);
    // No resources were set, so the JSON is the empty array "[]", two characters long.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 18), "[]");
}

// Each entry damages one part of a valid file and leaves the rest as it was, so the expected
// message shows which stage of reading refused it: header, resource JSON or tables.
TEST(AdblockEngineTest, RefusedCacheFiles)
{
    // Holds no resources, so its JSON is "[]" at bytes 16 and 17. The edits below rely on those
    // positions.
    std::vector<std::uint8_t> good = engine_of("||ads.test^").serialize();
    // Works on a copy and overwrites only bytes 8 to 15, leaving the magic and everything after
    // the length valid.
    auto with_length = [&](std::uint64_t n) {
        std::vector<std::uint8_t> b = good;
        std::memcpy(b.data() + 8, &n, 8);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Only the start of the message is fixed, so the detail after the colon may change; the
        // format version entries spell out the detail as well.
        const char* message_prefix;
    };
    // One byte less than the 16 of magic and length, the longest input that cannot hold a full
    // header.
    std::vector<std::uint8_t> fifteen(good.begin(), good.begin() + 15);
    // "{}" is valid JSON of the same length as "[]", so header and parsing succeed and only the
    // check for an array can refuse it.
    std::vector<std::uint8_t> not_array = good;
    not_array[16] = '{';
    not_array[17] = '}';
    // Gives "x]", which keeps the stated length right but is not JSON.
    std::vector<std::uint8_t> bad_json = good;
    bad_json[16] = 'x';
    // The tables come last, so the missing three bytes are theirs; header and JSON still read
    // normally.
    std::vector<std::uint8_t> cut(good.begin(), good.end() - 3);
    std::vector<std::uint8_t> other_magic = good;
    other_magic[0] = 'X';
    // A file of the format before rule options had a table of their own.
    std::vector<std::uint8_t> earlier = good;
    std::string_view tables_magic = "TVENGINE";
    // Searching for the magic of the tables keeps the test independent of where they begin. When
    // it is absent, the result equals the size of the file.
    auto at = std::search(earlier.begin(), earlier.end(), tables_magic.begin(), tables_magic.end()) - earlier.begin();
    // Guards the writes below: an absent magic gives size + 16, which is not less than size, so
    // the test stops before writing out of bounds.
    ASSERT_LT(static_cast<std::size_t>(at) + 16, earlier.size());
    // The version follows directly after the eight characters of the magic. Everything else is
    // still in the current format, so only the version check can refuse the file. The numbers used
    // here must stay different from the version that serialize writes.
    earlier[static_cast<std::size_t>(at) + 8] = 1;
    // The format before entity keys were marked.
    std::vector<std::uint8_t> previous = earlier;
    // Copied from a file already edited at this byte, so the version is still the only difference
    // from the valid one.
    previous[static_cast<std::size_t>(at) + 8] = 3;
    // The format before rules had a second pair.
    std::vector<std::uint8_t> one_pair = earlier;
    one_pair[static_cast<std::size_t>(at) + 8] = 4;
    // The two huge lengths catch a bounds check that adds first: 16 + (2^64 - 1) wraps to 15 and
    // 16 + (2^64 - 16) wraps to 0, both of which look smaller than the file. A length equal to the
    // file size is too long without wrapping, because the 16 header bytes come on top.
    std::vector<Case> cases{
        {"fifteen bytes", fifteen, "invalid adblock cache header"},
        {"other magic", other_magic, "invalid adblock cache header"},
        {"length past the end", with_length(good.size()), "invalid adblock cache header"},
        {"length 2^64-1", with_length(UINT64_MAX), "invalid adblock cache header"},
        {"length 2^64-16", with_length(UINT64_MAX - 15), "invalid adblock cache header"},
        {"resources not an array", not_array, "invalid adblock resource cache: "},
        {"resources not JSON", bad_json, "invalid adblock resource cache: "},
        {"engine cut short", cut, "invalid compiled adblock cache: "},
        {"earlier format", earlier, "invalid compiled adblock cache: unknown format version"},
        {"previous format", previous, "invalid compiled adblock cache: unknown format version"},
        {"format with one pair a rule", one_pair, "invalid compiled adblock cache: unknown format version"},
    };
    for (const Case& c : cases) {
        auto result = AdblockEngine::deserialize(c.bytes);
        // Ends the test at the first file wrongly accepted, since reading the error of a
        // successful result is not allowed. The name tells which entry it was.
        ASSERT_FALSE(result.has_value()) << c.name;
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with the prefix.
        EXPECT_EQ(result.error().message().rfind(c.message_prefix, 0), 0u)
            << c.name << ": " << result.error().message();
    }
}

// With a record present the JSON is longer than "[]", so the loader has to use the stored length
// to find the tables.
TEST(AdblockEngineTest, ResourcesAreWrittenBack)
{
    AdblockEngine engine = engine_of("||ads.test^");
    nlohmann::json records = nlohmann::json::parse(
        R"([{"name":"noop.js","aliases":[],"kind":{"mime":"application/javascript"},"content":"","dependencies":[],"permission":0}])");
    // Passed by value, so records stays unchanged here and can serve as the expected value below.
    engine.use_resources(records);
    auto again = AdblockEngine::deserialize(engine.serialize());
    ASSERT_TRUE(again.has_value());
    // Compares parsed values, not text, so spacing and the order of object keys in the file are
    // free to differ.
    EXPECT_EQ(again->resources(), records);
}

}  // namespace
}  // namespace tavelin::adblock

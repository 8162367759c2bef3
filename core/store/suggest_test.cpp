/*
 * Tests the path from typed text to a list of suggestions at three levels. Plain strings first go
 * through classify_input, then hand-made scored rows through rank_suggestions, so neither part
 * needs a database. The last group records visits and bookmarks in a store and calls
 * store_.suggest, which brings matching, scoring, classification and ranking together. The first
 * two groups are mostly tables whose rule text names the failing case, while the store tests build
 * their profile step by step, so the order of their statements matters.
 */
#include "core/store/suggest.h"

#include <gtest/gtest.h>

#include "core/store/test_store.h"

namespace tavelin::store {
namespace {

using Kind = Input::Kind;

// One row of the classification table. A nullopt in expected means that the text gives no input at
// all, which differs from a search with some text.
struct ClassifyCase {
    const char* rule;
    std::string_view typed;
    std::optional<Input> expected;
};

// The expected text is the final form, not the typed one: for http and https it is the normalised
// address, with a lower-case host and at least "/" as the path.
Input url(std::string text)
{
    return Input{Kind::Url, std::move(text)};
}
Input search(std::string text)
{
    return Input{Kind::Search, std::move(text)};
}

const ClassifyCase classify_cases[] = {
    // Blank text.
    {"empty", "", std::nullopt},
    {"spaces and a tab", "  \t ", std::nullopt},
    {"no-break and ideographic spaces", "\u00a0\u3000", std::nullopt},
    // Forced search.
    {"question mark alone", "?", std::nullopt},
    {"question mark and spaces", " ?   ", std::nullopt},
    {"forced search of a domain", "? example.com ", search("example.com")},
    {"forced search of words", "?how to  cook", search("how to  cook")},
    // White space inside.
    {"two words", "hello world", search("hello world")},
    {"words that start like a url", "example.com is down", search("example.com is down")},
    {"trimmed before the test", "  example.com\n", url("https://example.com/")},
    {"white space inside a url with a scheme", "http://a b.com", search("http://a b.com")},
    // Schemes that parse.
    {"http with slashes", "http://example.com", url("http://example.com/")},
    {"upper-case scheme and host", "HTTP://Example.COM/Path?Q=A", url("http://example.com/Path?Q=A")},
    {"https keeps a port", "https://example.com:8443/x", url("https://example.com:8443/x")},
    {"file with slashes", "file:///etc/hosts", url("file:///etc/hosts")},
    {"http without slashes", "http:example.com", search("http:example.com")},
    {"http with slashes and nothing parseable", "http://", search("http://")},
    {"https with a bad port", "https://example.com:99999", search("https://example.com:99999")},
    // Schemes kept as typed.
    {"about", "about:blank", url("about:blank")},
    {"data", "data:text/html,<b>B</b>", url("data:text/html,<b>B</b>")},
    {"blob", "blob:https://a.com/1", url("blob:https://a.com/1")},
    {"chrome", "chrome://version", url("chrome://version")},
    {"mailto keeps the address", "mailto:someone@example.com", url("mailto:someone@example.com")},
    {"view-source", "View-Source:https://A.com", url("View-Source:https://A.com")},
    // User information.
    {"an e-mail address", "someone@example.com", search("someone@example.com")},
    {"user information in a bare address", "user:pw@example.com", search("user:pw@example.com")},
    // Unknown schemes go on as bare text.
    {"ftp is not a known scheme", "ftp://example.com", search("ftp://example.com")},
    {"localhost with a port", "localhost:8080", url("http://localhost:8080/")},
    {"localhost with a path", "LocalHost/admin", url("http://localhost/admin")},
    {"a .localhost name", "app.localhost:3000", url("http://app.localhost:3000/")},
    {"a .local name", "printer.local", url("http://printer.local/")},
    // Hosts.
    {"a path alone", "/just/a/path", search("/just/a/path")},
    {"ipv6 with a port", "[::1]:8080/x", url("http://[::1]:8080/x")},
    {"dotted quad", "127.0.0.1", url("http://127.0.0.1/")},
    {"dotted quad with a port and a path", "10.0.0.1:8080/a?b", url("http://10.0.0.1:8080/a?b")},
    {"decimal number", "3.14", search("3.14")},
    {"three-part number", "1.2.3", search("1.2.3")},
    {"single number", "42", search("42")},
    {"bare domain over https", "Example.COM/Path?Q", url("https://example.com/Path?Q")},
    {"trailing dot", "example.com.", url("https://example.com./")},
    {"international name", "b\u00fccher.de", url("https://xn--bcher-kva.de/")},
    {"idna last label", "example.xn--p1ai", url("https://example.xn--p1ai/")},
    {"idna prefix alone", "example.xn--", search("example.xn--")},
    {"single word", "hello", search("hello")},
    {"one-letter last label", "example.c", search("example.c")},
    {"digit in the last label", "example.c0m", search("example.c0m")},
    {"hyphen in the last label", "example.co-uk", search("example.co-uk")},
    {"invalid host", "exa%mple.com", search("exa%mple.com")},
    // Bad input.
    {"invalid utf-8 is read as a replacement character", "caf\xe9", search("caf\xef\xbf\xbd")},
};

TEST(ClassifyInputTest, DecidesByTheFirstRuleThatApplies)
{
    for (const ClassifyCase& c : classify_cases) {
        SCOPED_TRACE(c.rule);
        const std::optional<Input> got = classify_input(c.typed);
        // This must be an ASSERT: if only got had a value, the checks below would read through an
        // empty expected. A mismatch here ends the whole test, so later rows of the table are not
        // run.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : "");
        if (got) {
            EXPECT_EQ(got->kind, c.expected->kind) << got->text;
            EXPECT_EQ(got->text, c.expected->text);
        }
    }
}

// Ranking of scored rows, without a database.

using SK = SuggestionKind;

// Builds a history candidate. The default title "page" differs from the "mark" of the bookmark
// helper, so after a merge the title shows which of the two rows survived. Score comes before
// quality in the arguments; swapping them still compiles.
Candidate page(std::string url, double score, int quality = 1, std::string title = "page")
{
    return {std::move(title), std::move(url), SK::History, score, quality};
}
Candidate mark(std::string url, double score, int quality = 1, std::string title = "mark")
{
    return {std::move(title), std::move(url), SK::Bookmark, score, quality};
}
// Stands in for the row made from the typed text. It is passed in as the first row and is also
// compared in the expected lists, so it must not change between cases.
const Suggestion search_row{SK::Search, "q", "https://s/?q=q"};

// Keeps the order of the rows, so it serves both for failure messages and for tests that check
// nothing but order.
std::vector<std::string> urls_of(const std::vector<Suggestion>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.url);
    return out;
}

TEST(RankSuggestionsTest, OrdersAndMerges)
{
    // The two lists inside rows are pages first, then bookmarks. The limit counts the first row
    // too: with limit 3, the search row leaves room for two pages.
    struct Case {
        const char* rule;
        Suggestion first;
        ScoredRows rows;
        std::uint32_t limit;
        std::vector<Suggestion> expected;
    };
    // Comparisons such as < and > are false when one side is NaN, so a sort built on them alone
    // would have no valid ordering. The case that uses this value expects a fixed place for it,
    // ahead of score 1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"higher score first, the first row ahead",
         search_row,
         {{page("https://a/", 1), page("https://b/", 2)}, {}},
         8,
         {search_row, {SK::History, "page", "https://b/"}, {SK::History, "page", "https://a/"}}},
        {"equal scores in url byte order",
         search_row,
         {{page("https://b/", 5), page("https://B/", 5), page("https://a/", 5)}, {}},
         8,
         {search_row,
          {SK::History, "page", "https://B/"},
          {SK::History, "page", "https://a/"},
          {SK::History, "page", "https://b/"}}},
        {"a tie between page and bookmark keeps the page",
         search_row,
         {{page("https://a/", 7)}, {mark("https://a/", 7)}},
         8,
         {search_row, {SK::History, "page", "https://a/"}}},
        {"a higher bookmark replaces its page",
         search_row,
         {{page("https://a/", 7)}, {mark("https://a/", 7.5)}},
         8,
         {search_row, {SK::Bookmark, "mark", "https://a/"}}},
        {"a lower bookmark leaves the page",
         search_row,
         {{page("https://a/", 7)}, {mark("https://a/", 6)}},
         8,
         {search_row, {SK::History, "page", "https://a/"}}},
        {"a later page of one url replaces the earlier",
         search_row,
         {{page("https://a/", 9, 1, "old"), page("https://a/", 1, 1, "new")}, {}},
         8,
         {search_row, {SK::History, "new", "https://a/"}}},
        {"quality 3 on top leads a search",
         search_row,
         {{page("https://a/", 1), page("https://b/", 2, 3)}, {}},
         8,
         {{SK::History, "page", "https://b/"}, search_row, {SK::History, "page", "https://a/"}}},
        {"quality 3 below the top does not",
         search_row,
         {{page("https://a/", 3, 2), page("https://b/", 2, 3)}, {}},
         8,
         {search_row, {SK::History, "page", "https://a/"}, {SK::History, "page", "https://b/"}}},
        {"quality 3 never leads an address",
         {SK::Url, "https://x/", "https://x/"},
         {{page("https://b/", 2, 3)}, {}},
         8,
         {{SK::Url, "https://x/", "https://x/"}, {SK::History, "page", "https://b/"}}},
        {"the address takes its page's title",
         {SK::Url, "https://a/", "https://a/"},
         {{page("https://a/", 9, 3, "Home"), page("https://b/", 1)}, {}},
         8,
         {{SK::Url, "Home", "https://a/"}, {SK::History, "page", "https://b/"}}},
        {"an empty title leaves the address",
         {SK::Url, "https://a/", "https://a/"},
         {{page("https://a/", 9, 3, "")}, {}},
         8,
         {{SK::Url, "https://a/", "https://a/"}}},
        {"a search keeps its own title",
         {SK::Search, "q", "https://s/?q=q"},
         {{page("https://s/?q=q", 9, 2, "results")}, {}},
         8,
         {search_row}},
        {"limit 0 gives the first row", search_row, {{page("https://a/", 1)}, {}}, 0, {search_row}},
        {"limit 1 with a leading page gives the page",
         search_row,
         {{page("https://a/", 1, 3)}, {}},
         1,
         {{SK::History, "page", "https://a/"}}},
        {"limit 1 finds the leading page among many",
         search_row,
         {{page("https://a/", 1), page("https://b/", 2), page("https://c/", 5, 3), page("https://d/", 3)}, {}},
         1,
         {{SK::History, "page", "https://c/"}}},
        {"a short limit takes the best of many in order",
         search_row,
         {{page("https://a/", 1), page("https://b/", 4), page("https://c/", 2), page("https://d/", 5),
           page("https://e/", 3)},
          {}},
         3,
         {search_row, {SK::History, "page", "https://d/"}, {SK::History, "page", "https://b/"}}},
        {"NaN sorts as a value of its own",
         search_row,
         {{page("https://a/", 1), page("https://b/", nan)}, {}},
         8,
         {search_row, {SK::History, "page", "https://b/"}, {SK::History, "page", "https://a/"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // The second call in the message runs only on failure. The whole list is compared, so
        // kind, title, url and order must all match.
        EXPECT_EQ(rank_suggestions(c.first, c.rows, c.limit), c.expected)
            << testing::PrintToString(urls_of(rank_suggestions(c.first, c.rows, c.limit)));
    }
}

// The 20 urls all differ, so nothing merges: with the search row there are 21 rows to cut. A limit
// of 1000 returns those 21 and adds no filler.
TEST(RankSuggestionsTest, LimitCutsTheList)
{
    ScoredRows rows;
    for (int i = 0; i < 20; ++i)
        rows.pages.push_back(page("https://p" + std::to_string(i) + "/", i));
    EXPECT_EQ(rank_suggestions(search_row, rows, 8).size(), 8u);
    EXPECT_EQ(rank_suggestions(search_row, rows, 1000).size(), 21u);
}

// Suggestions from a profile built through the store.

constexpr std::int64_t day = 86'400'000;

// Fixture for the tests that go through store_. Its helpers hide how visits are timed and how
// errors are reported, so that the tests can compare plain lists.
class SuggestTest : public test::StoreTest {
protected:
    // Records the page the given number of times, days_ago days back in milliseconds. The ASSERT
    // inside leaves only this helper when a visit fails; the calling test is marked as failed but
    // carries on.
    void visit(const std::string& url, const std::string& title, std::int64_t days_ago, int times = 1,
               Transition transition = Transition::Link, std::optional<std::string> agent = std::nullopt)
    {
        // Each repeat is dated one more millisecond back, so the first one recorded is meant to be
        // the most recent.
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(store_.record_visit({url, title, transition, agent, now_ms() - days_ago * day - i}));
    }
    // A failed call is reported here and then yields an empty list. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    std::vector<Suggestion> suggest(std::string_view text, std::uint32_t limit = 8)
    {
        auto rows = store_.suggest(text, limit);
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
        return rows ? *rows : std::vector<Suggestion>{};
    }
    // Inside the fixture's tests this hides the namespace-level search that builds an Input. The
    // url comes from the built-in engine, so these expectations hold only while the profile
    // searches with that engine.
    static Suggestion search(const std::string& query)
    {
        return {SK::Search, query, settings::search_url_with(settings::builtin_search_engine, query)};
    }
};

TEST_F(SuggestTest, APageBeginningWithTheWordsLeadsTheSearch)
{
    visit("https://example.org/", "Example", 1);
    // The typed "exam" begins the host of example.org, and with no other match that page is on
    // top, so it comes ahead of the search row.
    EXPECT_EQ(suggest("exam"),
              (std::vector<Suggestion>{{SK::History, "Example", "https://example.org/"}, search("exam")}));
    // A quality-2 page scoring higher on top: the search stays first.
    visit("https://news.test/exam-results", "Results", 1, 20);
    EXPECT_EQ(suggest("exam"), (std::vector<Suggestion>{search("exam"),
                                                        {SK::History, "Results", "https://news.test/exam-results"},
                                                        {SK::History, "Example", "https://example.org/"}}));
}

TEST_F(SuggestTest, AVisitedAddressIsOneRow)
{
    visit("https://example.org/", "Example Domain", 2);
    EXPECT_EQ(suggest("example.org"), (std::vector<Suggestion>{{SK::Url, "Example Domain", "https://example.org/"}}));
    visit("https://untitled.org/", "", 2);
    EXPECT_EQ(suggest("untitled.org"),
              (std::vector<Suggestion>{{SK::Url, "https://untitled.org/", "https://untitled.org/"}}));
    // A results page in history: dropped, and the search row keeps its own title.
    visit(search("foo bar").url, "foo bar at the engine", 1);
    EXPECT_EQ(suggest("foo bar"), (std::vector<Suggestion>{search("foo bar")}));
}

TEST_F(SuggestTest, BookmarksAndEqualScores)
{
    visit("https://marked.test/", "Marked page", 1);
    ASSERT_TRUE(store_.add_bookmark(std::nullopt, "Marked bookmark", "https://marked.test/"));
    auto rows = suggest("marked");
    // Two rows means that the page and the bookmark merged, leaving one of them and the search.
    // Stopping here also guards the rows[0] below.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Suggestion{SK::Bookmark, "Marked bookmark", "https://marked.test/"}));
    // Two real pages of equal score: url order, whatever the visit order.
    visit("https://site.test/b", "twin", 3);
    visit("https://site.test/a", "twin", 3);
    // Gives both pages the same last visit, since the separate calls to visit may have read
    // different clock values and that could decide the order before the url does.
    sql("UPDATE urls SET last_visit = 1000 WHERE url LIKE 'https://site.test/%'");
    EXPECT_EQ(urls_of(suggest("twin")),
              (std::vector<std::string>{search("twin").url, "https://site.test/a", "https://site.test/b"}));
}

TEST_F(SuggestTest, LimitsAndForcedSearch)
{
    for (int i = 0; i < 12; ++i)
        visit("https://site.test/" + std::to_string(i), "many things", 1);
    // With limits 0 and 1 the search row alone comes back, so none of the 12 matching pages takes
    // the lead here. Limit 8 then leaves room for seven of them.
    EXPECT_EQ(suggest("things", 0), (std::vector<Suggestion>{search("things")}));
    EXPECT_EQ(suggest("things", 1), (std::vector<Suggestion>{search("things")}));
    EXPECT_EQ(suggest("things", 8).size(), 8u);
    // "?foo bar" searches "foo bar", but its first word is "?foo".
    visit("https://foo.test/bar", "foo bar", 1);
    visit("https://q.test/?foo=bar", "asking", 1);
    EXPECT_EQ(suggest("?foo bar"),
              (std::vector<Suggestion>{search("foo bar"), {SK::History, "asking", "https://q.test/?foo=bar"}}));
    // Blank text and a lone question mark give no input, so not even a search row is returned.
    EXPECT_EQ(suggest(""), std::vector<Suggestion>{});
    EXPECT_EQ(suggest("  \t"), std::vector<Suggestion>{});
    EXPECT_EQ(suggest("?"), std::vector<Suggestion>{});
}

// The first part checks that a page visited only through an agent transition is not suggested,
// even though its title is the typed word. The second part fills the table by direct SQL, which
// sets exact visit times and counts.
TEST_F(SuggestTest, AgentPagesAndTheCandidateBound)
{
    visit("https://agent.test/only", "agentword", 1, 1, Transition::Agent, "agent-x");
    EXPECT_EQ(suggest("agentword"), (std::vector<Suggestion>{search("agentword")}));
    // 1,001 matching pages: the least recent is beyond the candidates.
    sql("INSERT INTO urls (url, title, visit_count, typed_count, last_visit, last_any_visit) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "SELECT 'https://bulk.test/' || i, 'bulk', 1, 0, 1000000 + i, 1000000 + i FROM n");
    // The oldest page is the best match but was last visited before all others.
    sql("INSERT INTO urls (url, title, visit_count, typed_count, last_visit, last_any_visit) "
        "VALUES ('https://bulk.test/oldest', 'bulk', 1000, 1000, 999999, 999999)");
    // The limit of 2000 is larger than the number of matches, so it cannot be what drops a row.
    // The 1,001 rows are the search row and 1,000 pages; with all the pages there would be 1,002.
    auto rows = suggest("bulk", 2000);
    EXPECT_EQ(rows.size(), 1001u);
    // The count alone would not show which page is missing. The page left out is the one last
    // visited at 999999, just before the others, which run from 1000001 to 1001000; its high visit
    // counts do not save it, because the cut by recency comes before scoring.
    for (const auto& row : rows)
        EXPECT_NE(row.url, "https://bulk.test/oldest");
}

}  // namespace
}  // namespace tavelin::store

/*
 * Tests history through the Store's public methods and through the functions of history::. The
 * fixture writes with store_ and reads back with raw_, so a test sees the stored rows themselves
 * rather than the Store's own account of them. The main rule checked is that a page's aggregates
 * equal those worked out from its visits, by hand in small cases and after each step of a random
 * sequence. The later tests cover paging, terms, scores and the order of search results.
 */
#include "core/store/history.h"

#include <cmath>
#include <random>
#include <tuple>

#include "core/base/text.h"
#include "core/store/test_store.h"

namespace tavelin::store {
namespace {

using test::StoreTest;

class HistoryTest : public StoreTest {
protected:
    // Records a visit and checks the store after it. A failure is noted without ending the test,
    // and 0 comes back in place of the id.
    std::int64_t visit(const std::string& url, std::int64_t at, Transition transition = Transition::Link,
                       std::optional<std::string> session = std::nullopt, const std::string& title = "")
    {
        auto id = store_.record_visit(Visit{url, title, transition, std::move(session), at});
        EXPECT_TRUE(id) << id.error().text();
        expect_at_rest();
        return id.value_or(0);
    }

    // Selects the columns in the order history::entry() reads them by position; another order
    // would mix up the fields.
    HistoryEntry page(const std::string& url)
    {
        auto s = raw_.prepare("SELECT url, title, visit_count, typed_count, last_visit, last_any_visit FROM urls "
                              "WHERE url = ?1");
        EXPECT_TRUE(s);
        EXPECT_TRUE(s->bind(1, url));
        auto row = s->step();
        EXPECT_TRUE(row && *row) << "no page " << url;
        return history::entry(*s);
    }

    // Every page's aggregates against the test's own over its visits; no page
    // without visits; every visit's agent flag from its transition and session.
    void expect_aggregates_hold()
    {
        // Works the aggregates out a second time in another form, one join with grouped sums, so a
        // slip in the store's subqueries would not be repeated here. The LEFT JOIN keeps a page
        // without visits in the result, where COUNT(v.id) is 0 and the check on column 9 fails.
        auto s = raw_.prepare(
            "SELECT u.url, u.visit_count, u.typed_count, u.last_visit, u.last_any_visit, "
            "COALESCE(SUM(v.agent = 0 AND v.transition <> 'reload'), 0), "
            "COALESCE(SUM(v.agent = 0 AND v.transition = 'typed'), 0), "
            "COALESCE(MAX(CASE WHEN v.agent = 0 THEN v.visited_at END), 0), COALESCE(MAX(v.visited_at), 0), "
            "COUNT(v.id) FROM urls u LEFT JOIN visits v ON v.url_id = u.id GROUP BY u.id");
        ASSERT_TRUE(s);
        while (*s->step()) {
            SCOPED_TRACE(s->column_text(0));
            EXPECT_EQ(s->column_int64(1), s->column_int64(5));
            EXPECT_EQ(s->column_int64(2), s->column_int64(6));
            EXPECT_EQ(s->column_int64(3), s->column_int64(7));
            EXPECT_EQ(s->column_int64(4), s->column_int64(8));
            EXPECT_GT(s->column_int64(9), 0) << "a page without visits";
        }
        EXPECT_EQ(number("SELECT COUNT(*) FROM visits WHERE agent <> "
                         "(transition = 'agent' OR agent_session IS NOT NULL)"),
                  0);
    }

    std::vector<std::string> urls_of(const std::vector<HistoryEntry>& entries)
    {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.url);
        return out;
    }
};

TEST_F(HistoryTest, EachTransitionMovesItsAggregates)
{
    struct Case {
        const char* name;
        Transition transition;
        std::optional<std::string> session;
        HistoryEntry expected;  // after a link visit at 1000 and this one at 2000
        bool agent;
    };
    // The link visit at 1000 alone gives 1, 0, 1000, 1000. A reload by the user adds to neither
    // count but moves both times to 2000; an agent visit moves last_any_visit alone, even when its
    // transition is typed.
    const Case cases[] = {
        {"typed", Transition::Typed, {}, {"", "", 2, 1, 2000, 2000}, false},
        {"link", Transition::Link, {}, {"", "", 2, 0, 2000, 2000}, false},
        {"reload", Transition::Reload, {}, {"", "", 1, 0, 2000, 2000}, false},
        {"agent", Transition::Agent, {}, {"", "", 1, 0, 1000, 2000}, true},
        {"link in an agent tab", Transition::Link, "agent-1", {"", "", 1, 0, 1000, 2000}, true},
        {"typed in an agent tab", Transition::Typed, "agent-1", {"", "", 1, 0, 1000, 2000}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("https://example.com/") + c.name;
        visit(url, 1000);
        const std::int64_t id = visit(url, 2000, c.transition, c.session);
        HistoryEntry expected = c.expected;
        expected.url = url;
        EXPECT_EQ(page(url), expected);
        EXPECT_EQ(number("SELECT agent FROM visits WHERE id = " + std::to_string(id)), c.agent ? 1 : 0);
        EXPECT_EQ(text("SELECT transition FROM visits WHERE id = " + std::to_string(id)),
                  transition_text(c.transition));
    }
    expect_aggregates_hold();
}

TEST_F(HistoryTest, TitleRules)
{
    visit("https://a.test/", 1, Transition::Link, {}, "First");
    visit("https://a.test/", 2, Transition::Link, {}, "");
    EXPECT_EQ(page("https://a.test/").title, "First");
    visit("https://a.test/", 3, Transition::Link, {}, "Second");
    EXPECT_EQ(page("https://a.test/").title, "Second");
    ASSERT_TRUE(store_.update_title("https://a.test/", ""));
    EXPECT_EQ(page("https://a.test/").title, "");
    ASSERT_TRUE(store_.update_title("https://not-in-history.test/", "x"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls"), 1);

    // The import's rule: only an empty stored title is filled.
    auto held = store_.lock();
    auto& db = held.connection();
    // update_title left the stored title empty above, so the first import fills it and the second
    // finds it taken. Both return the id of the same row.
    auto filled = history::upsert_url(db, "https://a.test/", "Imported", history::TitleRule::fill_empty);
    ASSERT_TRUE(filled);
    auto kept = history::upsert_url(db, "https://a.test/", "Again", history::TitleRule::fill_empty);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*filled, *kept);
    auto fresh = history::upsert_url(db, "https://b.test/", "New", history::TitleRule::fill_empty);
    ASSERT_TRUE(fresh);
    // upsert_url alone would leave a page without visits; the typed visit at 5 gives the
    // aggregates 1, 1, 5, 5 expected below.
    ASSERT_TRUE(history::insert_visit(db, *fresh, 5, Transition::Typed, std::nullopt));
    EXPECT_EQ(page("https://a.test/").title, "Imported");
    EXPECT_EQ(page("https://b.test/"), (HistoryEntry{"https://b.test/", "New", 1, 1, 5, 5}));
}

TEST_F(HistoryTest, BlankUrlIsRefusedAndWritesNothing)
{
    for (const char* url : {"", "   ", "\t\n", "\u3000"}) {
        auto refused = store_.record_visit(Visit{url, "t", Transition::Typed, {}, 1});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "invalid input: visit url is empty");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls"), 0);
    // Stored as given, not trimmed.
    visit(" https://a.test/ ", 1);
    EXPECT_EQ(text("SELECT url FROM urls"), " https://a.test/ ");
}

TEST_F(HistoryTest, DeletionsRecomputeOrRemoveThePage)
{
    // One page with a single visit and one with two, so that one deletion removes its page and
    // another only recomputes it.
    const auto only = visit("https://only.test/", 10);
    const auto first = visit("https://two.test/", 10, Transition::Typed);
    visit("https://two.test/", 20, Transition::Link);
    EXPECT_EQ(*store_.delete_visit(only), true);
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls WHERE url = 'https://only.test/'"), 0);
    EXPECT_EQ(*store_.delete_visit(first), true);
    // Without the typed visit at 10, the counts fall from 2 and 1 to 1 and 0, and the times stay
    // at 20.
    EXPECT_EQ(page("https://two.test/"), (HistoryEntry{"https://two.test/", "", 1, 0, 20, 20}));
    EXPECT_EQ(*store_.delete_visit(first), false);
    EXPECT_EQ(*store_.delete_history_url("https://two.test/"), true);
    EXPECT_EQ(number("SELECT COUNT(*) FROM visits"), 0);  // the cascade
    EXPECT_EQ(*store_.delete_history_url("https://two.test/"), false);
}

TEST_F(HistoryTest, RangeDeleteIsHalfOpen)
{
    visit("https://a.test/", 100);
    visit("https://a.test/", 200, Transition::Agent);
    visit("https://b.test/", 300);
    EXPECT_EQ(*store_.delete_history_range(200, 200), 0u);
    EXPECT_EQ(*store_.delete_history_range(200, 300), 1u);  // at from goes, at to stays
    // The deleted visit was an agent's, so only last_any_visit falls back, from 200 to 100.
    EXPECT_EQ(page("https://a.test/"), (HistoryEntry{"https://a.test/", "", 1, 0, 100, 100}));
    EXPECT_EQ(page("https://b.test/").visit_count, 1);
    EXPECT_EQ(*store_.delete_history_range(0, 1000), 2u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM urls"), 0);
}

TEST_F(HistoryTest, ClearHistoryKeepsEverythingElse)
{
    visit("https://a.test/", 1);
    ASSERT_TRUE(store_.add_bookmark(std::nullopt, "a", "https://a.test/"));
    ASSERT_TRUE(store_.set_setting("k", "v"));
    ASSERT_TRUE(store_.save_session(Session{}));
    ASSERT_TRUE(store_.clear_history());
    EXPECT_EQ(number("SELECT (SELECT COUNT(*) FROM urls) + (SELECT COUNT(*) FROM visits)"), 0);
    EXPECT_EQ(number("SELECT (SELECT COUNT(*) FROM bookmarks) + (SELECT COUNT(*) FROM settings) + "
                     "(SELECT COUNT(*) FROM session_snapshots)"),
              3);
}

TEST_F(HistoryTest, AggregatesHoldThroughARandomSequence)
{
    // A fixed seed, so a failing step comes back on the next run with the same number.
    std::mt19937 random(20261216);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::int64_t times[] = {0, 100, 100, 200, 300, 300, 400};  // shared times on purpose
    const Transition transitions[] = {Transition::Typed, Transition::Link, Transition::Reload, Transition::Agent};
    auto url = [&] { return "https://p" + std::to_string(pick(6)) + ".test/"; };
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        const int op = pick(100);
        // Out of 100: 55 visits, 15 single deletions, 5 page deletions, 15 ranges, 8 titles and 2
        // clearings. More clearings would leave the other operations little history to work on.
        if (op < 55) {
            std::optional<std::string> session;
            if (pick(3) == 0)
                session = "agent-" + std::to_string(pick(2));
            visit(url(), times[pick(7)], transitions[pick(4)], session, pick(2) ? "title" : "");
        } else if (op < 70) {
            // Picks an id from 1 to the highest plus 2, so some calls hit no visit; on an empty
            // table, 1 and 2 are both misses.
            const std::int64_t top = number("SELECT COALESCE(MAX(id), 0) + 2 FROM visits");
            ASSERT_TRUE(store_.delete_visit(1 + pick(static_cast<int>(top))));
        } else if (op < 75) {
            ASSERT_TRUE(store_.delete_history_url(url()));
        } else if (op < 90) {
            const std::int64_t from = times[pick(7)];
            // About a third of the ranges have equal bounds, and others may end before they start;
            // both must delete nothing. Adding 1 about half the time takes in the visits at the
            // chosen time itself.
            const std::int64_t to = pick(3) == 0 ? from : times[pick(7)] + pick(2);
            ASSERT_TRUE(store_.delete_history_range(from, to));
        } else if (op < 98) {
            ASSERT_TRUE(store_.update_title(url(), pick(2) ? "renamed" : ""));
        } else {
            ASSERT_TRUE(store_.clear_history());
        }
        expect_at_rest();
        expect_aggregates_hold();
        // Later steps build on this one's state, so going on would mostly repeat the same failure.
        if (HasFailure())
            return;
    }
}

TEST_F(HistoryTest, KeysetPagesJoinToTheFullOrder)
{
    std::mt19937 random(7);
    for (int i = 0; i < 50; ++i) {
        const bool agent = random() % 4 == 0;
        // Only four different times for 50 visits, so many share one and a page can break between
        // equal times, where the id has to decide.
        visit("https://p" + std::to_string(random() % 9) + ".test/", 1000 * (random() % 4),
              agent ? Transition::Agent : Transition::Link);
    }
    for (bool include_agent : {false, true}) {
        std::vector<std::int64_t> expected;
        auto s = raw_.prepare(std::string("SELECT id FROM visits ") + (include_agent ? "" : "WHERE agent = 0 ") +
                              "ORDER BY visited_at DESC, id DESC");
        ASSERT_TRUE(s);
        while (*s->step())
            expected.push_back(s->column_int64(0));
        // All 50 visits fill a page of 50 exactly, so with agents included the end shows only as
        // an empty page after it.
        for (std::uint32_t size : {3u, 7u, 50u}) {
            SCOPED_TRACE(testing::Message() << "page " << size << " agent " << include_agent);
            std::vector<std::int64_t> joined;
            std::optional<HistoryCursor> cursor;
            for (;;) {
                auto page = store_.recent_visits(cursor, size, include_agent);
                ASSERT_TRUE(page);
                ASSERT_LE(page->size(), size);
                for (const auto& v : *page) {
                    joined.push_back(v.id);
                    EXPECT_EQ(v.agent, v.transition == Transition::Agent);
                }
                if (page->size() < size)
                    break;
                cursor = HistoryCursor{page->back().visited_at, page->back().id};
            }
            EXPECT_EQ(joined, expected);
        }
    }
}

TEST_F(HistoryTest, RecentVisitsJoinsThePagesCurrentTitle)
{
    // A link in an agent's tab: the transition stays Link and the agent flag is set, so the last
    // check without agents finds nothing.
    const auto id = visit("https://a.test/", 5, Transition::Link, "agent-x", "Old");
    ASSERT_TRUE(store_.update_title("https://a.test/", "New"));
    auto visits = store_.recent_visits(std::nullopt, 10, true);
    ASSERT_TRUE(visits);
    ASSERT_EQ(visits->size(), 1u);
    EXPECT_EQ(visits->front(), (HistoryVisit{id, "https://a.test/", "New", 5, Transition::Link, "agent-x", true}));
    EXPECT_TRUE(store_.recent_visits(std::nullopt, 10, false)->empty());
}

TEST(HistoryTerms, SplitAtUnicodeWhiteSpaceAndLowerCase)
{
    using V = std::vector<std::string>;
    // The last capital sigma becomes the final form ς, which a letter-by-letter conversion would
    // miss.
    EXPECT_EQ(history::terms("ΟΔΟΣ"), V{"οδος"});
    EXPECT_EQ(history::terms("İstanbul"), V{"i\u0307stanbul"});
    // The ideographic space and the no-break space separate words just as a plain space does.
    EXPECT_EQ(history::terms("  Foo\u3000BAR\u00a0baz\n"), (V{"foo", "bar", "baz"}));
    EXPECT_EQ(history::terms(" \t "), V{});
}

TEST(HistoryTransition, UnknownStoredTextReadsAsLink)
{
    EXPECT_EQ(transition_from_text("typed"), Transition::Typed);
    EXPECT_EQ(transition_from_text("reload"), Transition::Reload);
    EXPECT_EQ(transition_from_text("agent"), Transition::Agent);
    EXPECT_EQ(transition_from_text("Typed"), Transition::Link);
    EXPECT_EQ(transition_from_text(""), Transition::Link);
}

TEST(HistoryFrecency, FormulaAndWeightBandsAtTheirEdges)
{
    // Large enough that the oldest age below still leaves last_visit at 2,224,000,000, well above
    // the limit of 1 under which age is ignored.
    const std::int64_t now = 10'000'000'000;
    // With no counts the logarithm is 0 and the factor 1, so the result is the weight alone; the
    // bands below rely on this.
    EXPECT_DOUBLE_EQ(history::frecency(0, 0, 0, now), 10);
    EXPECT_DOUBLE_EQ(history::frecency(3, 1, now - 3'600'000, now), (std::log(6.0) + 1) * 100);
    struct Band {
        std::int64_t age;
        double weight;
    };
    // Each limit is tried one millisecond below and exactly on it, as the step comes at the limit
    // itself. The age of -5 is a visit ahead of `now`.
    constexpr Band bands[] = {
        {-5, 100},           {0, 100},
        {345'599'999, 100},  {345'600'000, 70},
        {1'209'599'999, 70}, {1'209'600'000, 50},
        {2'678'399'999, 50}, {2'678'400'000, 30},
        {7'775'999'999, 30}, {7'776'000'000, 10},
    };
    for (const auto& band : bands) {
        SCOPED_TRACE(band.age);
        EXPECT_DOUBLE_EQ(history::frecency(0, 0, now - band.age, now), band.weight);
    }
    EXPECT_DOUBLE_EQ(history::frecency(0, 0, 1, 1), 100);   // 1 counts as an own visit
    EXPECT_DOUBLE_EQ(history::frecency(0, 0, -7, -7), 10);  // below 1 does not
}

TEST(HistoryMatchQuality, PrefixThenFirstWordThenAny)
{
    struct Case {
        const char* url;
        const char* title;
        const char* input;
        int expected;
    };
    // MatchQuality doesn't check that a page holds the terms, so even an unrelated page gets 1.
    // "rust guide" against "Guide to Rust" is 2 because "rust" begins a word of the title,
    // whatever the order.
    constexpr Case cases[] = {
        {"https://www.Example.com/a", "", "example.com", 3},
        {"http://example.com/a", "", "www.example", 3},
        {"https://example.com/a", "", "https://www.example.com/", 3},
        {"https://example.com/a", "", "https://", 3},  // strips to nothing
        {"https://example.com/a", "", "www.", 3},
        {"https://example.com/a", "", "EXAMPLE", 3},
        {"https://example.com/docs", "", "docs", 2},
        {"https://x.test/", "Rust Guide", "guide", 2},
        {"https://x.test/", "Rust Guide", "uide", 1},
        {"https://x.test/", "Guide to Rust", "rust guide", 2},
        {"https://x.test/", "Guide", "rust guide", 1},  // only the first word counts
        {"https://x.test/", "Ünïcode Ärger", "ärg", 2},
        {"https://x.test/", "Argument", "ärg", 1},  // an ASCII text never holds a term that is not
        {"https://x.test/", "Ünïcode rust", "rust", 2},
        {"https://x.test/v12", "", "12", 1},  // inside the word "v12"
        {"https://x.test/x-12", "", "12", 2},
        {"https://x.test/c++", "C++ notes", "c++", 1},  // no word begins with a non-word character
        {"https://x.test/", "Rus", "rust", 1},          // a word shorter than the term
        {"https://x.test/", "Ab²cd", "cd", 1},          // "²" is a digit of the word
        {"https://x.test/", "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " | " + c.title + " | " + c.input);
        const std::string input = c.input;
        const history::MatchQuality quality(base::lowercase(input), history::terms(input));
        EXPECT_EQ(quality(c.url, c.title), c.expected);
    }
    EXPECT_EQ(history::strip_url("HTTPS://WWW.A.test/www."), "a.test/www.");
    EXPECT_EQ(history::strip_url("www.a"), "a");
    EXPECT_EQ(history::strip_url("a://b://c"), "b://c");
}

// Five pages with one visit each, all within seconds of now, so they share the weight 100 except
// the agent's page, which has no visit of the user's own and gets 10. For the others frecency is
// (ln 2 + 1) × 100, about 169, so match quality and then recency decide.
class SearchHistoryTest : public HistoryTest {
protected:
    void SetUp() override
    {
        const std::int64_t now = now_ms();
        visit("https://www.example.com/docs", now - 5000, Transition::Link, {}, "Example Docs");
        visit("https://agent.example.org/", now - 4000, Transition::Agent, {}, "Agent Only Page");
        visit("http://shop.test/100%_off", now - 3000, Transition::Link, {}, "Sale");
        visit("https://shop.test/100x_off", now - 2000, Transition::Link, {}, "Other");
        visit("https://learn.test/r", now - 1000, Transition::Link, {}, "Rust DOCS guide");
    }
};

TEST_F(SearchHistoryTest, EdgeCases)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        bool include_agent;
        V expected;
    };
    // The per cent sign and the underscore are wildcards in SQL's LIKE, yet must match only
    // themselves here: "0_" finds nothing, although as a wildcard it would fit "100%_off". For "o"
    // the shop pages come first with 2, since "off" begins a word after the underscore; the other
    // two hold it only inside words and get 1.
    const Case cases[] = {
        {"  \t", false,
         V{"https://learn.test/r", "https://shop.test/100x_off", "http://shop.test/100%_off",
           "https://www.example.com/docs"}},
        {"", true,
         V{"https://learn.test/r", "https://shop.test/100x_off", "http://shop.test/100%_off",
           "https://agent.example.org/", "https://www.example.com/docs"}},
        {"example docs", false, V{"https://www.example.com/docs"}},
        {"EXAMPLE", true, V{"https://www.example.com/docs", "https://agent.example.org/"}},
        {"agent", false, V{}},
        {"agent", true, V{"https://agent.example.org/"}},
        {"%", false, V{"http://shop.test/100%_off"}},
        {"0%_", false, V{"http://shop.test/100%_off"}},
        {"0_", false, V{}},
        {"x_o", false, V{"https://shop.test/100x_off"}},
        // Quality 3 (prefix), then 2 (a word begins), then by recency.
        {"shop", false, V{"https://shop.test/100x_off", "http://shop.test/100%_off"}},
        {"docs", false, V{"https://learn.test/r", "https://www.example.com/docs"}},
        {"www.example.com/d", false, V{"https://www.example.com/docs"}},
        {"o", false,
         V{"https://shop.test/100x_off", "http://shop.test/100%_off", "https://learn.test/r",
           "https://www.example.com/docs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" agent " << c.include_agent);
        auto found = store_.search_history(c.text, 10, c.include_agent);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(urls_of(*found), c.expected);
    }
    auto limited = store_.search_history("shop", 1, false);
    ASSERT_TRUE(limited);
    EXPECT_EQ(urls_of(*limited), V{"https://shop.test/100x_off"});
}

TEST_F(HistoryTest, ScoreThenLastAnyVisitDecideTheOrder)
{
    const std::int64_t now = now_ms();
    // Equal scores: the later last_any_visit (an agent visit) goes first.
    visit("https://tie-a.test/", now - 1000, Transition::Link, {}, "tie");
    visit("https://tie-b.test/", now - 1000, Transition::Link, {}, "tie");
    // The agent visit changes neither the counts nor last_visit of tie-a, so its score stays equal
    // to tie-b's, and only last_any_visit, 10 ms before now, sets it ahead.
    visit("https://tie-a.test/", now - 10, Transition::Agent);
    // A higher score wins over recency.
    visit("https://tie-c.test/", now - 5000, Transition::Typed, {}, "tie");
    // tie-c is the oldest, but typed: ln(1 + 2 + 1) + 1 is about 2.39 against 1.69 for the others.
    // All three URLs begin with "tie" once stripped and get quality 3, so frecency decides.
    auto found = store_.search_history("tie", 10, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(urls_of(*found),
              (std::vector<std::string>{"https://tie-c.test/", "https://tie-a.test/", "https://tie-b.test/"}));
}

TEST_F(HistoryTest, EntriesStillEqualKeepTheCandidateOrder)
{
    const std::int64_t now = now_ms();
    // All 8 pages tie in score and time. (i * 5) % 8 runs through 0, 5, 2, 7, 4, 1, 6, 3, each
    // once, so the order of insertion is not that of the names.
    for (int i = 0; i < 8; ++i)
        visit("https://same" + std::to_string((i * 5) % 8) + ".test/", now - 1000, Transition::Link, {}, "same");
    std::vector<HistoryEntry> candidates;
    {
        auto held = store_.lock();
        // SQL promises no order among equal times, so the expected order is taken from
        // history_candidates itself.
        candidates = *history::history_candidates(held.connection(), {"same"}, false);
    }
    auto found = store_.search_history("same", 10, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, candidates);
    EXPECT_EQ(found->size(), 8u);
}

TEST_F(HistoryTest, OnlyTheThousandMostRecentMatchesAreRanked)
{
    // The oldest page would score best by far, but falls outside the candidates.
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO urls (url, title, visit_count, typed_count, last_visit, last_any_visit) "
        "SELECT 'https://m' || i || '.test/', 'match', CASE WHEN i = 0 THEN 1000 ELSE 1 END, "
        "CASE WHEN i = 0 THEN 1000 ELSE 0 END, " +
        std::to_string(now_ms()) + " - 100000 + i, " + std::to_string(now_ms()) + " - 100000 + i FROM n");
    // The rows above bypass the store, so each page is given a visit here to keep the rule that no
    // page is without one.
    sql("INSERT INTO visits (url_id, visited_at, transition, agent) SELECT id, last_visit, 'link', 0 FROM urls");
    // The limit of 2000 is above the 1001 matches, so the 1000 found below come from the cut at
    // max_candidates.
    auto found = store_.search_history("match", 2000, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1000u);
    for (const auto& e : *found)
        EXPECT_NE(e.url, "https://m0.test/");
}

}  // namespace
}  // namespace tavelin::store

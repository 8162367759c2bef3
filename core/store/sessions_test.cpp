/*
 * Checks the session text, the snapshot rows and the settings. The first tests call the pure
 * reader and writer with no database. The fixture tests go through `store_` and look at the tables
 * directly with SQL, both to see what was really stored and to plant rows that the store's own
 * methods would not write.
 */
#include "core/store/sessions.h"

#include "core/store/settings.h"
#include "core/store/test_store.h"

namespace tavelin::store {
namespace {

using test::StoreTest;

class SessionsTest : public StoreTest {};

// Covers the awkward values in one session: quotes to escape, an agent string that is itself JSON,
// an empty title, and a window with no tabs and no selection. The 1 selects the second tab of the
// first window.
const Session two_windows{{
    SessionWindow{{SessionTab{"https://a.test/", "A \"quoted\"", true, std::nullopt},
                   SessionTab{"https://b.test/", "", false, R"({"chat":"agent-1"})"}},
                  1},
    SessionWindow{{}, std::nullopt},
}};

TEST(SessionJson, WriterTextIsCompactInKeyOrderWithNulls)
{
    // The agent's JSON appears as an escaped string, not as a nested object, so it comes back
    // exactly as it was given.
    EXPECT_EQ(sessions::write_session(two_windows),
              R"({"windows":[{"tabs":[{"url":"https://a.test/","title":"A \"quoted\"","pinned":true,"agent":null},)"
              R"({"url":"https://b.test/","title":"","pinned":false,"agent":"{\"chat\":\"agent-1\"}"}],"selected":1},)"
              R"({"tabs":[],"selected":null}]})");
    // An empty session must still write an array, because the reader refuses null there.
    EXPECT_EQ(sessions::write_session(Session{}), R"({"windows":[]})");
    EXPECT_EQ(sessions::read_session(sessions::write_session(two_windows)), two_windows);
}

TEST(SessionJson, ReaderAcceptsAndRefuses)
{
    struct Case {
        const char* text;
        const char* error;  // "" when it reads
    };
    // The first four texts read, which shows what may be absent or unknown. The others each break
    // one rule, and the expected text pins both the reason and the place. For `selected`,
    // 4294967295 passes and 4294967296 fails, the two sides of the 32-bit limit.
    constexpr Case cases[] = {
        {R"({"windows":[{"tabs":[{"url":"u","title":"t","pinned":false}]}]})", ""},  // no agent, no selected
        {R"({"windows":[],"extra":{"x":[1,2]}})", ""},                               // unknown keys
        {R"({"windows":[{"tabs":[],"selected":4294967295,"zoom":2}]})", ""},
        {R"({"windows":[{"tabs":[{"url":"u","title":"t","pinned":true,"agent":null,"more":1}]}]})", ""},
        {R"({"windows":[],"windows":[]})", "json: duplicate key \"windows\""},
        {R"({"windows":[{"tabs":[{"url":"u","url":"v","title":"t","pinned":true}]}]})", "json: duplicate key \"url\""},
        {R"({"windows":[{"tabs":[{"url":"u","title":"t"}]}]})", "json: \"pinned\" is missing in tab 0 of window 0"},
        {R"({"windows":[{"tabs":[],"selected":-1}]})",
         "json: \"selected\" of window 0 must be an integer from 0 to 4294967295 or null"},
        {R"({"windows":[{"tabs":[],"selected":4294967296}]})",
         "json: \"selected\" of window 0 must be an integer from 0 to 4294967295 or null"},
        {R"({"windows":[{"tabs":[],"selected":1.0}]})",
         "json: \"selected\" of window 0 must be an integer from 0 to 4294967295 or null"},
        {R"({"windows":[{"tabs":[{"url":"u","title":"t","pinned":"yes"}]}]})",
         "json: \"pinned\" of tab 0 of window 0 must be a boolean"},
        {R"({"windows":[{"tabs":[{"url":1,"title":"t","pinned":true}]}]})",
         "json: \"url\" of tab 0 of window 0 must be a string"},
        {R"({"windows":[{"tabs":[{"url":"u","title":"t","pinned":true,"agent":{}}]}]})",
         "json: \"agent\" of tab 0 of window 0 must be a string or null"},
        {R"({"windows":{}})", "json: \"windows\" of the session must be an array"},
        {R"({"windows":[{}]})", "json: \"tabs\" is missing in window 0"},
        {R"({"windows":[[]]})", "json: window 0 must be an object"},
        {R"({})", "json: \"windows\" is missing in the session"},
        {R"([])", "json: the session must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = sessions::read_session(c.text);
        // A text that reads is compared as "", so one check serves both kinds of case.
        EXPECT_EQ(read ? "" : read.error().text(), c.error);
        if (!read) {
            EXPECT_EQ(read.error().kind(), Error::Kind::Json);
        }
    }
    auto broken = sessions::read_session("{");
    ASSERT_FALSE(broken);
    // Just the start is compared; what follows is the JSON parser's own wording.
    EXPECT_TRUE(broken.error().text().starts_with("json: parse error")) << broken.error().text();
}

TEST_F(SessionsTest, SaveKeepsTheNewestFive)
{
    // The outer star opens the result, so this expects success with an empty value from a store
    // without snapshots.
    EXPECT_EQ(*store_.latest_session(), std::nullopt);
    std::vector<std::int64_t> ids;
    // Six saves, one more than are kept, so exactly one row must go. The number in the address
    // tells the sessions apart.
    for (int i = 0; i < 6; ++i) {
        Session s{{SessionWindow{{SessionTab{"https://" + std::to_string(i) + ".test/", "", false, {}}}, 0}}};
        auto id = store_.save_session(s);
        ASSERT_TRUE(id) << id.error().text();
        ids.push_back(*id);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM session_snapshots"), 5);
    auto latest = store_.latest_session();
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->id, ids[5]);
    EXPECT_EQ((*latest)->session.windows[0].tabs[0].url, "https://5.test/");
    // Shows that the time is in milliseconds: the same moment in seconds would be about a thousand
    // times smaller.
    EXPECT_GT((*latest)->saved_at, 1'700'000'000'000);
    // The first save was pruned, and asking for its id is not an error.
    EXPECT_EQ(*store_.session_snapshot(ids[0]), std::nullopt);
    auto all = store_.session_snapshots();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 5u);
    // Newest first: the sixth save leads and the second, now the oldest left, comes last.
    EXPECT_EQ(all->front().id, ids[5]);
    EXPECT_EQ(all->back().id, ids[1]);
    // Reads the column itself, so the stored text is pinned and not just its round trip.
    EXPECT_EQ(
        text("SELECT data FROM session_snapshots WHERE id = " + std::to_string(ids[5])),
        R"({"windows":[{"tabs":[{"url":"https://5.test/","title":"","pinned":false,"agent":null}],"selected":0}]})");
}

TEST_F(SessionsTest, RoundTripsAndRefusesAWindowSelectingATabItLacks)
{
    auto id = store_.save_session(two_windows);
    ASSERT_TRUE(id);
    EXPECT_EQ(store_.session_snapshot(*id)->value().session, two_windows);
    // A session without windows has no index to check and is saved like any other.
    ASSERT_TRUE(store_.save_session(Session{}));
    EXPECT_EQ(store_.latest_session()->value().session, Session{});

    struct Case {
        Session session;
        const char* error;
    };
    // The first case is off by one: three tabs end at index 2. In the second, window 0 has no tabs
    // but selects none and passes, so the error must name window 1.
    const Case cases[] = {
        {Session{{SessionWindow{{SessionTab{}, SessionTab{}, SessionTab{}}, 3}}},
         "invalid input: window 0 selects tab 3 of 3"},
        {Session{{SessionWindow{{}, std::nullopt}, SessionWindow{{}, 0}}},
         "invalid input: window 1 selects tab 0 of 0"},
    };
    // Counted before the refused saves and again after them, since the check must come before
    // anything is written.
    const auto count = number("SELECT COUNT(*) FROM session_snapshots");
    for (const auto& c : cases) {
        auto refused = store_.save_session(c.session);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.error);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM session_snapshots"), count);
}

// Shows how far one unreadable row reaches: it fails the list and, being the newest,
// latest_session, while the good row can still be read by its id.
TEST_F(SessionsTest, OneBadRowFailsTheListButNotAGoodOne)
{
    auto good = store_.save_session(two_windows);
    ASSERT_TRUE(good);
    // Inserted with SQL because save_session would not write a tab without "pinned". Its saved_at
    // of 1 is far older than the good row's, yet its higher id makes it the newest.
    sql(R"(INSERT INTO session_snapshots (saved_at, data) VALUES (1, '{"windows":[{"tabs":[{"url":"u","title":"t"}]}]}'))");
    auto list = store_.session_snapshots();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "json: \"pinned\" is missing in tab 0 of window 0");
    // The bad row comes first in the list's order, so the call returned with the good row still
    // unread.
    expect_at_rest();
    // There is no fallback to the older good snapshot: the error reaches the caller.
    auto latest = store_.latest_session();
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().kind(), Error::Kind::Json);
    EXPECT_EQ(store_.session_snapshot(*good)->value().session, two_windows);
    EXPECT_EQ(number("SELECT COUNT(*) FROM session_snapshots"), 2);  // the bad row stays
}

class SettingsTest : public StoreTest {};

TEST_F(SettingsTest, BooleansAreTrueOnlyForTheWordTrue)
{
    // Pairs a key with its getter and setter, so the loop can set the raw text under the key and
    // read it through the typed method.
    struct Getter {
        const char* key;
        Result<bool> (Store::*get)();
        Result<void> (Store::*set)(bool);
    };
    const Getter getters[] = {
        {"remote_suggestions", &Store::remote_suggestions_enabled, &Store::set_remote_suggestions_enabled},
        {"adblock_enabled", &Store::adblock_enabled, &Store::set_adblock_enabled},
        {"restore_session", &Store::restore_session, &Store::set_restore_session},
    };
    struct Stored {
        std::optional<std::string> text;
        bool expected;
    };
    // Unset counts as true for these three settings. Once a text is stored, just the exact word
    // "true" does: a capital letter, a leading space or "1" all give false.
    const Stored stored[] = {{std::nullopt, true}, {"true", true}, {"True", false}, {"1", false},
                             {"false", false},     {"", false},    {" true", false}};
    for (const auto& g : getters) {
        SCOPED_TRACE(g.key);
        for (const auto& s : stored) {
            SCOPED_TRACE(s.text.value_or("(unset)"));
            // Removes what the previous round stored, so that the unset case really has no row.
            sql(std::string("DELETE FROM settings WHERE key = '") + g.key + "'");
            if (s.text) {
                ASSERT_TRUE(store_.set_setting(g.key, *s.text));
            }
            // The inner parentheses are needed because a call binds tighter than `.*`; the star in
            // front opens the returned Result.
            EXPECT_EQ(*(store_.*g.get)(), s.expected);
        }
        // The setters must write the very words that the getters compare with.
        ASSERT_TRUE((store_.*g.set)(false));
        EXPECT_EQ(*store_.setting(g.key), "false");
        ASSERT_TRUE((store_.*g.set)(true));
        EXPECT_EQ(*store_.setting(g.key), "true");
    }
    EXPECT_EQ(*store_.setting("sync_enabled"), std::nullopt);  // unset, and off by default for its reader
}

TEST_F(SettingsTest, SearchEngineIsCheckedAndStoredAsTyped)
{
    // Read before anything is set, so this is the built-in prefix.
    EXPECT_EQ(*store_.search_engine(), "https://duckduckgo.com/?q=");
    EXPECT_EQ(settings::builtin_search_engine.size(), 26u);
    // The space becomes "+", "&" becomes %26 so that it cannot start a new parameter, and "ü" is
    // encoded as its two UTF-8 bytes, C3 and BC.
    EXPECT_EQ(*store_.search_url("a b&ü"), "https://duckduckgo.com/?q=a+b%26%C3%BC");

    ASSERT_TRUE(store_.set_search_engine("HTTPS://Example.com/?q="));
    // The prefix is checked as a URL but stored as typed: the capitals in the scheme and host are
    // kept.
    EXPECT_EQ(*store_.search_engine(), "HTTPS://Example.com/?q=");
    struct Case {
        const char* prefix;
        const char* error;
    };
    // Three ways to fail: a valid URL with another scheme, a text with no scheme, and a space
    // inside the host.
    constexpr Case refused[] = {
        {"ftp://example.com/?q=", "invalid input: search engine url must be http or https"},
        {"not a url", "invalid input: search engine url: missing scheme"},
        {"https://exa mple.com/", "invalid input: search engine url: forbidden host code point"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.prefix);
        auto result = store_.set_search_engine(c.prefix);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.error);
        // A refused prefix must leave the earlier one in place.
        EXPECT_EQ(*store_.search_engine(), "HTTPS://Example.com/?q=");
    }
    EXPECT_EQ(*store_.search_url("x y"), "HTTPS://Example.com/?q=x+y");
    // The helper only joins prefix and encoded query: "p" is no URL and is still accepted, as the
    // check belongs to set_search_engine.
    EXPECT_EQ(settings::search_url_with("p", " "), "p+");
}

TEST_F(SettingsTest, DisabledFilterLists)
{
    // An unset list and a stored "[]" both read as empty, though the second has a row.
    EXPECT_EQ(*store_.adblock_disabled_lists(), std::vector<std::string>{});
    ASSERT_TRUE(store_.set_adblock_disabled_lists({}));
    EXPECT_EQ(*store_.setting("adblock_disabled_lists"), "[]");
    EXPECT_EQ(*store_.adblock_disabled_lists(), std::vector<std::string>{});
    EXPECT_TRUE(*store_.adblock_list_enabled("easylist"));

    // The names must come back unchanged, with the duplicate, the order, the non-ASCII letters and
    // the quotes kept.
    const std::vector<std::string> names{"easylist", "Ünï \"list\"", "easylist"};
    ASSERT_TRUE(store_.set_adblock_disabled_lists(names));
    EXPECT_EQ(*store_.setting("adblock_disabled_lists"), R"(["easylist","Ünï \"list\"","easylist"])");
    EXPECT_EQ(*store_.adblock_disabled_lists(), names);
    EXPECT_FALSE(*store_.adblock_list_enabled("easylist"));
    // Names are matched by exact case, so "EasyList" is still enabled while "easylist" is off.
    EXPECT_TRUE(*store_.adblock_list_enabled("EasyList"));

    // set_setting does not look at the content, so malformed texts can be stored; it is the reader
    // that refuses them.
    for (const char* stored : {"{}", "[1]", "[\"a\",null]", "\"a\"", "[", ""}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(store_.set_setting("adblock_disabled_lists", stored));
        auto read = store_.adblock_disabled_lists();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), Error::Kind::Json);
        EXPECT_TRUE(read.error().text().starts_with("json: "));
        // A damaged list gives an error here too, not a default answer. That holds even for
        // ["a",null], where "a" itself can be seen.
        auto enabled = store_.adblock_list_enabled("a");
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error().kind(), Error::Kind::Json);
    }
    EXPECT_EQ(settings::read_disabled_lists("{}").error().text(),
              "json: the disabled filter lists must be an array of strings");
}

// Setting a key twice updates its row; a second row would make the count 2.
TEST_F(SettingsTest, SetSettingReplaces)
{
    ASSERT_TRUE(store_.set_setting("k", "1"));
    ASSERT_TRUE(store_.set_setting("k", "2"));
    EXPECT_EQ(*store_.setting("k"), "2");
    EXPECT_EQ(number("SELECT COUNT(*) FROM settings"), 1);
}

}  // namespace
}  // namespace tavelin::store

#include "core/store/suggest_index.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/store/import/fixtures_test_support.h"
#include "core/store/sql_terms.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace tavelin::store {
namespace {

using tavelin::test::TempDir;

constexpr std::int64_t hour_ms = 3'600'000;

sqlite::Connection raw(const std::string& path)
{
    auto db = sqlite::Connection::open(path);
    EXPECT_TRUE(db) << db.error().message;
    EXPECT_TRUE(db->set_busy_timeout(5000));
    return std::move(*db);
}

void must(const sqlite::Result<void>& done)
{
    ASSERT_TRUE(done) << done.error().message;
}

// Everything of the suggestions' index, dropped: the file as an older build
// or another program leaves it.
constexpr const char* drop_index =
    "DROP TRIGGER suggest_urls_insert; DROP TRIGGER suggest_urls_delete; DROP TRIGGER suggest_urls_update; "
    "DROP TRIGGER suggest_urls_recency; DROP TABLE suggest_trigram_terms; DROP TABLE suggest_trigrams; "
    "DROP TRIGGER suggest_visits_delete; DROP TRIGGER suggest_visits_update; DROP TABLE suggest_fill; "
    "DROP TABLE suggest_moved; DROP TABLE suggest_marks; DROP TABLE suggest_recency";

bool wait_until_ready(Store& store)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!store.suggest_index_ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return store.suggest_index_ready();
}

std::vector<std::string> column_texts(sqlite::Connection& db, const std::string& sql)
{
    std::vector<std::string> out;
    auto s = db.prepare(sql);
    EXPECT_TRUE(s) << s.error().message;
    while (s && *s->step())
        out.push_back(s->column_text(0));
    return out;
}

// The history and bookmark queries of the suggestions as plain statements,
// on a connection to a file without the index.
struct Reference {
    std::vector<HistoryEntry> pages;
    std::vector<Bookmark> bookmarks;
};

Reference reference(sqlite::Connection& db, const std::vector<std::string>& terms)
{
    Reference out;
    std::string sql = "SELECT url, title, visit_count, typed_count, last_visit, last_any_visit "
                      "FROM urls WHERE (0 OR last_visit > 0)";
    append_term_clauses(sql, terms.size());
    sql += " ORDER BY last_any_visit DESC LIMIT 1000";
    auto pages = db.prepare(sql);
    EXPECT_TRUE(pages) << pages.error().message;
    EXPECT_TRUE(bind_terms(*pages, terms));
    while (*pages->step())
        out.pages.push_back(history::entry(*pages));
    out.bookmarks = *bookmarks::search(db, terms, 200);
    return out;
}

// Words of very different frequency, in several scripts and cases; "relic"
// only on the oldest pages, past what the recency walk reads.
const char* const common_words[] = {"news", "Weather", "today", "École", "straße", "ΣΟΦΙΑ", "日本語", "docs"};
const char* const rare_words[] = {"zebra", "quartz", "100%", "a_b", "say\"hi\"", "İstanbul", "naïve", "C:\\Back"};
const char* const hosts[] = {"news.example", "weather.test", "docs.example.org", "xn--bcher-kva.example",
                             "straße.de",    "日本.jp",      "école.fr",         "search.example"};

// A profile of `pages` pages written by plain statements, as a file from an
// older build or another program holds it: about one page in ten visited
// by agents alone, last visits on few distinct hours (many equal times, the
// candidate limit falls among them), 300 bookmarks.
void write_profile(const std::string& path, int pages, std::int64_t now)
{
    {
        auto made = Store::open(path);
        ASSERT_TRUE(made) << made.error().text();
    }
    auto db = raw(path);
    must(db.exec(drop_index));
    must(db.exec("BEGIN"));
    std::mt19937 random(58);
    auto pick = [&](auto& list) { return std::string(list[random() % std::size(list)]); };
    auto page = *db.prepare("INSERT INTO urls (url, title, visit_count, typed_count, last_visit, last_any_visit) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (int i = 0; i < pages; ++i) {
        const std::int64_t hours = i >= pages - 40 ? 5000 + i : static_cast<std::int64_t>(random() % 400);
        std::string title = pick(common_words) + " " + std::to_string(random() % 1000);
        if (random() % 8 == 0)
            title += " " + pick(rare_words);
        if (hours >= 5000)
            title += " relic";
        if (random() % 3 == 0)
            title += " " + pick(common_words);
        // Letters the index folds to others (micro sign, final sigma, long s),
        // on a few pages, leaving the rest of the profile as it was.
        if (i % 97 == 0)
            title += " 10µs λόγος ſt";
        std::string url = "https://" + pick(hosts) + "/" + std::to_string(i);
        if (random() % 5 == 0)
            url += "/" + pick(common_words);
        if (random() % 20 == 0)
            url += "?q=" + pick(rare_words);
        const bool agent_only = random() % 10 == 0;
        const std::int64_t at = now - hours * hour_ms - hour_ms / 2;
        must(page.bind(1, url));
        must(page.bind(2, random() % 30 == 0 ? std::string() : title));
        must(page.bind(3, agent_only ? 0 : 1 + random() % 20));
        must(page.bind(4, agent_only ? 0 : random() % 3));
        must(page.bind(5, agent_only ? 0 : at));
        must(page.bind(6, agent_only && random() % 2 == 0 ? at + hour_ms / 4 : at));
        must(page.run());
    }
    auto mark = *db.prepare("INSERT INTO bookmarks (parent_id, folder, title, url, position, created_at) "
                            "VALUES (NULL, 0, ?1, ?2, ?3, ?4)");
    for (int i = 0; i < 300; ++i) {
        must(mark.bind(1, pick(common_words) + " mark"));
        must(mark.bind(2, "https://" + pick(hosts) + "/" + std::to_string(random() % (pages + 200))));
        must(mark.bind(3, i));
        must(mark.bind(4, now - i));
        must(mark.run());
    }
    must(db.exec("COMMIT"));
}

// A copy of the store's file without the index, for the plain statements.
sqlite::Connection plain_copy(Store& store, const std::string& from, const std::string& to)
{
    {
        auto held = store.lock();
        EXPECT_TRUE(held.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }
    auto db = raw(to);
    auto dropped = db.exec(drop_index);
    EXPECT_TRUE(dropped) << dropped.error().message;
    return db;
}

const char* const inputs[] = {
    "e",
    "n",
    "ne",
    "ss",
    "exa",
    "weath",
    "news today",
    "ne doc",
    "?",
    "? news",
    "zqxjv",
    "relic",
    "zebra",
    "100%",
    "a_b",
    "say\"hi",
    "école",
    "ÉCOLE",
    "straße",
    "σοφια",
    "日本",
    "日本語",
    "i̇stanbul",
    "naïve relic",
    "https://news.example/1",
    "news.example",
    "docs.example.org/5",
    "%",
    "_",
    "\"",
    // Over a thousand matches, too sparse among the newest pages for the walk.
    "test",
    ".jp",
    // Short and rare, found through the trigrams they begin; "z" and "qu"
    // also at the very end of addresses.
    "z",
    "qu",
    "ï",
    "日",
    "%1",
    "qz",
    "ï ne",
    "z qu",
    "\"h",
    // The escape character itself, and ASCII letters in another case.
    "c:\\b",
    "\\",
    "C:\\BACK",
    // A term of two characters beside a longer one, on either side: digits,
    // LIKE's own characters and its escape, letters outside ASCII, and
    // pieces followed by a quote, a backslash, an upper-case letter or a
    // letter outside ASCII.
    "news 12",
    "12 news",
    "zebra 0%",
    "a_ news",
    "news _b",
    "\\b weather",
    "c: today",
    ":\\ news",
    "éc news",
    "news ße",
    "日本 docs",
    "ïv zebra",
    "hi news",
    "zebra \"h",
    // Letters the index folds to others, in short terms alone and beside a
    // longer one.
    "µs",
    "ος",
    "ς",
    "ſt",
    "µ",
    "µs news",
    "ος news",
    "news ſt",
};

// For every input: the index's candidates are the plain query's rows, in its
// order, and suggest's rows are what the ranking makes of the plain queries.
void expect_same_answers(Store& store, suggest_index::State state, sqlite::Connection& plain)
{
    const std::string prefix = *store.search_engine();
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const std::string text(base::trim_white_space(input));
        const std::vector<std::string> words = history::terms(text);
        const Reference expected = reference(plain, words);
        if (!words.empty()) {
            auto held = store.lock();
            auto found = suggest_index::candidates(held.connection(), state, words);
            ASSERT_TRUE(found) << found.error().text();
            EXPECT_EQ(*found, expected.pages);
        }
        std::vector<Suggestion> ranked;
        if (auto classified = classify_input(text))
            ranked = rank_suggestions(
                first_suggestion(*classified, prefix),
                score_rows(expected.pages, expected.bookmarks, base::lowercase(text), words, now_ms()), 8);
        auto suggested = store.suggest(input, 8);
        ASSERT_TRUE(suggested) << suggested.error().text();
        EXPECT_EQ(*suggested, ranked);
    }
}

// With nothing waiting: FTS5's own check of the trigram index, and one
// entry in the recency order for each page, its row as it is now.
void expect_index_intact(Store& store)
{
    auto held = store.lock();
    auto check = held.connection().exec("INSERT INTO suggest_trigrams(suggest_trigrams) VALUES ('integrity-check')");
    EXPECT_TRUE(check) << check.error().message;
    auto left = held.connection().prepare(
        "SELECT (SELECT COUNT(*) FROM suggest_recency), (SELECT COUNT(*) FROM urls), "
        "(SELECT COUNT(*) FROM suggest_recency r JOIN urls u USING (id, last_any_visit, url, title, visit_count, "
        "typed_count, last_visit))");
    ASSERT_TRUE(left && *left->step());
    EXPECT_EQ(left->column_int64(0), left->column_int64(1));
    EXPECT_EQ(left->column_int64(2), left->column_int64(1));
}

suggest_index::State state_of(Store& store)
{
    auto held = store.lock();
    return *suggest_index::ensure(held.connection());
}

TEST(SuggestIndex, AnswersAsThePlainQueriesWhileFillingAfterwardsAndAfterWrites)
{
    TempDir dir;
    const std::string path = (dir.path() / "profile.db").string();
    const std::string copy = (dir.path() / "plain.db").string();
    const std::int64_t now = now_ms();
    write_profile(path, 10'000, now);
    {
        auto db = raw(path);
        // The inputs meet both sides of the candidate limit and of the walk's budget.
        EXPECT_EQ(reference(db, {"e"}).pages.size(), 1000u);
        EXPECT_LT(reference(db, {"relic"}).pages.size(), 40u);
        EXPECT_EQ(reference(db, {"test"}).pages.size(), 1000u);
    }

    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    Store store = std::move(*opened);
    {
        auto plain = plain_copy(store, path, copy);
        {
            // Every phase of taking in the file's pages: the recency order
            // partway (the plain query while most pages wait for it), then
            // the trigram index partway, with many pages still waiting for
            // it and read directly beside it.
            auto held = store.lock();
            auto& db = held.connection();
            auto waiting_for_trigrams = [&] {
                return std::stoll(
                    column_texts(db, "SELECT COALESCE(SUM(end_id - next_id + 1), 0) FROM suggest_fill")[0]);
            };
            auto round = suggest_index::round_start(db);
            ASSERT_TRUE(round) << round.error().text();
            int many_waiting = 0;
            for (int phase = 0;; ++phase) {
                auto step = suggest_index::fill_step(db, *round);
                ASSERT_TRUE(step) << step.error().text();
                if (step->has_value())
                    break;
                if (waiting_for_trigrams() > suggest_index::moved_rows)
                    ++many_waiting;
                SCOPED_TRACE("taken in partway, phase " + std::to_string(phase));
                for (const char* input : inputs) {
                    SCOPED_TRACE(input);
                    const std::vector<std::string> words = history::terms(base::trim_white_space(input));
                    if (words.empty())
                        continue;
                    auto found = suggest_index::candidates(db, suggest_index::State::filling, words);
                    ASSERT_TRUE(found) << found.error().text();
                    EXPECT_EQ(*found, reference(plain, words).pages);
                }
            }
            EXPECT_GT(many_waiting, 0);
        }
        // Whatever the fill has reached by now, the answers are the same.
        SCOPED_TRACE("while filling");
        expect_same_answers(store, suggest_index::State::filling, plain);
        ASSERT_TRUE(wait_until_ready(store));
        ASSERT_EQ(state_of(store), suggest_index::State::ready);
        SCOPED_TRACE("filled");
        expect_same_answers(store, suggest_index::State::ready, plain);
    }

    // The answers while writes the store's thread has not heard of wait, and
    // once its next write has it take them in.
    auto waiting_then_taken_in = [&](const std::string& what, const std::string& url) {
        {
            auto plain = plain_copy(store, path, copy);
            SCOPED_TRACE(what + ", waiting");
            expect_same_answers(store, suggest_index::State::filling, plain);
        }
        ASSERT_TRUE(store.record_visit({url, "", Transition::Link, std::nullopt, now}));
        ASSERT_TRUE(wait_until_ready(store));
        auto plain = plain_copy(store, path, copy);
        SCOPED_TRACE(what + ", taken in");
        expect_same_answers(store, suggest_index::State::ready, plain);
        expect_index_intact(store);
    };

    // The triggers keep the index in step with every kind of write.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const Transition transition = i % 7 == 0   ? Transition::Agent
                                      : i % 3 == 0 ? Transition::Typed
                                                   : Transition::Link;
        std::string url = i % 2 == 0 ? "https://news.example/" + std::to_string(random() % 10'000)
                                     : "https://fresh.example/" + std::to_string(i) + "/zebra";
        ASSERT_TRUE(store.record_visit({url, i % 4 == 0 ? "" : "renamed quartz " + std::to_string(i), transition,
                                        std::nullopt, now - static_cast<std::int64_t>(random() % 5) * hour_ms}));
    }
    ASSERT_TRUE(store.update_title("https://news.example/17", "ΣΟΦΙΑ again"));
    ASSERT_TRUE(store.delete_history_url("https://news.example/18"));
    ASSERT_TRUE(store.delete_history_range(now - 3 * hour_ms, now));
    {
        auto plain = plain_copy(store, path, copy);
        SCOPED_TRACE("after the store's writes");
        expect_same_answers(store, suggest_index::State::ready, plain);
    }
    // Another program's writes, which the store's thread does not hear of:
    // new pages wait for the trigram index, and moved ones for the recency
    // order (forward, back to an older time, back and forth, and gone).
    ASSERT_TRUE(wait_until_ready(store));
    {
        auto other = raw(path);
        must(other.exec("BEGIN"));
        // The newest page goes, and the first page added takes its id again.
        must(other.exec("DELETE FROM urls WHERE id = (SELECT MAX(id) FROM urls)"));
        auto add = *other.prepare("INSERT INTO urls (url, title, visit_count, last_visit, last_any_visit) "
                                  "VALUES (?1, ?2, 1, ?3, ?3)");
        for (int i = 0; i < 50; ++i) {
            must(add.bind(1, "https://other.example/" + std::to_string(i) + (i % 2 ? "/qu" : "/z")));
            must(add.bind(2, i % 3 ? "naïve zebra" : ""));
            must(add.bind(3, now - (i % 7) * hour_ms));
            must(add.run());
        }
        must(other.exec("UPDATE urls SET last_any_visit = last_any_visit + 1000 * " + std::to_string(hour_ms) +
                        ", last_visit = 1 WHERE id % 97 = 0"));
        must(other.exec("UPDATE urls SET last_any_visit = last_any_visit - 2 * " + std::to_string(hour_ms) +
                        " WHERE id % 89 = 0"));
        must(other.exec("UPDATE urls SET last_any_visit = last_any_visit + 1 WHERE id % 83 = 0; "
                        "UPDATE urls SET last_any_visit = last_any_visit - 1 WHERE id % 83 = 0"));
        must(other.exec("UPDATE urls SET title = 'quartz ' || title WHERE id % 79 = 0"));
        must(other.exec("DELETE FROM urls WHERE id % 73 = 0"));
        must(other.exec("COMMIT"));
    }
    ASSERT_EQ(state_of(store), suggest_index::State::filling);
    // The store takes them in after its next write.
    waiting_then_taken_in("another program's writes", "https://news.example/1");
    // Visits and changes past what one step of the store's thread takes
    // in, then more while it is partway: the thread is not told of these,
    // so it stays there while the answers are compared.
    {
        auto held = store.lock();
        auto& db = held.connection();
        const std::string at = std::to_string(now + hour_ms);
        // Each as a visit is recorded: the visit, then its page's row.
        auto visit =
            *db.prepare("INSERT INTO visits (url_id, visited_at, transition, agent) VALUES (?1, ?2, 'link', 0)");
        auto moved = *db.prepare("UPDATE urls SET visit_count = visit_count + 1, last_visit = ?2, last_any_visit = ?2 "
                                 "WHERE id = ?1");
        for (const std::string& id : column_texts(db, "SELECT id FROM urls WHERE id % 3 = 1")) {
            const std::int64_t page = std::stoll(id);
            for (auto* statement : {&visit, &moved}) {
                must(statement->bind(1, page));
                must(statement->bind(2, now + hour_ms + page));
                must(statement->run());
            }
        }
        ASSERT_GT(std::stoll(column_texts(db, "SELECT COUNT(*) FROM visits WHERE visited_at > " + at)[0]),
                  suggest_index::moved_rows);
        auto round = suggest_index::round_start(db);
        ASSERT_TRUE(round) << round.error().text();
        auto step = suggest_index::fill_step(db, *round);
        ASSERT_TRUE(step) << step.error().text();
        ASSERT_FALSE(step->has_value());
        must(db.exec("UPDATE urls SET title = title || ' zebra' WHERE id % 11 = 0"));
        must(db.exec("INSERT INTO urls (url, title, visit_count, last_visit, last_any_visit) VALUES "
                     "('https://partway.example/z', 'naïve relic', 1, " +
                     at + ", " + at + ")"));
        must(db.exec("INSERT INTO visits (url_id, visited_at, transition, agent) SELECT id, " + at +
                     " - 1, 'typed', 0 FROM urls WHERE id % 7 = 2"));
        must(db.exec("UPDATE urls SET typed_count = typed_count + 1, last_any_visit = MAX(last_any_visit, " + at +
                     " - 1) WHERE id % 7 = 2"));
        // Visits gone, their pages' rows left as they were: the pages are
        // where those visits put them.
        must(db.exec("DELETE FROM visits WHERE visited_at > " + at + " AND url_id % 5 = 0"));
    }
    waiting_then_taken_in("changes while taken in partway", "https://news.example/2");
    // An import: pages already there (one whose empty title it fills), new
    // ones, one address twice, visits older and newer than the stored ones.
    {
        const std::filesystem::path source = dir.path() / "chrome" / "Default";
        std::string sql(import::test::chromium_history_schema);
        sql += "INSERT INTO urls(id, url, title) VALUES ";
        for (int i = 0; i < 400; ++i) {
            const std::string url = i < 200 ? "https://news.example/" + std::to_string(i * 37 % 10'000)
                                            : "https://imported.example/" + std::to_string(i % 390) + "/qu";
            sql += (i ? ", (" : "(") + std::to_string(i + 1) + ", '" + url + "', '" +
                   (i % 5 ? "zebra import " + std::to_string(i) : "") + "')";
        }
        sql += "; INSERT INTO urls(id, url, title) VALUES (401, 'https://fresh.example/1/zebra', 'Filled in ïmport');";
        sql += "INSERT INTO visits(url, visit_time, transition) VALUES ";
        for (int i = 0; i < 1200; ++i)
            sql += std::string(i ? ", (" : "(") + std::to_string(1 + i % 401) + ", " +
                   std::to_string(import::test::chromium_us(now - (i % 11 - 3) * hour_ms - i)) + ", " +
                   (i % 3 ? "0" : "1") + ")";
        sql += ";";
        import::test::run_sql(source / "History", sql);
        auto imported =
            store.import(import::ImportSource{import::Browser::Chrome, "Test", source, false, ""}, false, true);
        ASSERT_TRUE(imported) << imported.error().text();
        ASSERT_GT(imported->visits_added, 1000u);
        {
            // Its pages are in the trigram index as it returns: none waits.
            auto held = store.lock();
            auto& db = held.connection();
            EXPECT_EQ(column_texts(db, "SELECT (SELECT COUNT(*) FROM suggest_fill) || ' ' || "
                                       "(SELECT pages >= (SELECT MAX(id) FROM urls) FROM suggest_marks)"),
                      std::vector<std::string>{"0 1"});
            EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM suggest_trigrams WHERE suggest_trigrams MATCH "
                                       "'\"imported.example\"'"),
                      column_texts(db, "SELECT COUNT(*) FROM urls WHERE url LIKE '%imported.example%'"));
        }
        auto plain = plain_copy(store, path, copy);
        SCOPED_TRACE("after an import");
        expect_same_answers(store, suggest_index::State::filling, plain);
    }
    ASSERT_TRUE(wait_until_ready(store));
    {
        auto plain = plain_copy(store, path, copy);
        SCOPED_TRACE("an import taken in");
        expect_same_answers(store, suggest_index::State::ready, plain);
        expect_index_intact(store);
    }
    ASSERT_TRUE(store.clear_history());
    expect_index_intact(store);
    auto held = store.lock();
    for (const char* term : {"news", "relic"}) {
        auto none = suggest_index::candidates(held.connection(), suggest_index::State::ready, {term});
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_TRUE(none->empty()) << term;
    }
}

// Once the index has given every id, the walk reads on while it may still
// meet the rest of them soon enough, and past that the rest are placed in
// the recency order instead. A page of "kiwi" on every fifth of the newest
// pages until the index has given its last id, ten more a stride apart, and
// a hundred on the oldest pages.
TEST(SuggestIndex, AfterTheLastIdTheWalkReadsOnOrTheRestArePlaced)
{
    constexpr int matches = 1100;
    constexpr int spaced = 10;
    constexpr int oldest = 100;
    const int given = static_cast<int>(suggest_index::index_pace * matches);
    const int budget = static_cast<int>(suggest_index::place_row_cost * (matches - (1000 - spaced)));
    for (const int stride : {budget / (2 * spaced), 2 * budget / spaced}) {
        SCOPED_TRACE(stride);
        TempDir dir;
        const std::string path = (dir.path() / "profile.db").string();
        const std::int64_t now = now_ms();
        {
            auto made = Store::open(path);
            ASSERT_TRUE(made) << made.error().text();
        }
        std::vector<bool> kiwi(given + spaced * stride + 1000, false);
        for (int row = 0; row < (1000 - spaced) * 5; row += 5)
            kiwi[row] = true;
        for (int i = 0; i < spaced; ++i)
            kiwi[given + i * stride] = true;
        for (int i = 0; i < oldest; ++i)
            kiwi[kiwi.size() - 1 - i] = true;
        {
            auto db = raw(path);
            must(db.exec("BEGIN"));
            auto page = *db.prepare("INSERT INTO urls (url, title, visit_count, typed_count, last_visit, "
                                    "last_any_visit) VALUES (?1, ?2, 1, 0, ?3, ?3)");
            for (std::size_t row = 0; row < kiwi.size(); ++row) {
                must(page.bind(1, "https://fruit.example/" + std::to_string(row)));
                must(page.bind(2, kiwi[row] ? "kiwi" : "plum"));
                must(page.bind(3, now - static_cast<std::int64_t>(row) * 1000));
                must(page.run());
            }
            must(db.exec("COMMIT"));
        }
        auto opened = Store::open(path);
        ASSERT_TRUE(opened) << opened.error().text();
        Store store = std::move(*opened);
        ASSERT_TRUE(wait_until_ready(store));
        auto plain = plain_copy(store, path, (dir.path() / "plain.db").string());
        const Reference expected = reference(plain, {"kiwi"});
        ASSERT_EQ(expected.pages.size(), 1000u);
        auto held = store.lock();
        auto found = suggest_index::candidates(held.connection(), suggest_index::State::ready, {"kiwi"});
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, expected.pages);
    }
}

TEST(SuggestIndex, AFileGainsItAtOpenAndAnyPartMissingIsMadeAnew)
{
    TempDir dir;
    const std::string path = (dir.path() / "profile.db").string();
    const std::string objects = "SELECT type || ' ' || name FROM sqlite_master WHERE name LIKE 'suggest\\_%' "
                                "ESCAPE '\\' AND name NOT LIKE 'suggest\\_trigrams\\_%' ESCAPE '\\' ORDER BY name";
    const std::vector<std::string> all = {
        "table suggest_fill",           "table suggest_marks",         "table suggest_moved",
        "table suggest_recency",        "index suggest_recency_by_id", "table suggest_trigram_terms",
        "table suggest_trigrams",       "trigger suggest_urls_delete", "trigger suggest_urls_insert",
        "trigger suggest_urls_recency", "trigger suggest_urls_update", "trigger suggest_visits_delete",
        "trigger suggest_visits_update"};
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store) << store.error().text();
        EXPECT_TRUE(store->suggest_index_ready());  // a new file has nothing to fill
        ASSERT_TRUE(store->record_visit({"https://a.example/", "Alpha", Transition::Typed, std::nullopt, 1}));
        ASSERT_TRUE(wait_until_ready(*store));  // the new page is taken in soon after
    }
    auto db = raw(path);
    EXPECT_EQ(column_texts(db, objects), all);
    // A part gone, and one of the names taken by something of another kind.
    must(
        db.exec("DROP TRIGGER suggest_urls_update; DROP TABLE suggest_fill; CREATE INDEX suggest_fill ON urls(title)"));
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_TRUE(wait_until_ready(*store));
        ASSERT_TRUE(store->update_title("https://a.example/", "Omega"));
        auto rows = store->suggest("omeg", 8);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[1].title, "Omega");
    }
    EXPECT_EQ(column_texts(db, objects), all);
    EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM suggest_fill"), std::vector<std::string>{"0"});
    // An older layout of a part (here the trigram table as an earlier build
    // made it) is made anew too.
    must(db.exec("DROP TABLE suggest_trigram_terms; DROP TABLE suggest_trigrams; CREATE VIRTUAL TABLE suggest_trigrams "
                 "USING fts5(url, title, content='urls', content_rowid='id', tokenize='trigram')"));
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_TRUE(wait_until_ready(*store));
        auto rows = store->suggest("om", 8);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[1].title, "Omega");
    }
    EXPECT_EQ(column_texts(db, objects), all);
    // An older build's view of the file: the Part's schema version, unchanged.
    EXPECT_EQ(column_texts(db, "PRAGMA user_version"), std::vector<std::string>{"1"});
}

// The walk's word filter decides as the LIKE clauses do, wherever the term
// lies in the text and whatever case its letters are in.
TEST(SuggestIndex, TheWordFilterDecidesAsLike)
{
    TempDir dir;
    auto store = Store::open((dir.path() / "profile.db").string());
    ASSERT_TRUE(store) << store.error().text();
    struct Case {
        std::string url;
        std::string title;
        std::string term;
    };
    const Case cases[] = {
        {"https://news.example/", "", "news"},
        {"https://a.example/NEWS", "", "news"},
        {"https://a.example/nenews", "", "news"},
        {"https://a.example/nnew", "", "news"},
        {"https://a.example/", "Daily News", "news"},
        {"https://a.example/", "Daily Nws", "news"},
        {"x", "y", "news"},
        {"news", "", "news"},
        {"https://a.example/Ne", "ws", "news"},
        {"https://a.example/Ab1ab1", "", "B1A"},
        {"https://a.example/1news", "", "1ne"},
        {"https://a.example/%_x", "", "%_"},
        {"https://a.example/a_x", "", "%_"},
        {std::string("ab\0news", 7), "", "news"},
        {"https://a.example/cafÉ", "", "café"},
        {"https://a.example/café", "", "café"},
        {"https://a.example/CAFé", "", "café"},
        {"https://a.example/", "", ""},
        {"https://a.example/@x", "", "`x"},  // bytes 0x20 apart that are no letter's two cases
        {"https://a.example/`x", "", "@x"},
        {"https://a.example/[x", "", "{x"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The term at every place of texts around eight bytes long, in either
    // case, whole or cut off by the end.
    for (std::size_t size = 4; size <= 20; ++size)
        for (std::size_t at = 0; at + 1 < size; ++at)
            for (const char* piece : {"kiwi", "KiWi", "kiw"}) {
                std::string text(size, 'x');
                text.replace(at, std::min<std::size_t>(4, size - at), std::string(piece).substr(0, size - at));
                all.push_back({text, "", "kiwi"});
            }
    auto held = store->lock();
    auto query = held.connection().prepare(
        "SELECT suggest_match(?1, ?2, ?3), (?1 LIKE ?3 ESCAPE '\\' OR ?2 LIKE ?3 ESCAPE '\\')");
    ASSERT_TRUE(query) << query.error().message;
    for (const Case& c : all) {
        SCOPED_TRACE(c.url + " | " + c.title + " | " + c.term);
        query->reset();
        must(query->bind(1, c.url));
        must(query->bind(2, c.title));
        must(query->bind(3, "%" + like_escape(c.term) + "%"));
        auto row = query->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(query->column_int64(0), query->column_int64(1));
    }
}

TEST(SuggestIndex, MatchExpressionRequiresTheTrigramsThatTileEachLongTerm)
{
    struct Case {
        std::vector<std::string> terms;
        const char* expected;
    };
    const Case cases[] = {
        {{"ab"}, ""},
        {{"abc"}, "\"abc\""},
        {{"ab", "news"}, "\"new\" AND \"ews\""},
        {{"weather"}, "\"wea\" AND \"the\" AND \"her\""},
        {{"abcdef"}, "\"abc\" AND \"def\""},
        {{"say\"hi", "日本語"}, "\"say\" AND \"\"\"hi\" AND \"日本語\""},
        {{"ﬁµλόγος"}, "\"ﬁµλ\" AND \"όγο\" AND \"γος\""},
        {{"日本"}, ""},
        // Not UTF-8: the whole term, as the tokenizer reads it.
        {{"ab\xff\xfe"
          "cd"},
         "\"ab\xff\xfe"
         "cd\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(suggest_index::match_expression(c.terms), c.expected) << c.terms.back();
}

}  // namespace
}  // namespace tavelin::store

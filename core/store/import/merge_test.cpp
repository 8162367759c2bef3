/*
 * Runs Store::import on browser profiles made in a temporary home and checks both the returned
 * counts and the rows left in the database. SetUp opens an empty store; a test then writes the
 * source files, imports, and reads back through rows(), tree() or everything(). ImportSummary
 * values list bookmarks added, bookmarks skipped, visits added and visits skipped, in that order;
 * folders are not counted. Equal everything() snapshots before and after an import show that it
 * changed nothing in the listed tables.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>

#include "core/store/import/detect.h"
#include "core/store/import/fixtures_test_support.h"
#include "core/store/import/plist_test_support.h"

namespace tavelin::store::import {
namespace {

using tavelin::test::write_file;
using test::chromium_us;
using test::run_sql;

// The first column of each row of a query, as text.
std::vector<std::string> rows(Store& store, const std::string& sql)
{
    auto held = store.lock();
    auto statement = held.connection().prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    std::vector<std::string> out;
    // A failing step is taken as the end of the rows, so a query that breaks midway shows up only
    // as missing rows in the caller's comparison.
    while (statement && statement->step().value_or(false))
        out.push_back(statement->column_text(0));
    return out;
}

class ImportMerge : public test::ImportHome {
protected:
    void SetUp() override
    {
        ImportHome::SetUp();
        auto opened = Store::open((home / "data" / "profile.db").string());
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        store.emplace(std::move(*opened));
    }

    std::filesystem::path profile(const char* name = "Default") const { return chrome() / name; }
    // The given name is only the display name and ends up in the top folder's title; the path
    // stays the one on disk, "Default".
    ImportSource chrome_source(const char* profile_name = "Work") const
    {
        return ImportSource{Browser::Chrome, profile_name, profile(), false, ""};
    }
    ImportSource safari_source() const { return ImportSource{Browser::Safari, "", safari(), false, ""}; }

    void write_bookmarks(std::string_view roots)
    {
        write_file(profile() / "Bookmarks", std::string(R"({"roots":)") + std::string(roots) + "}");
    }
    void write_history(std::string_view inserts)
    {
        // Starts from no file, because run_sql opens an existing database and the schema's CREATE
        // TABLE would fail on tables already there.
        std::filesystem::remove(profile() / "History");
        run_sql(profile() / "History", std::string(test::chromium_history_schema) + std::string(inserts));
    }

    // Every table of the profile, for "nothing changed".
    std::vector<std::string> everything()
    {
        std::vector<std::string> all;
        // Columns that can be NULL are wrapped in quote(), which gives the text NULL: a bare NULL
        // would turn the whole joined row into NULL and hide its other columns.
        const std::pair<const char*, const char*> tables[] = {
            {"urls", "quote(id), url, title, visit_count, typed_count, last_visit, last_any_visit"},
            {"visits", "quote(id), url_id, visited_at, transition, quote(agent_session), agent"},
            {"bookmarks", "quote(id), quote(parent_id), folder, title, quote(url), position, created_at"},
            {"session_snapshots", "quote(id), saved_at, data"},
            {"settings", "quote(key), value"},
        };
        for (const auto& [table, columns] : tables) {
            std::string joined = columns;
            // rows() returns one column only, so the list becomes a single expression:
            // "quote(key), value" turns into "quote(key) || '|' || value". The replacement holds
            // no comma followed by a space, so searching on from the same place cannot find it
            // again.
            for (std::size_t at = joined.find(", "); at != std::string::npos; at = joined.find(", ", at))
                joined.replace(at, 2, " || '|' || ");
            // Sorting by the joined text gives two snapshots the same order; it is text order, so
            // id 10 comes before id 2.
            for (std::string& row : rows(*store, "SELECT " + joined + " FROM " + table + " ORDER BY 1"))
                all.push_back(std::string(table) + ":" + row);
        }
        return all;
    }

    // The tree as "parent title/title url" lines in (parent, position) order.
    std::vector<std::string> tree()
    {
        // The left join keeps top-level rows, whose missing parent is shown as '-'. `parent_id IS
        // NOT NULL` is 0 for them and so puts them first. A folder has no url and its line ends in
        // a space; folders of equal title cannot be told apart in these lines.
        return rows(*store, "SELECT COALESCE(p.title, '-') || '/' || b.title || ' ' || COALESCE(b.url, '')"
                            " FROM bookmarks b LEFT JOIN bookmarks p ON p.id = b.parent_id"
                            " ORDER BY b.parent_id IS NOT NULL, b.parent_id, b.position");
    }

    // Optional because the store is only made in SetUp. As a member of the derived class it is
    // destroyed before the base's temporary folder is removed, so the database goes before the
    // files under it.
    std::optional<Store> store;
};

constexpr std::string_view two_links = R"({"bookmark_bar":{"children":[
    {"type":"url","name":"A","url":"https://a.example/","date_added":"13327603200000000"},
    {"type":"folder","name":"Docs","children":[{"type":"url","name":"B","url":"https://b.example/"}]}]}})";

TEST_F(ImportMerge, ImportsIntoATopFolderFoundAgainLater)
{
    write_bookmarks(two_links);
    write_history("INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A');"
                  "INSERT INTO visits(url, visit_time, transition) VALUES (1, " +
                  std::to_string(chromium_us(1000)) + ", 0), (1, " + std::to_string(chromium_us(2000)) + ", 1);");
    auto first = store->import(chrome_source(), true, true);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, (ImportSummary{2, 0, 2, 0}));
    const std::vector<std::string> expected_tree = {
        "-/Imported from Chrome (Work) ",     "Imported from Chrome (Work)/Bookmarks Bar ",
        "Bookmarks Bar/A https://a.example/", "Bookmarks Bar/Docs ",
        "Docs/B https://b.example/",
    };
    EXPECT_EQ(tree(), expected_tree);
    // 13327603200000000 / 1000 - 11644473600000 = 1683129600000: the source's own date is stored,
    // not the import time.
    EXPECT_EQ(rows(*store, "SELECT created_at FROM bookmarks WHERE url = 'https://a.example/'"),
              std::vector<std::string>{"1683129600000"});

    const auto before = everything();
    auto second = store->import(chrome_source(), true, true);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(*second, (ImportSummary{0, 2, 0, 2}));
    // Skipped rows are left untouched: B has no date_added and gets the time of each read, yet its
    // stored created_at stays, and the visit counts do not rise.
    EXPECT_EQ(everything(), before);
}

TEST_F(ImportMerge, TitlesTheTopFolderByBrowserAndProfile)
{
    using safari::test::Value;
    // The leaf stands directly under the root's Children, and no History.db is written: asking for
    // history from such a folder adds no visits and is no failure.
    write_file(
        safari() / "Bookmarks.plist",
        Value::dict({{"Children", Value::array({Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeLeaf")},
                                                             {"URLString", Value::string("https://s.example/")}})})}})
            .write(safari::test::Encoding::compact));
    ASSERT_EQ(store->import(safari_source(), true, true), (ImportSummary{1, 0, 0, 0}));
    write_bookmarks(two_links);
    // The browser picks the reader and the title only; any browser but Safari goes through the
    // Chromium readers, so the Chrome folder serves for Helium too.
    ASSERT_EQ(store->import(ImportSource{Browser::Helium, "Default", profile(), false, ""}, true, false),
              (ImportSummary{2, 0, 0, 0}));
    EXPECT_EQ(rows(*store, "SELECT title FROM bookmarks WHERE parent_id IS NULL ORDER BY position"),
              (std::vector<std::string>{"Imported from Safari", "Imported from Helium (Default)"}));
}

TEST_F(ImportMerge, MatchesFoldersByTitleAndLinksByFolderAndUrl)
{
    write_bookmarks(R"({"bookmark_bar":{"children":[
        {"type":"folder","name":"Twin","children":[{"type":"url","name":"one","url":"https://1.example/"}]},
        {"type":"folder","name":"Twin","children":[{"type":"url","name":"two","url":"https://2.example/"},
                                                   {"type":"url","name":"other title","url":"https://1.example/"}]},
        {"type":"url","name":"elsewhere","url":"https://1.example/"}]}})");
    auto summary = store->import(chrome_source(), true, false);
    ASSERT_TRUE(summary.has_value()) << summary.error().text();
    // The second Twin finds the first by title and merges into it: "two" is added, while "other
    // title" is skipped because its url is already in that folder. "elsewhere" has the same url
    // but the bar as its parent, so it is added. That makes three added and one skipped, and the
    // title "one" is kept.
    EXPECT_EQ(*summary, (ImportSummary{3, 1, 0, 0}));
    const std::vector<std::string> expected_tree = {
        "-/Imported from Chrome (Work) ",
        "Imported from Chrome (Work)/Bookmarks Bar ",
        "Bookmarks Bar/Twin ",
        "Bookmarks Bar/elsewhere https://1.example/",
        "Twin/one https://1.example/",
        "Twin/two https://2.example/",
    };
    EXPECT_EQ(tree(), expected_tree);
}

TEST_F(ImportMerge, WritesOnlyWhatIsAskedFor)
{
    write_bookmarks(two_links);
    write_history("INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A');"
                  "INSERT INTO visits(url, visit_time) VALUES (1, " +
                  std::to_string(chromium_us(1000)) + ");");
    ASSERT_TRUE(store->set_setting("k", "v").has_value());
    const auto before = everything();
    EXPECT_EQ(store->import(chrome_source(), false, false), ImportSummary{});
    EXPECT_EQ(everything(), before);

    EXPECT_EQ(store->import(chrome_source(), false, true), (ImportSummary{0, 0, 1, 0}));
    EXPECT_TRUE(tree().empty());
}

TEST_F(ImportMerge, MakesNoFolderForRootsWithoutImportableLinks)
{
    write_bookmarks(R"json({"bookmark_bar":{"children":[{"type":"url","name":"s","url":"chrome://settings/"}]},
                        "other":{"children":[{"type":"url","name":"j","url":"javascript:void(0)"}]}})json");
    // Both schemes are refused by the reader, which leaves both roots empty and so out of its
    // result; Store::import makes the top folder only for a list that is not empty.
    EXPECT_EQ(store->import(chrome_source(), true, true), ImportSummary{});
    EXPECT_TRUE(tree().empty());
}

TEST_F(ImportMerge, MergesVisitsByPageAndMillisecond)
{
    // Stored times are Unix milliseconds, and chromium_us turns the same unit into the source's
    // microseconds, so 1000 here and chromium_us(1000) below are the same moment.
    ASSERT_TRUE(store->record_visit(Visit{"https://kept.example/", "Stored", Transition::Link, {}, 1000}).has_value());
    ASSERT_TRUE(store->record_visit(Visit{"https://filled.example/", "", Transition::Link, {}, 500}).has_value());
    write_history("INSERT INTO urls(id, url, title) VALUES (1, 'https://kept.example/', 'Imported'),"
                  " (2, 'https://filled.example/', 'Filled'), (3, 'https://new.example/', 'New');"
                  "INSERT INTO visits(url, visit_time, transition) VALUES"
                  " (1, " +
                  std::to_string(chromium_us(1000)) +
                  ", 0),"  // the same millisecond: skipped
                  " (1, " +
                  std::to_string(chromium_us(1001)) +
                  ", 0),"  // one later: added
                  " (2, " +
                  std::to_string(chromium_us(600)) +
                  ", 1),"
                  " (3, " +
                  std::to_string(chromium_us(700)) +
                  ", 8),"
                  " (3, " +
                  std::to_string(chromium_us(800)) + ", 1);");
    auto summary = store->import(chrome_source(), true, true);
    ASSERT_TRUE(summary.has_value()) << summary.error().text();
    // Of five imported visits, the one at 1000 ms is present already; those at 1001, 600, 700 and
    // 800 are new.
    EXPECT_EQ(*summary, (ImportSummary{0, 0, 4, 1}));
    EXPECT_EQ(rows(*store, "SELECT url || '|' || title FROM urls ORDER BY url"),
              (std::vector<std::string>{"https://filled.example/|Filled", "https://kept.example/|Stored",
                                        "https://new.example/|New"}));
    // Imported visits are the user's own: the aggregates as the visits give them.
    const std::string from_visits =
        "SELECT u.url"
        " || '|' || (SELECT COUNT(*) FROM visits v WHERE v.url_id = u.id AND v.agent = 0 AND v.transition <> 'reload')"
        " || '|' || (SELECT COUNT(*) FROM visits v WHERE v.url_id = u.id AND v.agent = 0 AND v.transition = 'typed')"
        " || '|' || (SELECT COALESCE(MAX(visited_at), 0) FROM visits v WHERE v.url_id = u.id AND v.agent = 0)"
        " || '|' || (SELECT COALESCE(MAX(visited_at), 0) FROM visits v WHERE v.url_id = u.id)"
        " FROM urls u ORDER BY u.url";
    const auto stored = rows(*store, "SELECT url || '|' || visit_count || '|' || typed_count || '|' || last_visit"
                                     " || '|' || last_any_visit FROM urls ORDER BY url");
    EXPECT_EQ(stored, rows(*store, from_visits));
    // The fixed values keep the check from passing when visits and aggregates are wrong together.
    // The new page has two visits but a count of 1: the one at 700 came with transition 8, is
    // stored as a reload and is not counted, while the one at 800 counts as typed too.
    EXPECT_EQ(stored,
              (std::vector<std::string>{"https://filled.example/|2|1|600|600", "https://kept.example/|2|0|1001|1001",
                                        "https://new.example/|1|1|800|800"}));
    EXPECT_EQ(rows(*store, "SELECT COUNT(*) FROM visits WHERE agent <> 0 OR agent_session IS NOT NULL"),
              std::vector<std::string>{"0"});
}

// Every install may hold a profile of the same name (each browser calls its
// first one "Default" on disk and "Person 1" on screen): each is found with
// its install and imports into a folder of its own.
TEST_F(ImportMerge, FindsAndImportsAProfileInEveryFolderLinuxInstallsUse)
{
    struct Folder {
        std::filesystem::path user_data;
        Browser browser;
        const char* install;
        const char* title;  // of the import's top folder
    };
    // In the order of detection's own table, since the sources are compared as a list and the two
    // are later paired by index. Arc's and Helium's folders are not made, so they must not appear.
    const Folder folders[] = {
        {config / "google-chrome", Browser::Chrome, "", "Imported from Chrome (Person 1)"},
        {config / "google-chrome-beta", Browser::Chrome, "Beta", "Imported from Chrome (Person 1, Beta)"},
        {config / "google-chrome-unstable", Browser::Chrome, "Dev", "Imported from Chrome (Person 1, Dev)"},
        {home / ".var/app/com.google.Chrome/config/google-chrome", Browser::Chrome, "Flatpak",
         "Imported from Chrome (Person 1, Flatpak)"},
        {config / "chromium", Browser::Chromium, "", "Imported from Chromium (Person 1)"},
        {home / ".var/app/org.chromium.Chromium/config/chromium", Browser::Chromium, "Flatpak",
         "Imported from Chromium (Person 1, Flatpak)"},
        {home / "snap/chromium/common/chromium", Browser::Chromium, "Snap", "Imported from Chromium (Person 1, Snap)"},
    };
    std::vector<ImportSource> expected;
    for (std::size_t i = 0; i < std::size(folders); ++i) {
        const Folder& folder = folders[i];
        write_file(folder.user_data / "Local State", R"({"profile":{"info_cache":{"Default":{"name":"Person 1"}}}})");
        const std::string link = "https://site" + std::to_string(i) + ".example/";
        write_file(folder.user_data / "Default" / "Bookmarks",
                   R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"L","url":")" + link + R"("}]}}})");
        run_sql(folder.user_data / "Default" / "History",
                std::string(test::chromium_history_schema) + "INSERT INTO urls(id, url, title) VALUES (1, '" + link +
                    "', 'L'); INSERT INTO visits(url, visit_time) VALUES (1, " +
                    std::to_string(chromium_us(1000 + static_cast<std::int64_t>(i))) + ");");
        expected.push_back(
            ImportSource{folder.browser, "Person 1", folder.user_data / "Default", false, folder.install});
    }
    const std::vector<ImportSource> sources = detect_sources(home, config);
    ASSERT_EQ(sources, expected);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(folders[i].title);
        auto summary = store->import(sources[i], true, true);
        ASSERT_TRUE(summary.has_value()) << summary.error().text();
        EXPECT_EQ(*summary, (ImportSummary{1, 0, 1, 0}));
        // One top folder for this title, so imports with the same profile name have not been
        // merged into each other; the count after the loop checks that no further ones were made.
        EXPECT_EQ(rows(*store, "SELECT COUNT(*) FROM bookmarks WHERE parent_id IS NULL AND title = '" +
                                   std::string(folders[i].title) + "'"),
                  std::vector<std::string>{"1"});
    }
    EXPECT_EQ(rows(*store, "SELECT COUNT(*) FROM bookmarks WHERE parent_id IS NULL AND title LIKE 'Imported from %'"),
              std::vector<std::string>{std::to_string(std::size(folders))});
}

TEST_F(ImportMerge, ReportsAProfileGoneSinceDetection)
{
    write_bookmarks(two_links);
    std::filesystem::create_directories(safari());
    const auto sources = detect_sources(home, config);
    ASSERT_EQ(sources.size(), 2u);
    std::filesystem::remove_all(profile());
    std::filesystem::remove_all(safari());
    auto chrome = store->import(sources[0], true, true);
    ASSERT_FALSE(chrome.has_value());
    EXPECT_EQ(chrome.error().text(), "not found: " + profile().string());
    // Safari has no such folder check: its missing files read as nothing to import, so the result
    // is an empty summary and not an error.
    EXPECT_EQ(store->import(sources[1], true, true), ImportSummary{});
    EXPECT_TRUE(everything().empty());
}

TEST_F(ImportMerge, RollsBackEverythingWhenTheLastVisitFails)
{
    write_bookmarks(two_links);
    write_history(
        "INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A'), (2, 'https://z.example/', 'Z');"
        "INSERT INTO visits(url, visit_time) VALUES (1, " +
        std::to_string(chromium_us(1000)) + "), (2, " + std::to_string(chromium_us(2000)) + ");");
    ASSERT_TRUE(store->record_visit(Visit{"https://before.example/", "B", Transition::Typed, {}, 10}).has_value());
    {
        auto held = store->lock();
        // The trigger lets the visit at 1000 through and refuses the one at 2000. Bookmarks are
        // merged before history, so the failure comes when rows have already been written in the
        // same transaction.
        ASSERT_TRUE(held.connection()
                        .exec("CREATE TRIGGER refuse_last BEFORE INSERT ON visits WHEN NEW.visited_at = 2000"
                              " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;")
                        .has_value());
    }
    const auto before = everything();
    auto summary = store->import(chrome_source(), true, true);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind(), Error::Kind::Database);
    EXPECT_EQ(summary.error().text(), "database: refused by the test");
    EXPECT_EQ(everything(), before);
    // A transaction left open would catch later writes to the store, so its end is checked apart
    // from the rows.
    EXPECT_FALSE(store->lock().connection().in_transaction());
}

// The other browser holds its history exclusively, mid-write, all through
// the import: the import reads the file copy, without that write.
TEST_F(ImportMerge, ImportsFromASourceHeldLocked)
{
    write_history("INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A');"
                  "INSERT INTO visits(url, visit_time) VALUES (1, " +
                  std::to_string(chromium_us(1000)) + ");");
    // Must outlive the import: closing this connection would roll back its transaction and release
    // the lock.
    auto writer = sqlite::Connection::open((profile() / "History").string(), {.access = sqlite::Access::read_write});
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer
                    ->exec("BEGIN EXCLUSIVE; INSERT INTO visits(url, visit_time) VALUES (1, " +
                           std::to_string(chromium_us(2000)) + ");")
                    .has_value());
    auto summary = store->import(chrome_source(), true, true);
    ASSERT_TRUE(summary.has_value()) << summary.error().text();
    EXPECT_EQ(*summary, (ImportSummary{0, 0, 1, 0}));
    EXPECT_EQ(rows(*store, "SELECT visited_at FROM visits"), std::vector<std::string>{"1000"});
    // TMPDIR points at `tmp`, so a copy left behind by the read would be found here.
    EXPECT_EQ(test::entries_in(tmp), 0u);
}

}  // namespace
}  // namespace tavelin::store::import

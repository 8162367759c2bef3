/*
 * Exercises source detection and the Chromium and Safari readers on files and SQLite databases
 * written into the fixture's folders. The tests first cover which profiles are found and in what
 * order, then what history and bookmarks turn into, then the error kind and text for damaged
 * files. History reads, and every failing read in the table of damaged files, must also leave the
 * fixture's tmp folder empty. The last two tests take away read permission and call the readers
 * inside in_child, where the callback reports through its bool result and stderr.
 */
#include "core/store/import/chromium.h"
#include "core/store/import/detect.h"
#include "core/store/import/safari.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/store/import/fixtures_test_support.h"
#include "core/store/import/plist_test_support.h"
#include "tests/support/in_child.h"

namespace tavelin::store::import {
namespace {

using tavelin::test::write_file;
using test::chromium_us;
using test::run_sql;

using ImportFiles = test::ImportHome;

// Pins both the selection and the order of sources: Chrome's profiles, then Arc, Helium and
// Safari, with Profile 2 ahead of Profile 10 because the numbers are compared as numbers.
TEST_F(ImportFiles, DetectsProfilesInTheirOrder)
{
    // Written out of order, so the expected order cannot come from creation order. The guest and
    // system profiles hold a History file too, yet must not be listed.
    for (const char* folder : {"Profile 10", "Default", "Profile 2", "Guest Profile", "System Profile"})
        write_file(chrome() / folder / "History", "");
    // Two folders that must not count as profiles: one has neither History nor Bookmarks, the
    // other has a directory where the History file would be.
    std::filesystem::create_directories(chrome() / "Neither");
    write_file(chrome() / "Neither" / "Preferences", "{}");
    std::filesystem::create_directories(chrome() / "Folder named History" / "History");
    // Names are trimmed, so " Personal " gives "Personal". The blank name of Profile 2 and the
    // absent entry for Profile 10 both fall back to the folder name.
    write_file(chrome() / "Local State",
               R"({"profile":{"info_cache":{"Default":{"name":" Personal "},"Profile 2":{"name":"  "}}}})");
    // Arc keeps its profiles below "User Data", Helium directly in its own folder. A Bookmarks
    // file without a History is enough to be listed.
    write_file(config / "Arc" / "User Data" / "Default" / "Bookmarks", "{}");
    write_file(config / "net.imput.helium" / "Profile 1" / "Bookmarks", "{}");
    // An empty Safari folder is already a source; unlike the Chromium profiles it needs no file
    // inside.
    std::filesystem::create_directories(safari());

    const std::vector<ImportSource> expected = {
        {Browser::Chrome, "Personal", chrome() / "Default", false, ""},
        {Browser::Chrome, "Profile 2", chrome() / "Profile 2", false, ""},
        {Browser::Chrome, "Profile 10", chrome() / "Profile 10", false, ""},
        {Browser::Arc, "Default", config / "Arc" / "User Data" / "Default", false, ""},
        {Browser::Helium, "Profile 1", config / "net.imput.helium" / "Profile 1", false, ""},
        {Browser::Safari, "", safari(), false, ""},
    };
    EXPECT_EQ(detect_sources(home, config), expected);
}

// Default comes first, then folders whose suffix reads as a number, by value, then the rest by
// name.
TEST_F(ImportFiles, SortsProfileFoldersByTheirKind)
{
    // The edge cases of the numeric suffix: "+3" counts as 3, and "02" ties with "2" and sorts
    // ahead of it. "-1", "2x" and 4294967296 (2^32, one more than 32 bits hold) are treated as
    // plain names.
    for (const char* folder : {"Zeta", "Profile 10", "Profile 4294967296", "Default", "Profile +3", "Profile 2",
                               "Alpha", "Profile 02", "Profile -1", "Profile 2x"})
        write_file(chrome() / folder / "Bookmarks", "{}");
    std::vector<std::string> names;
    for (const auto& profile : chromium::profiles(chrome()))
        names.push_back(profile.name);
    const std::vector<std::string> expected = {
        "Default", "Profile 02", "Profile 2",  "Profile +3",         "Profile 10",
        "Alpha",   "Profile -1", "Profile 2x", "Profile 4294967296", "Zeta"};
    EXPECT_EQ(names, expected);
}

TEST_F(ImportFiles, DetectsNothingInAnEmptyHome)
{
    EXPECT_TRUE(detect_sources(home, config).empty());
    // Empty paths must yield no sources, not an error.
    EXPECT_TRUE(detect_sources("", "").empty());
    // With a Chrome profile now on disk, an empty config path must still find nothing.
    write_file(chrome() / "Default" / "History", "");
    EXPECT_TRUE(detect_sources(home, "").empty());
}

// Visits carry an index into the resulting pages, not the database id. Page 2 is dropped, so ids
// 1, 3 and 4 become indexes 0, 1 and 2.
TEST_F(ImportFiles, ReadsChromiumHistory)
{
    const std::filesystem::path profile = chrome() / "Default";
    // Times are microseconds since 1601, and 11644473600 seconds lie between then and 1970. The
    // low byte of a transition is its core type and the higher bits are qualifiers: 805306369 is
    // 0x30000001 and -2147483647 is 0x80000001, so both are type 1, typed. 268435460 is
    // 0x10000004, type 4, and is dropped in spite of its qualifier.
    run_sql(profile / "History",
            std::string(test::chromium_history_schema) +
                "INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A'),"
                " (2, 'chrome://settings/', 'Settings'), (3, 'http://b.example/', NULL), (4, 'FILE:///c', '');"
                "INSERT INTO visits(url, visit_time, transition) VALUES"
                " (1, 0, 0),"                  // time unknown: dropped
                " (1, 11644473600001000, 0),"  // 1000 µs after 1970: 1 ms, link
                " (1, " +
                std::to_string(chromium_us(5000)) +
                ", 805306369),"  // typed with qualifier bits
                " (1, " +
                std::to_string(chromium_us(6000)) +
                ", -2147483647),"  // typed with the top bit set
                " (3, " +
                std::to_string(chromium_us(7000)) +
                ", 8),"  // reload
                " (3, " +
                std::to_string(chromium_us(8000)) +
                ", 3),"  // inside a frame: dropped
                " (3, " +
                std::to_string(chromium_us(9000)) +
                ", 268435460),"  // core type 4: dropped
                " (2, " +
                std::to_string(chromium_us(9500)) +
                ", 1),"  // internal page: dropped
                " (9, " +
                std::to_string(chromium_us(9600)) +
                ", 1),"  // no such page: dropped
                " (4, " +
                std::to_string(chromium_us(9700)) + ", 7);");  // any other type: link
    auto read = chromium::read_history(profile);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const ImportedHistory expected{
        {{"https://a.example/", "A"}, {"http://b.example/", ""}, {"FILE:///c", ""}},
        {{0, 1, Transition::Link},
         {0, 5000, Transition::Typed},
         {0, 6000, Transition::Typed},
         {1, 7000, Transition::Reload},
         {2, 9700, Transition::Link}},
    };
    EXPECT_EQ(*read, expected);
    // The reader must leave nothing behind in the temporary folder once it has returned.
    EXPECT_EQ(test::entries_in(tmp), 0u);
}

// Safari counts seconds from 2001 as floating point numbers; the result is in milliseconds since
// 1970, and every visit here becomes a link.
TEST_F(ImportFiles, ReadsSafariHistory)
{
    // The visits are inserted out of time order. -978307200.0 is exactly 1970, so it comes to 0
    // and is dropped, while -978307199.5 comes to 500 ms. SQLite reads 9e999 as infinity.
    run_sql(safari() / "History.db",
            std::string(test::safari_history_schema) +
                "INSERT INTO history_items(id, url) VALUES (1, 'https://a.example/'), (2, 'about:blank'),"
                " (3, 'https://far.example/'), (4, 'https://old.example/');"
                "INSERT INTO history_visits(history_item, visit_time, title) VALUES"
                " (1, 30.0, 'B'), (1, 10.0, 'A'), (1, 20.0, ''), (2, 15.0, 'internal'),"
                " (3, 9e999, NULL), (4, -978307200.0, 'epoch'), (4, -978307199.5, NULL);");
    auto read = safari::read_history(safari());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // The distance from 1970 to 2001 in milliseconds, so 10.0 seconds becomes y2001 + 10000.
    constexpr std::int64_t y2001 = 978307200000;
    // Pages follow the order of their first kept visit. a.example takes the title of its latest
    // visit, "B" at 30.0, although that row was inserted first. The infinite time is clamped to
    // the largest 64-bit value instead of overflowing.
    const ImportedHistory expected{
        {{"https://old.example/", ""}, {"https://a.example/", "B"}, {"https://far.example/", ""}},
        {{0, 500, Transition::Link},
         {1, y2001 + 10000, Transition::Link},
         {1, y2001 + 20000, Transition::Link},
         {1, y2001 + 30000, Transition::Link},
         {2, std::numeric_limits<std::int64_t>::max(), Transition::Link}},
    };
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(test::entries_in(tmp), 0u);
}

TEST_F(ImportFiles, ReadsBookmarkFilesThroughTheirParsers)
{
    // date_added is in microseconds since 1601: 13327603200000000 - 11644473600000000 =
    // 1683129600000000, which is 1683129600000 in milliseconds.
    write_file(
        chrome() / "Default" / "Bookmarks",
        R"({"roots":{"other":{"children":[{"type":"url","name":"o","url":"https://o.example/","date_added":"13327603200000000"}]}}})");
    // The variable shares its name with the namespace. Later uses of chromium:: still compile,
    // because lookup before "::" considers only namespaces, types and templates.
    auto chromium = chromium::read_bookmarks(chrome() / "Default");
    ASSERT_TRUE(chromium.has_value()) << chromium.error().text();
    // The "other" root has no name in the file; the reader supplies "Other Bookmarks" for the
    // folder.
    EXPECT_EQ(*chromium, (std::vector<Node>{Node{Node::Folder{
                             "Other Bookmarks", {Node{Node::Link{"o", "https://o.example/", 1683129600000}}}}}}));

    using safari::test::Value;
    // A bookmarks bar without children, so the file parses but yields no nodes.
    write_file(
        safari() / "Bookmarks.plist",
        Value::dict({{"Children", Value::array({Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeList")},
                                                             {"Title", Value::string("BookmarksBar")}})})}})
            .write(safari::test::Encoding::compact));
    auto plist = safari::read_bookmarks(safari());
    ASSERT_TRUE(plist.has_value()) << plist.error().text();
    EXPECT_TRUE(plist->empty());

    // Missing files are empty, not errors.
    EXPECT_EQ(chromium::read_bookmarks(chrome() / "Profile 9"), std::vector<Node>{});
    EXPECT_EQ(chromium::read_history(chrome() / "Profile 9"), ImportedHistory{});
    // The folder itself stays, so the two reads below meet a Safari folder that lacks just the
    // files.
    std::filesystem::remove(safari() / "Bookmarks.plist");
    EXPECT_EQ(safari::read_bookmarks(safari()), std::vector<Node>{});
    EXPECT_EQ(safari::read_history(safari()), ImportedHistory{});
}

// Io covers files that cannot be read as text, Read covers content of the wrong shape. Either way
// the message must name the file the user has to look at.
TEST_F(ImportFiles, ReportsUnreadableFilesWithTheirPaths)
{
    const std::filesystem::path profile = chrome() / "Default";
    const std::string bookmarks = (profile / "Bookmarks").string();
    const std::string history = (profile / "History").string();
    const std::string plist = (safari() / "Bookmarks.plist").string();
    const std::string history_db = (safari() / "History.db").string();
    using Read = std::function<Result<bool>()>;
    // The four readers return different types. Each lambda passes an error on through TRY and
    // reduces a success to a bool, so that one table can hold them all.
    auto chromium_bookmarks = [&]() -> Result<bool> { return TRY(chromium::read_bookmarks(profile)).empty(); };
    auto chromium_history = [&]() -> Result<bool> { return TRY(chromium::read_history(profile)).pages.empty(); };
    auto safari_bookmarks = [&]() -> Result<bool> { return TRY(safari::read_bookmarks(safari())).empty(); };
    auto safari_history = [&]() -> Result<bool> { return TRY(safari::read_history(safari())).pages.empty(); };
    struct Case {
        const char* rule;
        std::function<void()> prepare;
        Read read;
        Error::Kind kind;
        std::string text_start;
    };
    // The reported column follows from the input: {"roots": is 9 characters long, so parsing fails
    // at column 10. The Io rows stop after the path and leave the system's reason open.
    const Case cases[] = {
        {"bad JSON", [&] { write_file(bookmarks, "{\"roots\":"); }, chromium_bookmarks, Error::Kind::Read,
         "could not read " + bookmarks + ": parse error at line 1, column 10"},
        {"no roots", [&] { write_file(bookmarks, "{\"version\":1}"); }, chromium_bookmarks, Error::Kind::Read,
         "could not read " + bookmarks + ": no bookmark roots"},
        {"invalid UTF-8", [&] { write_file(bookmarks, "{\"roots\":{\"other\":{\"name\":\"\xff\"}}}"); },
         chromium_bookmarks, Error::Kind::Io, "filesystem: " + bookmarks + ": "},
        {"a folder named Bookmarks", [&] { std::filesystem::create_directories(bookmarks); }, chromium_bookmarks,
         Error::Kind::Io, "filesystem: " + bookmarks + ": "},
        {"a History that is no database", [&] { write_file(history, std::string(4096, 'x')); }, chromium_history,
         Error::Kind::Read, "could not read " + history + ": file is not a database"},
        {"a History without visits table", [&] { run_sql(history, "CREATE TABLE urls(id INTEGER, url, title);"); },
         chromium_history, Error::Kind::Read, "could not read " + history + ": no such table: visits"},
        {"a url that is no text",
         [&] {
             // X'41' is a blob literal. SQLite does not convert blobs to a column's declared type,
             // so the value reaches the reader as a blob.
             run_sql(history, std::string(test::chromium_history_schema) + "INSERT INTO urls(url) VALUES (X'41');");
         },
         chromium_history, Error::Kind::Read, "could not read " + history + ": urls.url holds a value of type blob"},
        {"a visit time that is text",
         [&] {
             // SQLite keeps text that does not look like a number as text even in an integer
             // column, so 'soon' is stored rather than refused.
             run_sql(history, std::string(test::chromium_history_schema) +
                                  "INSERT INTO urls(id, url) VALUES (1, 'https://a/');"
                                  "INSERT INTO visits(url, visit_time) VALUES (1, 'soon');");
         },
         chromium_history, Error::Kind::Read,
         "could not read " + history + ": visits.visit_time holds a value of type text"},
        {"a plist root that is no dictionary",
         [&] { write_file(plist, safari::test::Value::array().write(safari::test::Encoding::xml)); }, safari_bookmarks,
         Error::Kind::Read, "could not read " + plist + ": the root is not a dictionary"},
        {"a History.db that is no database", [&] { write_file(history_db, std::string(4096, 'y')); }, safari_history,
         Error::Kind::Read, "could not read " + history_db + ": file is not a database"},
        {"a History.db with a NULL visit time",
         [&] {
             // This row declares its own tables, with no NOT NULL on visit_time, so that the
             // insert succeeds and the NULL is met by the reader.
             run_sql(history_db, "CREATE TABLE history_items(id INTEGER PRIMARY KEY, url TEXT);"
                                 "CREATE TABLE history_visits(history_item INTEGER, visit_time REAL, title TEXT);"
                                 "INSERT INTO history_items VALUES (1, 'https://a/');"
                                 "INSERT INTO history_visits VALUES (1, NULL, 't');");
         },
         safari_history, Error::Kind::Read,
         "could not read " + history_db + ": history_visits.visit_time holds a value of type null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Both folders go before each row, so a file from an earlier row cannot cause the error;
        // prepare then starts without them.
        std::filesystem::remove_all(profile);
        std::filesystem::remove_all(safari());
        c.prepare();
        auto read = c.read();
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), c.kind);
        // Only the start is compared, since the end of a message may come from the system or a
        // library.
        EXPECT_TRUE(read.error().text().starts_with(c.text_start)) << read.error().text();
        // A failed read must clean up after itself just as a successful one does.
        EXPECT_EQ(test::entries_in(tmp), 0u);
    }
}

// Every folder from `file` up to the fixture's `base` traversable (the
// temporary directory above it already is, and is left alone), the file
// itself unreadable.
void refuse(const std::filesystem::path& file, const std::filesystem::path& base)
{
    // The folders are opened up so that the refusal comes from the file's own mode and not from a
    // closed folder above it. The root check ends the loop even if `base` is not above the file,
    // because the parent of the root is the root itself.
    for (auto folder = file.parent_path();; folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
        if (folder == base || folder == folder.root_path())
            break;
    }
    ::chmod(file.c_str(), 0);
}

// Reports a mismatch on stderr and returns false, for callbacks that give their verdict as a bool
// instead of using test assertions.
bool expect_text(const char* what, const Error& error, const std::string& text)
{
    if (error.text() == text)
        return true;
    std::fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", what, error.text().c_str(), text.c_str());
    return false;
}

// A refused Safari file must produce the permission message with its path, and detection must
// still list Safari, marked as needing full disk access.
TEST_F(ImportFiles, RefusedSafariFilesNeedPermission)
{
    // Both files are valid, so the mode set by refuse is the only reason left for a read to fail.
    run_sql(safari() / "History.db", test::safari_history_schema);
    write_file(safari() / "Bookmarks.plist", safari::test::Value::dict().write(safari::test::Encoding::xml));
    refuse(safari() / "History.db", base);
    refuse(safari() / "Bookmarks.plist", base);
    ::chmod(tmp.c_str(), 01777);
    const std::string history_db = (safari() / "History.db").string();
    const std::string plist = (safari() / "Bookmarks.plist").string();
    ::tavelin::test::in_child(true, [&] {
        bool ok = true;
        auto sources = detect_sources(home, config);
        // The size is tested first, so sources[0] is not touched when the list is empty.
        if (sources.size() != 1 || !sources[0].needs_full_disk_access) {
            std::fprintf(stderr, "Safari is not listed as needing permission\n");
            ok = false;
        }
        auto history = safari::read_history(safari());
        // has_value is tested before error() is used. The earlier `ok` stands last, so expect_text
        // still prints its mismatch after another check has failed.
        ok = !history.has_value() &&
             expect_text("history", history.error(), "tavelin needs permission to read " + history_db) && ok;
        auto bookmarks = safari::read_bookmarks(safari());
        ok = !bookmarks.has_value() &&
             expect_text("bookmarks", bookmarks.error(), "tavelin needs permission to read " + plist) && ok;
        return ok;
    });
}

// The same refusal on a Chromium profile is a plain Io error; the full disk access message belongs
// to Safari's files.
TEST_F(ImportFiles, RefusedChromiumFilesAreIo)
{
    const std::filesystem::path profile = chrome() / "Default";
    run_sql(profile / "History", test::chromium_history_schema);
    write_file(profile / "Bookmarks", "{\"roots\":{}}");
    refuse(profile / "History", base);
    refuse(profile / "Bookmarks", base);
    ::chmod(tmp.c_str(), 01777);
    ::tavelin::test::in_child(true, [&] {
        auto history = chromium::read_history(profile);
        auto bookmarks = chromium::read_bookmarks(profile);
        // Each result is tested for failure before its error is read. The ending is the system's
        // text for a denied open, preceded by the file name.
        const bool ok = !history && history.error().kind() == Error::Kind::Io && !bookmarks &&
                        bookmarks.error().kind() == Error::Kind::Io &&
                        history.error().text().ends_with("History: Permission denied");
        // Either read may have succeeded, so "read" stands in for the error text that such a
        // result does not have.
        if (!ok)
            std::fprintf(stderr, "not refused as Io: %s / %s\n", history ? "read" : history.error().text().c_str(),
                         bookmarks ? "read" : bookmarks.error().text().c_str());
        return ok;
    });
}

}  // namespace
}  // namespace tavelin::store::import

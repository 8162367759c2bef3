/*
 * Supplies the fixtures for the bookmark and import tests. BookmarkStoreTest counts change
 * notifications, adds folders and bookmarks straight to the store and prints the tree as text to
 * compare. ImportHomeTest builds a temporary home directory with browser data, some of it
 * malformed, and points HOME and XDG_CONFIG_HOME at it for its lifetime. These variables belong to
 * the whole process, so the destructor puts the former values back.
 */
#include "ui/app/library/bookmark_test_support.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace tavelin::library::test {

// The callback captures this fixture, so the destructor has to remove it before bookmarkPosts goes
// away.
BookmarkStoreTest::BookmarkStoreTest()
    : token_(notifications->observe(tabs::bookmarksDidChange, [this] { ++bookmarkPosts; }))
{
}

BookmarkStoreTest::~BookmarkStoreTest()
{
    notifications->remove(token_);
}

std::int64_t BookmarkStoreTest::folder(const std::string& title, std::optional<std::int64_t> parent)
{
    return store().addBookmarkFolder(parent, title);
}

std::int64_t BookmarkStoreTest::bookmark(const std::string& title, const std::string& url,
                                         std::optional<std::int64_t> parent)
{
    return store().addBookmark(parent, title, url);
}

// Walks depth first in the store's order, a folder's line coming before those of its children. A
// line names only the direct parent, so folders with equal titles look alike in it.
std::vector<std::string> BookmarkStoreTest::tree() const
{
    std::vector<std::string> lines;
    std::function<void(std::optional<std::int64_t>, const std::string&)> visit = [&](std::optional<std::int64_t> parent,
                                                                                     const std::string& name) {
        for (const bindings::FfiBookmark& child : store().bookmarkChildren(parent)) {
            lines.push_back(name + "/" + child.title + (child.url ? " " + *child.url : std::string()));
            if (child.kind == bindings::FfiBookmarkKind::Folder)
                visit(child.id, child.title);
        }
    };
    visit(std::nullopt, "-");
    return lines;
}

namespace {

std::optional<std::string> variable(const char* name)
{
    // getenv() returns null for an unset variable, which is kept apart from one set to an empty
    // value. The text is copied because a later setenv() may invalidate the pointer.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value)
{
    // A variable that was unset before is removed again, not left behind empty.
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// Chromium's times: microseconds since 1601.
std::string chromiumTime(std::int64_t unixMs)
{
    // Milliseconds become microseconds, then the span from 1601 to 1970 is added: 1700000000000
    // gives 13344473600000000.
    return std::to_string(unixMs * 1000 + 11644473600000000);
}

}  // namespace

// The former values are read in the initializer list, before the body overwrites both variables.
ImportHomeTest::ImportHomeTest()
    : home(dir.path() / "home"),
      config(dir.path() / "home" / ".config"),
      oldHome_(variable("HOME")),
      oldConfig_(variable("XDG_CONFIG_HOME"))
{
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Names two profiles; the second, "Broken", gets a bookmarks file that does not parse.
    write(chrome() / "Local State",
          R"({"profile":{"info_cache":{"Default":{"name":"Default"},"Profile 1":{"name":"Broken"}}}})");
    // One bookmark directly in the bar and one inside a folder, so both levels occur. Writing this
    // file also creates the directory in which the database below is opened.
    write(chrome() / "Default" / "Bookmarks", R"({"roots":{"bookmark_bar":{"children":[
        {"type":"url","name":"A","url":"https://a.example/"},
        {"type":"folder","name":"Docs","children":[{"type":"url","name":"B","url":"https://b.example/"}]}]}}})");
    sqlite3* db = nullptr;
    const std::filesystem::path history = chrome() / "Default" / "History";
    // sqlite3_open() creates a missing database file, but not its directory.
    EXPECT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,"
        " visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,"
        " last_visit_time INTEGER NOT NULL DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL);"
        "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL, visit_time INTEGER NOT NULL,"
        " from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, segment_id INTEGER,"
        " visit_duration INTEGER DEFAULT 0 NOT NULL);"
        "INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A');"
        "INSERT INTO visits(url, visit_time, transition) VALUES (1, " +
        chromiumTime(1700000000000) + ", 0), (1, " + chromiumTime(1700000060000) + ", 1);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    // JSON cut off after the first key, so that reading this profile's bookmarks fails.
    write(chrome() / "Profile 1" / "Bookmarks", "{\"roots\":");
    write(safari() / "Bookmarks.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Children</key><array>
<dict><key>WebBookmarkType</key><string>WebBookmarkTypeLeaf</string>
<key>URLString</key><string>https://s.example/</string>
<key>URIDictionary</key><dict><key>title</key><string>S</string></dict></dict>
</array>
<key>WebBookmarkType</key><string>WebBookmarkTypeList</string>
</dict></plist>
)");
}

ImportHomeTest::~ImportHomeTest()
{
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldConfig_);
}

// Creates missing directories and replaces a file that exists. ASSERT_TRUE needs a function
// returning void, so it could not stand in the constructor itself.
void ImportHomeTest::write(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

}  // namespace tavelin::library::test

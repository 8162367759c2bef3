#pragma once
// Other browsers' files for the import's tests, made in a temporary home:
// Chromium user-data folders and a Safari folder with real SQLite databases
// in those browsers' own table layouts.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/sqlite.h"
#include "core/store/import/files.h"
#include "tests/support/files.h"

namespace tavelin::store::import::test {

inline void run_sql(const std::filesystem::path& database, std::string_view sql)
{
    std::filesystem::create_directories(database.parent_path());
    auto db = sqlite::Connection::open(database.string());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto done = db->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << " in " << sql;
}

// Chromium's "History" tables, as far as the columns go that matter here.
constexpr std::string_view chromium_history_schema =
    "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
    "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,"
    " visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,"
    " last_visit_time INTEGER NOT NULL DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL);"
    "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL, visit_time INTEGER NOT NULL,"
    " from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, segment_id INTEGER,"
    " visit_duration INTEGER DEFAULT 0 NOT NULL);";

// Safari's "History.db" tables, likewise.
constexpr std::string_view safari_history_schema =
    "CREATE TABLE history_items (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE,"
    " domain_expansion TEXT NULL, visit_count INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE history_visits (id INTEGER PRIMARY KEY AUTOINCREMENT, history_item INTEGER NOT NULL"
    " REFERENCES history_items(id) ON DELETE CASCADE, visit_time REAL NOT NULL, title TEXT NULL,"
    " load_successful BOOLEAN NOT NULL DEFAULT 1);";

// Chromium's microseconds since 1601 for a Unix millisecond time.
constexpr std::int64_t chromium_us(std::int64_t unix_ms)
{
    return unix_ms * 1000 + 11644473600000000;
}

// A folder's entries, for checking that temporary folders went away.
inline std::size_t entries_in(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// A temporary home with its configuration folder, and TMPDIR pointed at a
// folder of its own so that every read's temporary folder can be seen.
class ImportHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = TempFolder::create();
        ASSERT_TRUE(made.has_value());
        root_.emplace(std::move(*made));
        base = root_->path();
        home = base / "home";
        config = home / ".config";
        tmp = root_->path() / "tmp";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(tmp);
        if (const char* old = std::getenv("TMPDIR"))
            old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::filesystem::path chrome() const { return config / "google-chrome"; }
    std::filesystem::path safari() const { return home / "Library" / "Safari"; }

    std::filesystem::path base, home, config, tmp;

private:
    std::optional<TempFolder> root_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace tavelin::store::import::test

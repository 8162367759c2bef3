/*
 * Runs snapshot_database against real SQLite files in a temporary folder. The fixture gives every
 * test a profile with one page and one visit, and a separate folder for copies. Each test then
 * puts the source into one state: idle, absent, locked by a live writer, or left behind with a hot
 * journal. Row counts show what the copy holds, and byte comparisons show that the source was left
 * alone. The last two tests also read the profile through chromium::read_history, which has to
 * arrive at the same committed rows.
 */
#include "core/store/import/snapshot.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/store/import/chromium.h"
#include "core/store/import/fixtures_test_support.h"

namespace tavelin::store::import {
namespace {

using test::chromium_us;
using test::run_sql;

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string bytes_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens with write access because a copy that lies beside a hot journal can only be rolled back by
// a connection that may write. The table name is joined into the text, as SQL parameters cannot
// stand for identifiers.
std::int64_t count_rows(const std::filesystem::path& database, const char* table)
{
    auto db = sqlite::Connection::open(database.string(), {.access = sqlite::Access::read_write});
    EXPECT_TRUE(db.has_value());
    auto count = db->prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(count.has_value());
    // Comparing the result with true fails both on an error and on a step that yields no row.
    EXPECT_EQ(count->step(), true);
    return count->column_int64(0);
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = TempFolder::create();
        ASSERT_TRUE(made.has_value());
        root_.emplace(std::move(*made));
        profile = root_->path() / "Default";
        copies = root_->path() / "copies";
        std::filesystem::create_directories(copies);
        // The visit's time is chosen so that the reader gives back 1000 Unix milliseconds, the
        // value the later tests expect.
        run_sql(profile / "History", std::string(test::chromium_history_schema) +
                                         "INSERT INTO urls(id, url, title) VALUES (1, 'https://a.example/', 'A');"
                                         "INSERT INTO visits(url, visit_time) VALUES (1, " +
                                         std::to_string(chromium_us(1000)) + ");");
    }

    std::filesystem::path profile, copies;

private:
    // Optional because the folder can only be made in SetUp, where a failure can still be
    // reported; kept as a member so that its owner lives through the test.
    std::optional<TempFolder> root_;
};

TEST_F(Snapshot, CopiesTheDatabaseUnderItsName)
{
    auto copy = snapshot_database(profile / "History", copies);
    ASSERT_TRUE(copy.has_value()) << copy.error().text();
    ASSERT_TRUE(copy->has_value());
    EXPECT_EQ(**copy, copies / "History");
    EXPECT_EQ(count_rows(**copy, "visits"), 1);
    EXPECT_FALSE(std::filesystem::exists(copies / "History-journal"));
}

TEST_F(Snapshot, FindsNothingWithoutAFile)
{
    // The two sources end at different checks: "Missing" reaches open() and gets ENOENT, while
    // `profile / ""` ends in a separator and has no file name.
    for (const std::filesystem::path& source : {profile / "Missing", profile / ""}) {
        auto copy = snapshot_database(source, copies);
        ASSERT_TRUE(copy.has_value()) << copy.error().text();
        EXPECT_FALSE(copy->has_value()) << source;
    }
    // The copy is opened with create access, so a source checked too late would leave an empty
    // database here.
    EXPECT_EQ(test::entries_in(copies), 0u);
}

// Another connection holds the source exclusively, mid-transaction, through
// every backup attempt: the file and its journal are copied instead, and
// SQLite rolls the unfinished write back in the copy.
TEST_F(Snapshot, CopiesFilesWhileTheSourceStaysLocked)
{
    auto writer = sqlite::Connection::open((profile / "History").string(), {.access = sqlite::Access::read_write});
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer
                    ->exec("BEGIN EXCLUSIVE; INSERT INTO visits(url, visit_time) VALUES (1, " +
                           std::to_string(chromium_us(2000)) + ");")
                    .has_value());
    // Without a journal on disk the fallback would copy the main file alone, and the test would
    // say nothing about companions.
    ASSERT_TRUE(std::filesystem::exists(profile / "History-journal"));
    const std::string source_before = bytes_of(profile / "History");
    const std::string journal_before = bytes_of(profile / "History-journal");

    auto copy = snapshot_database(profile / "History", copies);
    ASSERT_TRUE(copy.has_value()) << copy.error().text();
    // Looked for before count_rows opens the copy for writing, since SQLite's recovery may remove
    // the journal.
    EXPECT_TRUE(std::filesystem::exists(copies / "History-journal"));
    EXPECT_EQ(count_rows(copies / "History", "visits"), 1);

    // The writer still holds its lock here, and its uncommitted visit at 2000 must not appear.
    auto history = chromium::read_history(profile);
    ASSERT_TRUE(history.has_value()) << history.error().text();
    EXPECT_EQ(history->visits, (std::vector<ImportedVisit>{{0, 1000, Transition::Link}}));

    // Compared ahead of the COMMIT, which rewrites the database and finishes its journal.
    EXPECT_EQ(bytes_of(profile / "History"), source_before);
    EXPECT_EQ(bytes_of(profile / "History-journal"), journal_before);
    ASSERT_TRUE(writer->exec("COMMIT").has_value());
    EXPECT_EQ(count_rows(profile / "History", "visits"), 2);
}

// A browser killed in the middle of a write leaves its file and a hot
// journal that a reader without write access cannot roll back: the import
// reads what was committed, and the browser's files stay as they were.
TEST_F(Snapshot, ReadsWhatWasCommittedBeforeTheWriterWasKilled)
{
    // The killed browser's files get a folder of their own, because the connection below ends in
    // an orderly way and would clear its journal.
    const std::filesystem::path killed = profile.parent_path() / "Killed";
    std::filesystem::create_directories(killed);
    {
        auto writer = sqlite::Connection::open((profile / "History").string(), {.access = sqlite::Access::read_write});
        ASSERT_TRUE(writer.has_value());
        // A small cache spills the unfinished write into the file itself.
        ASSERT_TRUE(writer->exec("PRAGMA cache_size = 1; BEGIN EXCLUSIVE;").has_value());
        // 200 titles of 500 bytes come to about 100,000 bytes, far beyond the tiny cache. Had
        // nothing spilled, the main file would hold only committed rows and the test would pass
        // without any rollback.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(writer
                            ->exec("INSERT INTO urls(url, title) VALUES ('https://b.example/" + std::to_string(i) +
                                   "', '" + std::string(500, 'b') + "');")
                            .has_value());
        // The files as the writer's end leaves them: nobody holds a lock.
        for (const char* name : {"History", "History-journal"})
            std::filesystem::copy_file(profile / name, killed / name);
        // Must follow the copying, as it undoes the spilled pages and ends the journal.
        ASSERT_TRUE(writer->exec("ROLLBACK").has_value());
    }
    const std::string source_before = bytes_of(killed / "History");
    const std::string journal_before = bytes_of(killed / "History-journal");

    auto history = chromium::read_history(killed);
    ASSERT_TRUE(history.has_value()) << history.error().text();
    // A second page would be one of the spilled rows, meaning that the journal was not applied.
    ASSERT_EQ(history->pages.size(), 1u);
    EXPECT_EQ(history->pages[0].url, "https://a.example/");
    EXPECT_EQ(history->visits, (std::vector<ImportedVisit>{{0, 1000, Transition::Link}}));
    EXPECT_EQ(bytes_of(killed / "History"), source_before);
    EXPECT_EQ(bytes_of(killed / "History-journal"), journal_before);
}

}  // namespace
}  // namespace tavelin::store::import

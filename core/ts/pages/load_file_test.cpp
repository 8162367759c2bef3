/*
 * Tries the local file loader against real directory entries: a regular file of ten bytes, a link
 * to it, a directory and a FIFO, created anew for each test in a temporary folder. Every refusal
 * is expected as a successful result that holds nothing, so the tests check the outer and the
 * inner layer apart.
 */
#include "core/ts/pages/ts_pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

class TsLoadFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavelin-ts-load-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root_ = pattern;
        std::ofstream(root_ / "ten.ts") << "0123456789";
        std::filesystem::create_symlink(root_ / "ten.ts", root_ / "link.ts");
        std::filesystem::create_directory(root_ / "dir.ts");
        ASSERT_EQ(mkfifo((root_ / "fifo.ts").c_str(), 0600), 0);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string url(std::string_view name) const { return "file://" + (root_ / name).string(); }

    std::filesystem::path root_;
};

TEST_F(TsLoadFile, ReadsARegularFileOfAtMostMaxBytes)
{
    // The limit is inclusive: ten bytes fit a limit of 10 and are refused at 9, not cut short.
    auto loaded = ts_load_file(url("ten.ts"), 10);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, (ffi::FfiTsLoaded{200, {}, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}}));
    // The largest limit must not overflow in the reader or be taken as a size to allocate up
    // front.
    EXPECT_TRUE(ts_load_file(url("ten.ts"), UINT64_MAX).value());
    EXPECT_FALSE(ts_load_file(url("ten.ts"), 9).value());
}

TEST_F(TsLoadFile, EverythingElseGivesNothingAndNeverBlocks)
{
    // Opening the FIFO for reading without O_NONBLOCK would wait for a writer for ever.
    for (const auto& text :
         {url("link.ts"), url("dir.ts"), url("fifo.ts"), url("missing.ts"), std::string("http://127.0.0.1/ten.ts"),
          std::string("not a url"), "file://remote.host" + (root_ / "ten.ts").string(), url("ten%00.ts")}) {
        auto loaded = ts_load_file(text, 100);
        ASSERT_TRUE(loaded) << text;
        EXPECT_FALSE(*loaded) << text;
    }
}

TEST_F(TsLoadFile, PercentEncodedNamesAreDecoded)
{
    // The file on disk has a real space in its name, so it is found only if %20 is decoded before
    // opening.
    std::ofstream(root_ / "a b.ts") << "x";
    EXPECT_TRUE(ts_load_file(url("a%20b.ts"), 10).value());
}

}  // namespace
}  // namespace tavelin::ts_pages

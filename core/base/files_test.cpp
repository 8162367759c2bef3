#include "core/base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavelin::base {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Files, ReplaceFileLeavesTheNewContentOrTheOldAndNoTemporary)
{
    struct Case {
        const char* name;
        const char* target;  // inside the test folder
        bool existing;       // "old" there before
        bool target_is_folder;
        ReplaceOptions options;
        std::optional<ReplaceError::Step> failure;
        int error;
    };
    const Case cases[] = {
        {"new file", "a.json", false, false, {}, std::nullopt, 0},
        {"replaces", "a.json", true, false, {}, std::nullopt, 0},
        {"private, folder flushed", "a.json", true, false, {".dev-", 0600, true}, std::nullopt, 0},
        {"missing folder", "gone/a.json", false, false, {}, ReplaceError::Step::create, ENOENT},
        {"a folder in the way", "a.json", false, true, {}, ReplaceError::Step::rename, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path target = dir.path() / c.target;
        if (c.existing)
            std::ofstream(target) << "old";
        if (c.target_is_folder)
            fs::create_directory(target);
        const mode_t mask = ::umask(022);
        auto replaced = replace_file(target, std::string("new\0bytes", 9), c.options);
        ::umask(mask);
        if (c.failure) {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().step, *c.failure);
            EXPECT_EQ(replaced.error().error, c.error);
            EXPECT_EQ(replaced.error().path.parent_path(), target.parent_path());
            EXPECT_EQ(replaced.error().path.filename().string().rfind(c.options.temp_prefix, 0), 0u);
        } else {
            ASSERT_TRUE(replaced);
            EXPECT_EQ(read(target), std::string("new\0bytes", 9));
            struct stat status {};
            ASSERT_EQ(::stat(target.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, c.options.mode & ~0022u);
        }
        EXPECT_EQ(c.target_is_folder, fs::is_directory(target));
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
            ++entries;
        EXPECT_EQ(entries, c.existing || c.target_is_folder || !c.failure ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tavelin::base

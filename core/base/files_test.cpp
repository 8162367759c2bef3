/*
 * Checks the file helpers against real files, a pipe, a /proc file and a folder. Two of the tests
 * walk a table of cases, naming the current one with SCOPED_TRACE and working in a temporary
 * folder. The reading test runs both instantiations of read_all on one descriptor and compares
 * them with the same slice of a known pattern; the replacing test looks at the result, the
 * target's content and mode and the number of entries left in the folder.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Repeats 'a' to 'w', 23 letters, a period that divides no power of two, so data displaced by a
// power-of-two block shows: byte 65536 is 'j', not 'a'.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

TEST(Files, ReadAllGivesEveryByteOrStopsOnePastTheCap)
{
    constexpr std::size_t none = SIZE_MAX;
    struct Case {
        std::size_t size;
        std::size_t cap;
        off_t from;  // where the descriptor stands
        std::size_t expected;
    };
    // Expected is the lesser of what is left and cap + 1: 10 bytes read from 4 leave 6, and a cap
    // of 2 stops that at 3.
    const Case cases[] = {
        {0, none, 0, 0},
        {1, none, 0, 1},
        {65'535, none, 0, 65'535},
        {65'536, none, 0, 65'536},
        {65'537, none, 0, 65'537},
        {300'001, none, 0, 300'001},
        {10, 3, 0, 4},
        {10, 9, 0, 10},
        {10, 10, 0, 10},
        {10, 0, 0, 1},
        {0, 0, 0, 0},
        {10, none, 4, 6},
        {10, 2, 4, 3},
        {10, none, 12, 0},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap << ", from " << c.from);
        const std::string bytes = pattern(c.size);
        std::ofstream(dir.path() / "file", std::ios::binary) << bytes;
        const int fd = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, c.from, SEEK_SET), c.from);
        auto text = read_all<std::string>(fd, c.cap);
        // The first read moved the descriptor's position, so the second starts from the same place
        // only after this.
        ASSERT_EQ(::lseek(fd, c.from, SEEK_SET), c.from);
        auto octets = read_all<std::vector<std::uint8_t>>(fd, c.cap);
        ::close(fd);
        ASSERT_TRUE(text);
        ASSERT_TRUE(octets);
        // substr throws for a start past the end, so 12 in a 10-byte file is brought back to 10.
        const std::string want = bytes.substr(std::min<std::size_t>(c.from, c.size), c.expected);
        EXPECT_EQ(*text, want);
        EXPECT_EQ(std::string(octets->begin(), octets->end()), want);
    }
}

TEST(Files, ReadAllReadsWhatHasNoSizeAndNamesTheError)
{
    // A /proc file says it is empty; a pipe has no size at all.
    const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(status, 0);
    auto text = read_all<std::string>(status);
    ::close(status);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("Name:", 0), 0u);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // More than a pipe holds by default, so the writer needs its own thread; its close is what
    // lets read_all see the end.
    const std::string bytes = pattern(200'000);
    std::thread writer([&] {
        EXPECT_TRUE(write_all(ends[1], bytes));
        ::close(ends[1]);
    });
    auto piped = read_all<std::string>(ends[0]);
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, bytes);

    test::TempDir dir;
    // A folder opens for reading but read() on it fails, and that errno must come back unchanged.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto failed = read_all<std::string>(folder);
    ::close(folder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EISDIR);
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
        // The umask is process-wide: it is fixed here so that 0666 gives 0644 and 0600 stays 0600,
        // then put back.
        const mode_t mask = ::umask(022);
        // The explicit length, 3 + 1 + 5 = 9, keeps the zero byte and what follows it.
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
        // A temporary left behind would add one: the target alone makes 1, and the case with the
        // missing folder leaves 0.
        EXPECT_EQ(entries, c.existing || c.target_is_folder || !c.failure ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tavelin::base

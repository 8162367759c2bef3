// Unpacking an update with tar beside the program's folder and swapping the
// two folders, over real archives in a temporary folder.
#include "ui/app/updates/update_install.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "ui/app/updates/feed_test_support.h"

namespace tavelin::updates {
namespace {

namespace fs = std::filesystem;
using test::TarMember;

TEST(UpdateInstallTest, TheVerboseListingReadsNamesAndLinkTargetsUnquoted)
{
    // The doubled backslashes put tar's escapes into the text as they would be printed, while the
    // single "\n" at the end of each literal ends a listing line.
    const std::string listing =
        "drwxr-xr-x 0/0               0 2026-12-17 03:15 \"./\"\n"
        "lrwxrwxrwx 0/0               0 2026-12-17 03:15 \"./abs\" -> \"/etc\"\n"
        "hrw-r--r-- 0/0               0 2026-12-17 03:15 \"./bin/ha rd \\\"q\\\"\" link to \"./bin/tavelin\"\n"
        "-rw-r--r-- 0/0               1 2026-12-17 03:15 \"./bin/new\\nline -> x\"\n"
        "-rw-r--r-- 0/0               1 2026-12-17 03:15 \"\\303\\251t\\351\"\n";
    const auto entries = readArchiveListing(listing);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].type, 'd');
    EXPECT_EQ((*entries)[1].type, 'l');
    EXPECT_EQ((*entries)[1].name, "./abs");
    EXPECT_EQ((*entries)[1].linkTarget, "/etc");
    EXPECT_EQ((*entries)[2].name, "./bin/ha rd \"q\"");
    EXPECT_EQ((*entries)[2].linkTarget, "./bin/tavelin");
    // The escape becomes a real newline, and " -> x" stays part of the name because the line's
    // type is '-'.
    EXPECT_EQ((*entries)[3].name, "./bin/new\nline -> x");
    // Octal 303, 251 and 351 are the bytes C3, A9 and E9. The last is not valid UTF-8 on its own,
    // which shows that names are kept as bytes and not decoded.
    EXPECT_EQ((*entries)[4].name, "\xc3\xa9t\xe9");

    // In turn: a symbolic link with no target, a line with no quoted name, and a name whose quote
    // never closes.
    for (const std::string bad : {"lrwxrwxrwx 0/0 0 2026-12-17 03:15 \"a\"\n", "-rw-r--r-- 0/0 0 no name\n",
                                  "-rw-r--r-- 0/0 0 2026-12-17 03:15 \"open\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(readArchiveListing(bad));
    }
}

// The pairs sit on either side of each rule: "bin/..x" passes where "bin/../../x" fails, and
// "lib/sub/x" may climb two folders where "lib/x" may not. "./here" lies at the top, so a single
// ".." already leads out.
TEST(UpdateInstallTest, EntriesThatReachOutAreRefused)
{
    const struct {
        ArchiveEntry entry;
        const char* error;  // null: accepted
    } cases[] = {
        {{'-', "./bin/tavelin", ""}, nullptr},
        {{'-', "/etc/passwd", ""}, "the update archive has an absolute entry: \"/etc/passwd\""},
        {{'-', "../x", ""}, "the update archive has an entry with \"..\": \"../x\""},
        {{'-', "bin/../../x", ""}, "the update archive has an entry with \"..\": \"bin/../../x\""},
        {{'-', "bin/..x", ""}, nullptr},
        {{'l', "lib/libcore.so", "libcore.so.1"}, nullptr},
        {{'l', "lib/sub/x", "../../bin/tavelin"}, nullptr},
        {{'l', "lib/x", "../../outside"}, "the update archive has a link that points out of it: \"lib/x\""},
        {{'l', "etc", "/etc"}, "the update archive has a link that points out of it: \"etc\""},
        {{'l', "./here", ".."}, "the update archive has a link that points out of it: \"./here\""},
        {{'h', "bin/copy", "bin/tavelin"}, nullptr},
        {{'h', "bin/copy", "../tavelin"}, "the update archive has a link that points out of it: \"bin/copy\""},
        {{'h', "bin/copy", "/etc/shadow"}, "the update archive has a link that points out of it: \"bin/copy\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name + " -> " + c.entry.linkTarget);
        // Each entry is checked in a list of its own, because the check stops at the first entry
        // it refuses.
        const auto checked = checkArchiveEntries({c.entry});
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

class UnpackTest : public ::testing::Test {
protected:
    // Writes to the same "update.tar" each time, so a later call replaces the earlier archive.
    fs::path archive(const std::vector<TarMember>& members)
    {
        const fs::path file = folder.path() / "update.tar";
        tavelin::test::write_file(file, test::tarArchive(members));
        return file;
    }

    // Must stay declared before `program` and `staging`, whose initializers use it; members are
    // initialized in the order of declaration.
    tavelin::test::TempDir folder;
    const fs::path program = folder.path() / "tavelin";
    const fs::path staging = stagingFolderFor(program);
};

TEST_F(UnpackTest, AGoodArchiveUnpacksBesideTheProgramFolder)
{
    EXPECT_EQ(staging, folder.path() / "tavelin.update");
    // The type characters are tar's own: '0' a file, '1' a hard link, '2' a symbolic link, '5' a
    // folder. The last entry's quotes must survive both the listing's escapes and the extraction.
    const auto unpacked = unpackUpdate(archive({{"bin/", '5'},
                                                {"bin/tavelin", '0', "#!/bin/sh\n"},
                                                {programFolderMarker, '0'},
                                                {"lib/", '5'},
                                                {"lib/libcore.so.1", '0', "core"},
                                                {"lib/libcore.so", '2', "", "libcore.so.1"},
                                                {"bin/same \"name\"", '1', "", "bin/tavelin"}}),
                                       staging, "bin/tavelin");
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    EXPECT_EQ(tavelin::test::read_file(staging / "bin/tavelin"), "#!/bin/sh\n");
    // Read through the symbolic link, so this also shows that its relative target resolves inside
    // staging.
    EXPECT_EQ(tavelin::test::read_file(staging / "lib/libcore.so"), "core");
    EXPECT_EQ(tavelin::test::read_file(staging / "bin/same \"name\""), "#!/bin/sh\n");
    // The program could not be started after the swap if unpacking dropped the execute permission.
    EXPECT_NE(fs::status(staging / "bin/tavelin").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UnpackTest, ABadArchiveIsRefusedAndLeavesNothingBehind)
{
    const TarMember programFile{"bin/tavelin", '0', "new"};
    const TarMember marker{programFolderMarker, '0'};
    // The first four cases need no marker, since they fail before it is looked for. "no program"
    // carries the marker and "no marker" carries the program, so each of those two fails for its
    // own reason. In the joined links, "a/b/s" leads to the top, so "a/b/t", read as "s/..", ends
    // in the folder above staging.
    const struct {
        const char* name;
        std::vector<TarMember> members;
        const char* error;
    } cases[] = {
        {"a .. entry",
         {{"bin/", '5'}, programFile, {"../escaped", '0', "x"}},
         "the update archive has an entry with \"..\": \"../escaped\""},
        {"an absolute entry",
         {{"bin/", '5'}, programFile, {"/tmp/escaped", '0', "x"}},
         "the update archive has an absolute entry: \"/tmp/escaped\""},
        {"a link out",
         {{"bin/", '5'}, programFile, {"etc", '2', "", "/etc"}, {"etc/passwd", '0', "x"}},
         "the update archive has a link that points out of it: \"etc\""},
        // Each link stays inside by its names; followed, the second climbs out.
        {"links that lead out together",
         {{"bin/", '5'},
          programFile,
          {"a/", '5'},
          {"a/b/", '5'},
          {"a/b/s", '2', "", "../.."},
          {"a/b/t", '2', "", "s/.."}},
         "the update archive has a link that points out of it: \"a/b/t\""},
        {"no program", {{"lib/", '5'}, {"lib/x", '0', "x"}, marker}, "the update archive holds no \"bin/tavelin\""},
        {"no marker", {{"bin/", '5'}, programFile}, "the update archive holds no \".tavelin-program\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unpacked = unpackUpdate(archive(c.members), staging, "bin/tavelin");
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().message, c.error);
        EXPECT_FALSE(fs::exists(staging));
        // Staging lies directly in `folder`, so "../escaped" would have landed here; the next line
        // looks where "/tmp/escaped" would go.
        EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
        EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped"));
    }

    tavelin::test::write_file(folder.path() / "update.tar", "not a tar archive at all");
    const auto notTar = unpackUpdate(folder.path() / "update.tar", staging, "bin/tavelin");
    ASSERT_FALSE(notTar);
    // Only the start is compared, because the rest is tar's own error text.
    EXPECT_TRUE(notTar.error().message.starts_with("the update archive is not a tar archive: "))
        << notTar.error().message;
    // The listing fails before staging is made, so there is nothing to remove.
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(UnpackTest, TheSwapExchangesTheFoldersAndKeepsTheOldOneOnce)
{
    fs::create_directories(program / "bin");
    tavelin::test::write_file(program / "bin/tavelin", "old");
    // Only a folder marked as the program's own is ever replaced.
    EXPECT_FALSE(canReplaceProgramFolder(program));
    // An empty file is enough, as only the presence of a regular file with this name is tested.
    tavelin::test::write_file(program / programFolderMarker, "");
    // An older previous folder with a file of its own, to show below that it is replaced and not
    // merged with the program moved aside.
    fs::create_directories(previousFolderFor(program));
    tavelin::test::write_file(previousFolderFor(program) / "older", "older");
    ASSERT_TRUE(unpackUpdate(archive({{"bin/", '5'}, {"bin/tavelin", '0', "new"}, {programFolderMarker, '0'}}), staging,
                             "bin/tavelin"));
    // Still true with staging present: the answer depends on the marker and on the parent folder's
    // permissions.
    EXPECT_TRUE(canReplaceProgramFolder(program));

    const auto swapped = swapProgramFolder(program, staging);
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(tavelin::test::read_file(program / "bin/tavelin"), "new");
    EXPECT_EQ(tavelin::test::read_file(previousFolderFor(program) / "bin/tavelin"), "old");
    EXPECT_FALSE(fs::exists(previousFolderFor(program) / "older"));
    // The old program passed through this name during the exchange and was then renamed away.
    EXPECT_FALSE(fs::exists(staging));

    // Staging is gone after the first swap, so the exchange has no second name to work with. It
    // fails as a whole, and the program installed before stays where it was.
    const auto nothingStaged = swapProgramFolder(program, staging);
    ASSERT_FALSE(nothingStaged);
    EXPECT_EQ(nothingStaged.error().code, base::ErrorCode::io);
    EXPECT_EQ(tavelin::test::read_file(program / "bin/tavelin"), "new");
    // A folder that does not exist gives a plain false, not an exception.
    EXPECT_FALSE(canReplaceProgramFolder(folder.path() / "missing"));
}

}  // namespace
}  // namespace tavelin::updates

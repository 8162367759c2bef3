/*
 * Tests the installation check at two levels. The permission rule for a single node is a pure
 * function and runs from a table of made-up modes, without touching the disk. The full check,
 * which resolves a path and walks up to the root, runs on real files, and most of that needs root,
 * because the fixture must own its files and give them away. The fixture skips its tests where the
 * folders above the build tree could not pass anyway.
 */
#include "core/onepassword/verify.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/onepassword/onepassword.h"

namespace tavelin::onepassword {
namespace {

namespace fs = std::filesystem;
using detail::NodeRole;

// `mode` holds the file type and the permission bits together, as `st_mode` does, because the rule
// reads both.
struct NodeCase {
    const char* name;
    mode_t mode;
    uid_t uid;
    NodeRole role;
    bool trusted;
};

TEST(TrustedNodeTest, RequiresOwnerAndClosedPermissions)
{
    constexpr uid_t root = 0;
    // The refused rows each break one condition. Group or other write access is enough to fail:
    // 0775 keeps the group bit 0020 and 0757 the other bit 0002. The setuid bit plays no part in
    // the rule, and the sticky bit does not make up for open write access, so 01777 fails as a
    // folder.
    constexpr NodeCase cases[] = {
        {.name = "system program", .mode = S_IFREG | 0755, .uid = root, .role = NodeRole::program, .trusted = true},
        {.name = "owner-only program", .mode = S_IFREG | 0700, .uid = root, .role = NodeRole::program, .trusted = true},
        {.name = "setuid program", .mode = S_IFREG | 04755, .uid = root, .role = NodeRole::program, .trusted = true},
        {.name = "user's program", .mode = S_IFREG | 0755, .uid = 1000, .role = NodeRole::program, .trusted = false},
        {.name = "group-writable program",
         .mode = S_IFREG | 0775,
         .uid = root,
         .role = NodeRole::program,
         .trusted = false},
        {.name = "world-writable program",
         .mode = S_IFREG | 0757,
         .uid = root,
         .role = NodeRole::program,
         .trusted = false},
        {.name = "not executable", .mode = S_IFREG | 0644, .uid = root, .role = NodeRole::program, .trusted = false},
        {.name = "directory as program",
         .mode = S_IFDIR | 0755,
         .uid = root,
         .role = NodeRole::program,
         .trusted = false},
        {.name = "link as program", .mode = S_IFLNK | 0755, .uid = root, .role = NodeRole::program, .trusted = false},
        {.name = "system folder", .mode = S_IFDIR | 0755, .uid = root, .role = NodeRole::folder, .trusted = true},
        {.name = "user's folder", .mode = S_IFDIR | 0755, .uid = 1000, .role = NodeRole::folder, .trusted = false},
        {.name = "group-writable folder",
         .mode = S_IFDIR | 0775,
         .uid = root,
         .role = NodeRole::folder,
         .trusted = false},
        {.name = "sticky world-writable folder",
         .mode = S_IFDIR | 01777,
         .uid = root,
         .role = NodeRole::folder,
         .trusted = false},
        {.name = "file as folder", .mode = S_IFREG | 0755, .uid = root, .role = NodeRole::folder, .trusted = false},
    };
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::trusted_node(c.mode, c.uid, c.role, root), c.trusted);
    }
    // The owner is compared with the uid passed in, not with root: uid 1000 passes here and fails
    // in the table, where root is asked for.
    EXPECT_TRUE(detail::trusted_node(S_IFREG | 0755, 1000, NodeRole::program, 1000));
}

// A folder tree under the build folder, whose ancestors a root CI run owns
// and keeps closed; /tmp is world-writable and can never pass.
class InstallTree : public ::testing::Test {
protected:
    // Builds `root_`/bin/op, owned by root and closed to others, so that each test starts from an
    // installation that passes. A skip in here also keeps the test body from running.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to own the fixture files and change their owner";
        // `mkdtemp` writes the chosen name over the X's in place, so `pattern` must be a writable
        // string and holds the real path afterwards.
        std::string pattern = (fs::path(TAVELIN_BIN_DIR).parent_path() / "onepassword-verify-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The check under test looks at every folder above the program, so one open or foreign
        // ancestor would make each test fail for a reason outside the fixture. `root_` is already
        // set at this point, so a skip still gets the folder removed.
        for (fs::path dir = root_; dir != dir.root_path(); dir = dir.parent_path()) {
            struct stat info {};
            ASSERT_EQ(::stat(dir.c_str(), &info), 0);
            if (!detail::trusted_node(info.st_mode, info.st_uid, NodeRole::folder, 0))
                GTEST_SKIP() << dir << " is not a root-owned folder closed to group and others";
        }
        fs::create_directory(bin());
        // The modes of new files and folders depend on the umask, and a file made by a stream has
        // no execute bit, so both modes are set outright.
        fs::permissions(bin(), fs::perms(0755));
        std::ofstream(op()) << "#!/bin/sh\nexit 0\n";
        fs::permissions(op(), fs::perms(0755));
    }

    void TearDown() override
    {
        // `TearDown` runs after a skip as well. `root_` is empty if `SetUp` stopped before the
        // folder was made, and then there is nothing to remove.
        if (!root_.empty())
            fs::remove_all(root_);
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path op() const { return bin() / "op"; }

    fs::path root_;
};

TEST_F(InstallTree, AcceptsARootOwnedClosedInstallation)
{
    EXPECT_TRUE(verify_installation(op().string()));
}

TEST_F(InstallTree, RefusesAnOpenOrForeignFileOrFolder)
{
    struct Case {
        const char* name;
        fs::path node;
        fs::perms mode;
        uid_t owner;
    };
    // Each case spoils one thing, either the program or the folder holding it, while the path
    // checked is always the program's. The folder cases therefore pass or fail on the walk upwards
    // alone.
    const Case cases[] = {
        {"group-writable file", op(), fs::perms(0775), 0},     {"world-writable file", op(), fs::perms(0757), 0},
        {"file of another user", op(), fs::perms(0755), 4242}, {"file that cannot run", op(), fs::perms(0644), 0},
        {"group-writable folder", bin(), fs::perms(0775), 0},  {"folder of another user", bin(), fs::perms(0755), 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(c.node, c.mode);
        ASSERT_EQ(::chown(c.node.c_str(), c.owner, 0), 0);
        EXPECT_EQ(verify_installation(op().string()), tl::unexpected(OpError::NotSigned()));
        // Putting the node back and checking again shows that the change above was the sole cause
        // of the refusal, and gives the next case a good tree to start from.
        fs::permissions(c.node, fs::perms(0755));
        ASSERT_EQ(::chown(c.node.c_str(), 0, 0), 0);
        EXPECT_TRUE(verify_installation(op().string()));
    }
}

TEST_F(InstallTree, ChecksWhereALinkLeads)
{
    fs::create_symlink(op(), root_ / "link-to-op");
    EXPECT_TRUE(verify_installation((root_ / "link-to-op").string()));

    // The link itself may sit anywhere; what counts is the file it names.
    fs::path open_place = fs::temp_directory_path() / ("tavelin-op-" + std::to_string(::getpid()));
    fs::create_directories(open_place);
    std::ofstream(open_place / "op") << "#!/bin/sh\n";
    fs::permissions(open_place / "op", fs::perms(0755));
    fs::create_symlink(open_place / "op", bin() / "op-elsewhere");
    // The link sits in a folder that passes, but the walk starts from the resolved file and so
    // goes up through the temporary folder. The target exists, hence NotSigned and not
    // NotInstalled.
    EXPECT_EQ(verify_installation((bin() / "op-elsewhere").string()), tl::unexpected(OpError::NotSigned()));
    fs::remove_all(open_place);

    // A dangling link is a program that is gone.
    EXPECT_EQ(verify_installation((bin() / "op-elsewhere").string()), tl::unexpected(OpError::NotInstalled()));
    EXPECT_EQ(verify_installation((bin() / "missing").string()), tl::unexpected(OpError::NotInstalled()));
}

TEST(VerifyInstallationTest, RefusesAProgramUnderTmp)
{
    // Whoever runs the tests, /tmp lets others write, so nothing below it passes.
    fs::path dir = fs::temp_directory_path() / ("tavelin-verify-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "op") << "#!/bin/sh\n";
    fs::permissions(dir / "op", fs::perms(0755));
    fs::permissions(dir, fs::perms(0755));
    // Passing the current user as owner lets the program and its own folder pass, so the refusal
    // has to come from further up.
    EXPECT_EQ(verify_installation((dir / "op").string(), ::geteuid()), tl::unexpected(OpError::NotSigned()));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavelin::onepassword

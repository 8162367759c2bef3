/*
 * Runs the real runner against small shell scripts that stand in for `op` and checks what comes
 * back and what was started. The scripts leave traces in the fixture folder, such as arguments,
 * environment or process ids, which the tests read after the run. Most expectations compare one
 * string, the output or the error's display text, so success and failure share a form. Tests about
 * killing processes poll the recorded ids, because the end of the run is not by itself proof that
 * a process is gone.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/onepassword/fake_op_test.h"
#include "core/onepassword/onepassword.h"
#include "tests/support/files.h"
#include "tests/support/process_end.h"
#include "tests/support/scoped_environment.h"

namespace tavelin::onepassword {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavelin::test::ScopedEnvironment;
using test::read_file;
using test::write_file;
using testing::FakeOpTest;
using testing::split_nul;

// Records its arguments, one NUL-terminated entry each.
constexpr std::string_view record_args = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n";

// Covers bytes that a shell or a C string would spoil: quotes and spaces in an argument, an empty
// last argument, and a NUL in the output.
TEST_F(FakeOpTest, PassesTheArgumentsAsGivenAndReturnsTheOutput)
{
    CliRunner runner = runner_for(script("op", std::string(record_args) + "printf 'out \\000 put'\n"));
    std::vector<std::string> args = {"item", "get", "id with \"quotes\" and spaces", "--otp", ""};
    // The length is spelled out because the literal holds a NUL: "out ", the NUL and " put" make 9
    // bytes, and without the count the string would end after 4.
    EXPECT_EQ(outcome(runner, args), std::string("out \0 put", 9));
    EXPECT_EQ(split_nul(read_file(dir_ / "args")), args);
}

TEST_F(FakeOpTest, GivesOpOnlyHomeUserLangAndTmpdir)
{
    // The kernel's environ file shows the environment the shell was started with, so variables the
    // shell sets for itself do not blur the result. The path to cat is absolute since the script
    // gets no PATH.
    CliRunner runner = runner_for(script("op", "/bin/cat /proc/$$/environ > \"$d/env\"\n"));
    ScopedEnvironment environment;
    environment.set("HOME", "/home/ann");
    environment.set("USER", "ann");
    environment.set("LANG", "en_GB.UTF-8");
    // The first run has no TMPDIR, which shows that an unset variable yields no entry at all.
    environment.set("TMPDIR", nullptr);
    environment.set("PATH", "/usr/bin:/bin");
    environment.set("TAVELIN_MCP_SESSION_SECRET", "not for op");
    environment.set("OP_SESSION_x", "not for op either");

    ASSERT_EQ(outcome(runner, {"item", "list"}), "");
    std::vector<std::string> seen = split_nul(read_file(dir_ / "env"));
    // Sorted because the order of the entries is not part of what is promised.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"HOME=/home/ann", "LANG=en_GB.UTF-8", "USER=ann"}));

    // The same runner is used again: the environment is read at the time of the run, not when the
    // runner is made.
    environment.set("TMPDIR", "/var/tmp/ann");
    ASSERT_EQ(outcome(runner, {"item", "list"}), "");
    seen = split_nul(read_file(dir_ / "env"));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"HOME=/home/ann", "LANG=en_GB.UTF-8", "TMPDIR=/var/tmp/ann", "USER=ann"}));
}

TEST_F(FakeOpTest, ReadsLargeOutputAndErrorTogether)
{
    // Either stream alone overfills a pipe, so reading them one after the
    // other would leave op stuck writing.
    write_file(dir_ / "big", std::string(1 << 20, 'x') + "end");
    // Standard error is written in full before standard output begins, so a reader waiting for
    // output first would hang until the time limit. The "end" after the 1,048,576 filler bytes
    // shows that the tail arrives too.
    CliRunner runner = runner_for(script("op", "/bin/cat \"$d/big\" >&2\n/bin/cat \"$d/big\"\n"));
    EXPECT_EQ(outcome(runner, {}), read_file(dir_ / "big"));
}

struct EndingCase {
    const char* name;
    std::string_view body;
    std::string_view outcome;
};

TEST_F(FakeOpTest, ClassifiesEveryEndingButSuccessByStandardError)
{
    // The first case has alarming words on standard error but exit status 0, so they must be
    // ignored. The declined case also prints to standard output, and its exact outcome shows that
    // this text does not leak into the error. The case killed by a signal has no exit status and
    // is still judged by its message.
    constexpr EndingCase cases[] = {
        {.name = "success whatever stderr says",
         .body = "echo 'authorization declined; locked' >&2; printf '[]'; exit 0",
         .outcome = "[]"},
        {.name = "declined prompt",
         .body = "echo secret-output; echo '[ERROR] Authorization prompt DISMISSED' >&2; exit 1",
         .outcome = "error: the 1Password authorization prompt was declined"},
        {.name = "signed out",
         .body = "echo 'You are not currently signed in' >&2; exit 6",
         .outcome = "error: 1Password is locked or its CLI integration is off: unlock 1Password and turn on "
                    "\"Integrate with 1Password CLI\" in its Developer settings"},
        {.name = "no desktop app",
         .body = "echo 'connecting to desktop app: timeout' >&2; exit 1",
         .outcome = "error: 1Password is locked or its CLI integration is off: unlock 1Password and turn on "
                    "\"Integrate with 1Password CLI\" in its Developer settings"},
        {.name = "other failure",
         .body = "echo 'item not found' >&2; exit 1",
         .outcome = "error: 1Password CLI failed: op exited with an error"},
        {.name = "silent failure", .body = "exit 3", .outcome = "error: 1Password CLI failed: op exited with an error"},
        {.name = "killed by a signal",
         .body = "echo 'locked' >&2; kill -9 $$",
         .outcome = "error: 1Password is locked or its CLI integration is off: unlock 1Password and turn on "
                    "\"Integrate with 1Password CLI\" in its Developer settings"},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index, giving scripts op-0 to
        // op-6, a file of its own for each case.
        CliRunner runner = runner_for(script(std::string("op-") + std::to_string(&c - cases), c.body));
        EXPECT_EQ(outcome(runner, {}), c.outcome);
    }
}

TEST_F(FakeOpTest, TimeLimitKillsOpAndWhatItStarted)
{
    // The script starts a background sleep and waits for it, so two processes are alive when the
    // limit strikes. Both ids must be on disk within the 300 ms, as stoi below throws on text
    // without a number.
    CliRunner runner = runner_for(
        script("op", "echo $$ > \"$d/pid\"\n/bin/sleep 60 &\necho $! > \"$d/child\"\necho partial\nwait\n"), 300ms);
    EXPECT_EQ(outcome(runner, {}),
              "error: 1Password did not answer within 60 seconds (was the unlock prompt dismissed?)");
    pid_t op = std::stoi(read_file(dir_ / "pid"));
    pid_t child = std::stoi(read_file(dir_ / "child"));
    EXPECT_TRUE(test::ended_within(op, testing::finish_limit));
    EXPECT_TRUE(test::ended_within(child, testing::finish_limit));
}

TEST_F(FakeOpTest, AbandoningARunKillsOp)
{
    // With exec the sleep takes over the shell's process id, so the id written before it names the
    // process that has to die.
    CliRunner runner = runner_for(script("op", "echo $$ > \"$d/pid\"\nexec /bin/sleep 60\n"));
    // Abandoned once op runs.
    pid_t op = 0;
    base::CancellationToken abandon;
    // This thread is held by block_on, so a second one waits for the id to appear and then
    // cancels. Cancelling earlier could end the run before `op` had started, and the test would
    // prove nothing.
    std::thread watcher([&] {
        std::istringstream(test::wait_for_line(dir_ / "pid", testing::finish_limit)) >> op;
        abandon.cancel();
    });
    std::optional<OpResult<base::Secret>> result = block_on(base::with_cancellation(runner.run({}), abandon));
    // The join comes before `op` is read, since the watcher thread writes it. An empty optional
    // then means that the run was cancelled and produced no result.
    watcher.join();
    EXPECT_FALSE(result);
    ASSERT_NE(op, 0) << "op wrote no pid";
    EXPECT_TRUE(test::ended_within(op, testing::finish_limit));
}

TEST_F(FakeOpTest, AFailedCheckStartsNothing)
{
    std::string op = script("op", "echo started > \"$d/started\"\n");
    std::vector<std::string> checked;
    CliConfig config = config_for(op);
    // The stub notes the path it was given and refuses, which ties the refusal to the program that
    // would have been started.
    config.verify = [&checked](const std::string& path) -> OpResult<void> {
        checked.push_back(path);
        return tl::unexpected(OpError::NotSigned());
    };
    std::optional<CliRunner> refused = CliRunner::locate(config);
    ASSERT_TRUE(refused);
    EXPECT_EQ(outcome(*refused, {}),
              "error: the installed 1Password CLI is not signed by AgileBits (team 2BUA8C4S2C); reinstall it from "
              "1Password or Homebrew");
    // One entry: locating does not call the check, and the single run calls it once.
    EXPECT_EQ(checked, std::vector<std::string>{op});

    // The product's own check refuses a program in a folder others may write to.
    std::optional<CliRunner> real_check = CliRunner::locate({.places = {op}});
    ASSERT_TRUE(real_check);
    EXPECT_EQ(block_on(real_check->run({})), tl::unexpected(OpError::NotSigned()));
    // The script would have created this file, so its absence covers both refused runs.
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

TEST_F(FakeOpTest, StartFailuresAreNamed)
{
    std::string gone = script("op-gone", "exit 0\n");
    CliRunner gone_runner = runner_for(gone);
    // Removed only after the runner was made, so locating succeeds and the start itself finds
    // nothing.
    fs::remove(gone);
    EXPECT_EQ(block_on(gone_runner.run({})), tl::unexpected(OpError::NotInstalled()));

    std::string plain = script("op-plain", "exit 0\n");
    // Still a regular file, which is all that locating asks for; the missing execute permission
    // shows up only at the start.
    fs::permissions(plain, fs::perms(0644));
    CliRunner plain_runner = runner_for(plain);
    EXPECT_EQ(block_on(plain_runner.run({})), tl::unexpected(OpError::Failed(op_step::could_not_start)));
}

TEST_F(FakeOpTest, LocatesTheFirstRegularFileAndKeepsItsRealPath)
{
    // Made canonical because the temp folder may itself lie behind a symbolic link, and the runner
    // reports the resolved path.
    std::string real = fs::canonical(script("real-op", "exit 0\n")).string();
    std::string other = fs::canonical(script("other-op", "exit 0\n")).string();
    fs::create_symlink(real, dir_ / "linked-op");
    fs::create_directory(dir_ / "dir-op");

    struct Case {
        std::vector<std::string> places;
        std::optional<std::string> path;
    };
    const std::string dir = dir_.string();
    // In the first case the missing file is skipped and the link gives its target's path, not its
    // own. The second shows that order decides between two good files, the third that a directory
    // is passed over.
    const Case cases[] = {
        {{dir + "/missing", dir + "/linked-op", other}, real},
        {{other, real}, other},
        {{dir + "/dir-op", dir + "/missing", other}, other},
        {{dir + "/dir-op", dir + "/missing"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.places.empty() ? "no places" : c.places.front());
        CliConfig config = config_for("");
        config.places = c.places;
        std::optional<CliRunner> runner = CliRunner::locate(config);
        // An assertion, so that the path is compared only when both sides have one.
        ASSERT_EQ(runner.has_value(), c.path.has_value());
        if (runner) {
            EXPECT_EQ(runner->path(), *c.path);
        }
    }
}

TEST_F(FakeOpTest, WithoutOpEveryOperationFailsAtOnce)
{
    OnePassword missing = OnePassword::cli({.places = {(dir_ / "missing").string()}});
    EXPECT_NE(dynamic_cast<const Missing*>(&missing.runner()), nullptr);
    EXPECT_EQ(block_on(missing.logins_for("https://example.com")), tl::unexpected(OpError::NotInstalled()));
    OpResult<Credentials> credentials = block_on(missing.credentials("id", true));
    EXPECT_EQ(credentials.error(), OpError::NotInstalled());
}

}  // namespace
}  // namespace tavelin::onepassword

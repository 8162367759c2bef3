/*
 * Starts real /bin/sh children and checks their pipes, exit statuses, start errors, time limit and
 * the killing of process groups. Some tests drive ChildProcess by hand, from spawn through the
 * taken descriptors to the wait and the reap; others go through run_child, which shell() wraps for
 * a script and run_here() drives to its end on the calling thread. A script that leaves a
 * background process writes that process's pid to a file in a temporary folder, so the test can
 * look for it after its parent is gone.
 */
#include "core/base/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/base/files.h"
#include "tests/support/interrupted.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace tavelin::base {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine may be slow to start a shell.
constexpr auto finish_limit = 30s;

// Runs `task` to its end on a private io_context on this thread: the helper
// needs no Runtime.
template <class T>
T run_here(Task<T> task)
{
    boost::asio::io_context context;
    // co_spawn only queues the task; run() then executes it and returns when no work is left, so
    // the future is ready by get(), which rethrows whatever the task threw.
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return future.get();
}

// Gives 0 when the file is missing or holds no number: a stream that failed to open leaves the
// initial value alone.
pid_t read_pid(const std::filesystem::path& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

Task<ChildRun> shell(std::string script, RunOptions options, std::chrono::steady_clock::duration limit = finish_limit)
{
    return run_child("/bin/sh", {"-c", std::move(script)}, {}, limit, options);
}

TEST(ChildProcessTest, PipesAllThreeStreams)
{
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"}, {},
                                     {.input = ChildStream::pipe});
    ASSERT_TRUE(child);
    int input = child->take_input();
    int output = child->take_output();
    int errors = child->take_errors();
    EXPECT_EQ(child->take_input(), -1);
    ASSERT_EQ(::write(input, "hi\n", 3), 3);
    ::close(input);
    // Reading one pipe to its end before the other works because these few bytes fit in the error
    // pipe's buffer; a child that filled it would block and never end its output.
    EXPECT_EQ(read_all<std::string>(output).value(), "got hi\n");
    EXPECT_EQ(read_all<std::string>(errors).value(), "oops\n");
    ::close(output);
    ::close(errors);
    // Waiting leaves the child unreaped, so reap() can still fetch its status.
    EXPECT_TRUE(run_here(child->wait_exited()));
    std::optional<int> status = child->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ChildProcessTest, AMissingProgramGivesItsErrno)
{
    auto child = ChildProcess::spawn("/nonexistent/program", {}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ENOENT);
    ChildRun run = run_here(run_child("/nonexistent/program", {}, {}, finish_limit));
    EXPECT_EQ(run.ending, ChildRun::Ending::not_started);
    EXPECT_EQ(run.start_error, ENOENT);
}

TEST(ChildProcessTest, DroppingAnUnreapedChildEndsItsGroup)
{
    test::TempDir dir;
    // The pid is written before "ready", so reading that line proves the file is complete; the
    // final wait keeps the shell alive as the group's leader.
    std::string script = "/bin/sleep 60 & echo $! > '" + (dir.path() / "child").string() + "'; echo ready; wait";
    pid_t leader = 0;
    {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, {}, {.errors = ChildStream::null});
        ASSERT_TRUE(child);
        leader = child->pid();
        int output = child->take_output();
        char ready[6];
        ASSERT_EQ(::tavelin::test::retry_interrupted([&] { return ::read(output, ready, sizeof ready); }), 6);
        ::close(output);
    }
    // The leader was reaped by the destructor, so it is gone already.
    EXPECT_NE(::kill(leader, 0), 0);
    EXPECT_TRUE(test::ended_within(read_pid(dir.path() / "child"), finish_limit));
}

TEST(ChildProcessTest, LeftoversAreKilledOnlyWhenAsked)
{
    for (Leftovers leftovers : {Leftovers::keep, Leftovers::kill}) {
        SCOPED_TRACE(leftovers == Leftovers::kill ? "kill" : "keep");
        test::TempDir dir;
        // The sleep gives up the inherited pipes; holding them open, it would keep run_child
        // waiting for the streams to end until the limit.
        std::string script = "/bin/sleep 60 >/dev/null 2>&1 & echo $! > '" + (dir.path() / "child").string() +
                             "'; echo done";
        ChildRun run = run_here(shell(script, {.leftovers = leftovers}));
        ASSERT_EQ(run.ending, ChildRun::Ending::finished);
        EXPECT_EQ(run.output.view(), "done\n");
        pid_t left = read_pid(dir.path() / "child");
        // Signalling pid 0 would reach the test's own process group.
        ASSERT_GT(left, 0);
        if (leftovers == Leftovers::kill) {
            EXPECT_TRUE(test::ended_within(left, finish_limit));
        } else {
            EXPECT_EQ(::kill(left, 0), 0);
            ::kill(left, SIGKILL);
        }
    }
}

TEST(ChildProcessTest, ErrorsAreCapturedOrSentNowhere)
{
    ChildRun captured = run_here(shell("echo out; echo err >&2", {}));
    EXPECT_EQ(captured.output.view(), "out\n");
    EXPECT_EQ(captured.errors.view(), "err\n");
    ChildRun dropped = run_here(shell("echo out; echo err >&2", {.errors = ChildStream::null}));
    EXPECT_EQ(dropped.output.view(), "out\n");
    EXPECT_EQ(dropped.errors.view(), "");
    EXPECT_EQ(dropped.ending, ChildRun::Ending::finished);
}

TEST(ChildProcessTest, TimeLimitKillsTheGroupAndDropsOutput)
{
    test::TempDir dir;
    std::string script = "echo $$ > '" + (dir.path() / "pid").string() + "'; echo partial; /bin/sleep 60";
    ChildRun run = run_here(shell(script, {}, 200ms));
    EXPECT_EQ(run.ending, ChildRun::Ending::timed_out);
    EXPECT_EQ(run.output.view(), "");
    // On a loaded machine the limit may pass before the shell wrote its pid.
    if (pid_t pid = read_pid(dir.path() / "pid"); pid > 0) {
        // run_child has reaped the shell, so its pid no longer names a process.
        EXPECT_NE(::kill(pid, 0), 0);
    }
}

}  // namespace
}  // namespace tavelin::base

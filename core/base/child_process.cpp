/*
 * Starts a program in a process group of its own, with each standard stream on a pipe or on
 * /dev/null, and collects its output and exit status. run_child spawns the child, reads its
 * streams and watches for its exit at the same time under a limit, then reaps it. Seeing the exit
 * and reaping are separate steps: in between, the group can still be signalled under an id that
 * cannot have been reused. A ChildProcess owns its pidfd and the pipe ends nobody has taken, and
 * its destructor ends a child that was not reaped.
 */
#include "core/base/child_process.h"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavelin::base {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Used only when there is no pidfd; an exit may then be noticed about this much late.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// Owns one descriptor, with -1 for none. It can be moved but not copied, so early returns in
// make_pipe and spawn close what was opened, once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// A pipe for one of the child's streams: `parent` is our end, `child` the end
// the child gets as its stream. Both are close-on-exec; the child's copy made
// by dup2 is not.
struct StreamPipe {
    Fd parent;
    Fd child;
};

tl::expected<StreamPipe, int> make_pipe(bool child_reads)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return tl::unexpected(errno);
    // pipe2 puts the read end first. The parent keeps the opposite end to the one the child uses.
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    if (child_reads)
        return StreamPipe{std::move(write_end), std::move(read_end)};
    return StreamPipe{std::move(read_end), std::move(write_end)};
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must stay alive and unchanged while the list is in use.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

void connect(posix_spawn_file_actions_t& actions, const std::optional<StreamPipe>& pipe, int stream, int null_mode)
{
    if (pipe)
        ::posix_spawn_file_actions_adddup2(&actions, pipe->child.get(), stream);
    else
        ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", null_mode, 0);
}

}  // namespace

tl::expected<ChildProcess, int> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                    const std::vector<std::string>& environment, ChildStreams streams)
{
    // Until release() is called below, these own both ends of each pipe, so a failed spawn closes
    // them all.
    std::optional<StreamPipe> input, output, errors;
    for (auto [pipe, mode, child_reads] :
         {std::tuple{&input, streams.input, true}, std::tuple{&output, streams.output, false},
          std::tuple{&errors, streams.errors, false}}) {
        if (mode != ChildStream::pipe)
            continue;
        tl::expected<StreamPipe, int> made = make_pipe(child_reads);
        if (!made)
            return tl::unexpected(made.error());
        pipe->emplace(std::move(*made));
    }

    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(program);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    // A copy, because envp needs pointers to writable characters and the caller's strings are
    // const.
    std::vector<std::string> environment_texts = environment;
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(environment_texts);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    connect(actions, input, STDIN_FILENO, O_RDONLY);
    connect(actions, output, STDOUT_FILENO, O_WRONLY);
    connect(actions, errors, STDERR_FILENO, O_WRONLY);
    // Descriptors another thread opened without close-on-exec stay with us.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The core's threads may block or ignore signals; the child starts clean.
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Returns the error number itself instead of setting errno. PATH is not searched, so `program`
    // must be a path.
    int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0)
        return tl::unexpected(result);

    ChildProcess child;
    // From here on the destructor is responsible for the process. If pidfd_open fails, pidfd_ is
    // -1 and wait_exited falls back to polling.
    child.pid_ = pid;
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Only the child may keep the other ends, or reads would never see the end.
    child.input_ = input ? input->parent.release() : -1;
    child.output_ = output ? output->parent.release() : -1;
    child.errors_ = errors ? errors->parent.release() : -1;
    return child;
}

// Leaves the source with no process and no descriptors, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1))
{
}

// Dropping an unreaped child kills its whole group, then blocks until the child itself is
// collected, so no zombie remains. A child that should finish its work must be waited for first.
ChildProcess::~ChildProcess()
{
    for (int fd : {pidfd_, input_, output_, errors_}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (pid_ <= 0 || reaped_)
        return;
    kill_group(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

// Hands the descriptor to the caller, who must close it; a second call gives -1. The other two
// take functions work alike.
int ChildProcess::take_input()
{
    return std::exchange(input_, -1);
}

int ChildProcess::take_output()
{
    return std::exchange(output_, -1);
}

int ChildProcess::take_errors()
{
    return std::exchange(errors_, -1);
}

// A negative pid addresses the group. spawn made the child its leader, so the group id equals
// pid_, and descendants that stayed in the group get the signal too.
void ChildProcess::kill_group(int signal) const
{
    // Once reaped, the group id may already name someone else's group.
    if (pid_ > 0 && !reaped_)
        ::kill(-pid_, signal);
}

// Woken by the pidfd, or, on kernels without pidfds, by polling, which needs
// no SIGCHLD handler that other code could be relying on.
Task<bool> ChildProcess::wait_exited()
{
    auto executor = co_await asio::this_coro::executor;
    // Exactly one of these two is set, and the loop below sleeps on that one.
    std::optional<asio::posix::stream_descriptor> watch;
    std::optional<asio::steady_timer> timer;
    if (pidfd_ >= 0) {
        // The descriptor stays ours; the watch gets a copy of its own.
        int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            co_return false;
        watch.emplace(executor, copy);
    } else {
        timer.emplace(executor);
    }
    for (;;) {
        // Zeroed because waitid with WNOHANG also succeeds when nothing has exited; si_pid then
        // stays 0 and does not match pid_. Checking before sleeping finds a child that has already
        // ended without a wait.
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, so its ids stay reserved for kill_group.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            co_return false;
        }
        if (info.si_pid == pid_)
            co_return true;
        boost::system::error_code error;
        if (watch) {
            std::tie(error) = co_await watch->async_wait(asio::posix::descriptor_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
        } else {
            timer->expires_after(poll_interval);
            std::tie(error) = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Cancellation leaves as an exception, while a wait that failed gives false; wait_exit
        // records the two differently.
        if (error == asio::error::operation_aborted)
            throw boost::system::system_error(error);
        if (error)
            co_return false;
    }
}

// Blocks until the child ends, so call it after wait_exited has returned true. Success frees the
// pid and turns kill_group into a no-op; on failure reaped_ stays false and the destructor tries
// again.
std::optional<int> ChildProcess::reap()
{
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            return status;
        }
        if (errno != EINTR)
            return std::nullopt;
    }
}

namespace {

// Shared by the coroutines that collect runs and read by run_child once they are done. They report
// trouble here rather than by throwing.
struct Collected {
    bool exited = false;
    bool failed = false;       // reading or waiting went wrong
    bool interrupted = false;  // cancelled before the end
};

Task<void> read_stream(asio::posix::stream_descriptor* stream, Secret& sink, Collected& state)
{
    if (stream == nullptr)
        co_return;
    // Wiped when released, on every way out of the coroutine.
    std::vector<char, WipingAllocator<char>> chunk(16384);
    try {
        for (;;) {
            auto [error, n] =
                co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            // Appended before the error is looked at, so bytes that were read are kept whatever
            // ended the read.
            sink.append(std::string_view(chunk.data(), n));
            if (error == asio::error::eof)
                co_return;
            if (error == asio::error::operation_aborted) {
                state.interrupted = true;
                co_return;
            }
            if (error) {
                state.failed = true;
                co_return;
            }
        }
    } catch (const boost::system::system_error&) {
        // A cancellation that came between two reads.
        state.interrupted = true;
    }
}

Task<void> wait_exit(ChildProcess& child, Collected& state)
{
    try {
        state.exited = co_await child.wait_exited();
        if (!state.exited)
            state.failed = true;
    } catch (const boost::system::system_error&) {
        state.interrupted = true;
    }
}

Task<void> collect(asio::posix::stream_descriptor* output, asio::posix::stream_descriptor* errors, ChildProcess& child,
                   ChildRun& run, Collected& state)
{
    // Runs all three together and finishes when each has. Reading during the wait matters: a child
    // that fills a pipe would block and never exit. End of file comes only when every holder of
    // the write end has closed it, so a descendant that inherited the stream can keep this going
    // after the child has exited.
    co_await (read_stream(output, run.output, state) && read_stream(errors, run.errors, state) &&
              wait_exit(child, state));
}

}  // namespace

// Takes its strings by value, since a coroutine may outlive the caller's arguments. How the run
// went is told by start_error and `ending`.
Task<ChildRun> run_child(std::string path, std::vector<std::string> args, std::vector<std::string> environment,
                         std::chrono::steady_clock::duration limit, RunOptions options)
{
    ChildRun run;
    tl::expected<ChildProcess, int> child = ChildProcess::spawn(
        path, args, environment, {.input = ChildStream::null, .output = ChildStream::pipe, .errors = options.errors});
    if (!child) {
        run.start_error = child.error();
        co_return run;
    }

    auto executor = co_await asio::this_coro::executor;
    // The stream objects now own these descriptors, so the child's destructor will not close them
    // as well.
    asio::posix::stream_descriptor output(executor, child->take_output());
    std::optional<asio::posix::stream_descriptor> errors;
    if (int fd = child->take_errors(); fd >= 0)
        errors.emplace(executor, fd);

    Collected state;
    bool in_time = co_await with_timeout(collect(&output, errors ? &*errors : nullptr, *child, run, state), limit);
    if (!in_time) {
        // The group goes, not just the child, and partial output is discarded.
        child->kill_group(SIGKILL);
        run.output.clear();
        run.errors.clear();
        // Reaped by the destructor, at once once it has exited.
        try {
            co_await child->wait_exited();
        } catch (const boost::system::system_error&) {
        }
        run.ending = ChildRun::Ending::timed_out;
        co_return run;
    }
    // Cancellation inside collect ends up here as a flag. Output read so far stays in `run`, and
    // the child's destructor kills and reaps what is left.
    if (state.failed || state.interrupted || !state.exited) {
        run.ending = ChildRun::Ending::wait_failed;
        co_return run;
    }
    // Must come after the exit was seen and before reap(), because kill_group does nothing once
    // the child is reaped. The child's own status is already fixed, so the signal cannot change
    // it.
    if (options.leftovers == Leftovers::kill)
        child->kill_group(SIGKILL);
    std::optional<int> status = child->reap();
    if (!status) {
        run.ending = ChildRun::Ending::wait_failed;
        co_return run;
    }
    run.ending = ChildRun::Ending::finished;
    // The raw status from waitpid, to be taken apart with WIFEXITED and its kin: on Linux, exit
    // code 3 arrives as 768.
    run.wait_status = *status;
    co_return run;
}

}  // namespace tavelin::base

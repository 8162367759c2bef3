#include "core/onepassword/child_process.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/runtime.h"

namespace tavelin::onepassword::detail {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto poll_interval = std::chrono::milliseconds(10);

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

// The child from its start until it is reaped. Leaving it unreaped kills its
// group first, so no abandoned run leaves a process behind.
struct Child {
    pid_t pid = -1;
    bool reaped = false;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid <= 0 || reaped)
            return;
        kill_group();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // The group outlives its leader while a member lives, and its id is not
    // handed to a new process meanwhile, so this also reaches what the child
    // left running after it exited.
    void kill_group() const { ::kill(-pid, SIGKILL); }
};

struct Collected {
    int wait_status = 0;
    bool failed = false;       // reading or waiting went wrong
    bool interrupted = false;  // cancelled before the end
};

asio::awaitable<void> read_stream(asio::posix::stream_descriptor& stream, base::Secret& sink, Collected& state)
{
    // Wiped when released, on every way out of the coroutine.
    std::vector<char, base::WipingAllocator<char>> chunk(16384);
    try {
        for (;;) {
            auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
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

// Reaps the child once it has exited: woken by its pidfd, or, on kernels
// without pidfds, by polling, which needs no SIGCHLD handler that other code
// could be relying on.
asio::awaitable<void> wait_exit(Child& child, asio::posix::stream_descriptor* pidfd, Collected& state)
{
    try {
        std::optional<asio::steady_timer> timer;
        for (;;) {
            pid_t reaped = ::waitpid(child.pid, &state.wait_status, WNOHANG);
            if (reaped == child.pid) {
                child.reaped = true;
                co_return;
            }
            if (reaped < 0 && errno != EINTR) {
                state.failed = true;
                co_return;
            }
            if (reaped < 0)
                continue;
            boost::system::error_code error;
            if (pidfd != nullptr) {
                std::tie(error) = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                                             asio::as_tuple(asio::use_awaitable));
            } else {
                if (!timer)
                    timer.emplace(co_await asio::this_coro::executor);
                timer->expires_after(poll_interval);
                std::tie(error) = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (error) {
                (error == asio::error::operation_aborted ? state.interrupted : state.failed) = true;
                co_return;
            }
        }
    } catch (const boost::system::system_error&) {
        state.interrupted = true;
    }
}

asio::awaitable<void> collect(asio::posix::stream_descriptor& output, asio::posix::stream_descriptor& errors,
                              Child& child, asio::posix::stream_descriptor* pidfd, ChildRun& run,
                              Collected& state)
{
    co_await (read_stream(output, run.output, state) && read_stream(errors, run.errors, state) &&
              wait_exit(child, pidfd, state));
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Starts the child; returns its pid, or the errno of the failure.
tl::expected<pid_t, int> spawn(std::string& path, std::vector<std::string>& args,
                               std::vector<std::string>& environment, int output, int errors)
{
    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(path);
    for (std::string& arg : args)
        argv_texts.push_back(std::move(arg));
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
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
    int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0)
        return tl::unexpected(result);
    return pid;
}

}  // namespace

asio::awaitable<ChildRun> run_child(std::string path, std::vector<std::string> args,
                                    std::vector<std::string> environment, std::chrono::steady_clock::duration limit)
{
    ChildRun run;
    int output_pipe[2];
    int errors_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
        run.start_error = errno;
        co_return run;
    }
    Fd output_read(output_pipe[0]);
    Fd output_write(output_pipe[1]);
    if (::pipe2(errors_pipe, O_CLOEXEC) != 0) {
        run.start_error = errno;
        co_return run;
    }
    Fd errors_read(errors_pipe[0]);
    Fd errors_write(errors_pipe[1]);

    tl::expected<pid_t, int> pid = spawn(path, args, environment, output_write.get(), errors_write.get());
    if (!pid) {
        run.start_error = pid.error();
        co_return run;
    }
    Child child;
    child.pid = *pid;
    // Only the child may hold the write ends, or the reads would never end.
    output_write.reset();
    errors_write.reset();

    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor output(executor, output_read.release());
    asio::posix::stream_descriptor errors(executor, errors_read.release());
    std::optional<asio::posix::stream_descriptor> pidfd;
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)); fd >= 0)
        pidfd.emplace(executor, fd);
    asio::posix::stream_descriptor* exit_watch = pidfd ? &*pidfd : nullptr;

    Collected state;
    bool in_time = co_await base::with_timeout(collect(output, errors, child, exit_watch, run, state), limit);
    if (!in_time) {
        child.kill_group();
        run.output.clear();
        run.errors.clear();
        if (!child.reaped) {
            Collected reaping;
            co_await wait_exit(child, exit_watch, reaping);
        }
        run.ending = ChildRun::Ending::timed_out;
        co_return run;
    }
    if (state.failed || state.interrupted || !child.reaped) {
        run.ending = ChildRun::Ending::wait_failed;
        co_return run;
    }
    run.ending = ChildRun::Ending::finished;
    run.wait_status = state.wait_status;
    co_return run;
}

}  // namespace tavelin::onepassword::detail

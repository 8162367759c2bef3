#include "core/mcp/bin/bridge.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/interrupted.h"

namespace tavelin::mcp::bridge {
namespace {

using namespace std::chrono_literals;

// Bounds a whole run in run_bridge, and each wait for an answer in the test that talks to the
// bridge round by round. It only limits how long a hang lasts; a run that ends normally does not
// wait for it.
constexpr auto run_deadline = 30s;

// Spelled out here rather than taken from the code, so a changed byte shows.
const std::string usage = "Usage: tavelin-mcp [--socket PATH] [--session ID]\n"
                          "\n"
                          "Forward MCP traffic between stdio and the tavelin app.\n"
                          "\n"
                          "  --socket PATH  the app's MCP socket (default: ~/.local/share/tavelin/mcp.sock)\n"
                          "  --session ID   act for one tavelin agent chat: open its tabs and see only them\n"
                          "\n"
                          "tavelin sets TAVELIN_MCP_SESSION_SECRET for the sessions it launches; --session\n"
                          "acts as such a session only with it.\n";

// Exactly 64 characters with both upper-case and lower-case hex digits, so the accepted case
// covers both. substr(1) of it gives the 63-digit value that must be refused.
const std::string secret = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";
// The refusal texts carry the program prefix and the newline because stderr is compared whole.
// When both values are refused, the session line comes before the secret line.
const std::string session_refused = "tavelin-mcp: --session must be 1-128 letters, digits, '-', '_' or '.'\n";
const std::string secret_refused = "tavelin-mcp: TAVELIN_MCP_SESSION_SECRET must be 64 hex characters\n";
// Printed with exit status 1 when the app closes the connection before sending anything back.
const std::string no_answer = "tavelin-mcp: tavelin closed the connection without answering (session refused?)\n";

// Sole owner of a file descriptor, with -1 meaning that it holds none. It can be moved but not
// copied, since two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // The descriptor held so far is closed first; otherwise assigning over it would leak it.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // May be called repeatedly: after the first call fd_ is -1 and the close is skipped. Tests
    // also call it early on purpose, because closing a pipe end is how the other side learns that
    // the stream has ended.
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Linux limits socket paths to 108 bytes, so the folders stay short.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tvl-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = pattern;
    }
    ~TempDir()
    {
        // The overload taking an error code keeps a filesystem error during cleanup from being
        // thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

sockaddr_un address_of(const std::string& path)
{
    // Zeroed first, and at most 107 of the 108 path bytes are copied below, so the path stays
    // NUL-terminated. A longer path is reported as a test failure and cut short, not written past
    // the array.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// Leaves a socket file behind that nothing listens on, as a crashed app would.
void make_stale_socket(const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Closing a bound Unix socket does not remove its file. When fd goes out of scope the path
    // therefore still exists with no listener behind it, and a connect fails with "Connection
    // refused" instead of "No such file or directory".
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
}

// Blocks until the peer ends its stream. A read error ends the loop as well and returns what came
// so far, so callers notice trouble by comparing the bytes.
std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::tavelin::test::retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); })) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Reads one byte at a time so that nothing after the newline is taken from the stream; a handler
// can go on with read_to_end and still see the rest. The newline is part of the result, and a
// stream that ends early gives the partial line.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::tavelin::test::retry_interrupted([&] { return ::read(fd, &c, 1); }) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

// Repeats because send may accept only part of the bytes. MSG_NOSIGNAL turns a vanished peer into
// an error instead of a SIGPIPE, and on an error the rest is dropped silently, which the tests see
// as missing output.
void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The app's side: a listening Unix socket whose connections are served one at
// a time on a thread by `handler`, which returns the bytes it received.
class AppSocket {
public:
    using Handler = std::function<std::string(int connection)>;

    // The socket is bound and listening before the constructor returns, so a bridge started
    // afterwards can connect even if the thread has not run yet; the kernel queues the connection
    // until it is accepted.
    AppSocket(const std::string& path, Handler handler) : handler_(std::move(handler))
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = address_of(path);
        int wake[2];
        // On failure no thread is started, so stop() has nothing to join and returns an empty
        // list.
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot serve " << path << ": " << std::strerror(errno);
            return;
        }
        wake_read_ = Fd(wake[0]);
        wake_write_ = Fd(wake[1]);
        // Started last, because serve() uses the listener and the wake pipe from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    // Needed when a failed ASSERT leaves a test before its own stop(): destroying a std::thread
    // that is still joinable terminates the process.
    ~AppSocket() { stop(); }

    // Serves every connection already made, stops, and returns what each sent.
    std::vector<std::string> stop()
    {
        // Makes a second call harmless: after a join the thread is no longer joinable, so the
        // destructor following an explicit stop() does nothing more. received_ needs no lock
        // because it is read only once the thread that fills it has ended.
        if (thread_.joinable()) {
            const char c = 0;
            (void)!::write(wake_write_.get(), &c, 1);
            thread_.join();
        }
        return received_;
    }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            // After a failed poll, such as one interrupted by a signal, revents holds no usable
            // result, so the wait starts again.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // The listener is looked at before the wake pipe, which is what lets stop() serve
            // connections that are already queued. The wake byte is not read, so the pipe stays
            // readable: with one connection waiting, the first pass serves it and the next pass
            // returns.
            if (fds[0].revents & POLLIN) {
                // The connection closes at the end of this block, right after the handler returns.
                // Returning from a handler is thus how a test makes the app hang up.
                Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection)
                    received_.push_back(handler_(connection.get()));
            } else if (fds[1].revents) {
                return;
            }
        }
    }

    // Runs on the serving thread. While it blocks, no other connection is accepted and stop()
    // waits for it.
    Handler handler_;
    Fd listener_;
    Fd wake_read_;
    Fd wake_write_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// keep_open holds the write end of the stdin pipe until run_bridge returns. The bridge then sees
// no end of input, and something else has to end the run.
enum class InputEnd { close_after_input, keep_open };

// Everything run_bridge needs for one start, with defaults that give no arguments, an empty
// environment and a stdin that ends at once. The environment is passed as it stands and nothing is
// inherited from the test process, so a HOME set on the test machine cannot change a result.
struct Launch {
    std::vector<std::string> arguments{};
    std::vector<std::string> environment{};
    std::string working_directory{};
    std::string input{};  // written to a pipe on stdin...
    InputEnd input_end = InputEnd::close_after_input;
    std::string input_file{};        // ...unless this names a file to read instead
    bool close_output = false;       // the agent has closed the bridge's stdout
    bool nonblocking_pipes = false;  // the agent made the bridge's stdin and stdout non-blocking
};

// A status of -1 means that the program could not be started.
struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string output;
    std::string error;
};

// Both ends close on exec; the child gets its end through dup2.
void make_pipe(Fd (&ends)[2])
{
    int fds[2];
    // Without close-on-exec the child would also inherit the write end of its own stdin pipe, and
    // closing the parent's copy would no longer give it an end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    ends[0] = Fd(fds[0]);
    ends[1] = Fd(fds[1]);
}

// Appends what one read gives to `text`; closes `fd` at its end.
void drain(Fd& fd, short revents, std::string& text)
{
    // Any event counts, not just POLLIN: a hang-up without data is found by the read returning 0.
    // An fd that is already closed is skipped.
    if (!fd || revents == 0)
        return;
    char buffer[65536];
    // One read per poll event, since the descriptor is blocking and a second read could hang past
    // the deadline. Errors other than EINTR close it below, so that the loop in run_bridge can
    // end.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
        fd.reset();
}

// Runs the real tavelin-mcp with exactly `launch.environment`, feeding its
// stdin and collecting its stdout and stderr until it ends; kills it and fails
// when it takes longer than the deadline.
Outcome run_bridge(const Launch& launch)
{
    // Without this, writing input to a bridge that has already exited would kill the test process
    // instead of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string program = std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp";
    Fd in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // Closing the only read end before the start makes the bridge's first write to stdout fail.
    // The loop below then runs on stderr alone.
    if (launch.close_output)
        out[0].reset();
    // O_NONBLOCK belongs to the open file description, which dup2 shares, so setting it here also
    // applies to the child's stdin and stdout. The parent's ends of the pipes are separate
    // descriptions and are not affected.
    if (launch.nonblocking_pipes) {
        ::fcntl(in[0].get(), F_SETFL, O_NONBLOCK);
        ::fcntl(out[1].get(), F_SETFL, O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.input_file.empty())
        posix_spawn_file_actions_adddup2(&actions, in[0].get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, launch.input_file.c_str(), O_RDONLY, 0);
    // dup2 gives the child descriptors without the close-on-exec flag, so these survive the exec
    // while the pipe ends they came from do not.
    posix_spawn_file_actions_adddup2(&actions, out[1].get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1].get(), STDERR_FILENO);
    // File actions run in the order they were added, so a relative input_file would be opened
    // before the change of directory.
    if (!launch.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());

    // The argument and environment arrays only borrow pointers from program and launch, so both
    // must stay unchanged until posix_spawn returns. Each array ends with a null pointer, as exec
    // requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : launch.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : launch.environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, which is why the
    // message below uses the result.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. With out[1] or err[1] still open here,
    // reading would not reach an end after the bridge exits, and the run would last until the
    // deadline.
    in[0].reset();
    out[1].reset();
    err[1].reset();
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return outcome;
    }

    ::fcntl(in[1].get(), F_SETFL, O_NONBLOCK);
    // The write end was made non-blocking because input may exceed what a pipe holds. A blocking
    // write could stall the loop while the bridge is itself stuck on a full stdout that nobody
    // drains.
    std::string_view pending = launch.input;
    const auto finish_input = [&] {
        if (pending.empty() && launch.input_end == InputEnd::close_after_input)
            in[1].reset();
    };
    // Called before the loop as well, since empty input leads to no write that would otherwise
    // trigger the close.
    finish_input();
    const auto deadline = std::chrono::steady_clock::now() + run_deadline;
    // The run counts as over when both output streams have ended, which normally happens when the
    // bridge exits. Only then, or after the kill, is the process waited for.
    while (out[0] || err[0]) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The loop is left without draining further; waitpid below still reaps the killed process.
        if (left <= 0ms) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "tavelin-mcp did not end in time";
            break;
        }
        // poll ignores negative descriptors, so closed streams drop out. Stdin is watched only
        // while input is pending: an idle pipe is writable nearly all the time and would make the
        // loop spin.
        pollfd fds[3] = {{in[1] && !pending.empty() ? in[1].get() : -1, POLLOUT, 0},
                         {out[0].get(), POLLIN, 0},
                         {err[0].get(), POLLIN, 0}};
        // The remaining time is computed anew on each pass, so interruptions do not extend the
        // deadline. A timeout returns 0 and falls through with no events set.
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0)
            continue;
        // Also entered on POLLERR, when the bridge no longer reads its stdin. The write then fails
        // and the rest of the input is given up, while EAGAIN keeps it for the next pass.
        if (fds[0].revents) {
            const ssize_t n = ::write(in[1].get(), pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EAGAIN)
                pending = {};
            finish_input();
        }
        drain(out[0], fds[1].revents, outcome.output);
        drain(err[0], fds[2].revents, outcome.error);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell's convention: a bridge killed by SIGKILL, signal 9, gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != text.npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------------------
// Command line and environment, through the real executable.

enum class App { absent, listening, stale };

// One table row, whose defaults describe a silent, successful run without a connection. The
// placeholder is expanded in arguments, environment, socket and error, but not in output or
// received. An empty received string differs from none: it demands exactly one connection that
// sent no bytes.
struct ArgumentCase {
    std::string name{};
    std::vector<std::string> arguments{};    // "{dir}" stands for the case's folder,
    std::vector<std::string> environment{};  // which is also the working directory
    App app = App::absent;
    std::string socket = "{dir}/s";  // where the app listens, or its stale file
    int status = 0;
    std::string output{};
    std::string error{};
    std::optional<std::string> received{};  // none: no connection may arrive
};

const std::string home_socket = "{dir}/.local/share/tavelin/mcp.sock";
// The line sent ahead of any stdin bytes when a session is given without a usable secret. It is
// compared byte for byte, so spacing and key order count.
const std::string plain_header = "{\"tavelin_session\":\"agent-1\"}\n";

// Builds the whole stderr line for a failed connect. The path may still hold the placeholder,
// because the test expands the finished message.
std::string cannot_reach(std::string_view path, std::string_view error)
{
    return "tavelin-mcp: cannot reach tavelin at " + std::string(path) + " (" + std::string(error) +
           "). Is the tavelin app running?\n";
}

// Limits are probed from just outside: 129 characters for a session that may have 128, and 63
// digits for a secret that needs 64. The non-UTF-8 secret is 63 digits plus one byte, so its
// length is right and only its content differs. Rows that refuse input while the app listens also
// show that no connection was made first. The strings used here must stay defined above the table,
// since globals in one source file are initialized in order.
const ArgumentCase argument_cases[] = {
    {.name = "short_help", .arguments = {"-h"}, .output = usage},
    {.name = "long_help", .arguments = {"--help"}, .output = usage},
    {.name = "help_after_valid_options_reads_no_home_and_connects_nowhere",
     .arguments = {"--socket", "{dir}/s", "--session", "agent-1", "-h"},
     .app = App::listening,
     .output = usage},
    {.name = "help_with_inline_value", .arguments = {"--help=x"}, .status = 2, .error = usage},
    {.name = "help_with_empty_inline_value", .arguments = {"--help="}, .status = 2, .error = usage},
    {.name = "unknown_option_before_help", .arguments = {"--verbose", "-h"}, .status = 2, .error = usage},
    {.name = "plain_word", .arguments = {"serve"}, .status = 2, .error = usage},
    {.name = "bare_double_dash_ends_nothing", .arguments = {"--", "-h"}, .status = 2, .error = usage},
    {.name = "single_dash_with_equals_is_one_name", .arguments = {"-h=x"}, .status = 2, .error = usage},
    {.name = "socket_with_empty_inline_value", .arguments = {"--socket="}, .status = 2, .error = usage},
    {.name = "socket_with_empty_next_argument", .arguments = {"--socket", ""}, .status = 2, .error = usage},
    {.name = "socket_as_last_argument", .arguments = {"--socket"}, .status = 2, .error = usage},
    {.name = "session_with_empty_inline_value",
     .arguments = {"--socket", "{dir}/s", "--session="},
     .status = 2,
     .error = usage},
    {.name = "only_the_first_equals_sign_splits",
     .arguments = {"--socket={dir}/a=b"},
     .app = App::listening,
     .socket = "{dir}/a=b",
     .received = ""},
    {.name = "socket_takes_an_option_like_value",
     .arguments = {"--socket", "--session"},
     .app = App::listening,
     .socket = "{dir}/--session",
     .received = ""},
    {.name = "later_socket_replaces_earlier",
     .arguments = {"--socket", "{dir}/missing", "--socket", "{dir}/s"},
     .app = App::listening,
     .received = ""},
    {.name = "later_session_replaces_earlier_unchecked",
     .arguments = {"--socket", "{dir}/s", "--session", "not valid!", "--session=agent-1"},
     .app = App::listening,
     .received = plain_header},
    {.name = "session_with_secret",
     .arguments = {"--socket", "{dir}/s", "--session", "agent-1"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET=" + secret},
     .app = App::listening,
     .received = "{\"tavelin_session\":\"agent-1\",\"tavelin_secret\":\"" + secret + "\"}\n"},
    {.name = "secret_without_session_is_ignored",
     .arguments = {"--socket", "{dir}/s"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET=not hex"},
     .app = App::listening,
     .received = ""},
    {.name = "empty_secret_counts_as_absent",
     .arguments = {"--socket", "{dir}/s", "--session", "agent-1"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET="},
     .app = App::listening,
     .received = plain_header},
    {.name = "secret_that_is_not_utf8_counts_as_absent",
     .arguments = {"--socket", "{dir}/s", "--session", "agent-1"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET=" + secret.substr(1) + "\xff"},
     .app = App::listening,
     .received = plain_header},
    {.name = "secret_of_63_digits_refuses_both_before_connecting",
     .arguments = {"--socket", "{dir}/s", "--session", "agent-1"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET=" + secret.substr(1)},
     .app = App::listening,
     .status = 2,
     .error = session_refused + secret_refused},
    {.name = "bad_session_with_good_secret_refuses_both",
     .arguments = {"--socket", "{dir}/s", "--session", "agent 1"},
     .environment = {"TAVELIN_MCP_SESSION_SECRET=" + secret},
     .app = App::listening,
     .status = 2,
     .error = session_refused + secret_refused},
    {.name = "session_of_129_characters",
     .arguments = {"--socket", "{dir}/s", "--session", std::string(129, 'a')},
     .app = App::listening,
     .status = 2,
     .error = session_refused},
    {.name = "bad_session_is_refused_before_home_is_read",
     .arguments = {"--session", "agent 1"},
     .status = 2,
     .error = session_refused},
    {.name = "home_unset", .status = 1, .error = "tavelin-mcp: HOME is unset; provide --socket PATH\n"},
    {.name = "socket_under_home",
     .environment = {"HOME={dir}"},
     .app = App::listening,
     .socket = home_socket,
     .received = ""},
    {.name = "home_with_trailing_slash_adds_no_separator",
     .environment = {"HOME={dir}/"},
     .status = 1,
     .error = cannot_reach(home_socket, "No such file or directory")},
    {.name = "empty_home_gives_a_path_relative_to_the_working_directory",
     .environment = {"HOME="},
     .app = App::listening,
     .socket = home_socket,
     .received = ""},
    {.name = "socket_under_absolute_xdg_data_home",
     .environment = {"XDG_DATA_HOME={dir}/data"},
     .app = App::listening,
     .socket = "{dir}/data/tavelin/mcp.sock",
     .received = ""},
    {.name = "relative_xdg_data_home_is_ignored",
     .environment = {"XDG_DATA_HOME=data", "HOME={dir}"},
     .app = App::listening,
     .socket = home_socket,
     .received = ""},
    {.name = "no_socket_file",
     .arguments = {"--socket", "{dir}/s"},
     .status = 1,
     .error = cannot_reach("{dir}/s", "No such file or directory")},
    {.name = "stale_socket_file",
     .arguments = {"--socket", "{dir}/s"},
     .app = App::stale,
     .status = 1,
     .error = cannot_reach("{dir}/s", "Connection refused")},
    {.name = "socket_path_too_long",
     .arguments = {"--socket", "{dir}/" + std::string(120, 'x')},
     .status = 1,
     .error =
         cannot_reach("{dir}/" + std::string(120, 'x'), "the socket path is longer than a Unix socket address allows")},
};

// GoogleTest finds this overload through the argument's namespace and shows the case name in
// failures, where it would otherwise dump the bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(BridgeArguments, ExitStatusStreamsAndWhatTheAppReceives)
{
    const ArgumentCase& c = GetParam();
    // Declared before app so that it is destroyed after it: the serving thread has ended before
    // the folder is removed.
    const TempDir dir;
    const auto expand = [&](const std::string& text) { return replace_all(text, "{dir}", dir.path()); };

    std::optional<AppSocket> app;
    if (c.app == App::listening)
        app.emplace(expand(c.socket), [](int connection) { return read_to_end(connection); });
    else if (c.app == App::stale)
        make_stale_socket(expand(c.socket));

    // Working in the case's folder lets relative paths, such as the one an empty HOME gives, lead
    // to a socket inside it.
    Launch launch{.working_directory = dir.path()};
    for (const auto& argument : c.arguments)
        launch.arguments.push_back(expand(argument));
    for (const auto& variable : c.environment)
        launch.environment.push_back(expand(variable));
    const Outcome outcome = run_bridge(launch);

    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.error, expand(c.error));
    // By now the bridge has exited, so a connection it made is at least queued, and stop() serves
    // it before returning. That makes an empty list proof that the bridge did not connect.
    if (app) {
        const auto connections = app->stop();
        if (c.received) {
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0], *c.received);
        } else {
            EXPECT_TRUE(connections.empty()) << "the bridge connected";
        }
    }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BridgeArguments, testing::ValuesIn(argument_cases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Forwarding.

// Every byte value, in an order no chunking would preserve by accident.
std::string payload(std::size_t size)
{
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes in each run. The top byte of the state is used because the
    // low bits of such a generator repeat after short periods. The first step gives 3554416254,
    // whose top byte is 211.
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

class BridgeForwarding : public testing::Test {
protected:
    std::vector<std::string> arguments(bool with_session) const
    {
        std::vector<std::string> list{"--socket", socket};
        if (with_session)
            list.insert(list.end(), {"--session", "agent-1"});
        return list;
    }

    TempDir dir;
    // Initialized from dir, so it must stay declared after it. Cases looping inside one test share
    // this path.
    std::string socket = dir.path() + "/mcp.sock";
};

// Sends back every byte as it arrives and returns what it received.
std::string echo_until_end(int connection)
{
    // Echoing while input still arrives makes the bridge copy in both directions at once. If it
    // sent all its input before reading, a large payload could fill the buffers on both sides and
    // stop everything.
    std::string received;
    char buffer[3000];
    ssize_t n;
    while ((n = ::tavelin::test::retry_interrupted([&] { return ::read(connection, buffer, sizeof buffer); })) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        send_all(connection, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return received;
}

// Blocking and non-blocking pipes alike are copied without losing a byte.
TEST_F(BridgeForwarding, CopiesLargePayloadsByteExactBothWays)
{
    const struct {
        const char* name;
        bool nonblocking;
    } cases[] = {
        {"blocking pipes", false},
        {"non-blocking pipes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSocket app(socket, echo_until_end);
        // Several full chunks and a short last one, so the copy has to cope with a read that does
        // not fill its buffer.
        const std::string input = payload(5 * chunk_size + 123);

        const Outcome outcome =
            run_bridge({.arguments = arguments(false), .input = input, .nonblocking_pipes = c.nonblocking});

        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.error, "");
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary payload.
        EXPECT_TRUE(outcome.output == input) << "stdout differs from what the app sent";
        const auto connections = app.stop();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_TRUE(connections[0] == input) << "the app received other bytes than stdin held";
        // Closing the listener leaves the socket file in place, and the next case could not bind
        // to a path that exists.
        std::filesystem::remove(socket);
    }
}

// An agent that waits for each answer before it sends the next call, its
// input open all along: every answer must reach it while the bridge waits
// for the app.
TEST_F(BridgeForwarding, EachAnswerReachesTheAgentBeforeItSendsMore)
{
    // Starts the bridge by hand, because run_bridge offers its input without waiting for answers
    // and so cannot play an agent that takes turns.
    AppSocket app(socket, echo_until_end);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string program = std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp";
    Fd in[2], out[2];
    make_pipe(in);
    make_pipe(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0].get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1].get(), STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--socket"), socket.data(), nullptr};
    // An empty environment is enough here: --socket names the path, so HOME is not needed.
    char* no_environment[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), no_environment), 0);
    posix_spawn_file_actions_destroy(&actions);
    in[0].reset();
    out[1].reset();

    std::string sent;
    std::string answered;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string line = "{\"call\":" + std::to_string(round) + "}\n";
        // A line this short fits in the empty pipe, so a single write is expected to take it
        // whole.
        ASSERT_EQ(::write(in[1].get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        sent += line;
        // Read on a thread: a bridge that held the pipe would block the read
        // itself, and killing the bridge then ends it.
        auto answer = std::async(std::launch::async, [&out] { return read_line(out[0].get()); });
        // Killing the bridge closes the last write end of its stdout, so the blocked read ends and
        // the wait below can return. The future must be finished before out goes away, because its
        // thread reads from it.
        if (answer.wait_for(run_deadline) != std::future_status::ready) {
            ::kill(pid, SIGKILL);
            answer.wait();
            ADD_FAILURE() << "the answer did not reach the agent";
            break;
        }
        answered += answer.get();
    }
    // Ends the bridge's input for the first time, after all the rounds. The echo handler then
    // reaches its end and closes, the bridge exits, and stdout must hold nothing beyond the
    // answers already read.
    in[1].reset();
    EXPECT_EQ(read_to_end(out[0].get()), "");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(answered, sent);
    const auto connections = app.stop();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0], sent);
}

TEST_F(BridgeForwarding, InputFromARegularFileIsSentThenHalfClosed)
{
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"file of several chunks", payload(3 * chunk_size + 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/input";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the bridge opens it.
        std::ofstream(file, std::ios::binary) << c.content;
        // Answering only after the end of the stream shows the half-close
        // arrived and the bridge still copies answers.
        AppSocket app(socket, [](int connection) {
            std::string received = read_to_end(connection);
            send_all(connection, "answer\n");
            return received;
        });

        const Outcome outcome = run_bridge({.arguments = arguments(true), .input_file = file});

        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, "answer\n");
        EXPECT_EQ(outcome.error, "");
        const auto connections = app.stop();
        ASSERT_EQ(connections.size(), 1u);
        // The session header comes first and the file follows unchanged; for the empty file the
        // header is all that arrives.
        EXPECT_TRUE(connections[0] == plain_header + c.content);
        std::filesystem::remove(socket);
    }
}

TEST_F(BridgeForwarding, AppClosingFirstWhileInputIsOpen)
{
    const struct {
        const char* name;
        AppSocket::Handler handler;
        int status;
        std::string output;
        std::string error;
    } cases[] = {
        {"refuses after reading the header", [](int connection) { return read_line(connection); }, 1, "", no_answer},
        // Linux reports a reset, not an end, when the app leaves bytes unread.
        {"refuses with the header unread",
         [](int connection) {
             // Waits for the header to become readable and returns without reading it. The close
             // then happens with bytes still queued, which is what causes the reset; closing
             // before they arrived would test something else.
             pollfd readable{connection, POLLIN, 0};
             ::tavelin::test::poll_within(&readable, 1, std::chrono::milliseconds(-1));
             return std::string();
         },
         1, "", no_answer},
        {"answers, then closes",
         [](int connection) {
             std::string received = read_line(connection);
             send_all(connection, "{\"jsonrpc\":\"2.0\"}\n");
             return received;
         },
         0, "{\"jsonrpc\":\"2.0\"}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSocket app(socket, c.handler);

        // With stdin kept open, the bridge has to end because the app closed. One that waited for
        // the end of its input would run into the deadline.
        const Outcome outcome = run_bridge({.arguments = arguments(true), .input_end = InputEnd::keep_open});

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(app.stop().size(), 1u);
        std::filesystem::remove(socket);
    }
}

TEST_F(BridgeForwarding, ClosedStdoutEndsTheRunWithTheWriteError)
{
    AppSocket app(socket, [](int connection) {
        std::string received = read_line(connection);
        send_all(connection, "{}\n");
        // Keeps the connection open after the answer until the bridge goes away, so the failed
        // write to stdout ends the run and not a close by the app.
        return received + read_to_end(connection);
    });

    const Outcome outcome =
        run_bridge({.arguments = arguments(true), .input_end = InputEnd::keep_open, .close_output = true});

    // Shows that the failed write was handled as an error: a bridge killed by SIGPIPE, signal 13,
    // would give 141 and no message.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, "tavelin-mcp: Broken pipe\n");
    const auto connections = app.stop();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0], plain_header);
}

// ---------------------------------------------------------------------------
// Paths that never reach the kernel.

TEST(BridgeConnect, RefusesPathsThatNoSocketAddressHolds)
{
    // sun_path holds 108 bytes, one of them the terminating NUL.
    const std::string fits = "/tmp/" + std::string(102, 'x');
    // The path in fits has 5 + 102 = 107 bytes, which leaves room for the NUL, and one more byte
    // does not fit. The path with a NUL is built with an explicit length of 8, since the literal
    // would otherwise end after "/tmp/a".
    const struct {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"107 bytes reach the kernel", fits, "No such file or directory"},
        {"108 bytes", fits + "x", "the socket path is longer than a Unix socket address allows"},
        {"NUL byte", std::string("/tmp/a\0b", 8), "the socket path holds a NUL byte"},
        {"empty", "", "the socket path is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs in the test process without the executable or a listener. For the longest allowed
        // path the error "No such file or directory" is the sign of success, as it comes from the
        // kernel and not from the checks on the path.
        const auto stream = connect(c.path);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().message, c.error);
    }
}

}  // namespace
}  // namespace tavelin::mcp::bridge

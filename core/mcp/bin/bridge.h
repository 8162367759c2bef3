#pragma once
// The pieces of tavelin-mcp, the bridge an agent starts as its MCP server: it
// connects once to the app's socket, sends the session header when it acts for
// a session, and copies bytes both ways until the app's side ends. It never
// looks inside the MCP messages.
//
// Everything here runs on the process's main thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/result.h"
#include "core/base/secret.h"

namespace tavelin::mcp::bridge {

// Largest number of bytes moved per read in each direction.
inline constexpr std::size_t chunk_size = 8192;

// Where the app hands a launched session its single-use secret.
inline constexpr const char* secret_variable = "TAVELIN_MCP_SESSION_SECRET";

// Written to standard output for -h/--help and to standard error on a usage
// error.
inline constexpr std::string_view usage_text =
    "Usage: tavelin-mcp [--socket PATH] [--session ID]\n"
    "\n"
    "Forward MCP traffic between stdio and the tavelin app.\n"
    "\n"
    "  --socket PATH  the app's MCP socket (default: ~/.local/share/tavelin/mcp.sock)\n"
    "  --session ID   act for one tavelin agent chat: open its tabs and see only them\n"
    "\n"
    "tavelin sets TAVELIN_MCP_SESSION_SECRET for the sessions it launches; --session\n"
    "acts as such a session only with it.\n";

enum class Action { run, show_help, usage_error };

// What the command line asks for. `socket` and `session` are meaningful only
// when `action` is Action::run.
struct CommandLine {
    Action action = Action::run;
    std::optional<std::string> socket;
    std::optional<std::string> session;
};

// Reads the arguments after the program's name. "--socket" and "--session"
// take the next argument or the text after "=" (only in an argument beginning
// with "--"); a later value replaces an earlier one. The first decisive
// argument wins: -h/--help asks for help at once, and anything else unknown,
// a missing or empty value, or "--help=..." is a usage error.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string_view> arguments);

// Looks up an environment variable: its value, or none when it is unset.
using Environment = std::function<std::optional<std::string_view>(const char* name)>;

// Returns the lookup over this process's environment. The views point into
// the environment and stay valid while it is not changed.
[[nodiscard]] Environment process_environment();

// Returns the app's default socket, "tavelin/mcp.sock" in the data directory:
// under XDG_DATA_HOME when that is an absolute path, else under
// HOME/.local/share (a set but empty HOME gives a path relative to the working
// directory). None when neither is usable.
[[nodiscard]] std::optional<std::string> default_socket_path(const Environment& environment);

// The run ends before connecting: the status and what goes to each stream.
struct Exit {
    int status = 0;
    std::string output;
    std::string error;
};

// The run goes on: where to connect and the header line to send first, if any.
struct Plan {
    std::string socket_path;
    std::optional<base::Secret> header;
};

// Decides everything that comes before the connection: help, usage errors,
// the header line (with the secret from the environment when --session is
// given) and its refusal, and the socket path. Reads the environment only as
// far as the decision needs it.
[[nodiscard]] std::variant<Exit, Plan> prepare(std::span<const std::string_view> arguments,
                                               const Environment& environment);

// A connected Unix-domain stream socket, closed when released.
class UnixStream {
public:
    explicit UnixStream(int fd) : fd_(fd) {}
    UnixStream(UnixStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UnixStream& operator=(UnixStream&& other) noexcept;
    UnixStream(const UnixStream&) = delete;
    UnixStream& operator=(const UnixStream&) = delete;
    ~UnixStream();

    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// Connects once to the socket at `path`, waiting as long as the connection
// takes. Fails with the system's description of the failure, or with an
// invalid-input error for a path that is empty, holds a NUL byte or does not
// fit a Unix socket address.
[[nodiscard]] base::Result<UnixStream> connect(std::string_view path);

// Writes all of `bytes` to `fd`, retrying short writes; fails with the
// system's description. A write that accepts nothing is an error.
[[nodiscard]] base::Result<void> write_all(int fd, std::string_view bytes);

enum class Ending {
    application_closed,     // the app ended its side
    closed_without_answer,  // ...having sent nothing while input was still open
};

// Copies `input` to the socket and the socket to `output`, one chunk at a
// time, until the app's side ends; at the end of `input` it shuts down the
// socket's writing direction and goes on copying answers. Returns how the app
// ended, or the first I/O error of either direction.
//
// Both directions run on the calling thread, which waits for either side
// with poll(2), so `input` may be a regular file (always ready), a pipe or a
// terminal. Each ready side moves one chunk before the other gets its turn.
[[nodiscard]] base::Result<Ending> forward(UnixStream stream, int input, int output);

}  // namespace tavelin::mcp::bridge

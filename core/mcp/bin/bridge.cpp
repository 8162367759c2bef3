#include "core/mcp/bin/bridge.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/mcp/session_header.h"

namespace tavelin::mcp::bridge {
namespace {

constexpr std::string_view session_refusal = "tavelin-mcp: --session must be 1-128 letters, digits, '-', '_' or '.'\n";

base::Error system_error(int error)
{
    return base::Error{base::ErrorCode::io, std::system_category().message(error)};
}

// An unset, empty or non-UTF-8 variable counts as no secret at all.
std::optional<base::Secret> read_secret(const Environment& environment)
{
    const auto value = environment(secret_variable);
    if (!value || value->empty() || !base::is_valid_utf8(*value))
        return std::nullopt;
    return base::Secret(*value);
}

std::string join_path(std::string_view base, std::string_view relative)
{
    std::string path(base);
    if (!path.empty() && !path.ends_with('/'))
        path += '/';
    path += relative;
    return path;
}

// Waits until `fd` is ready for `events`; used when a descriptor that we did
// not open turns out to be non-blocking. Returns 0, or the errno of a failed
// poll.
int wait_for(int fd, short events)
{
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// How a descriptor is read.
enum class Source {
    // read(2), blocking unless someone made the descriptor non-blocking.
    any,
    // recv(2) that never blocks, with poll(2) for readable data between
    // tries: a reader blocked in the socket itself is woken each time the
    // peer takes bytes that we sent, while poll waits for data alone.
    socket,
};

// Reads that wait out interruptions and non-blocking descriptors: the
// number of bytes read, 0 at the end of the stream, -1 with errno set.
ssize_t read_retrying(int fd, std::span<char> buffer, Source source)
{
    for (;;) {
        const ssize_t n = source == Source::socket ? ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)
                                                   : ::read(fd, buffer.data(), buffer.size());
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
        if (errno == EINTR)
            continue;
        if (const int error = wait_for(fd, POLLIN)) {
            errno = error;
            return -1;
        }
    }
}

// Writes all of `bytes`, waiting out interruptions and a non-blocking `fd`:
// 0, the errno of the failure, or no_progress for a write that accepted
// nothing.
constexpr int no_progress = -1;
int write_fully(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            return no_progress;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int error = wait_for(fd, POLLOUT))
                return error;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

base::Error copy_error(int error)
{
    if (error == no_progress)
        return base::Error{base::ErrorCode::io, "the write accepted no bytes"};
    return system_error(error);
}

// One direction of the copy, a chunk per step, read into a buffer and
// written out. A splice(2) from a pipe into the socket would save a copy but
// costs more than the copy for messages of a tool call's size (about 7 us
// more kernel time per call, measured on Linux 6.18).
class Pump {
public:
    Pump(int from, int to, Source source) : from_(from), to_(to), source_(source) {}

    // Moves up to one chunk: the number of bytes, 0 at the end of `from`, or
    // the errno of the failed read or write (no_progress for a write that
    // accepted nothing).
    tl::expected<std::size_t, int> step()
    {
        const ssize_t n = read_retrying(from_, buffer_, source_);
        if (n < 0)
            return tl::unexpected(errno);
        if (n > 0)
            moved_any_ = true;
        if (const int error = write_fully(to_, std::string_view(buffer_.data(), static_cast<std::size_t>(n))))
            return tl::unexpected(error);
        return static_cast<std::size_t>(n);
    }

    // Whether any byte has been read from `from`: a reset before that is the
    // other side refusing us, not a failure of this copy.
    [[nodiscard]] bool moved_any() const { return moved_any_; }

private:
    int from_;
    int to_;
    Source source_;
    bool moved_any_ = false;
    std::array<char, chunk_size> buffer_;
};

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> arguments)
{
    CommandLine usage_error;
    usage_error.action = Action::usage_error;
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> inline_value;
        if (const auto equals = name.find('='); equals != name.npos && name.starts_with("--")) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--socket" || name == "--session") {
            std::string_view value;
            if (inline_value)
                value = *inline_value;
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            else
                return usage_error;
            if (value.empty())
                return usage_error;
            (name == "--socket" ? line.socket : line.session) = std::string(value);
        } else if ((name == "-h" || name == "--help") && !inline_value) {
            line.action = Action::show_help;
            return line;
        } else {
            return usage_error;
        }
    }
    return line;
}

Environment process_environment()
{
    return [](const char* name) -> std::optional<std::string_view> {
        if (const char* value = std::getenv(name))
            return value;
        return std::nullopt;
    };
}

std::optional<std::string> default_socket_path(const Environment& environment)
{
    if (const auto data_home = environment("XDG_DATA_HOME"); data_home && data_home->starts_with('/'))
        return join_path(*data_home, "tavelin/mcp.sock");
    if (const auto home = environment("HOME"))
        return join_path(*home, ".local/share/tavelin/mcp.sock");
    return std::nullopt;
}

std::variant<Exit, Plan> prepare(std::span<const std::string_view> arguments, const Environment& environment)
{
    CommandLine line = parse_command_line(arguments);
    switch (line.action) {
    case Action::show_help:
        return Exit{.status = 0, .output = std::string(usage_text), .error = {}};
    case Action::usage_error:
        return Exit{.status = 2, .output = {}, .error = std::string(usage_text)};
    case Action::run:
        break;
    }

    Plan plan;
    if (line.session) {
        const auto secret = read_secret(environment);
        plan.header = secret ? session_header_with_secret(*line.session, secret->view())
                             : session_header(*line.session);
        if (!plan.header) {
            std::string error(session_refusal);
            if (secret)
                error.append("tavelin-mcp: ").append(secret_variable).append(" must be 64 hex characters\n");
            return Exit{.status = 2, .output = {}, .error = std::move(error)};
        }
    }

    auto path = line.socket ? std::move(line.socket) : default_socket_path(environment);
    if (!path)
        return Exit{.status = 1, .output = {}, .error = "tavelin-mcp: HOME is unset; provide --socket PATH\n"};
    plan.socket_path = std::move(*path);
    return plan;
}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UnixStream::~UnixStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

base::Result<UnixStream> connect(std::string_view path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty())
        return base::make_error(base::ErrorCode::invalid_input, "the socket path is empty");
    if (path.find('\0') != path.npos)
        return base::make_error(base::ErrorCode::invalid_input, "the socket path holds a NUL byte");
    // One byte stays free for the terminating NUL.
    if (path.size() >= sizeof address.sun_path)
        return base::make_error(base::ErrorCode::invalid_input,
                                "the socket path is longer than a Unix socket address allows");
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (stream.fd() < 0)
        return tl::unexpected(system_error(errno));
    if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        if (errno != EINPROGRESS)
            return tl::unexpected(system_error(errno));
        if (const int error = wait_for(stream.fd(), POLLOUT))
            return tl::unexpected(system_error(error));
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &pending, &size) < 0)
            return tl::unexpected(system_error(errno));
        if (pending != 0)
            return tl::unexpected(system_error(pending));
    }
    // Writes to the app block; reads from it never do (recv with MSG_DONTWAIT).
    const int flags = ::fcntl(stream.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(stream.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return tl::unexpected(system_error(errno));
    return stream;
}

base::Result<void> write_all(int fd, std::string_view bytes)
{
    if (const int error = write_fully(fd, bytes))
        return tl::unexpected(copy_error(error));
    return {};
}

base::Result<Ending> forward(UnixStream stream, int input, int output)
{
    // Both directions on this thread: poll(2) says which side has bytes, and
    // each ready side moves one chunk, so neither waits for the other.
    Pump to_app(input, stream.fd(), Source::any);
    Pump to_agent(stream.fd(), output, Source::socket);
    bool input_ended = false;
    for (;;) {
        // A negative descriptor is left out of the wait.
        std::array<pollfd, 2> ready{{{.fd = stream.fd(), .events = POLLIN, .revents = 0},
                                     {.fd = input_ended ? -1 : input, .events = POLLIN, .revents = 0}}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(system_error(errno));
        }
        if (ready[0].revents != 0) {
            // A refusing app closes without a word, and the reset that Linux
            // reports when it left our bytes unread counts as such a close too.
            const auto moved = to_agent.step();
            if (!moved || *moved == 0) {
                const bool answered = to_agent.moved_any();
                if (moved || (moved.error() == ECONNRESET && !answered))
                    return answered || input_ended ? Ending::application_closed : Ending::closed_without_answer;
                return tl::unexpected(copy_error(moved.error()));
            }
        }
        if (ready[1].revents != 0) {
            const auto moved = to_app.step();
            if (!moved)
                return tl::unexpected(copy_error(moved.error()));
            if (*moved == 0) {
                // Marked before the half-close so that an app which answers
                // the end of input by closing is never mistaken for one that
                // refused us.
                input_ended = true;
                if (::shutdown(stream.fd(), SHUT_WR) < 0)
                    return tl::unexpected(system_error(errno));
            }
        }
    }
}

}  // namespace tavelin::mcp::bridge

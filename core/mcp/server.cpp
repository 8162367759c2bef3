#include "core/mcp/server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/cancellation.h"
#include "core/base/secret.h"
#include "core/mcp/mcp_server.h"
#include "core/mcp/service.h"
#include "core/mcp/session_claim.h"
#include "core/mcp/session_header.h"

namespace tavelin::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;
using Executor = asio::any_io_executor;

namespace {

using base::use_tuple;

// The header reader takes the stream in reads of at most this size and never
// holds more than the line limit, so a client cannot make it buffer more.
constexpr std::size_t header_read_bytes = 8192;
constexpr std::size_t max_header_bytes = 65536;

constexpr std::string_view refused_claim =
    "tavelin-mcp: refused a tavelin session id without its secret, or a routine that is not running";

// The header line may hold a secret. Parsing it into a document whose strings
// wipe their storage keeps copies of the secret out of freed memory.
using WipedString = std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char>>;
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString>;
using LineBuffer = std::vector<char, base::WipingAllocator<char>>;

// Counts the connections being served; a permit is one of them.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
public:
    class Permit {
    public:
        explicit Permit(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = delete;
        ~Permit()
        {
            if (limit_)
                limit_->taken_.fetch_sub(1, std::memory_order_acq_rel);
        }

    private:
        std::shared_ptr<ConnectionLimit> limit_;
    };

    explicit ConnectionLimit(std::size_t limit) : limit_(limit) {}

    // Takes a permit without waiting, or none when all are taken.
    std::optional<Permit> try_acquire()
    {
        std::size_t taken = taken_.load(std::memory_order_acquire);
        do {
            if (taken >= limit_)
                return std::nullopt;
        } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
        return Permit(shared_from_this());
    }

    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> taken_{0};
};

// What the first line of a connection turned out to be.
struct HeaderRead {
    std::optional<SessionClaim> claim;  // none: no header, serve unscoped
    std::string replay;                 // bytes MCP must read before the stream
    bool stream_ended = false;          // the client closed its side already
};

// Reads the claim out of the first line, or none when the line is not a
// session header at all (then it belongs to MCP).
base::Result<std::optional<SessionClaim>> parse_header_line(std::string_view line)
{
    WipedJson header = WipedJson::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (header.is_discarded() || !header.is_object() || !header.contains("tavelin_session") ||
        header.contains("jsonrpc"))
        return std::optional<SessionClaim>();

    const WipedJson& session = header["tavelin_session"];
    if (!session.is_string() || !valid_session(session.get_ref<const WipedString&>()))
        return base::make_error(base::ErrorCode::invalid_input,
                                "tavelin_session must be 1-128 letters, digits, '-', '_' or '.'");
    SessionClaim claim{std::string(session.get_ref<const WipedString&>()), std::nullopt};

    auto secret = header.find("tavelin_secret");
    if (secret != header.end()) {
        if (!secret->is_string() || !valid_secret(secret->get_ref<const WipedString&>()))
            return base::make_error(base::ErrorCode::invalid_input, "tavelin_secret must be 64 hex characters");
        claim.secret.emplace(std::string_view(secret->get_ref<const WipedString&>()));
    }
    return std::optional<SessionClaim>(std::move(claim));
}

// How much of `buffer` the first read filled, and where its first line ends
// (just past the line feed, or at `filled` when there was none).
struct FirstLine {
    std::size_t filled = 0;
    std::size_t line_end = 0;
    bool ended = false;  // the stream ended before a line feed
};

// Reads up to and including the first line feed, the end of the stream, or
// the line limit, whichever comes first.
base::Task<base::Result<FirstLine>> read_first_line(Socket& stream, LineBuffer& buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        std::size_t wanted = std::min(header_read_bytes, buffer.size() - filled);
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + filled, wanted), use_tuple);
        if (error == asio::error::eof)
            co_return FirstLine{filled, filled, true};
        if (error)
            co_return base::make_error(base::ErrorCode::io, error.message());
        auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(filled);
        auto newline = std::find(begin, begin + static_cast<std::ptrdiff_t>(n), '\n');
        filled += n;
        if (newline != begin + static_cast<std::ptrdiff_t>(n))
            co_return FirstLine{filled, static_cast<std::size_t>(newline - buffer.begin()) + 1};
    }
    co_return FirstLine{filled, filled};
}

// Reads and checks the session header, within `deadline`. A header's bytes
// never reach the replay; a first line that is no header is replayed whole
// with whatever was read after it.
base::Task<base::Result<HeaderRead>> read_session_header(Socket& stream, std::chrono::steady_clock::time_point deadline)
{
    LineBuffer buffer(max_header_bytes);
    auto remaining = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
    std::optional<base::Result<FirstLine>> read =
        co_await base::with_timeout(read_first_line(stream, buffer), remaining);

    base::Result<HeaderRead> outcome = base::make_error(base::ErrorCode::timed_out, "no first line within 5 seconds");
    if (read && !*read) {
        outcome = tl::unexpected(std::move(read->error()));
    } else if (read) {
        const FirstLine& first = **read;
        auto claim = parse_header_line(std::string_view(buffer.data(), first.line_end));
        if (!claim)
            outcome = tl::unexpected(std::move(claim.error()));
        else if (!*claim)
            outcome = HeaderRead{std::nullopt, std::string(buffer.data(), first.filled), first.ended};
        else
            outcome = HeaderRead{std::move(*claim),
                                 std::string(buffer.data() + first.line_end, first.filled - first.line_end),
                                 first.ended};
    }
    base::wipe(std::span<char>(buffer.data(), buffer.capacity()));
    co_return outcome;
}

// Asio reports the end of a stream once per socket object: a second read
// waits for a readiness change that never comes. Registering the descriptor
// afresh lets MCP's first read see the end again at once.
base::Result<void> register_afresh(Socket& stream)
{
    boost::system::error_code error;
    int fd = stream.release(error);
    if (error)
        return base::make_error(base::ErrorCode::io, error.message());
    stream = Socket(stream.get_executor(), asio::local::stream_protocol(), fd);
    return {};
}

std::optional<uid_t> peer_uid(Socket& stream)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

template <class Code>
base::Error io_error(std::string what, const Code& error)
{
    return base::Error{base::ErrorCode::io, std::move(what) + ": " + error.message()};
}

}  // namespace

namespace detail {

struct ServerState {
    explicit ServerState(const Executor& executor)
        : strand(asio::make_strand(executor)), acceptor(strand), retry_timer(strand)
    {
    }

    asio::strand<Executor> strand;
    asio::local::stream_protocol::acceptor acceptor;  // used on `strand` only
    asio::steady_timer retry_timer;                   // the pause after a failed accept; `strand` only
    std::atomic<bool> stopping{false};
};

}  // namespace detail

namespace {

using detail::ServerState;

using ConnectionPermit = ConnectionLimit::Permit;

// Asio opens and accepts sockets without close-on-exec, so every process the
// core starts (agents among them) would inherit the listener and each client's
// connection, keeping connections open after the server closed them. Hence
// the descriptors are made here, close-on-exec from the start.
base::Result<void> open_private(asio::local::stream_protocol::acceptor& acceptor)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return tl::unexpected(io_error("cannot open a socket", std::error_code(errno, std::system_category())));
    boost::system::error_code error;
    acceptor.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
        ::close(fd);
        return tl::unexpected(io_error("cannot open a socket", error));
    }
    return {};
}

base::Task<std::tuple<boost::system::error_code, Socket>> accept_private(
    asio::local::stream_protocol::acceptor& acceptor, const Executor& executor)
{
    auto [error] = co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
    if (error)
        co_return std::tuple(error, Socket(executor));
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        co_return std::tuple(boost::system::error_code(errno, boost::system::system_category()), Socket(executor));
    Socket stream(executor);
    stream.assign(asio::local::stream_protocol(), fd, error);
    if (error)
        ::close(fd);
    co_return std::tuple(error, std::move(stream));
}

base::Task<void> serve_connection(Socket stream, McpService root, ConnectionPermit permit, base::Log log,
                                  std::chrono::steady_clock::time_point deadline)
{
    auto header = co_await read_session_header(stream, deadline);
    if (!header) {
        log.warning("tavelin-mcp: bad session header: " + header.error().message);
        co_return;
    }
    std::optional<McpService> scoped = root.admit(std::move(header->claim));
    if (!scoped) {
        log.warning(refused_claim);
        co_return;
    }
    if (header->stream_ended) {
        if (auto renewed = register_afresh(stream); !renewed) {
            log.warning("tavelin-mcp: client handshake failed: " + renewed.error().message);
            co_return;
        }
    }
    base::CancellationToken cancel;
    // Named rather than a temporary in the co_await: g++ 12 mishandles the
    // lifetime of aggregate temporaries passed to a coroutine there.
    ServeOptions serve_options{.log = log};
    auto served = co_await serve_mcp(stream, std::move(header->replay), *scoped, cancel, std::move(serve_options));
    if (!served)
        log.warning("tavelin-mcp: client handshake failed: " + served.error().message);
    // The permit lives in this frame, so it is given back however the task ends.
    (void)permit;
}

base::Task<void> accept_connections(std::shared_ptr<ServerState> state, McpService root,
                                    std::shared_ptr<ConnectionLimit> limit, ServerOptions options, Executor executor)
{
    const uid_t own_uid = ::geteuid();
    std::size_t failures = 0;  // failed accepts since the last one that worked
    for (;;) {
        auto [error, stream] = co_await accept_private(state->acceptor, executor);
        if (state->stopping.load())
            co_return;
        if (error == asio::error::would_block || error == asio::error::interrupted ||
            error == asio::error::connection_aborted)
            continue;  // The client left before it was taken, or a signal came first.
        if (error) {
            // Out of descriptors the pending connection stays queued and the
            // listener stays readable, so an immediate retry would spin and
            // log without end: only a run's first failure is logged, and each
            // retry waits longer.
            if (failures == 0)
                options.log.warning("tavelin-mcp: accept failed: " + error.message());
            ++failures;
            state->retry_timer.expires_after(
                accept_retry_pause(failures, options.accept_retry_first, options.accept_retry_cap));
            auto [waited] = co_await state->retry_timer.async_wait(use_tuple);
            (void)waited;  // cancelled only by stop(), which `stopping` tells
            if (state->stopping.load())
                co_return;
            continue;
        }
        failures = 0;
        auto started = std::chrono::steady_clock::now();
        if (auto refusal = peer_refusal(peer_uid(stream), own_uid)) {
            options.log.warning(*refusal);
            continue;
        }
        std::optional<ConnectionPermit> permit = limit->try_acquire();
        if (!permit) {
            options.log.warning("tavelin-mcp: " + std::to_string(limit->limit()) +
                                " clients already connected; closing a new one");
            continue;  // `stream` closes here, unread and unwritten.
        }
        // Each connection has a loop of its own, which reads, dispatches,
        // runs the driver's calls and answers without a hand-off to another
        // thread; without one (threads or descriptors ran out) it shares the
        // workers.
        base::Runtime* runtime = base::Runtime::current();
        auto dedicated = runtime != nullptr ? runtime->dedicated_executor()
                                            : base::make_error(base::ErrorCode::internal, "not on a runtime");
        Executor home = executor;
        if (dedicated) {
            boost::system::error_code moving;
            int fd = stream.release(moving);
            if (moving)
                continue;  // Not open any more: nothing to serve.
            Socket moved(*dedicated);
            moved.assign(asio::local::stream_protocol(), fd, moving);
            if (moving) {
                ::close(fd);
                options.log.warning("tavelin-mcp: could not serve a client: " + moving.message());
                continue;
            }
            stream = std::move(moved);
            home = *dedicated;
        }
        base::Log log = options.log;
        asio::co_spawn(
            home, serve_connection(std::move(stream), root, std::move(*permit), log, started + options.header_timeout),
            [log](std::exception_ptr escaped) {
                if (escaped)
                    log.error("tavelin-mcp: a connection task failed: " + base::detail::describe_exception(escaped));
            });
    }
}

// The socket address of `path`, or the error when it does not fit one.
base::Result<asio::local::stream_protocol::endpoint> endpoint_of(const fs::path& path)
{
    if (path.native().size() >= sizeof(sockaddr_un::sun_path) || path.native().find('\0') != std::string::npos)
        return base::make_error(base::ErrorCode::io,
                                "cannot listen on " + path.string() + ": the path does not fit a socket address");
    return asio::local::stream_protocol::endpoint(path.native());
}

// Whether a server answers at `endpoint`: one connection attempt.
base::Task<bool> someone_listens(const Executor& executor, asio::local::stream_protocol::endpoint endpoint)
{
    Socket probe(executor);
    auto [error] = co_await probe.async_connect(endpoint, use_tuple);
    co_return !error;
}

// Binds and listens at `path`, private to this user (mode 0600).
base::Result<std::shared_ptr<ServerState>> listen_at(const Executor& executor, const fs::path& path,
                                                     const asio::local::stream_protocol::endpoint& endpoint)
{
    auto state = std::make_shared<ServerState>(executor);
    TRY(open_private(state->acceptor));
    boost::system::error_code socket_error;
    std::error_code mode_error;
    bool bound = false;
    state->acceptor.bind(endpoint, socket_error);
    if (!socket_error) {
        bound = true;
        state->acceptor.listen(asio::socket_base::max_listen_connections, socket_error);
    }
    if (!socket_error)
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, mode_error);
    if (socket_error || mode_error) {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        // A file this call bound must not be left for the next start to find.
        std::error_code not_removed;
        if (bound)
            fs::remove(path, not_removed);
        return tl::unexpected(socket_error ? io_error("cannot listen on " + path.string(), socket_error)
                                           : io_error("cannot set the mode of " + path.string(), mode_error));
    }
    return state;
}

}  // namespace

std::chrono::milliseconds accept_retry_pause(std::size_t failures, std::chrono::milliseconds first,
                                             std::chrono::milliseconds cap)
{
    if (failures == 0)
        return std::chrono::milliseconds::zero();
    std::chrono::milliseconds pause = std::min(first, cap);
    // Doubling stops at the cap, so a long run cannot overflow.
    for (std::size_t doubled = 1; doubled < failures && pause < cap && pause.count() > 0; ++doubled)
        pause = pause > cap / 2 ? cap : pause * 2;
    return pause;
}

std::optional<std::string> peer_refusal(std::optional<uid_t> peer_uid, uid_t own_uid)
{
    if (!peer_uid)
        return std::string("tavelin-mcp: refused a connection whose peer uid could not be read");
    if (*peer_uid != own_uid)
        return "tavelin-mcp: refused a connection from uid " + std::to_string(*peer_uid) + ", not this user's";
    return std::nullopt;
}

UnixServer::UnixServer(fs::path path, std::shared_ptr<ServerState> state)
    : path_(std::move(path)), state_(std::move(state))
{
}

UnixServer::UnixServer(UnixServer&& other) noexcept
    : path_(std::move(other.path_)), state_(std::exchange(other.state_, nullptr))
{
}

UnixServer& UnixServer::operator=(UnixServer&& other) noexcept
{
    if (this != &other) {
        stop();
        path_ = std::move(other.path_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

UnixServer::~UnixServer()
{
    stop();
}

void UnixServer::stop()
{
    if (!state_)
        return;
    std::shared_ptr<ServerState> state = std::exchange(state_, nullptr);
    state->stopping.store(true);
    // The acceptor and the timer belong to their strand; closing and
    // cancelling them there ends the pending accept or pause, and the loop
    // sees `stopping` and returns.
    asio::post(state->strand, [state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->retry_timer.cancel();
    });
    std::error_code ignored;
    fs::remove(path_, ignored);
}

base::Task<base::Result<UnixServer>> serve_unix(McpService root, fs::path path, ServerOptions options)
{
    Executor executor = co_await asio::this_coro::executor;
    std::error_code error;

    fs::path folder = path.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, error);
        if (!error)
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error)
            co_return tl::unexpected(io_error("cannot prepare the folder " + folder.string(), error));
    }

    CO_TRY(auto endpoint, endpoint_of(path));

    if (fs::exists(fs::symlink_status(path, error))) {
        if (co_await someone_listens(executor, endpoint))
            co_return base::make_error(base::ErrorCode::already_exists, "another process is serving " + path.string());
        if (!fs::remove(path, error) && error)
            co_return tl::unexpected(io_error("cannot remove the stale socket " + path.string(), error));
    }

    CO_TRY(auto state, listen_at(executor, path, endpoint));

    auto limit = std::make_shared<ConnectionLimit>(options.max_connections);
    base::Log log = options.log;
    asio::co_spawn(
        state->strand, accept_connections(state, std::move(root), std::move(limit), std::move(options), executor),
        [log](std::exception_ptr escaped) {
            if (escaped)
                log.error("tavelin-mcp: the accepting task failed: " + base::detail::describe_exception(escaped));
        });
    co_return UnixServer(std::move(path), std::move(state));
}

}  // namespace tavelin::mcp

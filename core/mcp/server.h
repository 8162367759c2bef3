#pragma once
// The tool service's Unix-domain socket (`mcp.sock`): the socket file and its
// folder, the accept loop with its connection limit, and one task per
// connection that reads the optional session header, asks the service to
// admit the claim, and then serves MCP over the rest of the stream.
//
// Threads: everything runs on the core's task runtime: the accept loop on the
// awaiting coroutine's executor, each connection on a loop of its own
// (Runtime::dedicated_executor). A UnixServer may be released on any thread, but
// before the runtime that serves it is destroyed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/runtime.h"

namespace tavelin::mcp {

class McpService;

namespace detail {
struct ServerState;
}

struct ServerOptions {
    // Receives the server's warnings ("tavelin-mcp: ...").
    base::Log log;
    // How long a client has, from its acceptance, to send its first line.
    // Tests shorten it; the product keeps 5 seconds.
    std::chrono::milliseconds header_timeout{5000};
    // Connections served at once; one more is closed without a word.
    std::size_t max_connections = 64;
    // After a failed accept (out of descriptors, say) the loop pauses before
    // it tries again: `accept_retry_first` after the first failure of a run,
    // twice as long after each further one, never longer than
    // `accept_retry_cap`. Tests shorten them.
    std::chrono::milliseconds accept_retry_first{10};
    std::chrono::milliseconds accept_retry_cap{1000};
};

// The running server. Releasing it stops accepting and removes the socket
// file; connections already running end with their clients or the runtime.
class UnixServer {
public:
    UnixServer(UnixServer&& other) noexcept;
    UnixServer& operator=(UnixServer&& other) noexcept;
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;
    ~UnixServer();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    friend base::Task<base::Result<UnixServer>> serve_unix(McpService root, std::filesystem::path path,
                                                           ServerOptions options);
    UnixServer(std::filesystem::path path, std::shared_ptr<detail::ServerState> state);
    void stop();

    std::filesystem::path path_;
    std::shared_ptr<detail::ServerState> state_;
};

// Creates the socket's folder (mode 0700, also set when it existed), removes
// a stale socket file left by an earlier run, binds and listens at `path`
// (mode 0600) and starts accepting on the awaiting coroutine's executor,
// serving each connection with a copy of `root` admitted for its header.
// Failed accepts are retried after the pauses of `accept_retry_pause`; the
// first of a run of them is logged as "tavelin-mcp: accept failed: {e}", the
// rest are not, and the next accepted connection ends the run.
// Returns the server, or: already_exists "another process is serving {path}"
// when a live server answers at `path`; io for a folder, removal, bind or
// mode failure. Await it on a runtime thread.
[[nodiscard]] base::Task<base::Result<UnixServer>> serve_unix(McpService root, std::filesystem::path path,
                                                              ServerOptions options = {});

// Returns the pause before the next accept after `failures` failed accepts
// in a row: none for 0, `first` for 1, doubled for each further failure, at
// most `cap`. Pure.
[[nodiscard]] std::chrono::milliseconds accept_retry_pause(std::size_t failures, std::chrono::milliseconds first,
                                                           std::chrono::milliseconds cap);

// Returns the warning to log when a connection from `peer_uid` (none: the
// kernel could not say) must be refused because it is not `own_uid`'s, or
// none when the peer is this user. Pure.
[[nodiscard]] std::optional<std::string> peer_refusal(std::optional<uid_t> peer_uid, uid_t own_uid);

}  // namespace tavelin::mcp

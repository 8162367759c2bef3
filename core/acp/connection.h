#pragma once
// Internal: JSON-RPC 2.0 with an agent process, one message per line on its
// standard input and output.
//
// Threads: each connection owns an event loop of its own, one thread that
// reads the agent's output, calls the handlers (one at a time, in the
// stream's order), resumes waiting requests and finishes writes the pipe did
// not take at once. A slow handler therefore holds up this connection alone,
// never the runtime, and never an answer read before it: a waiting request
// resumes on its own executor (the awaiting coroutine's) as soon as its answer
// is read. The thread ends with the connection and is joined then (only a
// connection whose last owner lets go on its own thread leaves it to end by
// itself at once). request, notify, Responder and close may be called from
// any thread or task; run is awaited from a coroutine on any executor. On the
// runtime's threads and on the loop a line is written at once when nothing is
// queued before it; other threads (where SIGPIPE may not be blocked) hand it
// to the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/acp/last_line.h"
#include "core/acp/rpc_error.h"
#include "core/base/cancellation.h"
#include "core/base/child_process.h"
#include "core/base/json_rpc.h"
#include "core/base/runtime.h"

namespace tavelin::acp {

class Connection;

// Answers one request of the agent, once, from any thread. An answer after
// the connection has ended is dropped.
class Responder {
public:
    Responder(std::weak_ptr<Connection> connection, nlohmann::json id);

    void respond(const nlohmann::json& result) const;
    void respond_error(const RpcError& error) const;

private:
    std::weak_ptr<Connection> connection_;
    nlohmann::json id_;
};

struct ConnectionHandlers {
    // Every notification of the agent.
    std::function<void(const std::string& method, const nlohmann::json& params)> on_notification;
    // Requests of this method go to on_request, which must return promptly (a
    // close on another thread waits for it); all others are answered -32601.
    std::string served_request;
    std::function<void(const nlohmann::json& params, Responder responder)> on_request;
};

// How an agent is ended once its connection closes: its standard input is
// closed, SIGTERM goes to its group after `terminate_after`, SIGKILL
// `kill_after` later.
struct CloseTimes {
    std::chrono::steady_clock::duration terminate_after = std::chrono::seconds(1);
    std::chrono::steady_clock::duration kill_after = std::chrono::seconds(2);
};

// The longest line the agent may send; a longer one ends the connection.
inline constexpr std::size_t max_line_bytes = 32 * 1024 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Started {
        std::shared_ptr<Connection> connection;
        // The agent; whoever holds it ends the agent by dropping it.
        base::ChildProcess process;
    };

    // Spawns the agent as the leader of a new process group with its three
    // standard streams piped; of standard error only the last line is kept
    // (last_error_line). A bare
    // program name is looked up in the configuration's `PATH` (else the process's).
    // Fails with the text of the operating system's error.
    static tl::expected<Started, std::string> start(AgentConfig config, ConnectionHandlers handlers);

    // A connection over descriptors already open: the agent's standard input,
    // output and error, taken over (closed with the connection). Reading
    // starts with `run`; standard error is read at once. Throws
    // std::system_error when the loop's thread cannot start.
    static std::shared_ptr<Connection> over(ConnectionHandlers handlers, int input, int output, int errors);

    // Stops the loop and joins its thread.
    ~Connection();

    // Sends a request and waits for its answer: the result, or the agent's
    // error; "Connection terminated" when the stream ends first or has ended.
    // On a runtime worker thread it first polls for the answer for up to
    // 50 us (yielding) before it suspends, so a quick answer needs no wake-up
    // of a worker. Cancelling the wait forgets the request (its answer is
    // then dropped); the poll itself is not cancelled.
    base::Task<tl::expected<nlohmann::json, RpcError>> request(std::string method, nlohmann::json params);

    // Queues a notification; fails with "Connection terminated" once the
    // connection has ended.
    tl::expected<void, RpcError> notify(const std::string& method, const nlohmann::json& params);

    // Reads the agent's stream on the loop until it ends: a value at its end
    // or at close, an error when reading fails or a line is too long. Then
    // every waiting request fails with "Connection terminated". Resumes on the
    // awaiting coroutine's executor. Await once.
    base::Task<tl::expected<void, RpcError>> run();

    // Closes the agent's standard input and both reading pipes, fails waiting
    // requests and ends run's wait; idempotent. Once it has returned, the
    // connection hands nothing more to any executor but its loop, so the
    // runtime its callers await on may go.
    void close();

    // The last line the agent wrote to standard error so far, cleaned as
    // LastLine does (empty when none). It may say why an agent quit; it is
    // kept for that alone and goes nowhere else.
    std::string last_error_line() const;
    // Cancelled once standard error has ended: the agent and what it started
    // have closed it, or the connection has.
    const base::CancellationToken& errors_ended() const { return errors_ended_; }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    friend class Responder;
    struct Pending;
    struct RunWait;
    struct Loop;
    struct Streams;

    Connection(ConnectionHandlers handlers, int input, int output, int errors);

    // Aborts with a message naming `what` unless called on the loop's thread.
    void check_on_loop(const char* what) const;
    static base::Task<tl::expected<void, RpcError>> read(std::shared_ptr<Connection> self);
    void send_line(std::string line);
    void flush();
    void drain_errors();
    void handle_line(std::string_view line);
    void handle_response(const base::json_rpc::Message& message);
    void cancel_request(std::int64_t id);
    void finish_pending();

    ConnectionHandlers handlers_;  // called on the loop only
    // The loop outlives the streams, whose descriptors are registered with it.
    std::shared_ptr<Loop> loop_;
    std::unique_ptr<Streams> streams_;

    // Held while an agent request is handed to on_request; taken before mutex_.
    std::mutex dispatch_mutex_;
    std::mutex mutex_;  // guards what follows; waiters resume under it
    bool closed_ = false;
    std::int64_t next_id_ = 0;
    std::map<std::int64_t, Pending> pending_;
    std::unique_ptr<RunWait> run_wait_;

    mutable std::mutex errors_mutex_;  // guards errors_
    detail::LastLine errors_;
    base::CancellationToken errors_ended_;
};

}  // namespace tavelin::acp

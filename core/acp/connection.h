#pragma once
// Internal: JSON-RPC 2.0 with an agent process, one message per line on its
// standard input and output.
//
// Threads: `start` and the reading task (`run`) run on a base::Runtime
// executor (the reading task on the one given to `start`, which should be the
// runtime's own rather than a strand that a waiting request needs); request,
// notify, Responder and close may be called from any thread or task. Handlers
// are called from the reading task, one at a time. On the runtime's threads a
// line is written at once when nothing is queued before it; elsewhere (where
// SIGPIPE may not be blocked) it is handed to the writing strand.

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

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/acp/rpc_error.h"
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
    // Requests of this method go to on_request; all others are answered -32601.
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
    // standard streams piped; standard error is read and dropped. A bare
    // program name is looked up in the configuration's `PATH` (else the process's).
    // Fails with the text of the operating system's error.
    static tl::expected<Started, std::string> start(boost::asio::any_io_executor executor, AgentConfig config,
                                                    ConnectionHandlers handlers);

    // A connection over descriptors already open: the agent's standard input,
    // output and error, taken over (closed with the connection). Reading
    // starts with `run`; standard error is drained at once.
    static std::shared_ptr<Connection> over(boost::asio::any_io_executor executor, ConnectionHandlers handlers,
                                            int input, int output, int errors);

    ~Connection();

    // Sends a request and waits for its answer: the result, or the agent's
    // error; "Connection terminated" when the stream ends first or has ended.
    // Cancelling the wait forgets the request (its answer is then dropped).
    base::Task<tl::expected<nlohmann::json, RpcError>> request(std::string method, nlohmann::json params);

    // Queues a notification; fails with "Connection terminated" once the
    // connection has ended.
    tl::expected<void, RpcError> notify(const std::string& method, const nlohmann::json& params);

    // Reads the agent's stream until it ends: a value at its end, an error when
    // reading fails or a line is too long. Then every waiting request fails
    // with "Connection terminated". Await once.
    base::Task<tl::expected<void, RpcError>> run();

    // Closes the agent's standard input and both reading pipes, and fails
    // waiting requests; idempotent.
    void close();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    friend class Responder;
    struct Pending;
    struct Streams;

    Connection(boost::asio::any_io_executor executor, ConnectionHandlers handlers, int input, int output,
               int errors);

    // How the reading task hands an answer to its waiting request.
    enum class Handoff {
        // Further lines are buffered: the request resumes on another thread.
        elsewhere,
        // Reading is about to wait for the stream: the request resumes on
        // this thread once that read is under way, sparing a thread hop.
        next_read,
    };

    base::Task<tl::expected<void, RpcError>> read();
    void send_line(std::string line);
    void flush();
    void drain_errors();
    void handle_line(std::string_view line, Handoff handoff);
    void handle_response(const base::json_rpc::Message& message, Handoff handoff);
    void cancel_request(std::int64_t id);
    void finish_pending();

    ConnectionHandlers handlers_;
    std::unique_ptr<Streams> streams_;

    std::mutex mutex_;  // guards what follows
    bool closed_ = false;
    std::int64_t next_id_ = 0;
    std::map<std::int64_t, Pending> pending_;
};

}  // namespace tavelin::acp

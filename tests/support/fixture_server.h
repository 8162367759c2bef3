#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that load pages in a real
// browser: registered routes (status, content type, body, extra headers, an
// optional delay), redirects, and the files of one folder. Every response
// closes its connection (unless keep-alive is on) and forbids caching, so a route changed mid-test is
// fetched anew. Thread-safe: any member may be called from any thread while
// the server runs; each connection is served on a thread of its own, so a
// delayed response holds up nobody else.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace tavelin::test {

struct FixtureResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    // Sent after the standard headers, in this order.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Waited before anything is sent (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Above 1, held back until this many held requests wait at once, and
    // then all of them answered (cut short when the server stops): a client
    // that sends them one after another gets no answer.
    std::size_t together = 0;
    // With a size above 0, the body goes out in slices of that many bytes
    // with `slice_interval` between them (cut short when the server stops),
    // for clients that must see a slow transfer.
    std::size_t slice_bytes = 0;
    std::chrono::milliseconds slice_interval{0};
    // Closes the connection once this many body bytes are sent, though the
    // head announced the whole body: a transfer that breaks off.
    std::optional<std::size_t> close_after_bytes{};
    // Sends no Content-Length: the body ends when the connection closes
    // (the connection is closed after it even in keep-alive mode).
    bool omit_content_length = false;
};

// One request as it arrived. Header names are kept as the client wrote them.
struct FixtureRequest {
    std::string method;
    std::string target;  // the request target, query included
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class FixtureServer {
public:
    // Listens on 127.0.0.1 with a port the kernel picks. With `files`, a
    // request whose path matches no route is answered from that folder
    // ("/" serves index.html); paths that climb out of it are 404. Fails with
    // io when the socket cannot be opened or the thread cannot start.
    [[nodiscard]] static base::Result<std::unique_ptr<FixtureServer>> start(std::filesystem::path files = {});

    // Stops accepting, cuts short delays and waits for every connection thread.
    ~FixtureServer();

    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}".
    [[nodiscard]] std::string base_url() const;
    // base_url() followed by `path`, which should begin with '/'.
    [[nodiscard]] std::string url(std::string_view path) const;

    // Answers every later request for `path` (matched without the query, or,
    // when it holds one, that exact target first) with `response`, replacing
    // an earlier route for it.
    void route(std::string path, FixtureResponse response);
    // Answers requests for `path` whose Authorization header is exactly
    // `authorization` with `response`; every other request for it gets the
    // path's plain route, say a 401 asking for credentials.
    void route_authorized(std::string path, std::string authorization, FixtureResponse response);
    // Answers `path` with `status` (a 3xx) and a Location header of `location`.
    void redirect(std::string path, std::string location, int status = 302);

    // Every request received so far, in order of arrival.
    [[nodiscard]] std::vector<FixtureRequest> requests() const;

    // Off by default: every response closes its connection. On: a connection
    // serves request after request until the client closes it.
    void set_keep_alive(bool on) { keep_alive_ = on; }
    // Connections accepted so far.
    [[nodiscard]] std::size_t accepted_connections() const { return accepted_; }
    // Responses sent whole so far.
    [[nodiscard]] std::size_t answered() const { return answered_; }

private:
    struct Connections;

    FixtureServer(int listener, std::uint16_t port, std::filesystem::path files);

    void accept_loop();
    void serve(int connection);
    // False when the connection must close after it.
    bool send_response(int connection, const FixtureResponse& response, bool with_body);
    FixtureResponse respond_to(const FixtureRequest& request) const;
    FixtureResponse file_response(std::string_view path) const;

    const int listener_;
    const std::uint16_t port_;
    const std::filesystem::path files_;

    mutable std::mutex mutex_;
    std::map<std::string, FixtureResponse, std::less<>> routes_;
    // By path: the Authorization value and the response it is granted.
    std::map<std::string, std::pair<std::string, FixtureResponse>, std::less<>> authorized_routes_;
    std::vector<FixtureRequest> requests_;
    std::unique_ptr<Connections> connections_;
    std::atomic<bool> keep_alive_ = false;
    std::atomic<std::size_t> accepted_ = 0;
    std::atomic<std::size_t> answered_ = 0;
};

}  // namespace tavelin::test

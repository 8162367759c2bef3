#pragma once
// What the phone server grants one client, and the memory its request bodies
// may hold across all of them. Anyone who can reach the port may connect
// without a token, so every connection is bounded in count, bytes and time.
// ServerLimits is plain data; BodyBudget is shared by every connection.
// Threads: BodyBudget on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>

#include "core/sync/api.h"

namespace tavelin::sync {

struct ServerLimits {
    // Connections open at once; past it one that holds no admitted request
    // is closed to make room.
    std::size_t connections = 128;
    // Request bodies held at once by the whole server, and by one connection
    // (HTTP/2 carries many streams); a body past either gets 503.
    std::size_t buffered_bytes = 16 * 1024 * 1024;
    std::size_t connection_bytes = 4 * 1024 * 1024;
    // Answers one HTTP/2 connection holds that its client has not read yet;
    // one answer alone may be larger.
    std::size_t connection_answer_bytes = 4 * 1024 * 1024;
    // The body of POST /v1/pair (no token needed), and any body sent to a
    // route that reads none.
    std::size_t small_body_bytes = 4096;
    // A request head: request line and header fields.
    std::size_t head_bytes = 64 * 1024;
    // A request head from its first byte, a request body from the end of its
    // head (also an answer the client does not read: HTTP/2 resets its
    // stream), and the wait for the
    // next request (HTTP/2: with no stream open).
    std::chrono::milliseconds head_time = std::chrono::seconds(10);
    std::chrono::milliseconds body_time = std::chrono::seconds(30);
    std::chrono::milliseconds idle_time = std::chrono::seconds(60);
};

// The largest body `route` reads: a JSON body, the pairing body, or the small
// body a route that reads none still accepts and drops.
[[nodiscard]] std::size_t body_limit(Route route, const ServerLimits& limits);

// Bytes of request bodies held at once, against a cap.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t cap) : cap_(cap) {}

    // Takes `bytes`; false, taking nothing, when they would pass the cap.
    [[nodiscard]] bool take(std::size_t bytes);
    void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> held_{0};
};

// The answer to a body past the budget.
[[nodiscard]] ApiError server_busy();

}  // namespace tavelin::sync

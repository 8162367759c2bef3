#pragma once
// The client end of an MCP connection in a fuzz target: blocking calls with
// poll() deadlines, so a server that stops answering fails the run instead of
// hanging it, and the check every answer line must pass. The fuzzer's
// time-out alarm interrupts those calls; they resume with the time left.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "tests/support/interrupted.h"

namespace tavelin::fuzz {

class StreamClient {
public:
    explicit StreamClient(int fd) : fd_(fd) {}
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    ~StreamClient() { ::close(fd_); }

    // Sends all of `bytes`, taking in answers meanwhile so that a server that
    // writes while it reads never blocks on us. Gives up quietly when the
    // server has closed its side.
    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            FUZZ_CHECK(test::poll_within(&p, 1, deadline) == 1, "the server takes the input within the deadline");
            if (p.revents & POLLIN) {
                if (!receive())
                    return;
            } else if (p.revents & POLLOUT) {
                const ssize_t sent =
                    test::retry_interrupted([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
                if (sent <= 0)
                    return;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            } else {
                return;
            }
        }
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Returns the next line without its "\n", or none at the end of the stream.
    std::optional<std::string> read_line()
    {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (ended_)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            FUZZ_CHECK(test::poll_within(&p, 1, deadline) == 1, "the server answers or closes within the deadline");
            receive();
        }
    }

    // Returns every line until the server ends the stream; what follows the
    // last "\n" counts as one more line.
    std::vector<std::string> read_to_end()
    {
        std::vector<std::string> lines;
        while (std::optional<std::string> line = read_line())
            lines.push_back(std::move(*line));
        if (!buffer_.empty())
            lines.push_back(std::exchange(buffer_, {}));
        return lines;
    }

private:
    static constexpr std::chrono::milliseconds deadline{20000};

    // False once the stream has ended.
    bool receive()
    {
        char chunk[65536];
        const ssize_t got = test::retry_interrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

// Returns the answer that `line` holds, checked to be one whole JSON-RPC 2.0
// response: a result or an error with a code and a message.
inline nlohmann::json checked_answer(const std::string& line)
{
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(answer.is_object(), "an answer is one JSON object on one line");
    FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0", "an answer is JSON-RPC 2.0");
    FUZZ_CHECK(answer.contains("id"), "an answer has an id");
    FUZZ_CHECK(answer.contains("result") != answer.contains("error"), "an answer is a result or an error");
    if (answer.contains("error")) {
        const nlohmann::json& error = answer["error"];
        FUZZ_CHECK(error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
                       error.contains("message") && error["message"].is_string(),
                   "an error has a code and a message");
    }
    return answer;
}

}  // namespace tavelin::fuzz

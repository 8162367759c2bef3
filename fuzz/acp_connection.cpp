// The agent connection fed any bytes as the agent's standard output while
// three requests (ids 0 to 2) wait. Every waiting request ends exactly once:
// with the first answer the stream gave its id, or "Connection terminated";
// every request of the agent gets exactly one answer (a result for the served
// method, -32601 for any other) and every unreadable line one error with id
// null; the notifications reach the handler in the stream's order; reading
// goes on to the end of the stream and ends without an error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acp/connection.h"
#include "core/base/json_rpc.h"
#include "core/base/runtime.h"
#include "fuzz/check.h"
#include "tests/support/interrupted.h"

namespace {

using namespace tavelin;
using nlohmann::json;
using Answer = tl::expected<json, acp::RpcError>;

constexpr int waiting_requests = 3;
constexpr auto deadline = std::chrono::seconds(20);
const std::string served = "session/request_permission";

base::Runtime& runtime()
{
    // One runtime for the whole run: starting threads per input would drown the
    // reading in set-up.
    static base::Runtime* const instance = [] {
        auto created = base::Runtime::create({.worker_threads = 2});
        FUZZ_CHECK(created.has_value(), "the runtime starts");
        return created->release();
    }();
    return *instance;
}

// What a correct connection does with the stream, line by line.
struct Expected {
    std::map<std::string, int> answers;  // by id as JSON text ("null" for unreadable lines) and kind
    std::vector<std::pair<std::string, json>> notifications;
    std::map<std::int64_t, json> first_answer;  // to the waiting requests: {"result": …} or {"error": …}

    explicit Expected(std::string_view stream)
    {
        base::json_rpc::LineReader lines(acp::max_line_bytes);
        lines.append(stream);
        while (auto line = lines.next_line()) {
            auto message = base::json_rpc::parse_message(*line);
            if (!message) {
                ++answers["null error " + std::to_string(message.error().code)];
                continue;
            }
            switch (message->kind) {
            case base::json_rpc::Message::Kind::notification:
                notifications.emplace_back(message->method, message->params);
                break;
            case base::json_rpc::Message::Kind::request:
                ++answers[message->id.dump() + (message->method == served ? " result" : " error -32601")];
                break;
            case base::json_rpc::Message::Kind::response:
                if (message->id.is_number_integer()) {
                    std::int64_t id = message->id.get<std::int64_t>();
                    if (id >= 0 && id < waiting_requests && !first_answer.contains(id)) {
                        json sent = {{"result", message->result}};
                        if (message->error)
                            sent = {{"error", *message->error}};
                        first_answer[id] = std::move(sent);
                    }
                }
                break;
            }
        }
    }

    int answer_count() const
    {
        int count = 0;
        for (const auto& [key, n] : answers)
            count += n;
        return count;
    }
};

// Whether `outcome` is what a request gets for `sent` ({"result": …} or {"error": …}).
bool fits(const Answer& outcome, const json& sent)
{
    if (sent.contains("result"))
        return outcome && *outcome == sent["result"];
    if (outcome)
        return false;
    const json& error = sent["error"];
    bool well_formed = error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
                       error.value("message", json("")).is_string();
    if (!well_formed)
        return outcome.error().code == acp::rpc_code::internal_error &&
               outcome.error().message == "malformed error answer to `ask`";
    return outcome.error().code == error["code"].get<int>() &&
           outcome.error().message == error.value("message", std::string()) &&
           outcome.error().data == (error.contains("data") ? std::optional<json>(error["data"]) : std::nullopt);
}

// What the connection wrote to the agent, read on a thread of its own so that
// the pipe never fills; answers are counted by id and kind.
class Writes {
public:
    explicit Writes(int fd) : thread_([this, fd] { drain(fd); }) {}
    ~Writes()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Waits until `count` requests have been written and returns the id of the
    // last; none after the deadline.
    std::optional<std::int64_t> wait_for_request(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; }))
            return std::nullopt;
        return requests_[count - 1];
    }

    // Waits until `count` answers have been written; false after the deadline.
    bool wait_for_answers(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return answer_count_ >= count; });
    }

    // Every answer written, once the connection has closed its end.
    std::map<std::string, int> finish()
    {
        thread_.join();
        return answers_;
    }

private:
    void drain(int fd)
    {
        std::string pending;
        char chunk[4096];
        for (;;) {
            // The fuzzer's time-out alarm may land on this thread.
            const ssize_t n = test::retry_interrupted([&] { return ::read(fd, chunk, sizeof chunk); });
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                take(json::parse(pending.substr(0, end)));
        }
        FUZZ_CHECK(pending.empty(), "every line written is whole");
        ::close(fd);
    }

    void take(const json& line)
    {
        FUZZ_CHECK(line.is_object() && line.value("jsonrpc", "") == "2.0", "a JSON-RPC 2.0 message is written");
        if (line.contains("method")) {
            FUZZ_CHECK(line["id"].is_number_integer(), "a request has an integer id");
            std::lock_guard lock(mutex_);
            requests_.push_back(line["id"].get<std::int64_t>());
            changed_.notify_all();
            return;
        }
        std::string key = line["id"].dump();
        if (line.contains("result"))
            key += " result";
        else
            key += " error " + line["error"]["code"].dump();
        std::lock_guard lock(mutex_);
        ++answers_[key];
        ++answer_count_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> answers_;
    int answer_count_ = 0;
    std::vector<std::int64_t> requests_;
    std::thread thread_;
};

base::Task<void> ask(std::shared_ptr<acp::Connection> connection, std::shared_ptr<std::promise<Answer>> done)
{
    Answer answer = co_await connection->request("ask", json::object());
    done->set_value(std::move(answer));
}

base::Task<void> read_all(std::shared_ptr<acp::Connection> connection,
                          std::shared_ptr<std::promise<tl::expected<void, acp::RpcError>>> done)
{
    auto outcome = co_await connection->run();
    done->set_value(std::move(outcome));
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = test::retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        FUZZ_CHECK(n > 0, "the stream is written");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const Expected expected(stream);

    int to_agent[2];
    int from_agent[2];
    int errors[2];
    FUZZ_CHECK(::pipe2(to_agent, O_CLOEXEC) == 0 && ::pipe2(from_agent, O_CLOEXEC) == 0 &&
                   ::pipe2(errors, O_CLOEXEC) == 0,
               "pipes open");
    ::close(errors[1]);

    std::vector<std::pair<std::string, json>> notified;
    acp::ConnectionHandlers handlers;
    handlers.on_notification = [&notified](const std::string& method, const json& params) {
        notified.emplace_back(method, params);
    };
    handlers.served_request = served;
    handlers.on_request = [](const json&, acp::Responder responder) { responder.respond(json{{"served", true}}); };
    auto connection = acp::Connection::over(std::move(handlers), to_agent[1], from_agent[0], errors[0]);

    Writes writes(to_agent[0]);
    // One request at a time, so that each one's id is known; a request waits
    // before its line is written, so no answer can come before it does.
    std::map<std::int64_t, std::future<Answer>> asked;
    for (std::size_t i = 1; i <= waiting_requests; ++i) {
        auto done = std::make_shared<std::promise<Answer>>();
        std::future<Answer> answer = done->get_future();
        runtime().spawn(ask(connection, done));
        std::optional<std::int64_t> id = writes.wait_for_request(i);
        FUZZ_CHECK(id.has_value(), "a request is written");
        asked.emplace(*id, std::move(answer));
    }
    auto read_done = std::make_shared<std::promise<tl::expected<void, acp::RpcError>>>();
    auto read_outcome = read_done->get_future();
    runtime().spawn(read_all(connection, read_done));
    std::thread writer(write_all, from_agent[1], stream);

    FUZZ_CHECK(read_outcome.wait_for(deadline) == std::future_status::ready, "reading ends with the stream");
    FUZZ_CHECK(read_outcome.get().has_value(), "reading ends without an error");
    FUZZ_CHECK(notified == expected.notifications, "every notification reaches the handler, in order");
    for (auto& [id, answer] : asked) {
        FUZZ_CHECK(answer.wait_for(deadline) == std::future_status::ready, "every waiting request ends");
        Answer outcome = answer.get();
        if (auto sent = expected.first_answer.find(id); sent != expected.first_answer.end())
            FUZZ_CHECK(fits(outcome, sent->second), "a request ends with the first answer to its id");
        else
            FUZZ_CHECK(!outcome && acp::is_connection_terminated(outcome.error()),
                       "an unanswered request ends with the connection");
    }
    FUZZ_CHECK(writes.wait_for_answers(expected.answer_count()), "every request and unreadable line is answered");
    connection->close();
    writer.join();
    FUZZ_CHECK(writes.finish() == expected.answers, "exactly one answer per request and unreadable line");
    // The connection goes once its error pipe's read has ended on the
    // loop; waiting for it keeps each input's allocations its own.
    std::weak_ptr<acp::Connection> gone = connection;
    connection.reset();
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!gone.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    FUZZ_CHECK(gone.expired(), "the connection ends");
    return 0;
}

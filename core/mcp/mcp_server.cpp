#include "core/mcp/mcp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/base/json_rpc.h"
#include "core/mcp/json_text.h"

namespace tavelin::mcp {

namespace asio = boost::asio;
namespace rpc = base::json_rpc;
using nlohmann::json;
using nlohmann::ordered_json;

std::string_view negotiate_protocol_version(std::string_view requested)
{
    for (std::string_view version : supported_protocol_versions) {
        if (version == requested)
            return version;
    }
    return std::end(supported_protocol_versions)[-1];
}

namespace {

using Executor = asio::any_io_executor;
using CallOutcome = tl::expected<ToolResult, RpcError>;

using base::use_tuple;

// Reads are at most this large; a long line arrives in many of them.
constexpr std::size_t message_read_bytes = 64 * 1024;

// Above this many bytes of answers waiting for the client, reading pauses, so
// a client that sends but never reads cannot make the server buffer without end.
constexpr std::size_t write_backlog_bytes = 16 * 1024 * 1024;

// One tools/call in flight, on the connection's serial executor: the calls of a
// connection overlap while they wait, and starting, resuming and answering
// one never hands work to another thread.
struct Call {
    asio::cancellation_signal stop;
    bool threw = false;
    bool cancelled = false;
};

// Appends a request id as the JSON writer writes it; a string or an integer
// is written without it, since every call's answer and key need the id.
void append_id(std::string& out, const json& id)
{
    if (id.is_string())
        append_json_string(out, id.get_ref<const std::string&>());
    else if (id.is_number_unsigned())
        out += std::to_string(id.get<std::uint64_t>());
    else if (id.is_number_integer())
        out += std::to_string(id.get<std::int64_t>());
    else
        out += id.dump();
}

// The key of a call in the table of running calls: its id as JSON text, so
// that 1 and "1" name different calls.
std::string call_key(const json& id)
{
    std::string key;
    append_id(key, id);
    return key;
}

// The answer line of a tool call's result, as rpc::write_result would write
// it, without building a JSON value of texts that may be megabytes (an image).
std::string result_line(const json& id, const ToolResult& result)
{
    std::size_t size = 96;
    for (const ContentItem& item : result.content)
        size += 48 + item.text.size() + item.data_base64.size() + item.mime_type.size();
    std::string line;
    line.reserve(size);
    line += R"({"jsonrpc":"2.0","id":)";
    append_id(line, id);
    line += R"(,"result":{"content":[)";
    for (std::size_t i = 0; i < result.content.size(); ++i) {
        const ContentItem& item = result.content[i];
        if (i > 0)
            line += ',';
        if (item.kind == ContentItem::Kind::text) {
            line += R"({"type":"text","text":)";
            append_json_string(line, item.text);
        } else {
            line += R"({"type":"image","data":)";
            append_json_string(line, item.data_base64);
            line += R"(,"mimeType":)";
            append_json_string(line, item.mime_type);
        }
        line += '}';
    }
    line += R"(],"isError":)";
    line += result.is_error ? "true" : "false";
    line += "}}\n";
    return line;
}

// Sorts by name in byte order, which is what std::string's < gives.
void sort_by_name(ordered_json& tools)
{
    if (!tools.is_array())
        return;
    auto name_of = [](const ordered_json& tool) -> std::string_view {
        if (!tool.is_object())
            return {};
        auto name = tool.find("name");
        return name != tool.end() && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                                       : std::string_view();
    };
    auto& items = tools.get_ref<ordered_json::array_t&>();
    std::stable_sort(items.begin(), items.end(),
                     [&](const ordered_json& a, const ordered_json& b) { return name_of(a) < name_of(b); });
}

std::optional<ClientInfo> read_client_info(const json& params)
{
    auto info = params.find("clientInfo");
    if (info == params.end() || !info->is_object())
        return std::nullopt;
    auto name = info->find("name");
    if (name == info->end() || !name->is_string())
        return std::nullopt;
    ClientInfo client{name->get<std::string>(), {}};
    if (auto version = info->find("version"); version != info->end() && version->is_string())
        client.version = version->get<std::string>();
    return client;
}

// Runs the handler's call and turns an exception into an answer, so that the
// connection answers and goes on.
base::Task<CallOutcome> call_catching(McpHandler& handler, RequestContext context, std::string name,
                                      std::optional<json> arguments, std::shared_ptr<Call> call)
{
    try {
        co_return co_await handler.call_tool(std::move(context), std::move(name), std::move(arguments));
    } catch (...) {
        call->threw = true;
    }
    co_return tl::unexpected(RpcError{rpc::internal_error, "Internal error"});
}

// Whether the client has closed its whole connection, not only its writing
// side: a hang-up or an error on the socket.
bool hung_up(int fd)
{
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// The state of one connection. Every member function and every tool call
// runs on `serial_`: the connection's own loop, or a strand elsewhere.
// Reading, parsing, dispatching, the calls' own steps and writing happen on
// whichever thread the stream's readiness or a blocking call's end woke,
// without handing work to another thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::local::stream_protocol::socket& stream, McpHandler& handler, base::CancellationToken cancel,
            ServeOptions options, Executor serial)
        : stream_(stream),
          handler_(handler),
          cancel_(std::move(cancel)),
          options_(std::move(options)),
          serial_(std::move(serial)),
          lines_(options_.max_line_bytes),
          wake_(serial_)
    {
    }

    base::Task<base::Result<void>> run(std::string replay)
    {
        // The token's callback only posts to the session's executor, holding it
        // weakly; `finished_` keeps a late one away from the stream.
        std::weak_ptr<Session> weak = weak_from_this();
        base::CancellationRegistration registration = cancel_.on_cancel([weak, serial = serial_] {
            asio::post(serial, [weak] {
                if (auto session = weak.lock())
                    session->stop_for_cancel();
            });
        });
        // Answers are written at once where the socket takes them; only the
        // rest waits for an asynchronous write.
        boost::system::error_code mode_error;
        stream_.non_blocking(true, mode_error);

        lines_.append(replay);
        replay.clear();
        handle_lines();
        std::vector<char> chunk(message_read_bytes);
        while (!stop_reading_) {
            if (queued_bytes_ > write_backlog_bytes) {
                co_await wait_for_change();
                continue;
            }
            std::size_t budget = lines_.read_budget(chunk.size());
            auto [error, size] = co_await stream_.async_read_some(asio::buffer(chunk.data(), budget), use_tuple);
            if (cancelled_)
                break;
            lines_.append(std::string_view(chunk.data(), size));
            handle_lines();
            if (error == asio::error::eof) {
                // The client may only have closed its writing side and still
                // read: the calls it sent are finished and answered.
                input_ended_ = !stop_reading_;
            } else if (error) {
                if (!stop_reading_ && !initialized_)
                    fail_handshake("reading from the client failed: " + error.message());
                client_gone();
            }
            if (error)
                break;
        }
        if (!input_ended_)
            cancel_calls();
        else if (!calls_.empty())
            watch_hang_up();
        while (!calls_.empty() || writing_)
            co_await wait_for_change();
        registration.reset();
        finished_ = true;
        boost::system::error_code ignored;
        stream_.cancel(ignored);  // ends a hang-up watch

        if (handshake_error_)
            co_return base::make_error(base::ErrorCode::protocol, std::move(*handshake_error_));
        if (!initialized_ && !cancelled_)
            co_return base::make_error(base::ErrorCode::protocol, "the client closed the connection before initialize");
        co_return base::Result<void>{};
    }

private:
    // The connection's token fired: stop reading and writing at once, and
    // cancel the calls.
    void stop_for_cancel()
    {
        if (finished_)
            return;
        cancelled_ = true;
        stop_reading_ = true;
        write_failed_ = true;
        boost::system::error_code ignored;
        stream_.cancel(ignored);
        cancel_calls();
        notify();
    }

    // The client has gone for good (its connection closed or broke): nothing
    // it asked for can reach it any more.
    void client_gone()
    {
        stop_reading_ = true;
        write_failed_ = true;
        cancel_calls();
        notify();
    }

    // After the end of the input, waits for the client to close the rest of
    // the connection while calls still run. The wait starts before the check,
    // so a hang-up is seen by one or the other.
    void watch_hang_up()
    {
        stream_.async_wait(asio::socket_base::wait_error,
                           asio::bind_executor(serial_, [self = shared_from_this()](boost::system::error_code error) {
                               if (!error && !self->finished_ && !self->write_failed_)
                                   self->watch_hang_up();
                           }));
        if (hung_up(stream_.native_handle()))
            client_gone();
    }

    void handle_lines()
    {
        while (!stop_reading_) {
            std::optional<std::string_view> line = lines_.next_line();
            if (!line)
                break;
            handle_line(*line);
        }
        if (lines_.too_long() && !stop_reading_) {
            stop_reading_ = true;
            std::string what = "a message line longer than " + std::to_string(options_.max_line_bytes) + " bytes";
            if (initialized_)
                options_.log.warning("tavelin-mcp: the client sent " + what + "; closing its connection");
            else
                fail_handshake("the client sent " + what);
        }
    }

    void handle_line(std::string_view line)
    {
        tl::expected<rpc::Message, rpc::Refusal> message = rpc::parse_message(line);
        if (!message) {
            send(rpc::write_error(message.error().id, message.error().code, message.error().message));
            if (!initialized_)
                fail_handshake(message.error().code == rpc::parse_error
                                   ? "the client sent a line that is not JSON"
                                   : "the client sent a message that is not a JSON-RPC 2.0 request");
            return;
        }
        switch (message->kind) {
        case rpc::Message::Kind::response:
            return;  // We send no requests, so no answer is awaited.
        case rpc::Message::Kind::notification:
            return handle_notification(*message);
        case rpc::Message::Kind::request:
            try {
                return handle_request(*message);
            } catch (const std::exception&) {
                // The handler broke its promise not to throw; the connection
                // still answers and goes on.
                options_.log.warning("tavelin-mcp: a request failed with an exception");
                return send(rpc::write_error(message->id, rpc::internal_error, "Internal error"));
            }
        }
    }

    void handle_notification(const rpc::Message& message)
    {
        if (message.method != "notifications/cancelled" || !message.params.is_object())
            return;
        // Only a string or an integer can name a call; anything else names none.
        auto request_id = message.params.find("requestId");
        if (request_id == message.params.end() || !rpc::is_request_id(*request_id))
            return;
        if (auto call = calls_.find(call_key(*request_id)); call != calls_.end())
            cancel_call(*call->second);
    }

    void handle_request(rpc::Message& message)
    {
        if (message.method == "ping")
            return send(rpc::write_result(message.id, ordered_json::object()));
        if (message.method == "initialize")
            return initialize(message);
        if (!initialized_)
            return send(rpc::write_error(message.id, rpc::invalid_request,
                                         "the client must send initialize before " + message.method));
        if (message.method == "tools/list") {
            ordered_json result;
            result["tools"] = handler_.tool_list();
            sort_by_name(result["tools"]);
            return send(rpc::write_result(message.id, result));
        }
        if (message.method == "tools/call")
            return call_tool(message);
        send(rpc::write_error(message.id, rpc::method_not_found, "Method not found"));
    }

    void initialize(const rpc::Message& message)
    {
        if (initialized_)
            return send(
                rpc::write_error(message.id, rpc::invalid_request, "initialize was already sent on this connection"));
        const json& params = message.params;
        auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
        if (!params.is_object() || requested == params.end() || !requested->is_string()) {
            send(rpc::write_error(message.id, rpc::invalid_params,
                                  "Invalid params: initialize needs a protocolVersion string"));
            return fail_handshake("initialize carried no protocolVersion string");
        }
        context_.client = read_client_info(params);

        ServerInfo info = handler_.server_info();
        ordered_json result;
        result["protocolVersion"] = negotiate_protocol_version(requested->get_ref<const std::string&>());
        result["capabilities"]["tools"] = ordered_json::object();
        result["serverInfo"]["name"] = info.name;
        result["serverInfo"]["version"] = info.version;
        if (!info.instructions.empty())
            result["instructions"] = info.instructions;
        initialized_ = true;
        send(rpc::write_result(message.id, result));
    }

    void call_tool(rpc::Message& message)
    {
        json& params = message.params;
        auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string())
            return send(
                rpc::write_error(message.id, rpc::invalid_params, "Invalid params: tools/call needs a name string"));
        if (!handler_.has_tool(name->get_ref<const std::string&>()))
            return send(rpc::write_error(message.id, rpc::invalid_params, "tool not found"));
        std::string key = call_key(message.id);
        if (calls_.contains(key))
            return send(rpc::write_error(message.id, rpc::invalid_request, "a call with this id is still running"));

        std::optional<json> arguments;
        if (auto found = params.find("arguments"); found != params.end() && !found->is_null())
            arguments = std::move(*found);
        auto call = std::make_shared<Call>();
        calls_.emplace(key, call);
        std::string tool = std::move(name->get_ref<std::string&>());
        // The call starts here and now, up to its first wait.
        asio::co_spawn(serial_, call_catching(handler_, context_, tool, std::move(arguments), call),
                       asio::bind_cancellation_slot(
                           call->stop.slot(),
                           asio::bind_executor(serial_, [this, key = std::move(key), tool, id = std::move(message.id),
                                                         call](std::exception_ptr failure, CallOutcome outcome) {
                               finish_call(key, id, tool, *call, failure, std::move(outcome));
                           })));
    }

    void finish_call(const std::string& key, const json& id, std::string_view tool, const Call& call,
                     std::exception_ptr failure, CallOutcome outcome)
    {
        calls_.erase(key);
        notify();
        if (call.cancelled)
            return;
        if (failure || call.threw) {
            // Only the name: the exception's text might quote the arguments.
            options_.log.warning("tavelin-mcp: the tool " + std::string(tool) + " failed with an exception");
            return send(rpc::write_error(id, rpc::internal_error, "Internal error"));
        }
        if (!outcome)
            return send(rpc::write_error(id, outcome.error().code, outcome.error().message));
        send(result_line(id, *outcome));
    }

    void cancel_calls()
    {
        for (auto& [key, call] : calls_)
            cancel_call(*call);
    }

    void cancel_call(Call& call)
    {
        if (call.cancelled)
            return;
        call.cancelled = true;
        // A call that has not reached its first wait yet stops at that wait.
        call.stop.emit(asio::cancellation_type::terminal);
    }

    void fail_handshake(std::string why)
    {
        stop_reading_ = true;
        if (!handshake_error_)
            handshake_error_ = std::move(why);
    }

    void send(std::string line)
    {
        if (write_failed_)
            return;
        if (!writing_) {
            // Nothing is waiting to go out before this line: one system call
            // usually takes all of it.
            boost::system::error_code error;
            std::size_t written = stream_.write_some(asio::buffer(line), error);
            if (error == asio::error::would_block || error == asio::error::try_again) {
                written = 0;
                error = {};
            }
            if (error)
                return write_failed();
            if (written == line.size())
                return;
            line.erase(0, written);
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        if (writing_)
            return;
        writing_ = true;
        asio::co_spawn(serial_, write_queue(), [this](std::exception_ptr failure) {
            if (failure)
                write_failed();
            writing_ = false;
            notify();
        });
    }

    base::Task<void> write_queue()
    {
        while (!queue_.empty() && !write_failed_) {
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            auto [error, size] = co_await asio::async_write(stream_, asio::buffer(line), use_tuple);
            queued_bytes_ -= line.size();
            if (error && !write_failed_)
                write_failed();
        }
        if (write_failed_) {
            queue_.clear();
            queued_bytes_ = 0;
        }
    }

    // A write failed: the client is gone, so stop reading too, and the
    // connection ends.
    void write_failed()
    {
        if (write_failed_)
            return;
        boost::system::error_code ignored;
        stream_.cancel(ignored);
        client_gone();
    }

    // Waits until a call ends, the writer stops, or the backlog shrinks.
    base::Task<void> wait_for_change()
    {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }

    void notify() { wake_.cancel(); }

    asio::local::stream_protocol::socket& stream_;
    McpHandler& handler_;
    base::CancellationToken cancel_;
    ServeOptions options_;
    Executor serial_;
    rpc::LineReader lines_;
    asio::steady_timer wake_;

    RequestContext context_;
    bool initialized_ = false;
    bool stop_reading_ = false;
    bool input_ended_ = false;  // the client closed its writing side, nothing else
    bool cancelled_ = false;
    bool finished_ = false;
    std::optional<std::string> handshake_error_;
    std::map<std::string, std::shared_ptr<Call>> calls_;  // keyed by the id as JSON text, so 1 and "1" differ

    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool write_failed_ = false;
};

}  // namespace

base::Task<base::Result<void>> serve_mcp(asio::local::stream_protocol::socket& stream, std::string replay,
                                         McpHandler& handler, base::CancellationToken cancel, ServeOptions options)
{
    Executor executor = co_await asio::this_coro::executor;
    // A dedicated loop runs one handler at a time already.
    base::Runtime* runtime = base::Runtime::current();
    Executor serial = runtime != nullptr && runtime->is_dedicated(executor) ? executor
                                                                            : Executor(asio::make_strand(executor));
    auto session = std::make_shared<Session>(stream, handler, std::move(cancel), std::move(options), serial);
    // The session stops through `cancel` only: Asio's cancellation of this
    // task must not unwind it while tool calls still use its state.
    co_return co_await asio::co_spawn(serial, session->run(std::move(replay)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace tavelin::mcp

#include "core/acp/connection.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/base/json_rpc.h"

extern char** environ;

namespace tavelin::acp {

namespace asio = boost::asio;
using nlohmann::json;

using Answer = tl::expected<json, RpcError>;
using AnswerHandler = asio::any_completion_handler<void(boost::system::error_code, Answer)>;

namespace {

auto bound(AnswerHandler handler, boost::system::error_code error, Answer answer)
{
    return [handler = std::move(handler), error, answer = std::move(answer)]() mutable {
        std::move(handler)(error, std::move(answer));
    };
}

}  // namespace

struct Connection::Pending {
    std::string method;
    AnswerHandler handler;
    // Where the handler resumes: the awaiting coroutine's executor.
    asio::any_io_executor executor;

    // Resumes the waiting request on its own executor, later.
    void resume(boost::system::error_code error, Answer answer) &&
    {
        auto target = asio::prefer(asio::require(executor, asio::execution::blocking.never),
                                   asio::execution::outstanding_work.tracked, asio::execution::relationship.fork);
        target.execute(bound(std::move(handler), error, std::move(answer)));
    }

    // Resumes the waiting request on this thread when its executor allows,
    // else queues it there.
    void resume_here(Answer answer) &&
    {
        auto target = asio::prefer(executor, asio::execution::blocking.possibly);
        target.execute(bound(std::move(handler), {}, std::move(answer)));
    }
};

struct Connection::Streams {
    // An answer read last, with its request; the reading task's only.
    struct Handover {
        Pending pending;
        Answer answer;
    };

    // Writes wait and the error pipe is drained on one strand, and reading
    // runs apart on the executor itself, so that a handler that blocks the
    // reading never holds up an answer, nor a resumed request the reading.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor errors;
    std::vector<char> error_chunk = std::vector<char>(4096);
    std::optional<Handover> handover;

    std::mutex read_mutex;  // guards starting a read and cancelling it
    asio::posix::stream_descriptor output;

    std::mutex write_mutex;  // guards what follows
    asio::posix::stream_descriptor input;
    // Lines not yet written, the first one `written` bytes in. While it is
    // not empty, a wait for the pipe to take more is under way.
    std::deque<std::string> queue;
    std::size_t written = 0;

    // Ends writing for good: the agent has gone or the connection closed.
    void drop_input()
    {
        boost::system::error_code ignored;
        input.close(ignored);
        queue.clear();
        written = 0;
    }

    Streams(asio::any_io_executor executor, int in, int out, int err)
        : strand(asio::make_strand(executor)), errors(strand, err), output(executor, out), input(strand, in)
    {
        // Writes are tried at once and never wait on the calling thread.
        boost::system::error_code ignored;
        input.non_blocking(true, ignored);
    }
};

namespace {

// The first regular file with an execute bit named `name` in the folders of `path`.
std::optional<std::string> find_program(const std::string& name, std::string_view path)
{
    while (true) {
        std::size_t colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

// The inherited environment with the command's variables set over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (!set.contains(name))
            environment.emplace_back(text);
    }
    for (const auto& [name, value] : set)
        environment.push_back(name + "=" + value);
    return environment;
}

std::optional<std::string> variable(const std::map<std::string, std::string>& variables, const std::string& name)
{
    if (auto found = variables.find(name); found != variables.end())
        return found->second;
    if (const char* inherited = std::getenv(name.c_str()))
        return inherited;
    return std::nullopt;
}

std::string error_line(const json& id, const RpcError& error)
{
    json line = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}};
    if (error.data)
        line["error"]["data"] = *error.data;
    return base::to_json_text(line) + "\n";
}

}  // namespace

Responder::Responder(std::weak_ptr<Connection> connection, json id)
    : connection_(std::move(connection)), id_(std::move(id))
{
}

void Responder::respond(const json& result) const
{
    if (auto connection = connection_.lock())
        connection->send_line(base::to_json_text(json{{"jsonrpc", "2.0"}, {"id", id_}, {"result", result}}) + "\n");
}

void Responder::respond_error(const RpcError& error) const
{
    if (auto connection = connection_.lock())
        connection->send_line(error_line(id_, error));
}

tl::expected<Connection::Started, std::string> Connection::start(asio::any_io_executor executor,
                                                                   AgentConfig config,
                                                                   ConnectionHandlers handlers)
{
    std::string program = config.program.string();
    if (program.find('/') == std::string::npos) {
        // posix_spawnp would search our own PATH, not the agent's.
        std::optional<std::string> found = find_program(program, variable(config.env, "PATH").value_or(""));
        if (!found)
            return tl::unexpected(program + ": " + std::strerror(ENOENT));
        program = *found;
    }
    auto process = base::ChildProcess::spawn(
        program, config.args, child_environment(config.env),
        base::ChildStreams{base::ChildStream::pipe, base::ChildStream::pipe, base::ChildStream::pipe});
    if (!process)
        return tl::unexpected(config.program.string() + ": " + std::strerror(process.error()));
    int input = process->take_input();
    int output = process->take_output();
    int errors = process->take_errors();
    return Started{over(std::move(executor), std::move(handlers), input, output, errors), std::move(*process)};
}

std::shared_ptr<Connection> Connection::over(asio::any_io_executor executor, ConnectionHandlers handlers, int input,
                                             int output, int errors)
{
    std::shared_ptr<Connection> connection(new Connection(executor, std::move(handlers), input, output, errors));
    connection->drain_errors();
    return connection;
}

Connection::Connection(asio::any_io_executor executor, ConnectionHandlers handlers, int input, int output,
                       int errors)
    : handlers_(std::move(handlers)), streams_(std::make_unique<Streams>(executor, input, output, errors))
{
}

Connection::~Connection() = default;

void Connection::drain_errors()
{
    // What the agent writes there may hold keys: it is read only so that a
    // full pipe never stalls the agent, and goes nowhere.
    streams_->errors.async_read_some(asio::buffer(streams_->error_chunk),
                                     [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                         if (!error)
                                             self->drain_errors();
                                     });
}

base::Task<Answer> Connection::request(std::string method, json params)
{
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            co_return tl::unexpected(connection_terminated());
        id = next_id_++;
    }
    // However the wait ends, the request is forgotten (a cancelled one's answer is then dropped).
    struct Forget {
        Connection* connection;
        std::int64_t id;
        ~Forget()
        {
            std::lock_guard lock(connection->mutex_);
            connection->pending_.erase(id);
        }
    } forget{this, id};
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    std::string line = base::to_json_text(message) + "\n";
    auto cancel = [connection = weak_from_this(), id](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none)
            return;
        if (auto strong = connection.lock())
            strong->cancel_request(id);
    };
    // Registered and sent once the coroutine is suspended, so that an answer
    // read on another thread at once finds its waiter.
    auto wait = [this, id, &method, &line, &cancel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        {
            std::lock_guard lock(mutex_);
            Pending pending{std::move(method), AnswerHandler(std::move(handler)), std::move(executor)};
            if (closed_)
                return std::move(pending).resume({}, tl::unexpected(connection_terminated()));
            if (slot.is_connected())
                slot.template emplace<decltype(cancel)>(cancel);
            pending_.emplace(id, std::move(pending));
        }
        send_line(std::move(line));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, Answer)>(
        wait, asio::use_awaitable);
}

void Connection::cancel_request(std::int64_t id)
{
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end())
        return;  // Answered already: the cancellation came too late to count.
    Pending pending = std::move(found->second);
    pending_.erase(found);
    std::move(pending).resume(asio::error::operation_aborted, Answer());
}

tl::expected<void, RpcError> Connection::notify(const std::string& method, const json& params)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return tl::unexpected(connection_terminated());
    }
    send_line(base::to_json_text(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}) + "\n");
    return {};
}

void Connection::send_line(std::string line)
{
    if (!base::Runtime::on_runtime_thread()) {
        // Only the runtime's threads block SIGPIPE, which a write to a gone agent raises.
        asio::post(streams_->strand, [self = shared_from_this(), line = std::move(line)]() mutable {
            self->send_line(std::move(line));
        });
        return;
    }
    Streams& streams = *streams_;
    std::lock_guard lock(streams.write_mutex);
    if (!streams.input.is_open())
        return;
    streams.queue.push_back(std::move(line));
    if (streams.queue.size() == 1)
        flush();
}

void Connection::flush()
{
    Streams& streams = *streams_;
    while (!streams.queue.empty()) {
        const std::string& front = streams.queue.front();
        boost::system::error_code error;
        std::size_t n = streams.input.write_some(
            asio::buffer(front.data() + streams.written, front.size() - streams.written), error);
        if (error == asio::error::interrupted)
            continue;
        if (error == asio::error::would_block || error == asio::error::try_again) {
            streams.input.async_wait(asio::posix::descriptor_base::wait_write,
                                     [self = shared_from_this()](boost::system::error_code error) {
                                         std::lock_guard lock(self->streams_->write_mutex);
                                         if (error)
                                             return self->streams_->drop_input();
                                         self->flush();
                                     });
            return;
        }
        if (error)
            return streams.drop_input();  // A gone agent: EPIPE, since SIGPIPE is blocked here.
        streams.written += n;
        if (streams.written == front.size()) {
            streams.queue.pop_front();
            streams.written = 0;
        }
    }
}

base::Task<tl::expected<void, RpcError>> Connection::run()
{
    co_return co_await read();
}

base::Task<tl::expected<void, RpcError>> Connection::read()
{
    base::json_rpc::LineReader lines(max_line_bytes);
    std::vector<char> chunk(64 * 1024);
    tl::expected<void, RpcError> outcome;
    for (;;) {
        auto buffer = asio::buffer(chunk.data(), lines.read_budget(chunk.size()));
        // The request of the answer read last resumes on this thread once
        // this read is under way, so that neither waits for the other. The
        // read may end, and this lambda be gone, on another thread before it
        // returns: past the read's start only locals are used.
        auto read_some = [self = shared_from_this(), buffer](auto handler) mutable {
            std::shared_ptr<Connection> connection = std::move(self);
            Streams& streams = *connection->streams_;
            std::optional<Streams::Handover> handover = std::exchange(streams.handover, std::nullopt);
            {
                std::lock_guard lock(streams.read_mutex);
                streams.output.async_read_some(buffer, std::move(handler));
            }
            if (handover)
                std::move(handover->pending).resume_here(std::move(handover->answer));
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [error, n] =
            co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(read_some,
                                                                                                          token);
        if (error == asio::error::eof || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            break;
        if (error) {
            outcome = tl::unexpected(RpcError{rpc_code::internal_error, "could not read from the agent: " + error.message(),
                                              std::nullopt});
            break;
        }
        lines.append(std::string_view(chunk.data(), n));
        // A line is handled once the next one is known: an answer followed by
        // another line resumes its request elsewhere at once.
        std::optional<std::string_view> line = lines.next_line();
        while (line) {
            std::optional<std::string_view> next = lines.next_line();
            handle_line(*line, next ? Handoff::elsewhere : Handoff::next_read);
            line = next;
        }
        if (lines.too_long()) {
            outcome = tl::unexpected(RpcError{rpc_code::internal_error,
                                              "the agent sent a message over 32 MiB", std::nullopt});
            break;
        }
    }
    if (auto handover = std::exchange(streams_->handover, std::nullopt))
        std::move(handover->pending).resume({}, std::move(handover->answer));
    finish_pending();
    co_return outcome;
}

void Connection::handle_line(std::string_view raw, Handoff handoff)
{
    auto message = base::json_rpc::parse_message(raw);
    if (!message)
        return send_line(base::json_rpc::write_error(nullptr, message.error().code, message.error().message));
    switch (message->kind) {
    case base::json_rpc::Message::Kind::response:
        return handle_response(*message, handoff);
    case base::json_rpc::Message::Kind::notification:
        if (handlers_.on_notification)
            handlers_.on_notification(message->method, message->params);
        return;
    case base::json_rpc::Message::Kind::request:
        break;
    }
    Responder responder(weak_from_this(), message->id);
    if (message->method == handlers_.served_request && handlers_.on_request)
        return handlers_.on_request(message->params, std::move(responder));
    responder.respond_error(RpcError{rpc_code::method_not_found, "Method not found", json{{"method", message->method}}});
}

void Connection::handle_response(const base::json_rpc::Message& message, Handoff handoff)
{
    if (!message.id.is_number_integer())
        return;  // Not one of ours: every id we send is an integer.
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(message.id.get<std::int64_t>());
        if (found == pending_.end())
            return;
        pending.emplace(std::move(found->second));
        pending_.erase(found);
    }
    Answer answer = message.result;
    if (message.error) {
        const json& error = *message.error;
        const json* code = error.is_object() && error.contains("code") ? &error["code"] : nullptr;
        if (code == nullptr || !code->is_number_integer() || !error.value("message", json("")).is_string()) {
            answer = tl::unexpected(RpcError{rpc_code::internal_error,
                                             "malformed error answer to `" + pending->method + "`", std::nullopt});
        } else {
            RpcError rpc{code->get<int>(), error.value("message", std::string()), std::nullopt};
            if (auto data = error.find("data"); data != error.end())
                rpc.data = *data;
            answer = tl::unexpected(std::move(rpc));
        }
    }
    if (handoff == Handoff::next_read)
        streams_->handover.emplace(Streams::Handover{std::move(*pending), std::move(answer)});
    else
        std::move(*pending).resume({}, std::move(answer));
}

void Connection::finish_pending()
{
    std::map<std::int64_t, Pending> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(pending_);
    }
    for (auto& [id, entry] : pending)
        std::move(entry).resume({}, tl::unexpected(connection_terminated()));
}

void Connection::close()
{
    finish_pending();
    {
        std::lock_guard lock(streams_->write_mutex);
        streams_->drop_input();
    }
    asio::post(streams_->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->streams_->errors.close(ignored);
    });
    std::lock_guard lock(streams_->read_mutex);
    boost::system::error_code ignored;
    streams_->output.cancel(ignored);
}

}  // namespace tavelin::acp

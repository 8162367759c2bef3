#include "core/acp/connection.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/base/json_rpc.h"

extern char** environ;

namespace tavelin::acp {

namespace asio = boost::asio;
using nlohmann::json;

using Answer = tl::expected<json, RpcError>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

struct Connection::Pending {
    std::string method;
    AnswerChannel channel;

    Pending(asio::any_io_executor executor, std::string method) : method(std::move(method)), channel(executor, 1) {}
};

struct Connection::Streams {
    // Writes and the error pipe on one strand, reading on another, so that a
    // handler that blocks the reading never holds up an answer.
    asio::strand<asio::any_io_executor> strand;
    asio::strand<asio::any_io_executor> read_strand;
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor errors;
    // Written on the strand only.
    std::deque<std::string> queue;
    bool writing = false;
    std::vector<char> error_chunk = std::vector<char>(4096);

    Streams(asio::any_io_executor executor, int in, int out, int err)
        : strand(asio::make_strand(executor)), read_strand(asio::make_strand(executor)), input(strand, in),
          output(read_strand, out), errors(strand, err)
    {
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
    std::shared_ptr<Connection> connection(new Connection(executor, std::move(handlers), input, output, errors));
    connection->drain_errors();
    return Started{std::move(connection), std::move(*process)};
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
    std::shared_ptr<Pending> pending;
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            co_return tl::unexpected(connection_terminated());
        id = next_id_++;
        pending = std::make_shared<Pending>(streams_->output.get_executor(), method);
        pending_.emplace(id, pending);
    }
    struct Forget {
        Connection* connection;
        std::int64_t id;
        ~Forget()
        {
            std::lock_guard lock(connection->mutex_);
            connection->pending_.erase(id);
        }
    } forget{this, id};
    json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    send_line(base::to_json_text(line) + "\n");
    auto [error, answer] = co_await pending->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted)
        throw boost::system::system_error(error);
    if (error)
        co_return tl::unexpected(connection_terminated());
    co_return answer;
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
    asio::post(streams_->strand, [self = shared_from_this(), line = std::move(line)]() mutable {
        self->streams_->queue.push_back(std::move(line));
        if (!self->streams_->writing)
            self->write_next();
    });
}

void Connection::write_next()
{
    Streams& streams = *streams_;
    if (streams.queue.empty() || !streams.input.is_open()) {
        streams.queue.clear();
        streams.writing = false;
        return;
    }
    streams.writing = true;
    asio::async_write(streams.input, asio::buffer(streams.queue.front()),
                      asio::bind_executor(streams.strand,
                                          [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                              self->streams_->queue.pop_front();
                                              if (error) {
                                                  // A gone agent: EPIPE, since SIGPIPE is blocked here.
                                                  boost::system::error_code ignored;
                                                  self->streams_->input.close(ignored);
                                              }
                                              self->write_next();
                                          }));
}

base::Task<tl::expected<void, RpcError>> Connection::run()
{
    co_return co_await asio::co_spawn(streams_->read_strand, read(), asio::use_awaitable);
}

base::Task<tl::expected<void, RpcError>> Connection::read()
{
    base::json_rpc::LineReader lines(max_line_bytes);
    std::vector<char> chunk(64 * 1024);
    tl::expected<void, RpcError> outcome;
    for (;;) {
        std::size_t budget = lines.read_budget(chunk.size());
        auto [error, n] = co_await streams_->output.async_read_some(asio::buffer(chunk.data(), budget),
                                                                     asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            break;
        if (error) {
            outcome = tl::unexpected(RpcError{rpc_code::internal_error, "could not read from the agent: " + error.message(),
                                              std::nullopt});
            break;
        }
        lines.append(std::string_view(chunk.data(), n));
        while (auto line = lines.next_line())
            handle_line(*line);
        if (lines.too_long()) {
            outcome = tl::unexpected(RpcError{rpc_code::internal_error,
                                              "the agent sent a message over 32 MiB", std::nullopt});
            break;
        }
    }
    finish_pending();
    co_return outcome;
}

void Connection::handle_line(std::string_view raw)
{
    auto message = base::json_rpc::parse_message(raw);
    if (!message)
        return send_line(base::json_rpc::write_error(nullptr, message.error().code, message.error().message));
    switch (message->kind) {
    case base::json_rpc::Message::Kind::response:
        return handle_response(*message);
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

void Connection::handle_response(const base::json_rpc::Message& message)
{
    if (!message.id.is_number_integer())
        return;  // Not one of ours: every id we send is an integer.
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(message.id.get<std::int64_t>());
        if (found == pending_.end())
            return;
        pending = found->second;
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
    pending->channel.try_send(boost::system::error_code(), std::move(answer));
}

void Connection::finish_pending()
{
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(pending_);
    }
    for (auto& [id, entry] : pending)
        entry->channel.try_send(boost::system::error_code(), Answer(tl::unexpected(connection_terminated())));
}

void Connection::close()
{
    finish_pending();
    asio::post(streams_->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->streams_->input.close(ignored);
        self->streams_->errors.close(ignored);
    });
    asio::post(streams_->read_strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->streams_->output.cancel(ignored);
    });
}

}  // namespace tavelin::acp

#include "core/acp/connection.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/base/json_rpc.h"

extern char** environ;

namespace tavelin::acp {

namespace asio = boost::asio;
using nlohmann::json;

using Answer = tl::expected<json, RpcError>;
using Outcome = tl::expected<void, RpcError>;

namespace {

// How long a request on a worker thread polls for its answer before it suspends.
constexpr auto answer_poll = std::chrono::microseconds(50);

// A suspended coroutine's handler with the executor it resumes on.
template <class... Args>
struct Waiter {
    asio::any_completion_handler<void(Args...)> handler;
    asio::any_io_executor executor;

    // Resumes the coroutine on its own executor, later.
    void resume(Args... args) &&
    {
        auto target = asio::prefer(asio::require(executor, asio::execution::blocking.never),
                                   asio::execution::outstanding_work.tracked, asio::execution::relationship.fork);
        target.execute([handler = std::move(handler), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    }
};

template <class... Args, class Handler>
Waiter<Args...> waiter(Handler handler)
{
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    return Waiter<Args...>{std::move(handler), std::move(executor)};
}

}  // namespace

struct Connection::Pending {
    std::string method;
    // None while the request still polls for its answer on its own thread.
    std::optional<Waiter<boost::system::error_code, Answer>> waiter;
    // The answer that came while it polled, and the flag it polls.
    std::optional<Answer> early;
    std::atomic<bool>* answered = nullptr;

    // Hands the answer over: resumes the waiter, or leaves it for the poll.
    // False when the entry stays for its request to take.
    bool deliver(boost::system::error_code error, Answer answer)
    {
        if (waiter) {
            std::move(*waiter).resume(error, std::move(answer));
            return true;
        }
        if (!early) {
            early.emplace(std::move(answer));
            answered->store(true, std::memory_order_release);
        }
        return false;
    }
};

struct Connection::RunWait {
    Waiter<std::exception_ptr, Outcome> waiter;
};

// The connection's event loop: one thread running an io_context of its own.
// The thread holds the loop too, so that a connection let go on that very
// thread can leave it to end by itself.
struct Connection::Loop {
    // About what waking a sleeping processor costs on a virtual machine.
    static constexpr auto spin = std::chrono::microseconds(50);

    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;

    static void run(std::shared_ptr<Loop> loop)
    {
        // A write to a gone agent then fails with EPIPE instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        asio::io_context& context = loop->context;
        while (!context.stopped()) {
            // After work the loop polls a while before it sleeps: an answer
            // to a line just written then needs no wake-up of this thread.
            auto until = std::chrono::steady_clock::now() + spin;
            while (!context.stopped() && std::chrono::steady_clock::now() < until) {
                if (context.poll() > 0)
                    until = std::chrono::steady_clock::now() + spin;
                else
                    std::this_thread::yield();
            }
            context.run_one();
        }
    }

    bool here() { return context.get_executor().running_in_this_thread(); }
};

struct Connection::Streams {
    asio::posix::stream_descriptor errors;  // the loop's only
    std::vector<char> error_chunk = std::vector<char>(4096);

    std::mutex read_mutex;  // guards starting a read, `reading_closed` and cancelling the read
    asio::posix::stream_descriptor output;
    bool reading_closed = false;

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

    Streams(asio::io_context& loop, int in, int out, int err) : errors(loop, err), output(loop, out), input(loop, in)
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

tl::expected<Connection::Started, std::string> Connection::start(AgentConfig config, ConnectionHandlers handlers)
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
    try {
        return Started{over(std::move(handlers), input, output, errors), std::move(*process)};
    } catch (const std::system_error& error) {
        return tl::unexpected(std::string("could not start the agent's reader: ") + error.what());
    }
}

std::shared_ptr<Connection> Connection::over(ConnectionHandlers handlers, int input, int output, int errors)
{
    std::shared_ptr<Connection> connection(new Connection(std::move(handlers), input, output, errors));
    asio::post(connection->loop_->context, [connection] { connection->drain_errors(); });
    return connection;
}

Connection::Connection(ConnectionHandlers handlers, int input, int output, int errors)
    : handlers_(std::move(handlers)),
      loop_(std::make_shared<Loop>()),
      streams_(std::make_unique<Streams>(loop_->context, input, output, errors))
{
    loop_->thread = std::thread(&Loop::run, loop_);
    pthread_setname_np(loop_->thread.native_handle(), "tavelin-acp");
}

Connection::~Connection()
{
    // Whatever the loop still holds refers to this connection no more: every
    // handler that uses it owns it.
    loop_->work.reset();
    loop_->context.stop();
    if (loop_->here())
        loop_->thread.detach();  // let go by the loop's own last handler: it ends once that returns
    else
        loop_->thread.join();
    streams_.reset();
}

void Connection::check_on_loop(const char* what) const
{
    if (loop_->here())
        return;
    std::fprintf(stderr, "tavelin: acp::Connection::%s called off its loop\n", what);
    std::abort();
}

void Connection::drain_errors()
{
    check_on_loop("drain_errors");
    // What the agent writes there may hold keys: it is read so that a full
    // pipe never stalls the agent, and only its last line is kept.
    streams_->errors.async_read_some(asio::buffer(streams_->error_chunk),
                                     [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                                         {
                                             std::lock_guard lock(self->errors_mutex_);
                                             if (error)
                                                 self->errors_.finish();
                                             else
                                                 self->errors_.feed(
                                                     std::string_view(self->streams_->error_chunk.data(), n));
                                         }
                                         if (error)
                                             self->errors_ended_.cancel();
                                         else
                                             self->drain_errors();
                                     });
}

std::string Connection::last_error_line() const
{
    std::lock_guard lock(errors_mutex_);
    return errors_.text();
}

base::Task<Answer> Connection::request(std::string method, json params)
{
    // Set by the reader when the answer comes while this request polls; it
    // outlives the request's entry, which `forget` removes.
    std::atomic<bool> answered{false};
    std::int64_t id = 0;
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            co_return tl::unexpected(connection_terminated());
        id = next_id_++;
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
        line = base::to_json_text(message) + "\n";
        Pending pending;
        pending.method = std::move(method);
        pending.answered = &answered;
        pending_.emplace(id, std::move(pending));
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
    send_line(std::move(line));
    // On a worker thread the request polls for its answer a while before it
    // suspends: waking a sleeping worker to resume it costs more than a quick
    // agent takes to answer.
    base::Runtime* runtime = base::Runtime::current();
    if (runtime != nullptr && !runtime->is_dedicated(co_await asio::this_coro::executor)) {
        auto until = std::chrono::steady_clock::now() + answer_poll;
        while (!answered.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex_);
        if (Pending& pending = pending_.at(id); pending.early)
            co_return std::move(*pending.early);
    }
    auto cancel = [connection = weak_from_this(), id](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none)
            return;
        if (auto strong = connection.lock())
            strong->cancel_request(id);
    };
    // Registered under the lock, so that an answer read meanwhile is either
    // found here or resumes the waiter.
    auto wait = [this, id, &cancel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(mutex_);
        auto resumed = waiter<boost::system::error_code, Answer>(std::move(handler));
        Pending& pending = pending_.at(id);
        if (pending.early)
            return std::move(resumed).resume({}, std::move(*pending.early));
        if (slot.is_connected())
            slot.template emplace<decltype(cancel)>(cancel);
        pending.waiter.emplace(std::move(resumed));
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
    if (!found->second.waiter)
        return;  // Still polling on its own thread, which is not cancelled.
    Pending pending = std::move(found->second);
    pending_.erase(found);
    std::move(*pending.waiter).resume(asio::error::operation_aborted, Answer());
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
    Streams& streams = *streams_;
    std::lock_guard lock(streams.write_mutex);
    if (!streams.input.is_open())
        return;
    // Queued at once, whichever thread writes it, so lines go out in the
    // order they were sent.
    streams.queue.push_back(std::move(line));
    if (streams.queue.size() != 1)
        return;  // A flush is under way or waits for room.
    if (base::Runtime::on_runtime_thread() || loop_->here()) {
        flush();
        return;
    }
    // Only the runtime's threads and the loop block SIGPIPE, which a write to a gone agent raises.
    asio::post(loop_->context, [self = shared_from_this()] {
        std::lock_guard lock(self->streams_->write_mutex);
        if (self->streams_->input.is_open())
            self->flush();
    });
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
    auto start = [self = shared_from_this()](auto handler) {
        std::lock_guard lock(self->mutex_);
        auto wait = std::make_unique<RunWait>(RunWait{waiter<std::exception_ptr, Outcome>(std::move(handler))});
        if (self->closed_)
            return std::move(wait->waiter).resume(nullptr, Outcome());
        self->run_wait_ = std::move(wait);
        asio::co_spawn(self->loop_->context, read(self), [self](std::exception_ptr error, Outcome outcome) {
            std::lock_guard lock(self->mutex_);
            if (auto wait = std::move(self->run_wait_))
                std::move(wait->waiter).resume(error, std::move(outcome));
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
        start, asio::use_awaitable);
}

base::Task<tl::expected<void, RpcError>> Connection::read(std::shared_ptr<Connection> self)
{
    self->check_on_loop("read");
    Streams& streams = *self->streams_;
    base::json_rpc::LineReader lines(max_line_bytes);
    std::vector<char> chunk(64 * 1024);
    tl::expected<void, RpcError> outcome;
    for (;;) {
        auto buffer = asio::buffer(chunk.data(), lines.read_budget(chunk.size()));
        // Started under the lock, so that a close on another thread either
        // finds the read to cancel or keeps it from starting.
        auto read_some = [&streams, buffer](auto handler) {
            std::lock_guard lock(streams.read_mutex);
            if (!streams.reading_closed)
                return streams.output.async_read_some(buffer, std::move(handler));
            asio::post(streams.output.get_executor(), [handler = std::move(handler)]() mutable {
                std::move(handler)(asio::error::operation_aborted, std::size_t{0});
            });
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [error, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
            read_some, token);
        if (error == asio::error::eof || error == asio::error::operation_aborted ||
            error == asio::error::bad_descriptor)
            break;
        if (error) {
            outcome = tl::unexpected(
                RpcError{rpc_code::internal_error, "could not read from the agent: " + error.message(), std::nullopt});
            break;
        }
        lines.append(std::string_view(chunk.data(), n));
        while (std::optional<std::string_view> line = lines.next_line())
            self->handle_line(*line);
        if (lines.too_long()) {
            outcome = tl::unexpected(
                RpcError{rpc_code::internal_error, "the agent sent a message over 32 MiB", std::nullopt});
            break;
        }
    }
    self->finish_pending();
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
    // Handed over under the lock that close takes first, since on_request
    // may reach the runtime: once close has returned, nothing here does.
    std::lock_guard dispatching(dispatch_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
    }
    Responder responder(weak_from_this(), message->id);
    if (message->method == handlers_.served_request && handlers_.on_request)
        return handlers_.on_request(message->params, std::move(responder));
    responder.respond_error(
        RpcError{rpc_code::method_not_found, "Method not found", json{{"method", message->method}}});
}

void Connection::handle_response(const base::json_rpc::Message& message)
{
    if (!message.id.is_number_integer())
        return;  // Not one of ours: every id we send is an integer.
    // Resumed under the lock, so that a close that took the other waiters
    // returns only once this one is on its way too.
    std::lock_guard lock(mutex_);
    auto pending = pending_.find(message.id.get<std::int64_t>());
    if (pending == pending_.end())
        return;
    Answer answer = message.result;
    if (message.error) {
        const json& error = *message.error;
        const json* code = error.is_object() && error.contains("code") ? &error["code"] : nullptr;
        if (code == nullptr || !code->is_number_integer() || !error.value("message", json("")).is_string()) {
            std::string text = "malformed error answer to `" + pending->second.method + "`";
            answer = tl::unexpected(RpcError{rpc_code::internal_error, std::move(text), std::nullopt});
        } else {
            RpcError rpc{code->get<int>(), error.value("message", std::string()), std::nullopt};
            if (auto data = error.find("data"); data != error.end())
                rpc.data = *data;
            answer = tl::unexpected(std::move(rpc));
        }
    }
    // At once, before the lines after it: a slow handler never holds up an answer.
    if (pending->second.deliver({}, std::move(answer)))
        pending_.erase(pending);
}

void Connection::finish_pending()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (entry->second.deliver({}, tl::unexpected(connection_terminated())))
            entry = pending_.erase(entry);
        else
            ++entry;
    }
}

void Connection::close()
{
    {
        // An agent request being handed over on the loop may still reach
        // the runtime: wait for it (unless this is that very call).
        std::unique_lock dispatching(dispatch_mutex_, std::defer_lock);
        if (!loop_->here())
            dispatching.lock();
        finish_pending();
        // Reading stops: its waiter resumes now rather than from the loop,
        // so that the runtime hears nothing more of this connection.
        std::lock_guard lock(mutex_);
        if (auto wait = std::move(run_wait_))
            std::move(wait->waiter).resume(nullptr, Outcome());
    }
    {
        std::lock_guard lock(streams_->write_mutex);
        // What was queued for the agent (an answer to its question, say) goes
        // out before its input closes, as far as the pipe takes it without
        // waiting; only where SIGPIPE is blocked.
        if (streams_->input.is_open() && (base::Runtime::on_runtime_thread() || loop_->here()))
            flush();
        streams_->drop_input();
    }
    asio::post(loop_->context, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->streams_->errors.close(ignored);
    });
    std::lock_guard lock(streams_->read_mutex);
    streams_->reading_closed = true;
    boost::system::error_code ignored;
    streams_->output.cancel(ignored);
}

}  // namespace tavelin::acp

// The one translation unit with Beast.
#include "core/sync/server.h"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/sync/http2.h"

namespace tavelin::sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using base::use_tuple;

// The open connections, for the shut-down.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    struct Entry {
        asio::any_io_executor strand;
        std::shared_ptr<tcp::socket> socket;
        bool busy = false;  // a request is being read, handled or answered
        // Set by an HTTP/2 connection: begins its graceful stop.
        std::function<void()> stop;
    };

    explicit Connections(asio::any_io_executor strand) : strand_(std::move(strand)), drained_(strand_) {}

    // False once stopping.
    bool add(asio::any_io_executor strand, std::shared_ptr<tcp::socket> socket, std::list<Entry>::iterator& out)
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        entries_.push_back(Entry{std::move(strand), std::move(socket), false, {}});
        out = std::prev(entries_.end());
        return true;
    }

    // Runs `stop` on the connection's strand when the server stops (at once
    // if it has).
    void on_stop(std::list<Entry>::iterator entry, std::function<void()> stop)
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            asio::post(entry->strand, std::move(stop));
        else
            entry->stop = std::move(stop);
    }

    void begin(std::list<Entry>::iterator entry)
    {
        std::lock_guard lock(mutex_);
        entry->busy = true;
    }

    // Marks the connection idle; false when the server stops.
    bool idle(std::list<Entry>::iterator entry)
    {
        std::lock_guard lock(mutex_);
        entry->busy = false;
        return !stopping_;
    }

    bool stopping()
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void remove(std::list<Entry>::iterator entry)
    {
        std::lock_guard lock(mutex_);
        entries_.erase(entry);
        if (entries_.empty() && stopping_)
            asio::post(strand_, [self = shared_from_this()] { self->drained_.cancel(); });
    }

    // Closes the idle connections; busy ones close after their answer.
    void stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& entry : entries_)
            if (entry.stop)
                asio::post(entry.strand, entry.stop);
            else if (!entry.busy)
                // The connection may end first: the socket is shared.
                asio::post(entry.strand, [socket = entry.socket] {
                    boost::system::error_code ignored;
                    socket->cancel(ignored);
                });
    }

    // On the serving strand, after stop().
    base::Task<void> drained()
    {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (entries_.empty())
                    co_return;
                drained_.expires_after(std::chrono::hours(24));
            }
            co_await drained_.async_wait(use_tuple);
        }
    }

private:
    std::mutex mutex_;
    asio::any_io_executor strand_;
    asio::steady_timer drained_;
    std::list<Entry> entries_;
    bool stopping_ = false;
};

std::optional<std::string> first_field(const http::fields& fields, http::field name)
{
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    return std::string(it->value());
}

base::Task<void> serve_connection(std::shared_ptr<tcp::socket> shared, std::shared_ptr<const Router> router,
                                  std::shared_ptr<Connections> connections)
{
    std::list<Connections::Entry>::iterator entry;
    if (!connections->add(co_await asio::this_coro::executor, shared, entry))
        co_return;
    auto& socket = *shared;
    beast::flat_buffer buffer;
    // A client that opens with the HTTP/2 preface speaks HTTP/2.
    bool gone = false;
    while (buffer.size() < http2_preface.size()) {
        std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!http2_preface.starts_with(seen))
            break;
        auto [error, read] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
        if (error) {
            gone = true;  // the peer left, or the server stops
            break;
        }
        buffer.commit(read);
    }
    if (!gone &&
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()).starts_with(http2_preface)) {
        co_await serve_http2(shared, beast::buffers_to_string(buffer.data()), router,
                             [&](std::function<void()> stop) { connections->on_stop(entry, std::move(stop)); });
        connections->remove(entry);
        co_return;
    }
    while (!gone) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_body_bytes);
        parser.header_limit(64 * 1024);
        auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, parser, use_tuple);
        bool too_large = read_error == http::error::body_limit;
        if (read_error && !too_large)
            break;
        connections->begin(entry);
        const auto& message = parser.get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.host = first_field(message, http::field::host);
        request.authorization = first_field(message, http::field::authorization);
        request.body.content_type = first_field(message, http::field::content_type);
        request.body.too_large = too_large;
        if (!too_large)
            request.body.bytes = message.body();
        auto answer = co_await router->handle(std::move(request));

        http::response<http::string_body> response{static_cast<http::status>(answer.status), message.version()};
        if (answer.content_type)
            response.set(http::field::content_type, *answer.content_type);
        if (answer.allow)
            response.set(http::field::allow, *answer.allow);
        bool keep_alive = message.keep_alive() && !too_large && !connections->stopping();
        response.keep_alive(keep_alive);
        response.content_length(answer.body.size());
        if (!answer.head)
            response.body() = std::move(answer.body);
        auto [write_error, written] = co_await http::async_write(socket, response, use_tuple);
        if (write_error || !keep_alive)
            break;
        if (!connections->idle(entry))
            break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    connections->remove(entry);
}

}  // namespace

base::Result<tcp::acceptor> bind_listener(base::Runtime& runtime, const tcp::endpoint& address)
{
    tcp::acceptor acceptor(runtime.executor());
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(address, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return base::make_error(error == asio::error::address_in_use ? base::ErrorCode::already_exists
                                                                      : base::ErrorCode::io,
                                "cannot listen on " + address.address().to_string() + ":" +
                                    std::to_string(address.port()) + ": " + error.message());
    return acceptor;
}

namespace {

// Runs on `strand`, so the listener and the shut-down never race.
base::Task<void> serve_on(asio::any_io_executor executor, asio::any_io_executor strand, tcp::acceptor listener,
                          std::shared_ptr<const Router> router, base::CancellationToken stop)
{
    auto connections = std::make_shared<Connections>(strand);
    auto registration = stop.on_cancel([&listener, strand] {
        asio::post(strand, [&listener] {
            boost::system::error_code ignored;
            listener.cancel(ignored);
        });
    });
    asio::steady_timer pause(strand);
    while (!stop.is_cancelled()) {
        auto [error, socket] = co_await listener.async_accept(asio::make_strand(executor), use_tuple);
        if (stop.is_cancelled())
            break;
        if (error) {
            // Descriptors or memory ran out: wait, then accept again.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto socket_executor = socket.get_executor();
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(socket_executor, serve_connection(std::move(shared), router, connections), asio::detached);
    }
    registration.reset();
    boost::system::error_code ignored;
    listener.close(ignored);
    connections->stop();
    co_await connections->drained();
}

}  // namespace

base::Task<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router, base::CancellationToken stop)
{
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto task = asio::co_spawn(strand, serve_on(executor, strand, std::move(listener), std::move(router), std::move(stop)),
                               asio::use_awaitable);
    co_await std::move(task);
}

}  // namespace tavelin::sync

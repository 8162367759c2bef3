// The one translation unit with Beast.
#include "core/sync/server.h"

#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/sync/connections.h"
#include "core/sync/deadline.h"
#include "core/sync/http2.h"
#include "core/sync/router.h"

namespace tavelin::sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using base::use_tuple;

std::optional<std::string> first_field(const http::fields& fields, http::field name)
{
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    return std::string(it->value());
}

// What every connection of one server shares.
struct Context {
    std::shared_ptr<const Router> router;
    ServerLimits limits;
    std::shared_ptr<BodyBudget> budget;
    std::shared_ptr<Connections> connections;
};

using Parser = http::request_parser<http::string_body>;

HttpResponse plain(std::uint16_t status, std::string text)
{
    return HttpResponse{status, std::string("text/plain; charset=utf-8"), std::nullopt, std::move(text), false};
}

// Writes `answer`; false when the write failed.
base::Task<bool> write_answer(tcp::socket& socket, HttpResponse answer, unsigned version, bool keep_alive)
{
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    if (answer.content_type)
        response.set(http::field::content_type, *answer.content_type);
    if (answer.allow)
        response.set(http::field::allow, *answer.allow);
    response.keep_alive(keep_alive);
    response.content_length(answer.body.size());
    if (!answer.head)
        response.body() = std::move(answer.body);
    auto [error, written] = co_await http::async_write(socket, response, use_tuple);
    co_return !error;
}

// Closes after an answer while the peer may still be sending: what it sends
// is read and dropped for a moment, so that closing with unread bytes does
// not reset the connection before the answer is read.
base::Task<void> close_lingering(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer linger(socket.get_executor());
    linger.expires_after(std::chrono::seconds(2));
    // The timer may fire just as the read ends, with its handler queued to run
    // after this frame and the socket are gone: it touches them only before.
    auto ended = std::make_shared<bool>(false);
    linger.async_wait([&socket, ended](boost::system::error_code error) {
        if (!error && !*ended) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
    std::array<char, 4096> scratch;
    for (;;) {
        auto [error, read] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (error)
            break;
    }
    *ended = true;
    linger.cancel();
}

// Whether the request line still unread in `buffer` is whole and well
// formed but for its version: "METHOD TARGET HTTP/d.d".
bool other_version(const beast::flat_buffer& buffer)
{
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto line = seen.substr(0, seen.find("\r\n"));
    if (line.size() == seen.size())
        return false;
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == 0 || last <= first + 1)
        return false;
    auto version = line.substr(last + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(std::uint8_t(version[5])) &&
           version[6] == '.' && std::isdigit(std::uint8_t(version[7]));
}

// The answer to a request that could not be read, none when the peer left
// or the connection was closed under it.
std::optional<HttpResponse> malformed(const boost::system::error_code& error, const beast::flat_buffer& buffer,
                                      const Parser& parser)
{
    if (error.category() != make_error_code(http::error::bad_target).category() ||
        error == http::error::end_of_stream || error == http::error::partial_message)
        return std::nullopt;
    if (error == http::error::header_limit) {
        // The request line is parsed first: without a target it was too long.
        if (parser.get().target().empty())
            return plain(414, "Request target too long");
        return plain(431, "Request header fields too large");
    }
    if (error == http::error::bad_version && other_version(buffer))
        return plain(505, "HTTP version not supported");
    if (error == http::error::body_limit)
        return plain(413, "Request body too large");
    return plain(400, "Malformed request: " + error.message());
}

// Reads the body the admitted head announced, within its limit and the
// budget; the answer to send when it cannot be read.
base::Task<std::optional<HttpResponse>> read_body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                                  const Context& context, const Admitted& admitted, std::size_t& held,
                                                  Body& body)
{
    const auto route = admitted.matched.route;
    const auto limit = body_limit(route, context.limits);
    const bool json = takes_json(route);
    auto too_large = [&]() -> std::optional<HttpResponse> {
        if (json) {
            body.too_large = true;
            return std::nullopt;
        }
        return plain(413, "Request body too large");
    };
    if (parser.is_done())
        co_return std::nullopt;
    auto announced = parser.content_length();
    if (announced && *announced > limit)
        co_return too_large();
    // A chunked body may grow to the limit: that much is held for it.
    const std::size_t wanted = announced ? static_cast<std::size_t>(*announced) : limit;
    if (wanted > context.limits.connection_bytes || !context.budget->take(wanted))
        co_return context.router->refuse(server_busy());
    held = wanted;
    // The head passed: a client that waits for leave to send gets it now.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [error, written] = co_await http::async_write(socket, go_on, use_tuple);
        if (error)
            co_return plain(400, "Malformed request body");
    }
    parser.body_limit(limit);
    auto [error, read] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (error == http::error::body_limit)
        co_return too_large();
    if (error)
        co_return malformed(error, buffer, parser).value_or(plain(400, "Malformed request body"));
    body.bytes = std::move(parser.get().body());
    if (!json)
        body.bytes.clear();  // read to keep the connection in step, not used
    co_return std::nullopt;
}

base::Task<void> serve_connection(std::shared_ptr<tcp::socket> shared, std::shared_ptr<const Context> context)
{
    auto slot = context->connections->add(co_await asio::this_coro::executor, shared);
    if (!slot)
        co_return;
    auto& socket = *shared;
    const auto& limits = context->limits;
    Deadline deadline(socket.get_executor(), [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    // A new connection has the head's time for its first request.
    deadline.after(limits.head_time);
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
        deadline.never();  // HTTP/2 keeps its own times
        co_await serve_http2(shared, beast::buffers_to_string(buffer.data()), context->router, context->limits,
                             context->budget, *slot);
        // Closed before the slot goes: once the loop hears of it, the
        // descriptor is free.
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    bool linger = false;
    while (!gone) {
        Parser parser;
        // The head's size is counted here, exactly: the parser never sees
        // more of it than the limit.
        parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes + 1));
        parser.body_limit(boost::none);  // each route sets its own once the head passed
        // Between requests the idle time; from the head's first byte its own.
        bool started = buffer.size() > 0;
        deadline.after(started ? limits.head_time : limits.idle_time);
        boost::system::error_code read_error;
        std::size_t head_seen = 0;  // of this head, taken by the parser
        while (true) {
            if (buffer.size() > 0) {
                auto room = limits.head_bytes - head_seen;
                auto used = parser.put(asio::buffer(buffer.data().data(), std::min(buffer.size(), room)), read_error);
                buffer.consume(used);
                head_seen += used;
                if (read_error == http::error::need_more)
                    read_error = {};
                if (read_error || parser.is_header_done())
                    break;
            }
            // The parser saw all of the head it may, and wants more.
            if (head_seen + buffer.size() >= limits.head_bytes) {
                read_error = http::error::header_limit;
                break;
            }
            auto wanted = std::min<std::size_t>(16384, limits.head_bytes - head_seen - buffer.size());
            auto [error, read] = co_await socket.async_read_some(buffer.prepare(wanted), use_tuple);
            buffer.commit(read);
            if (error) {
                read_error = error;
                break;
            }
            if (!started) {
                started = true;
                deadline.after(limits.head_time);
            }
        }
        if (read_error) {
            if (auto answer = malformed(read_error, buffer, parser)) {
                deadline.after(limits.body_time);
                if (co_await write_answer(socket, std::move(*answer), 11, false))
                    linger = true;
            }
            break;
        }
        const auto& message = parser.get();
        deadline.after(limits.body_time);
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.host = first_field(message, http::field::host);
        request.authorization = first_field(message, http::field::authorization);
        request.body.content_type = first_field(message, http::field::content_type);
        auto admission = co_await context->router->admit(request);
        std::size_t held = 0;
        std::optional<HttpResponse> answer;
        if (auto* refused = std::get_if<HttpResponse>(&admission)) {
            answer = std::move(*refused);
            // A small body is read and dropped, to keep the connection;
            // a larger one ends it unread.
            auto announced = parser.content_length();
            if (!parser.is_done() && announced && *announced <= limits.small_body_bytes &&
                context->budget->take(*announced)) {
                parser.body_limit(limits.small_body_bytes);
                co_await http::async_read(socket, buffer, parser, use_tuple);
                parser.get().body().clear();
                context->budget->give_back(*announced);
            }
        } else {
            const auto& admitted = std::get<Admitted>(admission);
            // A paired device's request holds the connection from its head
            // on; anyone's pairing only once its body is in.
            if (admitted.device && !slot->begin())
                break;
            answer = co_await read_body(socket, buffer, parser, *context, admitted, held, request.body);
            deadline.never();
            if (!answer && !admitted.device && !slot->begin()) {
                context->budget->give_back(held);
                break;
            }
            if (!answer)
                answer = co_await context->router->answer(request, admitted);
        }
        // An answer the client does not read holds the connection no longer.
        deadline.after(limits.body_time);
        // A body left unread, or read only in part, ends the connection.
        bool keep_alive = message.keep_alive() && parser.is_done() && !request.body.too_large && !slot->stopping();
        linger = !parser.is_done();
        answer->head = request.method == "HEAD";
        // Answered, the body is done with: its share is back before the
        // client can see the answer.
        request.body.bytes = std::string();
        context->budget->give_back(held);
        bool written = co_await write_answer(socket, std::move(*answer), message.version(), keep_alive);
        if (!written || !keep_alive)
            break;
        if (!slot->idle())
            break;
    }
    if (linger)
        co_await close_lingering(socket);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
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
base::Task<void> serve_on(asio::any_io_executor executor, asio::any_io_executor strand, tcp::acceptor accepting,
                          std::shared_ptr<const Router> router, base::CancellationToken stop, ServerLimits limits)
{
    // Shared with the posted cancel, which may run after this frame has ended.
    auto listener = std::make_shared<tcp::acceptor>(std::move(accepting));
    auto connections = std::make_shared<Connections>(strand);
    auto context = std::make_shared<const Context>(
        Context{std::move(router), limits, std::make_shared<BodyBudget>(limits.buffered_bytes), connections});
    auto registration = stop.on_cancel([listener, strand] {
        asio::post(strand, [listener] {
            boost::system::error_code ignored;
            listener->cancel(ignored);
        });
    });
    asio::steady_timer pause(strand);
    while (!stop.is_cancelled()) {
        auto [error, socket] = co_await listener->async_accept(asio::make_strand(executor), use_tuple);
        if (stop.is_cancelled())
            break;
        if (error) {
            // Out of descriptors: one that holds no admitted request makes
            // room. Else (or out of memory) wait, then accept again.
            namespace errc = boost::system::errc;
            if ((error == errc::too_many_files_open || error == errc::too_many_files_open_in_system) &&
                co_await connections->close_one())
                continue;
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        co_await connections->make_room(limits.connections);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto socket_executor = socket.get_executor();
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(socket_executor, serve_connection(std::move(shared), context), asio::detached);
    }
    registration.reset();
    boost::system::error_code ignored;
    listener->close(ignored);
    connections->stop();
    co_await connections->drained();
}

}  // namespace

base::Task<void> serve(tcp::acceptor listener, App app, base::Log log, base::CancellationToken stop,
                       ServerLimits limits)
{
    auto router = std::make_shared<const Router>(std::move(app), listener.local_endpoint(), std::move(log));
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto task = asio::co_spawn(
        strand, serve_on(executor, strand, std::move(listener), std::move(router), std::move(stop), limits),
        asio::use_awaitable);
    co_await std::move(task);
}

}  // namespace tavelin::sync

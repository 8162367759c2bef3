// The one translation unit with nghttp2.
#include "core/sync/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace tavelin::sync {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using base::use_tuple;

// Streams a client may have open at once.
constexpr std::uint32_t max_streams = 128;

// After the last answer of a graceful stop the peer gets this long to close
// its side before the socket is closed under it.
constexpr auto linger = std::chrono::seconds(2);

struct Stream {
    HttpRequest request;
    std::string method;  // :method
    std::string path;    // :path
    std::string body;    // the answer
    std::size_t sent = 0;
};

std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

void keep_first(std::optional<std::string>& field, std::string_view value)
{
    if (!field)
        field = std::string(value);
}

nghttp2_nv header(std::string_view name, std::string_view value)
{
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const Router> router)
        : socket_(std::move(socket)), router_(std::move(router)), handlers_done_(socket_->get_executor()),
          linger_(socket_->get_executor())
    {
    }

    ~Connection()
    {
        if (session_)
            nghttp2_session_del(session_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open()
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0)
            return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
        int made = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0)
            return false;
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    base::Task<void> run(std::string received)
    {
        auto self = shared_from_this();
        feed(received);
        co_await flush();
        std::array<std::uint8_t, 16384> buffer;
        while (!closed_) {
            auto [error, read] = co_await socket_->async_read_some(asio::buffer(buffer), use_tuple);
            if (error)
                break;
            if (finishing_)
                continue;  // the answers are out: what comes now is dropped
            feed(as_text(buffer.data(), read));
            co_await flush();
        }
        close();
        // Handlers still running hold requests of this connection.
        while (handlers_ > 0) {
            handlers_done_.expires_after(std::chrono::hours(24));
            co_await handlers_done_.async_wait(use_tuple);
        }
    }

    // Sends GOAWAY naming the last stream taken; the streams up to it are
    // answered, then the connection closes.
    void stop_gracefully()
    {
        if (closed_ || finishing_)
            return;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        asio::co_spawn(socket_->get_executor(), flush_task(shared_from_this()), asio::detached);
    }

private:
    static base::Task<void> flush_task(std::shared_ptr<Connection> self) { co_await self->flush(); }

    // Hands bytes to the session. When the peer broke the protocol, what the
    // session queued for it (a GOAWAY) is sent and the connection closes.
    void feed(std::string_view bytes)
    {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0)
            closing_after_flush_ = true;
    }

    // Writes whatever the session has to send. One writer at a time: a
    // caller that finds one at work leaves its output to it.
    base::Task<void> flush()
    {
        if (writing_ || closed_)
            co_return;
        writing_ = true;
        std::string out;
        while (!closed_) {
            out.clear();
            while (out.size() < 65536) {
                const std::uint8_t* data = nullptr;
                auto size = nghttp2_session_mem_send(session_, &data);
                if (size < 0) {
                    closing_after_flush_ = true;
                    break;
                }
                if (size == 0)
                    break;
                out.append(as_text(data, static_cast<std::size_t>(size)));
            }
            if (out.empty())
                break;
            auto [error, written] = co_await asio::async_write(*socket_, asio::buffer(out), use_tuple);
            if (error) {
                close();
                break;
            }
        }
        writing_ = false;
        if (!closed_ && (closing_after_flush_ ||
                         (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))))
            finish();
    }

    // Everything is sent: half-close, and close for good once the peer has
    // closed its side or the linger is over.
    void finish()
    {
        if (finishing_)
            return;
        finishing_ = true;
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_send, ignored);
        linger_.expires_after(linger);
        linger_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error)
                self->close();
        });
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        linger_.cancel();
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->cancel(ignored);
    }

    base::Task<void> respond(std::int32_t id, HttpRequest request)
    {
        auto self = shared_from_this();
        std::optional<HttpResponse> answer;
        try {
            answer = co_await router_->handle(std::move(request));
        } catch (...) {
            answer.reset();
        }
        auto found = streams_.find(id);
        if (!closed_ && found != streams_.end()) {
            if (!answer) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            } else {
                Stream& stream = *found->second;
                stream.body = std::move(answer->body);
                const std::string status = std::to_string(answer->status);
                const std::string length = std::to_string(stream.body.size());
                std::vector<nghttp2_nv> headers = {header(":status", status)};
                if (answer->content_type)
                    headers.push_back(header("content-type", *answer->content_type));
                if (answer->allow)
                    headers.push_back(header("allow", *answer->allow));
                headers.push_back(header("content-length", length));
                nghttp2_data_provider body{};
                body.source.ptr = &stream;
                body.read_callback = &Connection::read_body;
                bool with_body = !answer->head && !stream.body.empty();
                nghttp2_submit_response(session_, id, headers.data(), headers.size(), with_body ? &body : nullptr);
            }
            co_await flush();
        }
        if (--handlers_ == 0)
            handlers_done_.cancel();
    }

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            of(user_data).streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                         void* user_data)
    {
        auto found = of(user_data).streams_.find(frame->hd.stream_id);
        if (found == of(user_data).streams_.end())
            return 0;
        Stream& stream = *found->second;
        auto key = as_text(name, name_size);
        auto text = as_text(value, value_size);
        if (key == ":method")
            stream.method = text;
        else if (key == ":path")
            stream.path = text;
        else if (key == ":authority")
            keep_first(stream.request.authority, text);
        else if (key == "host")
            keep_first(stream.request.host, text);
        else if (key == "authorization")
            keep_first(stream.request.authorization, text);
        else if (key == "content-type")
            keep_first(stream.request.body.content_type, text);
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                       void* user_data)
    {
        auto found = of(user_data).streams_.find(id);
        if (found == of(user_data).streams_.end())
            return 0;
        Body& body = found->second->request.body;
        if (body.too_large || body.bytes.size() + size > max_body_bytes) {
            body.too_large = true;
            body.bytes.clear();
        } else {
            body.bytes.append(as_text(data, size));
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        Connection& self = of(user_data);
        auto found = self.streams_.find(frame->hd.stream_id);
        if (found == self.streams_.end())
            return 0;
        Stream& stream = *found->second;
        HttpRequest request = std::move(stream.request);
        request.method = std::move(stream.method);
        request.target = std::move(stream.path);
        ++self.handlers_;
        // co_spawn posts: the session is never entered from its own callback.
        asio::co_spawn(self.socket_->get_executor(), self.respond(frame->hd.stream_id, std::move(request)),
                       asio::detached);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data)
    {
        of(user_data).streams_.erase(id);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*)
    {
        auto& stream = *static_cast<Stream*>(source->ptr);
        std::size_t size = std::min(length, stream.body.size() - stream.sent);
        std::memcpy(buffer, stream.body.data() + stream.sent, size);
        stream.sent += size;
        if (stream.sent == stream.body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(size);
    }

    std::shared_ptr<tcp::socket> socket_;
    std::shared_ptr<const Router> router_;
    nghttp2_session* session_ = nullptr;
    // Streams whose request is being read or answered, by id.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    int handlers_ = 0;
    asio::steady_timer handlers_done_;
    asio::steady_timer linger_;
    bool writing_ = false;
    bool closing_after_flush_ = false;
    bool finishing_ = false;
    bool closed_ = false;
};

}  // namespace

base::Task<void> serve_http2(std::shared_ptr<tcp::socket> socket, std::string received,
                             std::shared_ptr<const Router> router,
                             const std::function<void(std::function<void()>)>& on_stop)
{
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(router));
    if (!connection->open())
        co_return;
    on_stop([weak = std::weak_ptr<Connection>(connection)] {
        if (auto connection = weak.lock())
            connection->stop_gracefully();
    });
    co_await connection->run(std::move(received));
}

}  // namespace tavelin::sync

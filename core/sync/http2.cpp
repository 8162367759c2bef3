// The one translation unit with nghttp2.
#include "core/sync/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/sync/deadline.h"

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
    // A stream with a body waits for its head's checks before the body is
    // taken: its DATA pauses the session meanwhile.
    enum class Phase { head, admitting, admitted, refused };
    Phase phase = Phase::head;
    HttpRequest request;
    std::optional<Admitted> admitted;
    std::optional<std::uint64_t> content_length;
    std::size_t limit = 0;  // of the body
    std::size_t held = 0;   // of the budget, for the body
    bool ended = false;     // the client's side is done
    std::string body;       // the answer
    std::size_t sent = 0;
    std::size_t queued = 0;  // of the answer's body, not yet sent
    // The answer must be out by then (the client's window may stay shut).
    std::chrono::steady_clock::time_point due{};
    bool timed_out = false;  // reset for it
    bool holds = false;      // a paired device's body, arriving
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
    Connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const Router> router, const ServerLimits& limits,
               std::shared_ptr<BodyBudget> budget, Connections::Slot& slot)
        : socket_(std::move(socket)),
          router_(std::move(router)),
          limits_(limits),
          budget_(std::move(budget)),
          slot_(&slot),
          handlers_done_(socket_->get_executor()),
          linger_(socket_->get_executor()),
          resume_(socket_->get_executor()),
          answers_due_(socket_->get_executor()),
          deadline_(socket_->get_executor(), [this] { expire(); })
    {
        deadline_.after(limits_.idle_time);
    }

    ~Connection()
    {
        // Deleting the session closes no stream through its callback: what
        // the streams still open hold comes back here.
        for (auto& [id, stream] : streams_)
            give_back(*stream);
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
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Connection::on_begin_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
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
        std::array<std::uint8_t, 16384> buffer;
        // Read, not yet handed to the session: kept while it is paused.
        std::string_view pending = received;
        while (!closed_) {
            if (pending.empty()) {
                auto [error, read] = co_await socket_->async_read_some(asio::buffer(buffer), use_tuple);
                if (error)
                    break;
                pending = as_text(buffer.data(), read);
            }
            if (finishing_) {
                pending = {};  // the answers are out: what comes now is dropped
                continue;
            }
            pending.remove_prefix(feed(pending));
            const bool paused = paused_ != 0;
            co_await flush();
            if (!paused)
                continue;
            while (paused_ && !closed_) {
                resume_.expires_after(std::chrono::hours(24));
                co_await resume_.async_wait(use_tuple);
            }
            // The paused frame may have been the last bytes read: the
            // session ends it (END_STREAM included) only when entered again.
            if (!closed_ && pending.empty()) {
                feed({});
                co_await flush();
            }
        }
        close();
        slot_ = nullptr;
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
    // Out of time: GOAWAY, then the connection closes, read or not.
    void expire()
    {
        if (closed_)
            return;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        closing_after_flush_ = true;
        linger_.expires_after(linger);
        linger_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error)
                self->close();
        });
        asio::co_spawn(socket_->get_executor(), flush_task(shared_from_this()), asio::detached);
    }

    // A request begins or ends arriving, or a stream closes: the time the
    // connection may take next. Requests still arriving have the body's
    // time from the first of them; no stream open, the idle time.
    void retime()
    {
        if (receiving_ > 0)
            return;
        if (streams_.empty())
            deadline_.after(limits_.idle_time);
        else
            deadline_.never();
    }

    static base::Task<void> flush_task(std::shared_ptr<Connection> self) { co_await self->flush(); }

    // Hands bytes to the session; how many it took (fewer when it paused).
    // When the peer broke the protocol, what the session queued for it (a
    // GOAWAY) is sent and the connection closes.
    std::size_t feed(std::string_view bytes)
    {
        auto used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (used < 0) {
            closing_after_flush_ = true;
            return bytes.size();
        }
        return static_cast<std::size_t>(used);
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
        if (!closed_ &&
            (closing_after_flush_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))))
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
        resume_.cancel();
        answers_due_.cancel();
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->cancel(ignored);
    }

    // Answers a request read whole; `admitted` when its head passed already.
    base::Task<void> respond(std::int32_t id, HttpRequest request, std::optional<Admitted> admitted)
    {
        auto self = shared_from_this();
        const bool safe = request.method == "GET";
        std::optional<HttpResponse> answer;
        try {
            if (admitted)
                answer = co_await router_->answer(request, *admitted);
            else
                answer = co_await router_->handle(std::move(request));
        } catch (...) {
            answer.reset();
        }
        auto found = streams_.find(id);
        if (found != streams_.end())
            give_back(*found->second);
        if (!closed_ && found != streams_.end()) {
            if (!answer) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            } else {
                // Answers the client does not read are held within the
                // connection's cap; a GET changed nothing and may be asked
                // again, so its answer past it is dropped for a 503.
                if (safe && outgoing_ > 0 && outgoing_ + answer->body.size() > limits_.connection_answer_bytes)
                    answer = router_->refuse(server_busy());
                submit(id, *found->second, std::move(*answer));
            }
            co_await flush();
        }
        if (--handlers_ == 0)
            handlers_done_.cancel();
        update_hold();
    }

    void give_back(Stream& stream)
    {
        budget_->give_back(stream.held);
        held_ -= stream.held;
        stream.held = 0;
    }

    void submit(std::int32_t id, Stream& stream, HttpResponse answer)
    {
        stream.body = std::move(answer.body);
        const std::string status = std::to_string(answer.status);
        const std::string length = std::to_string(stream.body.size());
        std::vector<nghttp2_nv> headers = {header(":status", status)};
        if (answer.content_type)
            headers.push_back(header("content-type", *answer.content_type));
        if (answer.allow)
            headers.push_back(header("allow", *answer.allow));
        headers.push_back(header("content-length", length));
        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = &Connection::read_body;
        answered_ = true;
        bool with_body = !answer.head && !stream.body.empty();
        if (with_body) {
            stream.queued = stream.body.size();
            outgoing_ += stream.queued;
            stream.due = std::chrono::steady_clock::now() + limits_.body_time;
            if (!answers_armed_)
                arm_answers(stream.due);
        }
        nghttp2_submit_response(session_, id, headers.data(), headers.size(), with_body ? &body : nullptr);
    }

    void arm_answers(std::chrono::steady_clock::time_point at)
    {
        answers_armed_ = true;
        answers_due_.expires_at(at);
        answers_due_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto self = weak.lock();
            if (!error && self)
                self->answers_timed();
        });
    }

    // An answer still not out by its time (the client's window stays shut)
    // is reset; with nothing else open the connection ends.
    void answers_timed()
    {
        answers_armed_ = false;
        if (closed_ || finishing_)
            return;
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        bool reset = false;
        bool others = false;
        for (auto& [id, stream] : streams_) {
            if (stream->queued > 0 && !stream->timed_out && stream->due <= now) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                stream->timed_out = true;
                reset = true;
            } else if (!stream->timed_out) {
                others = true;
                if (stream->queued > 0)
                    next = std::min(next, stream->due);
            }
        }
        if (next != std::chrono::steady_clock::time_point::max())
            arm_answers(next);
        if (reset && !others)
            expire();
        else if (reset)
            asio::co_spawn(socket_->get_executor(), flush_task(shared_from_this()), asio::detached);
    }

    // The head of a stream with a body is checked before any of its body is
    // taken; then its limit and its share of the budget are set.
    base::Task<void> admit(std::int32_t id, HttpRequest head)
    {
        auto self = shared_from_this();
        std::optional<Admission> admission;
        try {
            admission = co_await router_->admit(head);
        } catch (...) {
            admission.reset();
        }
        auto found = streams_.find(id);
        if (!closed_ && found != streams_.end()) {
            Stream& stream = *found->second;
            if (!admission) {
                stream.phase = Stream::Phase::refused;
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            } else if (auto* refused = std::get_if<HttpResponse>(&*admission)) {
                stream.phase = Stream::Phase::refused;
                submit(id, stream, std::move(*refused));
            } else {
                co_await take_admitted(id, std::get<Admitted>(std::move(*admission)));
            }
        }
        if (paused_ == id) {
            paused_ = 0;
            found = streams_.find(id);
            if (found != streams_.end())
                take_data(*found->second, paused_data_);
            resume_.cancel();
        }
        if (!closed_)
            co_await flush();
        if (--handlers_ == 0)
            handlers_done_.cancel();
        update_hold();
    }

    base::Task<void> take_admitted(std::int32_t id, Admitted admitted)
    {
        Stream& stream = *streams_.at(id);
        const auto route = admitted.matched.route;
        stream.limit = body_limit(route, limits_);
        if (stream.content_length && *stream.content_length > stream.limit) {
            // Refused at once; the rest of it is dropped.
            stream.phase = Stream::Phase::refused;
            HttpResponse answer;
            if (takes_json(route)) {
                stream.request.body.too_large = true;
                answer = co_await router_->answer(stream.request, admitted);
            } else {
                answer = HttpResponse{413, std::string("text/plain; charset=utf-8"), std::nullopt,
                                      std::string("Request body too large"), false};
            }
            auto found = streams_.find(id);
            if (!closed_ && found != streams_.end())
                submit(id, *found->second, std::move(answer));
            co_return;
        }
        const std::size_t wanted = stream.content_length ? static_cast<std::size_t>(*stream.content_length)
                                                         : stream.limit;
        if (held_ + wanted > limits_.connection_bytes || !budget_->take(wanted)) {
            // Past the budget: 503, and the connection goes.
            stream.phase = Stream::Phase::refused;
            auto answer = router_->refuse(server_busy());
            answer.head = stream.request.method == "HEAD";
            submit(id, stream, std::move(answer));
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            closing_after_flush_ = true;
            co_return;
        }
        stream.held = wanted;
        held_ += wanted;
        stream.body.clear();
        stream.request.body.bytes.reserve(takes_json(route) ? wanted : 0);
        stream.phase = Stream::Phase::admitted;
        stream.admitted = std::move(admitted);
        if (stream.admitted->device && !stream.ended) {
            stream.holds = true;
            ++holding_streams_;
        }
        if (stream.ended)
            start_answer(id, stream);
    }

    // Tells the slot whether the connection holds an admitted request (a
    // handler at work, or a paired device's body arriving): only one that
    // holds none may be closed for room.
    void update_hold()
    {
        const bool holds = handlers_ > 0 || holding_streams_ > 0;
        if (!slot_ || closed_ || holds == holding_)
            return;
        holding_ = holds;
        if (!(holds ? slot_->begin() : slot_->waiting(answered_)))
            close();
    }

    void release(Stream& stream)
    {
        if (stream.holds) {
            stream.holds = false;
            --holding_streams_;
        }
    }

    // Starts `task` once the session's callback has returned: co_spawn would
    // run it at once on this strand, and it may enter the session.
    void spawn_later(base::Task<void> task)
    {
        asio::post(socket_->get_executor(), [executor = socket_->get_executor(), task = std::move(task)]() mutable {
            asio::co_spawn(executor, std::move(task), asio::detached);
        });
    }

    void start_answer(std::int32_t id, Stream& stream)
    {
        ++handlers_;
        update_hold();
        spawn_later(respond(id, std::move(stream.request), std::move(stream.admitted)));
    }

    // A chunk of an admitted body: kept for a route that reads it, within
    // its limit; dropped otherwise.
    void take_data(Stream& stream, std::string_view data)
    {
        if (stream.phase != Stream::Phase::admitted)
            return;
        Body& body = stream.request.body;
        if (body.too_large || body.bytes.size() + data.size() > stream.limit) {
            body.too_large = true;
            body.bytes.clear();
            body.bytes.shrink_to_fit();
        } else if (takes_json(stream.admitted->matched.route)) {
            body.bytes.append(data);
        }
    }

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    // A client's new stream must have a higher id than every one before
    // (RFC 9113, 5.1.1); a HEADERS frame on a lower id is fine only on a
    // stream still open (trailers) or one this side reset.
    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data)
    {
        Connection& self = of(user_data);
        if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0)
            return 0;  // even ids are refused by the session itself
        if (hd->stream_id > self.highest_stream_) {
            self.highest_stream_ = hd->stream_id;
            return 0;
        }
        if (self.streams_.contains(hd->stream_id) || self.reset_.contains(hd->stream_id))
            return 0;
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        self.closing_after_flush_ = true;
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_RST_STREAM)
            return 0;
        auto& reset = of(user_data).reset_;
        reset.insert(frame->hd.stream_id);
        if (reset.size() > 256)
            reset.erase(reset.begin());  // the oldest; late frames for it are long past
        return 0;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        Connection& self = of(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
            if (self.receiving_++ == 0)
                self.deadline_.after(self.limits_.body_time);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data)
    {
        auto found = of(user_data).streams_.find(frame->hd.stream_id);
        if (found == of(user_data).streams_.end())
            return 0;
        Stream& stream = *found->second;
        auto key = as_text(name, name_size);
        auto text = as_text(value, value_size);
        if (key == ":method")
            stream.request.method = text;
        else if (key == ":path")
            stream.request.target = text;
        else if (key == "content-length") {
            std::uint64_t length = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error == std::errc() && end == text.data() + text.size())
                stream.content_length = length;
        } else if (key == ":authority")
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
        Connection& self = of(user_data);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end())
            return 0;
        if (found->second->phase == Stream::Phase::admitting) {
            // Held unread until the head's checks end; `data` stays valid
            // in the read buffer meanwhile.
            self.paused_ = id;
            self.paused_data_ = as_text(data, size);
            return NGHTTP2_ERR_PAUSE;
        }
        self.take_data(*found->second, as_text(data, size));
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
            return 0;
        Connection& self = of(user_data);
        const auto id = frame->hd.stream_id;
        auto found = self.streams_.find(id);
        if (found == self.streams_.end())
            return 0;
        Stream& stream = *found->second;
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (stream.phase == Stream::Phase::head && frame->hd.type == NGHTTP2_HEADERS && !end) {
            // A body follows: its head is checked first.
            stream.phase = Stream::Phase::admitting;
            HttpRequest head = stream.request;
            ++self.handlers_;
            self.update_hold();
            self.spawn_later(self.admit(id, std::move(head)));
            return 0;
        }
        if (!end)
            return 0;
        stream.ended = true;
        --self.receiving_;
        self.retime();
        self.release(stream);
        if (stream.phase == Stream::Phase::head || stream.phase == Stream::Phase::admitted)
            self.start_answer(id, stream);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data)
    {
        Connection& self = of(user_data);
        auto found = self.streams_.find(id);
        if (found != self.streams_.end()) {
            self.give_back(*found->second);
            self.outgoing_ -= found->second->queued;
            if (!found->second->ended)
                --self.receiving_;
            self.release(*found->second);
            self.streams_.erase(found);
            self.retime();
            self.update_hold();
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data)
    {
        auto& stream = *static_cast<Stream*>(source->ptr);
        std::size_t size = std::min(length, stream.body.size() - stream.sent);
        std::memcpy(buffer, stream.body.data() + stream.sent, size);
        stream.sent += size;
        stream.queued -= size;
        of(user_data).outgoing_ -= size;
        if (stream.sent == stream.body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(size);
    }

    std::shared_ptr<tcp::socket> socket_;
    std::shared_ptr<const Router> router_;
    const ServerLimits limits_;
    std::shared_ptr<BodyBudget> budget_;
    // Outlived by the connection's last callback: null once run() ends.
    Connections::Slot* slot_;
    std::size_t held_ = 0;      // of the budget, by this connection's streams
    std::size_t outgoing_ = 0;  // of answers' bodies, not yet sent
    nghttp2_session* session_ = nullptr;
    // Streams whose request is being read or answered, by id.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    int handlers_ = 0;
    int holding_streams_ = 0;  // streams that hold
    bool holding_ = false;     // as the slot was last told
    bool answered_ = false;    // some stream was answered
    asio::steady_timer handlers_done_;
    asio::steady_timer linger_;
    // The stream whose DATA paused the session (0: none), and that DATA.
    std::int32_t paused_ = 0;
    std::string_view paused_data_;
    asio::steady_timer resume_;
    std::int32_t highest_stream_ = 0;  // of the client's streams
    std::set<std::int32_t> reset_;     // streams this side reset
    int receiving_ = 0;                // streams whose request is still arriving
    // Wakes for the first answer due (one wait for all of them).
    asio::steady_timer answers_due_;
    bool answers_armed_ = false;
    Deadline deadline_;
    bool writing_ = false;
    bool closing_after_flush_ = false;
    bool finishing_ = false;
    bool closed_ = false;
};

}  // namespace

base::Task<void> serve_http2(std::shared_ptr<tcp::socket> socket, std::string received,
                             std::shared_ptr<const Router> router, const ServerLimits& limits,
                             std::shared_ptr<BodyBudget> budget, Connections::Slot& slot)
{
    auto connection =
        std::make_shared<Connection>(std::move(socket), std::move(router), limits, std::move(budget), slot);
    if (!connection->open())
        co_return;
    slot.on_stop([weak = std::weak_ptr<Connection>(connection)] {
        if (auto connection = weak.lock())
            connection->stop_gracefully();
    });
    co_await connection->run(std::move(received));
}

}  // namespace tavelin::sync

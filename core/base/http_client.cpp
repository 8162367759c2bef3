/*
 * Runs HTTP requests through libcurl's multi interface on an Asio executor, without a thread for
 * each. get() spawns transfer() on the client's strand, which sets up an easy handle, adds it to
 * the multi handle and sleeps on a timer. libcurl says through Callbacks which sockets and which
 * time-out to wait for; when one is ready, act() tells libcurl, stores the results of finished
 * transfers and cancels their timers to wake them. The multi handle, the socket table and the
 * timer are shared by the transfers without a lock, so a living client touches them only on the
 * strand.
 */
#include "core/base/http_client.h"

#include <charconv>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include "core/base/text.h"

namespace tavelin::http {

namespace asio = boost::asio;

namespace {

// Cuts the URL, its path and its query out of a message wherever they occur,
// so typed words never reach an error text.
std::string without_url(std::string message, std::string_view url)
{
    // For a URL ending in /a?q=x the parts are the whole, /a?q=x and ?q=x. The whole goes first,
    // as cutting the path earlier would leave scheme and host in the message.
    std::vector<std::string_view> parts{url};
    if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos)
        if (std::size_t path = url.find('/', scheme + 3); path != std::string_view::npos)
            parts.push_back(url.substr(path));
    if (std::size_t query = url.find('?'); query != std::string_view::npos)
        parts.push_back(url.substr(query));
    for (std::string_view part : parts) {
        // A lone "/" would strip every slash from the message, and an empty part would match for
        // ever without erasing anything.
        if (part.size() < 2)
            continue;
        for (std::size_t at = message.find(part); at != std::string::npos; at = message.find(part, at))
            message.erase(at, part.size());
    }
    return message;
}

std::string version_text(long version)
{
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return "1.0";
    case CURL_HTTP_VERSION_1_1:
        return "1.1";
    case CURL_HTTP_VERSION_2_0:
        return "2";
    case CURL_HTTP_VERSION_3:
        return "3";
    default:
        return "";
    }
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Runs once whatever the number of callers, and a failure is remembered, not retried.
bool initialise_library()
{
    static const bool ready = [] {
        // Must come before libcurl's own start-up, which may initialise OpenSSL: the exit handler,
        // once registered, would free OpenSSL's state while other threads may still use it.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    return ready;
}

// One request's state, reached by libcurl's callbacks and act() through a raw pointer, so it must
// keep its address until the easy handle is removed or cleaned up.
struct Client::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    std::size_t max_body = 0;
    bool too_large = false;
    std::optional<CURLcode> result;
    asio::steady_timer* wake = nullptr;  // cancelled when the result is in
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        // The handle goes first because it still refers to the header list.
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    // libcurl calls this once for each complete header line and ends the transfer when the return
    // differs from size, so 0 aborts. From "HTTP/1.1 404 Not Found" the status is read after the
    // first space.
    static std::size_t on_header(char* data, std::size_t, std::size_t size, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or a 100): its own status and headers.
            t->response.headers.clear();
            std::size_t space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos)
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            t->response.status = status;
            return size;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return size;
        Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
        // A body announced as too long is refused before it arrives. Only a 2xx counts, so the
        // length given with a redirect or an error stops nothing here.
        if (t->response.status >= 200 && t->response.status < 300 &&
            base::ascii_lowercase(header.name) == "content-length") {
            unsigned long long length = 0;
            auto [end, error] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), length);
            if (error == std::errc{} && length > t->max_body) {
                t->too_large = true;
                return 0;
            }
        }
        t->response.headers.push_back(std::move(header));
        return size;
    }

    static std::size_t on_body(char* data, std::size_t, std::size_t size, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        // The body held never exceeds max_body, so the subtraction can't wrap: with a limit of 10
        // and 8 held, a piece of 3 is refused whole.
        if (size > t->max_body - t->response.body.size()) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, size);
        return size;
    }
};

// Names compare without regard to case and the first of several equal ones wins. The view points
// into this response and lasts only as long as its headers do.
std::optional<std::string_view> Response::header(std::string_view name) const
{
    std::string wanted = base::ascii_lowercase(name);
    for (const Header& h : headers)
        if (base::ascii_lowercase(h.name) == wanted)
            return h.value;
    return std::nullopt;
}

std::string_view reason_phrase(int status)
{
    // One status and its phrase a line, as the table they come from.
    // clang-format off
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
    // clang-format on
}

// A socket libcurl asked us to watch. The descriptor only waits: the socket
// stays libcurl's and is released, never closed, when libcurl lets it go.
struct Client::Socket {
    Socket(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd), fd(fd) {}
    ~Socket() { descriptor.release(); }

    asio::posix::stream_descriptor descriptor;
    int fd;
    int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
    // At most one wait of each kind is outstanding; these flags keep watch() from starting a
    // second.
    bool reading = false;
    bool writing = false;
    // Tells a handler already queued that libcurl has let the socket go and its number may belong
    // to another.
    bool removed = false;
};

// Entry points for libcurl, which reach the client through self. They run inside libcurl's calls,
// so they only record sockets and arm or cancel waits, and make no libcurl call themselves.
struct Callbacks {
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*)
    {
        auto* client = static_cast<Client*>(self);
        auto found = client->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found != client->sockets_.end()) {
                // Released at once (its waits end aborted): libcurl may reuse the number next.
                found->second->removed = true;
                found->second->descriptor.release();
                client->sockets_.erase(found);
            }
            return 0;
        }
        std::shared_ptr<Client::Socket> socket;
        if (found != client->sockets_.end()) {
            socket = found->second;
        } else {
            socket = std::make_shared<Client::Socket>(client->executor_, fd);
            client->sockets_.emplace(fd, socket);
        }
        socket->what = what;
        client->watch(socket);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* self)
    {
        auto* client = static_cast<Client*>(self);
        if (ms < 0) {
            client->timer_->cancel();
            return 0;
        }
        // Never act from inside libcurl's own call: even a time-out of 0 waits for the strand.
        client->timer_->expires_after(std::chrono::milliseconds(ms));
        // Setting a new expiry aborts the earlier wait, whose handler then sees an error and does
        // nothing. The weak pointer lets the client go while a wait is pending.
        client->timer_->async_wait([weak = client->weak_from_this()](boost::system::error_code error) {
            if (auto strong = weak.lock(); strong && !error)
                strong->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
};

// Starts the waits that socket->what asks for. A wait reports once, so its handler calls watch()
// again after act(); during act() libcurl may have changed what, started the wait through
// on_socket or dropped the socket, hence the flags.
void Client::watch(const std::shared_ptr<Socket>& socket)
{
    auto arm = [this, &socket](bool& waiting, asio::posix::descriptor_base::wait_type type, int events) {
        if (waiting)
            return;
        waiting = true;
        // The handler holds the socket because waiting refers to a flag inside it.
        socket->descriptor.async_wait(
            type, [weak = weak_from_this(), socket, &waiting, events](boost::system::error_code error) {
                waiting = false;
                auto strong = weak.lock();
                if (!strong || socket->removed || error)
                    return;
                strong->act(socket->fd, events);
                if (!socket->removed)
                    strong->watch(socket);
            });
    };
    if ((socket->what & CURL_POLL_IN) != 0)
        arm(socket->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    if ((socket->what & CURL_POLL_OUT) != 0)
        arm(socket->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

// fd is CURL_SOCKET_TIMEOUT, with no events, when the timer ran out. libcurl may call on_socket
// and on_timer before its call returns, and one call can finish several transfers, so the queue is
// read until empty.
void Client::act(int fd, int events)
{
    auto* multi = static_cast<CURLM*>(multi_);
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        // Stored before the wake-up, which looks at it. cancel() only queues the coroutine, so the
        // handle is not removed within this loop.
        t->result = message->data.result;
        t->wake->cancel();
    }
}

// The timer and the sockets use the strand, so their handlers never run at the same time as each
// other or as a transfer.
Client::Client(asio::any_io_executor executor, ClientOptions options, void* multi)
    : executor_(asio::make_strand(executor)),
      options_(std::move(options)),
      multi_(multi),
      timer_(std::make_unique<asio::steady_timer>(executor_))
{
    auto* m = static_cast<CURLM*>(multi_);
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Callbacks::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Callbacks::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
}

Client::~Client()
{
    // Cleaning up closes the kept connections; nothing is watched any more.
    auto* m = static_cast<CURLM*>(multi_);
    // Cleared first, as curl_multi_cleanup could otherwise call back into a client being
    // destroyed.
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, socket] : sockets_) {
        socket->removed = true;
        socket->descriptor.release();
    }
    sockets_.clear();
    curl_multi_cleanup(m);
}

base::Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientOptions options)
{
    if (!initialise_library())
        return base::make_error(base::ErrorCode::io, "cannot initialise libcurl");
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return base::make_error(base::ErrorCode::io, "cannot create an HTTP client");
    // The client now owns multi and frees it in its destructor.
    return std::shared_ptr<Client>(new Client(std::move(executor), std::move(options), multi));
}

asio::awaitable<base::Result<Response>> Client::get(GetRequest request)
{
    // The transfer runs on the strand; cancelling this await reaches it there.
    // (Built in a named variable: g++ 12 destroys a temporary inside co_await twice.)
    auto self = shared_from_this();
    // self stays in this coroutine's frame, so the client outlives the transfer that uses its
    // members.
    auto running = asio::co_spawn(executor_, transfer(std::move(request)), asio::use_awaitable);
    co_return co_await std::move(running);
}

// Unlike get(), turns a status of 400 or more into an error; an unfollowed redirect still comes
// back as a response.
base::Task<base::Result<Response>> Client::request(GetRequest request)
{
    auto response = co_await get(std::move(request));
    if (response && response->status >= 400)
        co_return base::make_error(base::ErrorCode::io, "HTTP status " + std::to_string(response->status));
    co_return response;
}

asio::awaitable<base::Result<Response>> Client::transfer(GetRequest request)
{
    auto t = std::make_unique<Transfer>();
    t->max_body = std::min(request.max_body, options_.max_body);
    t->easy = curl_easy_init();
    if (t->easy == nullptr)
        co_return base::make_error(base::ErrorCode::io, "cannot create an HTTP request");
    CURL* e = t->easy;
    // Applies to redirects as well, so https_only also refuses a hop to plain http.
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        const std::string& body = request.body ? *request.body : std::string();
        // The size goes in before COPYPOSTFIELDS, which then copies that many bytes, zero bytes
        // included; without it the copy would stop at the first zero. A missing body is sent as an
        // empty one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // With no redirects allowed a 3xx is itself the response; with 5 allowed, a sixth hop is an
    // error.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    if (!options_.user_agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     options_.http2_only ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    std::string ca = options_.ca_file.string();
    if (!ca.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    for (const Header& h : request.headers) {
        std::string line = h.name + ": " + h.value;
        t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // libcurl keeps only the pointer, so the list stays in t until the handle is cleaned up.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    // Never expires by itself: act() or a cancellation ends the wait. No wake-up is missed between
    // adding the handle and waiting, since act() needs the strand this coroutine is running on.
    asio::steady_timer wake(executor_, asio::steady_timer::time_point::max());
    t->wake = &wake;
    auto* multi = static_cast<CURLM*>(multi_);
    if (curl_multi_add_handle(multi, e) != CURLM_OK)
        co_return base::make_error(base::ErrorCode::io, "cannot start an HTTP request");
    while (!t->result) {
        boost::system::error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        auto state = co_await asio::this_coro::cancellation_state;
        // A result that is already in wins over a cancellation.
        if (!t->result && state.cancelled() != asio::cancellation_type::none) {
            curl_multi_remove_handle(multi, e);
            co_return base::make_error(base::ErrorCode::cancelled, "the request was cancelled");
        }
    }
    curl_multi_remove_handle(multi, e);
    // Checked before the result, where an abort by our own callback shows only as a write error.
    if (t->too_large)
        co_return base::make_error(base::ErrorCode::invalid_input, "the body passes its limit");
    std::string message =
        without_url(t->error[0] != 0 ? std::string(t->error) : curl_easy_strerror(*t->result), request.url);
    if (*t->result == CURLE_OPERATION_TIMEDOUT)
        co_return base::make_error(base::ErrorCode::timed_out, std::move(message));
    if (*t->result != CURLE_OK)
        co_return base::make_error(base::ErrorCode::io, std::move(message));
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    t->response.version = version_text(version);
    if (options_.http2_only && version != CURL_HTTP_VERSION_2_0)
        co_return base::make_error(base::ErrorCode::protocol, "the server does not speak HTTP/2");
    co_return std::move(t->response);
}

}  // namespace tavelin::http

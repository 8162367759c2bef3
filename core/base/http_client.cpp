#include "core/base/http_client.h"

#include <charconv>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include "core/base/text.h"

namespace tavelin::http {

namespace asio = boost::asio;

namespace {

// How often the transfers are driven while any runs.
constexpr std::chrono::milliseconds drive_interval{5};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

struct Client::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    std::size_t max_body = 0;
    bool too_large = false;
    std::optional<CURLcode> result;
    asio::steady_timer* wake = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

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
        if (size > t->max_body - t->response.body.size()) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, size);
        return size;
    }
};

bool initialise_library()
{
    static const bool ready = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    return ready;
}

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
}

Client::Client(asio::any_io_executor executor, ClientOptions options, void* multi)
    : executor_(std::move(executor)), options_(std::move(options)), multi_(multi)
{
}

Client::~Client() { curl_multi_cleanup(static_cast<CURLM*>(multi_)); }

base::Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientOptions options)
{
    if (!initialise_library())
        return base::make_error(base::ErrorCode::io, "cannot initialise libcurl");
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return base::make_error(base::ErrorCode::io, "cannot create an HTTP client");
    return std::shared_ptr<Client>(new Client(std::move(executor), std::move(options), multi));
}

asio::awaitable<base::Result<Response>> Client::get(GetRequest request)
{
    auto t = std::make_unique<Transfer>();
    t->max_body = request.max_body;
    t->easy = curl_easy_init();
    if (t->easy == nullptr)
        co_return base::make_error(base::ErrorCode::io, "cannot create an HTTP request");
    CURL* e = t->easy;
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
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
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    asio::steady_timer wake(executor_, asio::steady_timer::time_point::max());
    t->wake = &wake;
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), e) != CURLM_OK)
        co_return base::make_error(base::ErrorCode::io, "cannot start an HTTP request");
    if (!driving_) {
        driving_ = true;
        asio::co_spawn(executor_, [self = shared_from_this()] { return self->drive(); }, asio::detached);
    }
    while (!t->result) {
        boost::system::error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), e);
    if (t->too_large)
        co_return base::make_error(base::ErrorCode::invalid_input, "the body passes its limit");
    if (*t->result == CURLE_OPERATION_TIMEDOUT)
        co_return base::make_error(base::ErrorCode::timed_out, t->error[0] ? t->error : "the request timed out");
    if (*t->result != CURLE_OK)
        co_return base::make_error(base::ErrorCode::io,
                                   t->error[0] != 0 ? std::string(t->error) : curl_easy_strerror(*t->result));
    co_return std::move(t->response);
}

asio::awaitable<void> Client::drive()
{
    auto* multi = static_cast<CURLM*>(multi_);
    asio::steady_timer timer(executor_);
    while (true) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            t->result = message->data.result;
            t->wake->cancel();
        }
        if (running == 0)
            break;
        timer.expires_after(drive_interval);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    driving_ = false;
}

}  // namespace tavelin::http

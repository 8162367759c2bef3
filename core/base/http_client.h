#pragma once
// The one HTTP client of the core, over libcurl (HTTP/2 where the server
// offers it, TLS verified against the system's CA store or a given file).
//
// Threads: a Client drives libcurl's multi interface on a strand of the
// executor it was made with: the socket waits, the timer and every call into
// the multi handle run there, so get() and request() may be awaited from any
// thread and their transfers run at once. Connections stay open for reuse
// while the Client lives. Drop the last reference when no request is in
// flight. libcurl is initialised once per process and never cleaned up, so a
// Client may live until exit. Run the executor on threads that block SIGPIPE
// (the Runtime's do): OpenSSL writes to a socket with write(2).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/result.h"
#include "core/base/runtime.h"

namespace tavelin::http {

struct ClientOptions {
    // Sent as User-Agent when not empty; none otherwise.
    std::string user_agent;
    // For the whole request, the body included.
    std::chrono::milliseconds timeout{30000};
    // Only https, for the request and every redirect.
    bool https_only = false;
    // Redirects followed; 0 follows none.
    long max_redirects = 10;
    // Trusted roots; empty: the system's store (tests give their own).
    std::filesystem::path ca_file;
    // HTTP/2 alone: spoken at once over plain http (prior knowledge), and a
    // TLS server that does not choose it fails the request with protocol.
    bool http2_only = false;
    // Applies to every request beside its own max_body; the smaller counts.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

struct Header {
    std::string name;
    std::string value;
};

struct GetRequest {
    std::string url;
    std::vector<Header> headers{};
    // A larger body, announced or streamed, fails the request as it arrives.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    // Another method sends `body` (none: an empty one).
    std::string method = "GET";
    std::optional<std::string> body{};
};

struct Response {
    int status = 0;
    // The protocol of the last response: "1.0", "1.1", "2" or "3".
    std::string version;
    std::vector<Header> headers;  // of the last response, after redirects
    std::string body;

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Sets libcurl and OpenSSL up for the process, once, on the calling thread,
// without the clean-up OpenSSL would otherwise run at exit: a thread of the
// core may still download then. Call it before starting such a thread, ahead
// of any other use of OpenSSL where possible. False when libcurl cannot be set up.
bool initialise_library();

// The standard reason phrase of a status ("No Content"), or "" for one it does
// not know. Responses over HTTP/2 carry none, so texts take it from here.
[[nodiscard]] std::string_view reason_phrase(int status);

class Client : public std::enable_shared_from_this<Client> {
public:
    // Fails with io when libcurl cannot be set up.
    [[nodiscard]] static base::Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor,
                                                                      ClientOptions options);
    ~Client();

    // Any complete response is a value, whatever its status. Fails with
    // invalid_input when the body passes max_body, timed_out after the
    // time-out, protocol for an answer in another version than an
    // http2_only client speaks, io with libcurl's text for every other transport failure
    // (refused protocol, TLS, connection, too many redirects); no error text
    // holds the request's URL, its path or its query. A cancelled await
    // drops the transfer at once and fails with cancelled.
    [[nodiscard]] boost::asio::awaitable<base::Result<Response>> get(GetRequest request);

    // get(), with a 4xx or 5xx status failing as io "HTTP status {n}".
    [[nodiscard]] base::Task<base::Result<Response>> request(GetRequest request);

private:
    struct Transfer;
    struct Socket;
    Client(boost::asio::any_io_executor executor, ClientOptions options, void* multi);
    boost::asio::awaitable<base::Result<Response>> transfer(GetRequest request);
    // libcurl's callbacks and the calls they lead to; all on the strand.
    friend struct Callbacks;
    void watch(const std::shared_ptr<Socket>& socket);
    void act(int fd, int events);

    boost::asio::any_io_executor executor_;  // a strand
    const ClientOptions options_;
    void* multi_;  // CURLM
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::map<int, std::shared_ptr<Socket>> sockets_;
};

using HttpClient = Client;
using HttpRequest = GetRequest;
using HttpResponse = Response;
using HttpOptions = ClientOptions;

}  // namespace tavelin::http

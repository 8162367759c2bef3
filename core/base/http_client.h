#pragma once
// The one HTTP client of the core, over libcurl (HTTP/2 where the server
// offers it, TLS verified against the system's CA store or a given file).
// A Client belongs to one executor: create it there and await get() only on
// that executor's thread; the transfers of all its get() calls run at once,
// driven from that thread. libcurl is initialised once per process and never
// cleaned up, so a Client may live until exit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"

namespace tavelin::http {

struct ClientOptions {
    std::string user_agent;
    // For the whole request, the body included.
    std::chrono::milliseconds timeout{30000};
    // Only https, for the request and every redirect.
    bool https_only = false;
    // Redirects followed; 0 follows none.
    long max_redirects = 10;
    // Trusted roots; empty: the system's store.
    std::filesystem::path ca_file;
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
};

struct Response {
    int status = 0;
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
    // time-out, io with libcurl's text for every other transport failure
    // (refused protocol, TLS, connection, too many redirects).
    [[nodiscard]] boost::asio::awaitable<base::Result<Response>> get(GetRequest request);

private:
    struct Transfer;
    Client(boost::asio::any_io_executor executor, ClientOptions options, void* multi);
    boost::asio::awaitable<void> drive();

    boost::asio::any_io_executor executor_;
    const ClientOptions options_;
    void* multi_;  // CURLM
    bool driving_ = false;
};

}  // namespace tavelin::http

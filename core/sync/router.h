#pragma once
// Internal to the serving loop: the phone interface's router. Host check,
// bearer check, the route table and its handlers over App, answering every
// ApiError with its JSON body. What the wire carried goes in as an
// HttpRequest; what to send comes out as an HttpResponse. Any thread;
// handle() may run any number of times at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/sync/api.h"
#include "core/sync/app.h"

namespace tavelin::sync {

struct HttpRequest {
    std::string method;
    std::string target;
    std::optional<std::string> host;           // the first Host header
    std::optional<std::string> authority;      // HTTP/2's :authority
    std::optional<std::string> authorization;  // the first Authorization header
    Body body;
};

struct HttpResponse {
    std::uint16_t status = 200;
    std::optional<std::string> content_type;
    std::optional<std::string> allow;
    std::string body;
    // Set for HEAD: send the headers of `body` without it.
    bool head = false;
};

// A request head that passed the Host and bearer checks and found its route:
// its body may be read now.
struct Admitted {
    Matched matched;
    std::optional<std::string> device;  // the caller, absent for pairing
};
// What the head alone decided: the answer, or a go-ahead.
using Admission = std::variant<HttpResponse, Admitted>;

class Router {
public:
    Router(App app, boost::asio::ip::tcp::endpoint bound, base::Log log);

    // Both steps below, for a request read whole.
    base::Task<HttpResponse> handle(HttpRequest request) const;

    // The checks that need only the head (`head.body` is not looked at), so
    // that nobody's body is read before they passed.
    base::Task<Admission> admit(const HttpRequest& head) const;
    // Runs the admitted request, body included.
    base::Task<HttpResponse> answer(const HttpRequest& request, const Admitted& admitted) const;

    // The answer to `error` (logged when it has a detail).
    HttpResponse refuse(const ApiError& error) const;

private:
    base::Task<ApiResult<HttpResponse>> dispatch(const HttpRequest& request, const Matched& matched,
                                                 const std::optional<std::string>& device) const;

    App app_;
    boost::asio::ip::tcp::endpoint bound_;
    base::Log log_;
};

}  // namespace tavelin::sync

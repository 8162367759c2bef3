#pragma once
// The phone interface's router: Host check, bearer check, the route table
// and its handlers over App, answering every ApiError with its JSON body.
// What the wire carried goes in as an HttpRequest; what to send comes out as
// an HttpResponse. Any thread; handle() may run any number of times at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/sync/auth.h"
#include "core/sync/routines.h"

namespace tavelin::sync {

struct App {
    std::shared_ptr<SyncBackend> backend;
    std::shared_ptr<Pairing> pairing;
    std::shared_ptr<DeviceStore> devices;
};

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

class Router {
public:
    Router(App app, boost::asio::ip::tcp::endpoint bound, base::Log log);

    base::Task<HttpResponse> handle(HttpRequest request) const;

private:
    base::Task<ApiResult<HttpResponse>> dispatch(const HttpRequest& request, const Matched& matched,
                                                 const std::optional<std::string>& device) const;

    App app_;
    boost::asio::ip::tcp::endpoint bound_;
    base::Log log_;
};

}  // namespace tavelin::sync

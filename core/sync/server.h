#pragma once
// The phone server's serving loop: HTTP/1.1 with keep-alive on one bound TCP
// listener, every request through the Router. A request's head passes the
// Router's checks before its body is read, and every connection stays within
// the ServerLimits. Runs on the core runtime's workers, one task per
// connection.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/cancellation.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/sync/limits.h"
#include "core/sync/router.h"

namespace tavelin::sync {

// Binds a listener on `address` (port 0: the system picks one).
[[nodiscard]] base::Result<boost::asio::ip::tcp::acceptor> bind_listener(base::Runtime& runtime,
                                                                          const boost::asio::ip::tcp::endpoint& address);

// Accepts and serves until `stop` is cancelled, then accepts no more: requests
// in flight are answered, idle connections close, and the task completes when
// the last connection has. An accept error (descriptors run out) is waited
// out, never the end.
base::Task<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                       base::CancellationToken stop, ServerLimits limits = {});

}  // namespace tavelin::sync

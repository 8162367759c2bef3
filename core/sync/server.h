#pragma once
// The phone server's serving loop: HTTP/1.1 with keep-alive on one bound TCP
// listener (HTTP/2 by prior knowledge too), every request routed over the
// App. A request's head passes the Host, bearer and route checks before its
// body is read, and every connection stays within the ServerLimits. Runs on
// the core runtime's workers, one task per connection.

#include <boost/asio/ip/tcp.hpp>

#include "core/base/cancellation.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/sync/app.h"
#include "core/sync/limits.h"

namespace tavelin::sync {

// Binds a listener on `address` (port 0: the system picks one).
[[nodiscard]] base::Result<boost::asio::ip::tcp::acceptor> bind_listener(base::Runtime& runtime,
                                                                         const boost::asio::ip::tcp::endpoint& address);

// Accepts and serves `app` until `stop` is cancelled, then accepts no more:
// requests in flight are answered, idle connections close, and the task
// completes when the last connection has. The Host check accepts the
// listener's own address. Out of descriptors, a connection that holds no
// admitted request is closed to accept the next; an accept error is never
// the end.
base::Task<void> serve(boost::asio::ip::tcp::acceptor listener, App app, base::Log log, base::CancellationToken stop,
                       ServerLimits limits = {});

}  // namespace tavelin::sync

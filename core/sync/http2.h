#pragma once
// Internal to the serving loop: one cleartext HTTP/2 connection, every
// stream through the same Router as HTTP/1.1. Runs on the connection's
// strand.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/runtime.h"
#include "core/sync/connections.h"
#include "core/sync/limits.h"
#include "core/sync/router.h"

namespace tavelin::sync {

// What a client that speaks HTTP/2 by prior knowledge sends first.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until the peer leaves or, after a graceful stop,
// its last stream is answered. `received` holds what was read already,
// preface included. A stream's body is read once its head passed the
// Router's checks, charged to `budget` and to the connection's own share.
// The connection tells `slot` whether it holds an admitted request (a
// handler at work, or a paired device's body arriving) and hands it the
// call that begins its graceful stop (a GOAWAY; streams in flight finish). Completes once every stream's handler has
// ended.
base::Task<void> serve_http2(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::string received,
                             std::shared_ptr<const Router> router, const ServerLimits& limits,
                             std::shared_ptr<BodyBudget> budget, Connections::Slot& slot);

}  // namespace tavelin::sync

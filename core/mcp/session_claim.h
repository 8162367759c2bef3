#pragma once
// What a connection's session header claims, as the socket server hands it to
// `McpService::admit`.

#include <optional>

#include "core/base/secret.h"
#include "core/types/types.h"

namespace tavelin::mcp {

// The session id has already passed the header's checks; the secret, when the
// header carried one, lives in a buffer that is wiped when released.
struct SessionClaim {
    types::AgentSessionId session;
    std::optional<base::Secret> secret;
};

}  // namespace tavelin::mcp

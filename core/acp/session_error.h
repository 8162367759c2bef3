#pragma once
// The error of every agent-session operation, and how an agent's JSON-RPC
// error becomes one. Values only; any thread.

#include <optional>
#include <string>

#include "core/acp/acp.h"
#include "core/acp/rpc_error.h"

namespace tavelin::acp {

struct AcpError {
    enum class Kind { Start, AuthRequired, Agent, Unsupported, Closed };

    Kind kind = Kind::Closed;
    // The payload; for Closed the agent's last line of standard error when
    // it exited before its session was ready, else empty.
    std::string text;

    static AcpError start(std::string text) { return {Kind::Start, std::move(text)}; }
    static AcpError auth_required(std::string text) { return {Kind::AuthRequired, std::move(text)}; }
    static AcpError agent(std::string text) { return {Kind::Agent, std::move(text)}; }
    static AcpError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    static AcpError closed(std::string last_words = {}) { return {Kind::Closed, std::move(last_words)}; }

    // What users see: "could not start the agent: {}", the text unchanged,
    // "agent error: {}", the text unchanged, "the agent session has ended"
    // (followed by ": " and the agent's last words when there are any).
    std::string display() const;

    friend bool operator==(const AcpError&, const AcpError&) = default;
};

// -32000 (the agent wants its user signed in): AuthRequired with the kind's
// sign-in sentence; any other code: Start with the error's display text.
AcpError classify_error(const RpcError& error, std::optional<AgentKind> kind);

}  // namespace tavelin::acp

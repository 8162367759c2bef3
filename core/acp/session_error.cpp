/*
 * Turns an agent's JSON-RPC error into an AcpError, and an AcpError into the text users see.
 * classify_error builds the whole sign-in sentence, so display returns it without a prefix.
 */
#include "core/acp/session_error.h"

#include <string_view>
#include <utility>

namespace tavelin::acp {

namespace {

std::string_view sign_in_hint(AgentKind kind)
{
    switch (kind) {
    case AgentKind::Claude:
        return "run `claude` in Terminal and sign in with /login";
    case AgentKind::Codex:
        return "run `codex login` in Terminal";
    case AgentKind::Copilot:
        return "run `copilot` in Terminal and sign in with /login";
    case AgentKind::Grok:
        return "run `grok login` in Terminal";
    }
    // No default above: a value outside the four kinds gets an empty hint.
    return {};
}

}  // namespace

std::string AcpError::display() const
{
    switch (kind) {
    case Kind::Start:
        return "could not start the agent: " + text;
    case Kind::Agent:
        return "agent error: " + text;
    case Kind::AuthRequired:
    case Kind::Unsupported:
        return text;
    // Closed has two forms, told apart below by whether there are last words.
    case Kind::Closed:
        break;
    }
    if (!text.empty())
        return "the agent session has ended: " + text;
    return "the agent session has ended";
}

AcpError classify_error(const RpcError& error, std::optional<AgentKind> kind)
{
    // Looks at the code alone; the agent's own message is dropped here.
    if (error.code == rpc_code::auth_required) {
        std::string name = kind ? std::string(display_name(*kind)) : "the agent";
        std::string hint = kind ? std::string(sign_in_hint(*kind)) : "sign in with the agent's own command-line tool";
        return AcpError::auth_required("Sign in to " + name + " first: " + hint + ".");
    }
    return AcpError::start(display_text(error));
}

}  // namespace tavelin::acp

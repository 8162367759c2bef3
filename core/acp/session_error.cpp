#include "core/acp/session_error.h"

#include <string_view>
#include <utility>

namespace tavelin::acp {

namespace {

struct SignIn {
    std::string_view name;
    std::string_view hint;
};

SignIn sign_in(std::optional<AgentKind> kind)
{
    if (!kind)
        return {"the agent", "sign in with the agent's own command-line tool"};
    switch (*kind) {
    case AgentKind::Claude:
        return {"Claude Code", "run `claude` in Terminal and sign in with /login"};
    case AgentKind::Codex:
        return {"Codex", "run `codex login` in Terminal"};
    case AgentKind::Copilot:
        return {"GitHub Copilot", "run `copilot` in Terminal and sign in with /login"};
    case AgentKind::Grok:
        return {"Grok Build", "run `grok login` in Terminal"};
    }
    return {"the agent", "sign in with the agent's own command-line tool"};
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
    case Kind::Closed:
        break;
    }
    return "the agent session has ended";
}

AcpError classify_error(const RpcError& error, std::optional<AgentKind> kind)
{
    if (error.code == rpc_code::auth_required) {
        SignIn s = sign_in(kind);
        return AcpError::auth_required("Sign in to " + std::string(s.name) + " first: " + std::string(s.hint) + ".");
    }
    return AcpError::start(display_text(error));
}

}  // namespace tavelin::acp

#pragma once
// Internal: the answers to an agent's "session/request_permission". Values
// only; any thread.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acp/acp.h"

namespace tavelin::acp {

// True only for Claude with at least one entry named "tavelin", every one of
// them the browser's own, unaltered entry.
bool allows_tavelin_tools(std::optional<AgentKind> kind, const std::vector<McpServerSpec>& servers);

// The id of the request's first allow-once option when the question is
// about one of the browser's own tools, marked so by Claude Code
// (`_meta.claudeCode.mcpServer` {"name":"tavelin","source":"dynamic"}), and
// its options are shaped as Claude Code offers them: first an allow, and
// both an allow-always and an allow-once among them. None otherwise.
std::optional<std::string> tavelin_tool_allow_once(const nlohmann::json& request);

// The question as shown to the user; none when the request does not fit ACP.
std::optional<PermissionPrompt> to_prompt(const nlohmann::json& request);

// The answer for a decision: "selected" with its id when the request offered
// that option, "cancelled" for anything else.
nlohmann::json permission_answer(const PermissionPrompt& prompt, const PermissionDecision& decision);

// {"outcome":{"outcome":"cancelled"}}.
nlohmann::json cancelled_answer();

}  // namespace tavelin::acp

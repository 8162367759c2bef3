#pragma once
// Interim: the agent kinds until detection lands in this component.

namespace tavelin::acp {
enum class AgentKind { Claude, Codex, Copilot, Grok };
}  // namespace tavelin::acp

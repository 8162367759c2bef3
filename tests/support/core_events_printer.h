#pragma once
// The JSON lines of the hosts that drive the core through its interface
// (tavelin-corehost, tavelin-apphost): one line per agent event, approval,
// detected agent and chat outcome, written whole to standard output and
// flushed, whichever thread writes. Permission questions and approvals are
// answered by the host's --approve switch. Any thread.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bindings_generated.h"

namespace tavelin::test {

// What the host answers: yes approves and picks the first allow-once option;
// no declines and picks the first reject-once option, else cancels.
enum class HostAnswer { yes, no };

// Writes each line whole; invalid UTF-8 is written as U+FFFD.
class LinePrinter {
public:
    void line(const nlohmann::ordered_json& value);

private:
    std::mutex mutex_;
};

// The agent kind of a host's --agent name: "claude", "codex", "copilot", "grok".
[[nodiscard]] std::optional<bindings::FfiAgentKind> agent_kind_named(std::string_view name);

// "claude", "codex", "copilot", "grok"; the approval kind as "submit_form" ... "other".
[[nodiscard]] const char* kind_name(bindings::FfiAgentKind kind);
[[nodiscard]] const char* wire_name(bindings::FfiApprovalKind kind);

// The answer to a permission question under `answer`.
[[nodiscard]] bindings::FfiPermissionDecision permission_answer(const bindings::FfiPermissionPrompt& prompt,
                                                                HostAnswer answer);

// {"event":"approval","id","kind","tab","origin","summary","requested_by"};
// kind as "submit_form" ... "other".
[[nodiscard]] nlohmann::ordered_json approval_line(const bindings::FfiApprovalRequest& request);
// {"kind":"claude"...,"available","command","version","note","install_hint"}.
[[nodiscard]] nlohmann::ordered_json detect_line(const bindings::FfiAgentAvailability& found);
// {"event":"chat","session_id"}, {"event":"refused","message"}, {"event":"failed","message"}.
[[nodiscard]] nlohmann::ordered_json chat_line(const std::string& session_id);
[[nodiscard]] nlohmann::ordered_json refused_line(const std::string& message);
[[nodiscard]] nlohmann::ordered_json failed_line(const std::string& message);
// The same for the core's error: its message, or "the agent session has ended" for Closed.
[[nodiscard]] nlohmann::ordered_json failed_line(const bindings::CoreError& error);

// One chat's events as lines: "message_chunk", "thought_chunk", "tool_call"
// (phase "Start"/"Update"), "permission_request" (answered at once), "turn_end"
// (reason "EndTurn" ... "Failed"), "error", "tool_call_image", "output_file".
class PrintingAgentEvents final : public bindings::FfiAgentEvents {
public:
    PrintingAgentEvents(LinePrinter& out, HostAnswer answer) : out_(out), answer_(answer) {}

    void onMessageChunk(const std::string& text) override;
    void onThoughtChunk(const std::string& text) override;
    void onToolCall(const bindings::FfiToolCallEvent& event) override;
    bindings::FfiPermissionDecision onPermissionRequest(const bindings::FfiPermissionPrompt& prompt) override;
    void onTurnEnd(bindings::FfiStopReason reason) override;
    void onError(const std::string& message) override;
    void onToolCallImage(const std::string& id, const std::string& pngBase64) override;
    void onOutputFile(const std::string& path) override;

    // Counts a turn the host started; its turn end may already have come.
    void turn_started();
    // Waits until every turn counted has reported its end.
    void wait_idle();

private:
    LinePrinter& out_;
    const HostAnswer answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned started_ = 0;  // guarded by mutex_
    unsigned ended_ = 0;    // guarded by mutex_
};

}  // namespace tavelin::test

#pragma once
// The user interface's agent events for tests that reach the core only
// through its interface: every call recorded as one line of text in arrival
// order, images kept apart, permission questions answered by a rule. Any
// thread, several at once.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bindings_generated.h"
#include "tests/support/call_log.h"

namespace tavelin::test {

// The lines: "chunk TEXT", "thought TEXT", "tool Start|Update ID STATUS" (STATUS
// "-" when absent), "permission TOOL-CALL-ID", "end EndTurn|...|Failed",
// "error MESSAGE", "image ID", "file PATH".
class FfiEventsRecorder final : public bindings::FfiAgentEvents {
public:
    using PermissionRule = std::function<bindings::FfiPermissionDecision(const bindings::FfiPermissionPrompt&)>;

    void onMessageChunk(const std::string& text) override;
    void onThoughtChunk(const std::string& text) override;
    void onToolCall(const bindings::FfiToolCallEvent& event) override;
    bindings::FfiPermissionDecision onPermissionRequest(const bindings::FfiPermissionPrompt& prompt) override;
    void onTurnEnd(bindings::FfiStopReason reason) override;
    void onError(const std::string& message) override;
    void onToolCallImage(const std::string& id, const std::string& pngBase64) override;
    void onOutputFile(const std::string& path) override;

    // Answers every later question; the default cancels.
    void set_permission_rule(PermissionRule rule);
    // The base64 text of every image, in order.
    [[nodiscard]] std::vector<std::string> images() const;

    CallLog log;

private:
    mutable std::mutex mutex_;
    PermissionRule rule_;              // guarded by mutex_
    std::vector<std::string> images_;  // guarded by mutex_
};

// "EndTurn" ... "Failed".
[[nodiscard]] std::string stop_reason_name(bindings::FfiStopReason reason);

}  // namespace tavelin::test

#pragma once
// For the core entry's tests: an FfiAgentEvents that records every call.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ffi/lib.h"
#include "tests/support/call_log.h"

namespace tavelin::ffi::test {

// Every call as one line of text, in arrival order: "chunk TEXT", "thought
// TEXT", "tool Start|Update ID STATUS", "permission TOOL-CALL-ID", "end
// REASON-INDEX", "error MESSAGE", "image ID", "file PATH". Permission
// questions are answered by `decide`.
class Recorder final : public FfiAgentEvents {
public:
    std::function<FfiPermissionDecision(const FfiPermissionPrompt&)> decide = [](const FfiPermissionPrompt&) {
        return FfiPermissionDecision{FfiPermissionDecision::Cancelled{}};
    };

    void on_message_chunk(std::string text) override { add("chunk " + text); }
    void on_thought_chunk(std::string text) override { add("thought " + text); }
    void on_tool_call(FfiToolCallEvent event) override
    {
        add(std::string("tool ") + (event.phase == FfiToolCallPhase::Start ? "Start " : "Update ") + event.id + " " +
            event.status.value_or("-"));
    }
    FfiPermissionDecision on_permission_request(FfiPermissionPrompt prompt) override
    {
        add("permission " + prompt.tool_call_id);
        return decide(prompt);
    }
    void on_turn_end(FfiStopReason reason) override { add("end " + std::to_string(static_cast<int>(reason))); }
    void on_error(std::string message) override { add("error " + message); }
    void on_tool_call_image(std::string id, std::string) override { add("image " + id); }
    void on_output_file(std::string path) override { add("file " + path); }

    ::tavelin::test::CallLog log;

private:
    void add(std::string call) { log.add(std::move(call)); }
};

}  // namespace tavelin::ffi::test

#pragma once
// For the core entry's tests: an FfiAgentEvents that records every call.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/entry/lib.h"
#include "tests/support/call_log.h"

namespace tavelin::entry::test {

// Every call as one line of text, in arrival order: "chunk TEXT", "thought
// TEXT", "tool Start|Update ID STATUS", "permission TOOL-CALL-ID", "end
// REASON-INDEX", "error MESSAGE", "image ID", "file PATH". Permission
// questions are answered by `decide`.
class Recorder final : public ffi::FfiAgentEvents {
public:
    std::function<ffi::FfiPermissionDecision(const ffi::FfiPermissionPrompt&)> decide =
        [](const ffi::FfiPermissionPrompt&) {
            return ffi::FfiPermissionDecision{ffi::FfiPermissionDecision::Cancelled{}};
        };

    void on_message_chunk(std::string text) override { add("chunk " + text); }
    void on_thought_chunk(std::string text) override { add("thought " + text); }
    void on_tool_call(ffi::FfiToolCallEvent event) override
    {
        add(std::string("tool ") + (event.phase == ffi::FfiToolCallPhase::Start ? "Start " : "Update ") + event.id +
            " " + event.status.value_or("-"));
    }
    ffi::FfiPermissionDecision on_permission_request(ffi::FfiPermissionPrompt prompt) override
    {
        add("permission " + prompt.tool_call_id);
        return decide(prompt);
    }
    void on_turn_end(ffi::FfiStopReason reason) override { add("end " + std::to_string(static_cast<int>(reason))); }
    void on_error(std::string message) override { add("error " + message); }
    void on_tool_call_image(std::string id, std::string) override { add("image " + id); }
    void on_output_file(std::string path) override { add("file " + path); }

    ::tavelin::test::CallLog log;

private:
    void add(std::string call) { log.add(std::move(call)); }
};

}  // namespace tavelin::entry::test

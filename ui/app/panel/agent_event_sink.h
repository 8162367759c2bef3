#pragma once
// AgentEventSink: what the core calls for one chat's agent session. Each call
// becomes an event on the chat's stream; a permission question blocks its
// core thread, without a time-out, until the user answers, the sheet goes, or
// the sink is closed (closing answers no).
//
// Threads: the core's threads, several at once, and the main thread for
// setKind() and close(). State is under one lock; each pending answer has its
// own. No lock is held while another is taken, while an event is pushed or
// while waiting.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ui/app/core_link/agent_sinks.h"
#include "ui/app/panel/agent_event_stream.h"
#include "ui/app/panel/pending_answer.h"
#include "ui/bindings/bindings.h"

namespace tavelin::panel {

class AgentEventSink final : public bindings::FfiAgentEvents, public core_link::AgentTabSink {
public:
    explicit AgentEventSink(std::shared_ptr<AgentEventStream> stream);

    // The agent that asks, named in questions without a title.
    void setKind(AgentKind kind);

    void onMessageChunk(const std::string& text) override;
    void onThoughtChunk(const std::string& text) override;
    void onToolCall(const bindings::FfiToolCallEvent& event) override;
    bindings::FfiPermissionDecision onPermissionRequest(const bindings::FfiPermissionPrompt& prompt) override;
    void onTurnEnd(bindings::FfiStopReason reason) override;
    void onError(const std::string& message) override;
    void onToolCallImage(const std::string& id, const std::string& pngBase64) override;
    void onOutputFile(const std::string& path) override;

    // The agent works in `tab`; the same tab twice in one turn is told once.
    void tabActive(std::uint64_t tab) override;

    // Answers every waiting question no, ends the stream with sessionEnded;
    // later questions are cancelled at once. Idempotent.
    void close();

private:
    const std::shared_ptr<AgentEventStream> stream_;

    std::mutex mutex_;
    AgentKind kind_ = AgentKind::claude;
    bool closed_ = false;
    std::vector<std::shared_ptr<PendingAnswer>> pending_;
    std::optional<std::uint64_t> activeTab_;
};

}  // namespace tavelin::panel

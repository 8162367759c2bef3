/*
 * Turns the core's callbacks into events on one shared stream, and turns a yes or no from the user
 * back into one of the choices the agent offered. Plain notifications are converted and pushed
 * straight away. A permission question takes a longer path: it registers a pending answer, pushes
 * an event carrying the reply, blocks until answered, then maps the result to a choice id. mutex_
 * guards the agent kind, the closed flag, the pending answers and the last active tab, which
 * callbacks on different threads share.
 */
#include "ui/app/panel/agent_event_sink.h"

#include <QByteArray>
#include <QUrl>

namespace tavelin::panel {

namespace {

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

StopReason stopReason(bindings::FfiStopReason reason)
{
    switch (reason) {
    case bindings::FfiStopReason::EndTurn:
        return StopReason::endTurn;
    case bindings::FfiStopReason::MaxTokens:
        return StopReason::maxTokens;
    case bindings::FfiStopReason::MaxTurnRequests:
        return StopReason::maxTurnRequests;
    case bindings::FfiStopReason::Refusal:
        return StopReason::refusal;
    case bindings::FfiStopReason::Cancelled:
        return StopReason::cancelled;
    case bindings::FfiStopReason::Failed:
        return StopReason::failed;
    }
    // Reached only by a value outside the listed enumerators, which then counts as a failed turn.
    return StopReason::failed;
}

// The outer loop runs over kinds, so the preferred kind wins wherever it stands in the list: with
// choices {AllowAlways, AllowOnce} and first = AllowOnce, the second entry is returned. Among
// choices of the same kind the earliest wins.
std::optional<std::string> firstOf(const std::vector<bindings::FfiPermissionChoice>& choices,
                                   bindings::FfiPermissionKind first, bindings::FfiPermissionKind second)
{
    for (bindings::FfiPermissionKind kind : {first, second}) {
        for (const auto& choice : choices) {
            if (choice.kind == kind)
                return choice.id;
        }
    }
    return std::nullopt;
}

}  // namespace

AgentEventSink::AgentEventSink(std::shared_ptr<AgentEventStream> stream) : stream_(std::move(stream)) {}

// A question copies the kind when it starts, so a change here reaches only questions asked
// afterwards.
void AgentEventSink::setKind(AgentKind kind)
{
    std::lock_guard lock(mutex_);
    kind_ = kind;
}

void AgentEventSink::onMessageChunk(const std::string& chunk)
{
    stream_->push(event::MessageChunk{text(chunk)});
}

void AgentEventSink::onThoughtChunk(const std::string&)
{
    // The agent's reasoning is never shown.
}

void AgentEventSink::onToolCall(const bindings::FfiToolCallEvent& call)
{
    if (call.phase == bindings::FfiToolCallPhase::Start)
        stream_->push(event::ToolCallStarted{text(call.id), text(call.title.value_or("Working"))});
    // Not an else branch: a call that starts already completed or failed must give both events,
    // the start first. Other statuses, or none, give no finish.
    if (call.status == "completed" || call.status == "failed") {
        std::optional<QString> title;
        if (call.title)
            title = text(*call.title);
        stream_->push(event::ToolCallFinished{text(call.id), title, call.status == "failed"});
    }
}

bindings::FfiPermissionDecision AgentEventSink::onPermissionRequest(const bindings::FfiPermissionPrompt& prompt)
{
    const bindings::FfiPermissionDecision cancelled{bindings::FfiPermissionDecision::Cancelled{}};
    auto answer = std::make_shared<PendingAnswer>();
    AgentKind kind;
    {
        std::lock_guard lock(mutex_);
        // Checking closed_ and registering the answer need the same lock hold. Otherwise close()
        // could run in between, miss this answer and leave the thread waiting for good.
        if (closed_)
            return cancelled;
        pending_.push_back(answer);
        kind = kind_;
    }
    ApprovalRequest request;
    request.id = prompt.toolCallId;
    request.kind = ApprovalKind::other;
    request.summary = prompt.title.value_or("Allow " + agentKindDisplayName(kind).toStdString() + " to continue?");
    request.requestedBy = "panel:" + agentKindRawValue(kind).toStdString();
    // If close() ends the stream just before this push, the event is dropped, but the answer was
    // already registered and so has been given a no. The reply shares ownership of the answer, so
    // it stays valid after this call returns.
    stream_->push(
        event::ApprovalRequested{request, ApprovalReply([answer](bool approved) { answer->answer(approved); })});

    const bool approved = answer->wait();
    // One-time choices come before lasting ones, so a yes grants no more than needed when both are
    // offered. A yes with only AllowAlways on offer still selects that.
    const auto choice = approved ? firstOf(prompt.options, bindings::FfiPermissionKind::AllowOnce,
                                           bindings::FfiPermissionKind::AllowAlways)
                                 : firstOf(prompt.options, bindings::FfiPermissionKind::RejectOnce,
                                           bindings::FfiPermissionKind::RejectAlways);
    {
        std::lock_guard lock(mutex_);
        // Compares pointers, so concurrent questions don't remove each other's entry. After
        // close() has emptied the list this finds nothing, which is fine.
        std::erase(pending_, answer);
    }
    if (!choice)
        return cancelled;
    return bindings::FfiPermissionDecision{bindings::FfiPermissionDecision::Selected{*choice}};
}

void AgentEventSink::onTurnEnd(bindings::FfiStopReason reason)
{
    {
        std::lock_guard lock(mutex_);
        // Forgetting the tab makes the next turn report it again, even if it is the same one.
        activeTab_.reset();
    }
    stream_->push(event::TurnEnded{stopReason(reason)});
}

void AgentEventSink::onError(const std::string& message)
{
    stream_->push(event::Error{text(message)});
}

void AgentEventSink::onToolCallImage(const std::string& id, const std::string& pngBase64)
{
    // Strict decoding: by default Qt skips invalid characters and would return damaged bytes. Here
    // such input yields no result, and the image is dropped without an event.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(pngBase64),
                                                  QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return;
    stream_->push(event::ToolCallImage{text(id), *decoded});
}

void AgentEventSink::onOutputFile(const std::string& path)
{
    stream_->push(event::OutputFile{QUrl::fromLocalFile(text(path))});
}

void AgentEventSink::tabActive(std::uint64_t tab)
{
    {
        std::lock_guard lock(mutex_);
        // Stores the new tab and compares the old one in one step. Only the last tab is
        // remembered, so 5, 5, 6, 5 reports 5, 6, 5.
        if (std::exchange(activeTab_, tab) == tab)
            return;
    }
    stream_->push(event::TabActive{QString::number(tab)});
}

void AgentEventSink::close()
{
    // Moving the list out lets the loop below run unlocked while the woken threads take mutex_ to
    // remove their entries.
    std::vector<std::shared_ptr<PendingAnswer>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        waiting.swap(pending_);
    }
    for (const auto& answer : waiting)
        answer->answer(false);
    // Must come before finish(), because the stream drops whatever is pushed after it.
    stream_->push(event::SessionEnded{});
    stream_->finish();
}

}  // namespace tavelin::panel

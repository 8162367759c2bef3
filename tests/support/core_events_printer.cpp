/*
 * Turns the core's events, approvals, detection results and errors into JSON objects and writes
 * them to standard output. The free functions only build an object for the caller to print, while
 * the event callbacks build theirs and pass it straight to the shared LinePrinter, whose lock
 * keeps lines from different threads apart. A permission question is printed and then answered
 * from the host's fixed answer, without waiting for input. A second lock, in the events object,
 * guards the counts of started and ended turns: the host counts a turn with turn_started,
 * onTurnEnd counts its end, and wait_idle blocks until the ends have caught up.
 */
#include "tests/support/core_events_printer.h"

#include <cstdio>
#include <variant>

namespace tavelin::test {

namespace {

using Json = nlohmann::ordered_json;
using namespace tavelin::bindings;

// A missing text becomes null, so its key stays in the line and readers find the same keys each
// time.
Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// Without a default case, compilers can warn when a new kind is not handled; the return after the
// switch covers values outside the enum.
const char* permission_wire_name(FfiPermissionKind kind)
{
    switch (kind) {
    case FfiPermissionKind::AllowOnce:
        return "allow_once";
    case FfiPermissionKind::AllowAlways:
        return "allow_always";
    case FfiPermissionKind::RejectOnce:
        return "reject_once";
    case FfiPermissionKind::RejectAlways:
        return "reject_always";
    }
    return "unknown";
}

// Stop reasons are printed in the enumerators' own spelling, unlike the snake_case of the approval
// and permission kinds.
const char* debug_name(FfiStopReason reason)
{
    switch (reason) {
    case FfiStopReason::EndTurn:
        return "EndTurn";
    case FfiStopReason::MaxTokens:
        return "MaxTokens";
    case FfiStopReason::MaxTurnRequests:
        return "MaxTurnRequests";
    case FfiStopReason::Refusal:
        return "Refusal";
    case FfiStopReason::Cancelled:
        return "Cancelled";
    case FfiStopReason::Failed:
        return "Failed";
    }
    return "unknown";
}

}  // namespace

const char* wire_name(FfiApprovalKind kind)
{
    switch (kind) {
    case FfiApprovalKind::SubmitForm:
        return "submit_form";
    case FfiApprovalKind::Purchase:
        return "purchase";
    case FfiApprovalKind::SendMessage:
        return "send_message";
    case FfiApprovalKind::Navigate:
        return "navigate";
    case FfiApprovalKind::Login:
        return "login";
    case FfiApprovalKind::Delete:
        return "delete";
    case FfiApprovalKind::Other:
        return "other";
    }
    return "unknown";
}

// agent_kind_named compares against these strings, so changing one changes both the printed kind
// and the name accepted from the host.
const char* kind_name(FfiAgentKind kind)
{
    switch (kind) {
    case FfiAgentKind::Claude:
        return "claude";
    case FfiAgentKind::Codex:
        return "codex";
    case FfiAgentKind::Copilot:
        return "copilot";
    case FfiAgentKind::Grok:
        return "grok";
    }
    return "unknown";
}

void LinePrinter::line(const Json& value)
{
    // Indent -1 keeps the value on one line, and line breaks inside strings are escaped. The
    // replace handler is needed because dump by default throws on invalid UTF-8.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    // The text is complete, newline included, before the lock is taken, so the lock covers just
    // the write and the flush. Without the flush a reader on a pipe could wait until the buffer
    // fills.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<FfiAgentKind> agent_kind_named(std::string_view name)
{
    // The match is exact, with no trimming or change of case. A new kind must be added to this
    // list too, or its name is not found.
    for (FfiAgentKind kind : {FfiAgentKind::Claude, FfiAgentKind::Codex, FfiAgentKind::Copilot, FfiAgentKind::Grok})
        if (name == kind_name(kind))
            return kind;
    return std::nullopt;
}

FfiPermissionDecision permission_answer(const FfiPermissionPrompt& prompt, HostAnswer answer)
{
    // Only the two "once" kinds are ever wanted, so a lasting permission or refusal is never
    // chosen.
    const FfiPermissionKind wanted = answer == HostAnswer::yes ? FfiPermissionKind::AllowOnce
                                                               : FfiPermissionKind::RejectOnce;
    for (const FfiPermissionChoice& option : prompt.options)
        if (option.kind == wanted)
            return {FfiPermissionDecision::Selected{option.id}};
    // This applies to yes as well: with only allow-always and reject-once on offer, yes cancels
    // rather than settling for either.
    return {FfiPermissionDecision::Cancelled{}};
}

Json approval_line(const FfiApprovalRequest& request)
{
    return {{"event", "approval"},
            {"id", request.id},
            {"kind", wire_name(request.kind)},
            {"tab", request.tab ? Json(*request.tab) : Json(nullptr)},
            {"origin", request.origin},
            {"summary", request.summary},
            {"requested_by", request.requestedBy}};
}

Json detect_line(const FfiAgentAvailability& found)
{
    return {{"kind", kind_name(found.kind)},
            {"available", found.available},
            {"command", optional_text(found.command)},
            {"version", optional_text(found.version)},
            {"note", found.note},
            {"install_hint", found.installHint}};
}

Json chat_line(const std::string& session_id)
{
    return {{"event", "chat"}, {"session_id", session_id}};
}

Json refused_line(const std::string& message)
{
    return {{"event", "refused"}, {"message", message}};
}

Json failed_line(const std::string& message)
{
    return {{"event", "failed"}, {"message", message}};
}

Json failed_line(const bindings::CoreError& error)
{
    if (std::holds_alternative<bindings::CoreError::Closed>(error.value()))
        return failed_line("the agent session has ended");
    return failed_line(error.message());
}

void PrintingAgentEvents::onMessageChunk(const std::string& text)
{
    out_.line({{"event", "message_chunk"}, {"text", text}});
}

void PrintingAgentEvents::onThoughtChunk(const std::string& text)
{
    out_.line({{"event", "thought_chunk"}, {"text", text}});
}

void PrintingAgentEvents::onToolCall(const FfiToolCallEvent& event)
{
    // Any phase other than Start is printed as "Update".
    out_.line({{"event", "tool_call"},
               {"phase", event.phase == FfiToolCallPhase::Start ? "Start" : "Update"},
               {"id", event.id},
               {"title", optional_text(event.title)},
               {"kind", optional_text(event.kind)},
               {"status", optional_text(event.status)}});
}

FfiPermissionDecision PrintingAgentEvents::onPermissionRequest(const FfiPermissionPrompt& prompt)
{
    Json options = Json::array();
    for (const FfiPermissionChoice& choice : prompt.options)
        options.push_back({{"id", choice.id}, {"name", choice.name}, {"kind", permission_wire_name(choice.kind)}});
    // The question goes out before the answer is returned, so its line precedes whatever the agent
    // does with that answer.
    out_.line({{"event", "permission_request"},
               {"tool_call_id", prompt.toolCallId},
               {"title", optional_text(prompt.title)},
               {"options", std::move(options)}});
    return permission_answer(prompt, answer_);
}

void PrintingAgentEvents::onTurnEnd(FfiStopReason reason)
{
    // Printed before the end is counted, so that once wait_idle returns, the line of each counted
    // end has been written.
    out_.line({{"event", "turn_end"}, {"reason", debug_name(reason)}});
    {
        // The count changes under the lock that wait_idle holds while testing it, so a waiter
        // can't miss the change between its test and its sleep.
        std::lock_guard lock(mutex_);
        ++ended_;
    }
    changed_.notify_all();
}

void PrintingAgentEvents::onError(const std::string& message)
{
    out_.line({{"event", "error"}, {"message", message}});
}

void PrintingAgentEvents::onToolCallImage(const std::string& id, const std::string& pngBase64)
{
    out_.line({{"event", "tool_call_image"}, {"tool_call_id", id}, {"png_base64", pngBase64}});
}

void PrintingAgentEvents::onOutputFile(const std::string& path)
{
    out_.line({{"event", "output_file"}, {"path", path}});
}

void PrintingAgentEvents::turn_started()
{
    std::lock_guard lock(mutex_);
    ++started_;
}

void PrintingAgentEvents::wait_idle()
{
    std::unique_lock lock(mutex_);
    // The comparison also holds when the end comes first: ended_ goes to 1 while started_ is 0,
    // then turn_started makes both 1 and the wait returns. With no turn counted it returns at
    // once. There is no time limit, so a counted turn that never ends blocks for good.
    changed_.wait(lock, [this] { return ended_ >= started_; });
}

}  // namespace tavelin::test

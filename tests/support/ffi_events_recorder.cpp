/*
 * Writes each agent event as a line of the public `log`, so that a test can compare a turn with a
 * list of strings. The permission rule and the image data lie outside the log under `mutex_`,
 * which is released before the log is written or the rule runs.
 */
#include "tests/support/ffi_events_recorder.h"

#include <array>

namespace tavelin::test {

using namespace tavelin::bindings;

std::string stop_reason_name(FfiStopReason reason)
{
    constexpr std::array<const char*, 6> names = {"EndTurn", "MaxTokens", "MaxTurnRequests",
                                                  "Refusal", "Cancelled", "Failed"};
    // The enum counts from 1, hence the minus one: 1 gives "EndTurn" and 6 gives "Failed". For a
    // value outside that range at() throws.
    return names.at(static_cast<std::size_t>(reason) - 1);
}

void FfiEventsRecorder::onMessageChunk(const std::string& text)
{
    log.add("chunk " + text);
}

void FfiEventsRecorder::onThoughtChunk(const std::string& text)
{
    log.add("thought " + text);
}

void FfiEventsRecorder::onToolCall(const FfiToolCallEvent& event)
{
    log.add(std::string("tool ") + (event.phase == FfiToolCallPhase::Start ? "Start " : "Update ") + event.id + " " +
            event.status.value_or("-"));
}

FfiPermissionDecision FfiEventsRecorder::onPermissionRequest(const FfiPermissionPrompt& prompt)
{
    // Copied out so that the rule runs without the mutex and may block or call
    // set_permission_rule.
    PermissionRule rule;
    {
        std::lock_guard lock(mutex_);
        rule = rule_;
    }
    log.add("permission " + prompt.toolCallId);
    return rule ? rule(prompt) : FfiPermissionDecision{FfiPermissionDecision::Cancelled{}};
}

void FfiEventsRecorder::onTurnEnd(FfiStopReason reason)
{
    log.add("end " + stop_reason_name(reason));
}

void FfiEventsRecorder::onError(const std::string& message)
{
    log.add("error " + message);
}

void FfiEventsRecorder::onToolCallImage(const std::string& id, const std::string& pngBase64)
{
    {
        // Stored before the line is logged, so whoever sees "image ID" finds the data in images().
        std::lock_guard lock(mutex_);
        images_.push_back(pngBase64);
    }
    log.add("image " + id);
}

void FfiEventsRecorder::onOutputFile(const std::string& path)
{
    log.add("file " + path);
}

void FfiEventsRecorder::set_permission_rule(PermissionRule rule)
{
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::vector<std::string> FfiEventsRecorder::images() const
{
    std::lock_guard lock(mutex_);
    return images_;
}

}  // namespace tavelin::test

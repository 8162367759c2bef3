#pragma once
// Stored approvals for runs nobody watches: the question is written into the
// routine store, where the user or the phone answers it, and the asking
// thread waits on the store until it has an answer, the run ends or the time
// limit passes. While one waits, the run is "waiting_approval".
//
// Threads: ask and wait_for_answer block their caller (a blocking thread of
// the core runtime) for up to the limit; any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/scheduler/store.h"

namespace tavelin::scheduler {

enum class WaitOutcome { Allowed, Denied, TimedOut, Stopped, Failed };

// "30 minutes" from 120 s up, "90 seconds" from 1 s, "250 ms" below.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds limit);

// Waits for the approval's answer in slices of at most 500 ms. The run goes
// to "waiting_approval" first and back to "running" after, unless another of
// its approvals still waits. `ended` is asked before each slice and once an
// answer has come (stopped when the run has ended by then, since ending a run
// denies its approvals); store failures on the way go to `report`.
[[nodiscard]] WaitOutcome wait_for_answer(Store& store, std::string_view approval_id, std::string_view run_id,
                                          std::chrono::milliseconds limit, const std::function<bool()>& ended,
                                          const std::function<void(const Error&)>& report);

class RunApprovals {
public:
    static constexpr std::chrono::seconds default_limit{1800};

    RunApprovals(Store store, std::chrono::milliseconds limit) : store_(std::move(store)), limit_(limit) {}

    // A stored question for the run, noted on its transcript with its
    // outcome. None when the store has no such run (not a routine's
    // question); false for every failure.
    [[nodiscard]] std::optional<bool> ask(std::string_view run_id, types::ApprovalKind kind, std::string_view origin,
                                          std::string_view summary, std::string_view requester);

    std::chrono::milliseconds limit() const { return limit_; }

private:
    Store store_;
    std::chrono::milliseconds limit_;
};

// The note written when an outcome is known, with the question's summary:
// "Approved: …", "Denied: …" or "Denied (no answer within {limit}): …".
[[nodiscard]] std::string outcome_line(WaitOutcome outcome, std::chrono::milliseconds limit, std::string_view summary);

}  // namespace tavelin::scheduler

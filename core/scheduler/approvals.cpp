/*
 * Puts a question from a running routine to the user and blocks the caller until there is an
 * outcome. `ask` stores the approval and hands it to `wait_for_answer`, which marks the run as
 * waiting and polls the store until an answer, the end of the run, the time limit or a store
 * error. Everything passes through the store, so the answer may come from elsewhere, and the run's
 * transcript records the question, any errors and the outcome. Only an explicit approval counts as
 * a yes.
 */
#include "core/scheduler/approvals.h"

#include <algorithm>

#include "core/base/random.h"
#include "core/scheduler/clock.h"

namespace tavelin::scheduler {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Longest single wait while a second or more remains, so that the end of a run is noticed without
// waiting for the full limit.
constexpr milliseconds slice{500};

void note(Store& store, std::string_view run_id, std::string text)
{
    // A note that cannot be written changes nothing about the answer.
    (void)store.append_transcript(run_id, TranscriptEntry{utc_now(), TranscriptRole::System, std::move(text)});
}

// Tells a status change the store does not allow, as when the run has already ended, from a real
// store error. Callers pass over the first and report the second.
bool refused_transition(const Result<RunSummary>& changed)
{
    return !changed && changed.error().kind == Error::Kind::InvalidTransition;
}

}  // namespace

// Values are cut down to whole units: 150 s gives "2 minutes", while 90 s stays "90 seconds"
// because minutes start at 120 s.
std::string duration_text(milliseconds limit)
{
    using namespace std::chrono;
    if (limit >= seconds(120))
        return std::to_string(duration_cast<minutes>(limit).count()) + " minutes";
    if (limit >= seconds(1))
        return std::to_string(duration_cast<seconds>(limit).count()) + " seconds";
    return std::to_string(limit.count()) + " ms";
}

std::string outcome_line(WaitOutcome outcome, milliseconds limit, std::string_view summary)
{
    switch (outcome) {
    case WaitOutcome::Allowed:
        return "Approved: " + std::string(summary);
    case WaitOutcome::TimedOut:
        return "Denied (no answer within " + duration_text(limit) + "): " + std::string(summary);
    // Covers a plain denial, a stopped run and a store failure alike.
    default:
        return "Denied: " + std::string(summary);
    }
}

// Expects the approval to be in the store already. Store errors go to `report`; one in the wait
// itself ends it as Failed, while a failed status change does not stop the waiting.
WaitOutcome wait_for_answer(Store& store, std::string_view approval_id, std::string_view run_id, milliseconds limit,
                            const std::function<bool()>& ended, const std::function<void(const Error&)>& report)
{
    if (auto waiting = store.set_run_status(run_id, RunStatus::WaitingApproval);
        !waiting && !refused_transition(waiting))
        report(waiting.error());

    // A steady clock keeps the limit right when the system time is changed.
    const Steady::time_point deadline = Steady::now() + limit;
    WaitOutcome outcome = WaitOutcome::TimedOut;
    for (;;) {
        // Tested before the deadline, so a run that has ended counts as Stopped even if its time
        // is also up.
        if (ended()) {
            if (auto expired = store.expire_run_approvals(run_id); !expired)
                report(expired.error());
            outcome = WaitOutcome::Stopped;
            break;
        }
        const auto remaining = std::max(deadline - Steady::now(), Steady::duration::zero());
        if (remaining == Steady::duration::zero()) {
            // The timeout is written to the store as a denial, so a later answer cannot take
            // effect. If the store says it was already answered but that answer cannot be read,
            // the outcome stays TimedOut.
            auto denied = store.answer_approval(approval_id, false);
            outcome = WaitOutcome::TimedOut;
            if (!denied && denied.error().kind == Error::Kind::AlreadyAnswered) {
                // Answered at the last moment: that answer holds.
                if (auto answer = store.approval_answer(approval_id); answer && *answer)
                    outcome = **answer ? WaitOutcome::Allowed : WaitOutcome::Denied;
            } else if (!denied) {
                report(denied.error());
            }
            break;
        }
        // The last stretch under a second is waited in one go: with 1.2 s left it waits 500 ms,
        // then the remaining 700 ms.
        const Steady::duration wait = remaining >= std::chrono::seconds(1) ? Steady::duration(slice) : remaining;
        auto answer = store.wait_for_approval(approval_id, wait);
        if (!answer) {
            report(answer.error());
            outcome = WaitOutcome::Failed;
            break;
        }
        // An empty optional means that no answer came in this slice, and the loop goes round
        // again.
        if (*answer) {
            // Ending a run denies its approvals: that denial is the run's end, not an answer.
            outcome = ended() ? WaitOutcome::Stopped : **answer ? WaitOutcome::Allowed : WaitOutcome::Denied;
            break;
        }
    }

    auto pending = store.list_pending_approvals();
    if (!pending && outcome != WaitOutcome::Failed)
        report(pending.error());
    // A run may have several approvals open at once, and it goes back to Running only when no
    // other one is pending. If the list cannot be read, none is assumed.
    const bool another_waits = pending && std::any_of(pending->begin(), pending->end(), [&](const Approval& a) {
                                   return a.run_id == run_id && a.id != approval_id;
                               });
    if (!another_waits)
        if (auto running = store.set_run_status(run_id, RunStatus::Running); !running && !refused_transition(running))
            report(running.error());
    return outcome;
}

// Returns nothing for an unknown run, true for an approval, and false for all else, including a
// run that is no longer active or cannot be read.
std::optional<bool> RunApprovals::ask(std::string_view run_id, types::ApprovalKind kind, std::string_view origin,
                                      std::string_view summary, std::string_view requester)
{
    auto run = store_.get_run(run_id);
    if (!run)
        return run.error().kind == Error::Kind::NotFound ? std::nullopt : std::optional<bool>(false);
    if (!is_active(run->summary.status))
        return false;
    auto routine = store_.get_routine(run->summary.routine_id);
    const std::string name = routine ? routine->name : run->summary.routine_id;

    note(store_, run_id, "Waiting for approval: " + std::string(summary));
    Approval approval{base::uuid_v4().hyphenated(),
                      kind,
                      std::string(origin),
                      std::string(summary),
                      "routine:" + name + " via " + std::string(requester),
                      utc_now(),
                      std::string(run_id)};
    // Stays Failed if the approval cannot be stored, which makes the result false.
    WaitOutcome outcome = WaitOutcome::Failed;
    if (auto stored = store_.create_approval(approval); !stored) {
        note(store_, run_id, "Approval failed: " + stored.error().message());
    } else {
        // A run that can no longer be read counts as ended, so the wait does not go on for it.
        auto ended = [&] {
            auto current = store_.get_run(run_id);
            return !current || !is_active(current->summary.status);
        };
        auto report = [&](const Error& error) { note(store_, run_id, "Approval failed: " + error.message()); };
        outcome = wait_for_answer(store_, approval.id, run_id, limit_, ended, report);
    }
    note(store_, run_id, outcome_line(outcome, limit_, summary));
    return outcome == WaitOutcome::Allowed;
}

}  // namespace tavelin::scheduler

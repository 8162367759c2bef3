/*
 * Keeps one chat with an agent going, from the first prompt to the shutdown. Each prompt becomes a
 * coroutine on the runtime, and a Turn shared between that task and the handle records when it is
 * over. Callers take their own reference to the session under a short lock, so shutdown can take
 * the handle's reference away while another call still uses the session. Shutdown withdraws the
 * secret first, then stops new calls, then ends the running turn and last the session. Session,
 * turn and guard each have their own mutex, and none is held during the blocking waits.
 */
#include "core/entry/lib.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include "core/acp/callback_bridges.h"
#include "core/acp/session.h"
#include "core/base/cancellation.h"
#include "core/ffi/runtime_guard.h"

namespace tavelin::entry {

namespace {

constexpr const char* still_working = "the agent is still working on the previous message";

ffi::CoreError closed()
{
    return ffi::CoreError{ffi::CoreError::Closed{}};
}

// Moves the strings out of the caller's record. A prompt sent without a tab stays without one.
std::optional<acp::TabContext> tab_context_of(std::optional<ffi::FfiTabContext> tab)
{
    if (!tab)
        return std::nullopt;
    return acp::TabContext{std::move(tab->url), std::move(tab->title), std::move(tab->selection),
                           std::move(tab->page_excerpt), tab->tab_id};
}

}  // namespace

SecretGuard::SecretGuard(std::string session_id, mcp::SessionSecrets secrets)
    : session_id_(std::move(session_id)), secrets_(std::move(secrets))
{
}

// Moving an optional leaves the source engaged, so the exchange empties it by hand. Otherwise the
// moved-from guard would remove the secret while the new guard still stands for it.
SecretGuard::SecretGuard(SecretGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), secrets_(std::exchange(other.secrets_, std::nullopt))
{
}

SecretGuard::~SecretGuard()
{
    if (secrets_)
        secrets_->remove(session_id_);
}

// One prompt's task: finished once its frame, and with it its references to
// the session and the events, is gone.
struct AgentHandleObject::Turn {
    // Copied into the turn's task. Only shutdown cancels it, once the agent has had its time to
    // end the turn itself.
    base::CancellationToken abort;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // guarded by mutex

    // The flag changes under the mutex, so a waiter cannot check it, miss the change and then
    // sleep through the notification.
    void finish()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
    }
    bool finished()
    {
        std::lock_guard lock(mutex);
        return done;
    }
    // Returns true as soon as the turn is done, at once if it already was, and false when the
    // limit passes first. The predicate absorbs spurious wakeups.
    bool wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return done; });
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return done; });
    }
};

namespace {

// The parameters are taken by value because the coroutine outlives the prompt call that spawned
// it; references would dangle after the first suspension.
base::Task<void> run_turn(std::shared_ptr<acp::AgentSession> session, std::shared_ptr<acp::Events> events,
                          std::shared_ptr<ffi::FfiAgentEvents> ui, std::string text, std::optional<acp::TabContext> tab,
                          base::CancellationToken abort)
{
    // The flag may still be set from the turn before, which would swallow this turn's error.
    events->clear_error_reported();
    auto outcome = co_await base::with_cancellation(session->prompt(std::move(text), std::move(tab)), abort);
    // An aborted turn reports nothing; a finished one has had its turn end
    // from the session.
    if (outcome && !*outcome) {
        // The error may already have reached the user interface through the events adapter, so it
        // is sent here only if it did not. The failed turn end follows in both cases.
        if (!events->error_reported())
            events->on_error(outcome->error().display());
        ui->on_turn_end(ffi::FfiStopReason::Failed);
    }
}

}  // namespace

AgentHandleObject::AgentHandleObject(std::string session_id, std::shared_ptr<base::Runtime> runtime,
                                     std::shared_ptr<acp::AgentSession> session, std::shared_ptr<acp::Events> events,
                                     std::shared_ptr<ffi::FfiAgentEvents> ui, mcp::SkipConfirmation skip_confirmation,
                                     SecretGuard guard, CoreLimits limits)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      events_(std::move(events)),
      ui_(std::move(ui)),
      skip_confirmation_(std::move(skip_confirmation)),
      limits_(limits),
      session_(std::move(session)),
      guard_(std::move(guard))
{
}

// Clears the session's entry in the shared cell even if the handle goes without a shutdown.
AgentHandleObject::~AgentHandleObject()
{
    skip_confirmation_.set(session_id_, false);
}

// Returns a copy, null once shutdown has taken the session. The copy keeps the session alive for
// the length of a call without holding the lock.
std::shared_ptr<acp::AgentSession> AgentHandleObject::live_session()
{
    std::lock_guard lock(session_mutex_);
    return session_;
}

// Returns as soon as the turn is spawned; its outcome arrives through the events. The turn lock
// covers both the check and the spawn, so of two simultaneous prompts one starts and the other
// gets Busy.
tl::expected<void, ffi::CoreError> AgentHandleObject::prompt(std::string text,
                                                             std::optional<ffi::FfiTabContext> tab_context)
{
    auto session = live_session();
    if (!session)
        return tl::unexpected(closed());
    std::lock_guard lock(turn_mutex_);
    if (turn_ && !turn_->finished())
        return tl::unexpected(ffi::CoreError{ffi::CoreError::Busy{still_working}});
    auto turn = std::make_shared<Turn>();
    runtime_->spawn(run_turn(std::move(session), events_, ui_, std::move(text), tab_context_of(std::move(tab_context)),
                             turn->abort),
                    [turn](std::exception_ptr error) {
                        // An escaped exception must still reach finish(), or later prompts would
                        // stay Busy and shutdown would wait forever.
                        if (error)
                            base::detail::report_escaped_exception("an agent turn failed", error);
                        turn->finish();
                    });
    turn_ = std::move(turn);
    return {};
}

// Does not wait for the turn to end, so a prompt sent right after it can still be told Busy.
tl::expected<void, ffi::CoreError> AgentHandleObject::cancel()
{
    auto session = live_session();
    if (!session)
        return tl::unexpected(closed());
    auto cancelled = session->cancel();
    if (!cancelled)
        return tl::unexpected(core_error(cancelled.error()));
    return {};
}

void AgentHandleObject::shutdown()
{
    ffi::check_off_runtime("AgentHandle::shutdown");
    {
        // The lock ends before set_skip_confirmation, which takes the same mutex.
        std::lock_guard lock(guard_mutex_);
        guard_.reset();
    }
    set_skip_confirmation(false);
    // With the member emptied, later calls report Closed and a second shutdown returns early
    // below.
    std::shared_ptr<acp::AgentSession> session;
    {
        std::lock_guard lock(session_mutex_);
        session = std::move(session_);
    }
    std::shared_ptr<Turn> turn;
    {
        std::lock_guard lock(turn_mutex_);
        turn = std::move(turn_);
    }
    if (!session)
        return;
    // The user interface answers its open questions before it shuts the
    // session down; those answers reach the agent first, since the cancel
    // would turn every question still open into a cancelled one. A question
    // nobody answers holds the cancel back for the turn's limit at most.
    (void)session->wait_for_answers(limits_.turn_end);
    (void)session->cancel();
    // The abort drops the turn's frame and its session reference. The second wait has no limit,
    // since the count below must not include the turn.
    if (turn && !turn->wait_for(limits_.turn_end)) {
        turn->abort.cancel();
        turn->wait();
    }
    // Another call still holding the session (a model change) lets the
    // session end when it lets go.
    if (session.use_count() == 1)
        runtime_->block_on(session->shutdown());
}

tl::expected<void, ffi::CoreError> AgentHandleObject::set_model(std::string model_id)
{
    ffi::check_off_runtime("AgentHandle::set_model");
    auto session = live_session();
    if (!session)
        return tl::unexpected(closed());
    auto changed = runtime_->block_on(session->set_model(std::move(model_id)));
    if (!changed)
        return tl::unexpected(core_error(changed.error()));
    return {};
}

std::optional<std::string> AgentHandleObject::current_model()
{
    auto session = live_session();
    if (!session)
        return std::nullopt;
    return session->current_model();
}

std::vector<ffi::FfiModelChoice> AgentHandleObject::available_models()
{
    std::vector<ffi::FfiModelChoice> models;
    if (auto session = live_session()) {
        for (auto& choice : session->available_models())
            models.push_back({std::move(choice.id), std::move(choice.name), std::move(choice.description)});
    }
    return models;
}

// Confirmation can be skipped only while the guard is there: a call with true after shutdown gives
// effective == false. The lock spans both writes so that the adapter and the shared cell agree.
void AgentHandleObject::set_skip_confirmation(bool on)
{
    std::lock_guard lock(guard_mutex_);
    const bool effective = on && guard_.has_value();
    events_->set_auto_allow(effective);
    skip_confirmation_.set(session_id_, effective);
}

}  // namespace tavelin::entry

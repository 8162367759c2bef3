/*
 * Starts routine runs, follows each to its recorded end, and runs the loop that dispatches due
 * routines about once a second. A dispatch claims a run in the store, enters it in the active-run
 * table and spawns run_task, which awaits the runner and passes the result to write_close. A close
 * that cannot be written goes on a list that the next tick works through again. Everything hangs
 * off one State behind a shared_ptr, which spawned tasks hold too, so it outlives the handles
 * while they run. Dispatching, cancelling and closing hold the table lock across their store calls
 * and therefore do not interleave.
 */
#include "core/scheduler/scheduler.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace tavelin::scheduler {

namespace {

// The value kept per routine id. The run id tells which run holds the place, since a newer run may
// have replaced the one whose close arrives.
struct Entry {
    std::string run_id;
    base::CancellationToken token;
};

// A run's end, kept until it is written.
struct Close {
    std::string routine_id;
    std::string run_id;
    RunStatus status = RunStatus::Failed;
    std::string text;
};

// Logs each distinct failure text once until a tick goes through cleanly.
class Failures {
public:
    explicit Failures(base::Log log) : log_(std::move(log)) {}

    void report(const Error& error)
    {
        // Set even when the text was logged before. Otherwise a failure that repeats each tick
        // would look like a clean tick, clear the set and be logged again every second time.
        clean_ = false;
        std::string text = error.message();
        if (logged_.insert(text).second)
            log_.warning(text);
    }
    void begin_tick() { clean_ = true; }
    void end_tick()
    {
        // If A fails in one tick and B in the next, A stays remembered and is not logged again.
        // After one tick without a report, A would be logged afresh.
        if (clean_)
            logged_.clear();
    }

private:
    base::Log log_;
    std::set<std::string> logged_;
    bool clean_ = true;
};

}  // namespace

struct Scheduler::State {
    State(Store s, std::shared_ptr<RoutineRunner> r, std::shared_ptr<Clock> c, base::Runtime& rt, base::Log l)
        : store(std::move(s)), runner(std::move(r)), clock(std::move(c)), runtime(rt), log(std::move(l))
    {
    }

    Store store;
    std::shared_ptr<RoutineRunner> runner;
    std::shared_ptr<Clock> clock;
    base::Runtime& runtime;
    base::Log log;
    // Cancelled by shutdown. The tick loop's token is a child of it, but the runs' tokens are
    // independent and have to be cancelled one by one through the table.
    base::CancellationToken root;
    // Keyed by routine id, so a routine has at most one entry. std::less<> lets a string_view be
    // looked up without building a string.
    base::Poisonable<std::map<std::string, Entry, std::less<>>, Error> table;
    base::Poisonable<std::vector<Close>, Error> closes;  // the closes still to write
    std::atomic<bool> started{false};

    // Guards recovered and interrupted, and is held through the store's recovery so that a second
    // caller waits for the outcome.
    std::mutex recovery_mutex;
    bool recovered = false;
    std::vector<RunSummary> interrupted;  // until the first catch_up hands them out
};

namespace {

using StatePtr = std::shared_ptr<Scheduler::State>;

// Writes a run's end and takes it out of the table.
Result<void> write_close(Scheduler::State& s, const Close& close)
{
    // Taken before the store is read, so no dispatch or cancel can change the run between the
    // status check and the erase.
    auto table = TRY(s.table.lock());
    Run run = TRY(s.store.get_run(close.run_id));
    // A run that cancel_run already finished keeps its record; what remains is expiring its
    // approvals and freeing its entry. The check also lets a retry pass when an earlier attempt
    // finished the run but failed at a later step.
    if (is_active(run.summary.status))
        TRY(s.store.finish_run(close.run_id, close.status, close.text, s.clock->now()));
    TRY(s.store.expire_run_approvals(close.run_id));
    auto entry = table->find(close.routine_id);
    // After a cancel, a new run of the same routine may own the entry. Erasing by routine id alone
    // would lose the live run, and shutdown could no longer reach its token.
    if (entry != table->end() && entry->second.run_id == close.run_id)
        table->erase(entry);
    return {};
}

void keep_for_retry(Scheduler::State& s, Close close, const Error& error)
{
    s.log.warning("could not close run " + close.run_id + ": " + error.message());
    if (auto closes = s.closes.lock())
        (*closes)->push_back(std::move(close));
}

// The coroutine goes on after dispatch has returned, so its parameters are taken by value;
// references to the caller's variables would dangle.
base::Task<void> run_task(StatePtr s, Routine routine, std::string run_id, base::CancellationToken token)
{
    // Failed is the starting status, so the error and exception branches need to fill in just the
    // text.
    Close close{routine.id, run_id, RunStatus::Failed, {}};
    try {
        auto outcome = co_await base::with_cancellation(s->runner->run(std::move(routine), run_id, token), token);
        // The token is checked as well because the runner may finish just as it is cancelled. Its
        // result is then dropped and the run counts as cancelled.
        if (!outcome || token.is_cancelled()) {
            close.status = RunStatus::Cancelled;
            close.text = "Cancelled";
        } else if (*outcome) {
            close.status = RunStatus::Succeeded;
            close.text = std::move(**outcome);
        } else {
            close.text = std::move(outcome->error());
        }
    } catch (...) {
        // An exception thrown while a cancelled run unwinds is taken as part of the cancellation,
        // not as a failure.
        if (token.is_cancelled()) {
            close.status = RunStatus::Cancelled;
            close.text = "Cancelled";
        } else {
            close.text = "the run ended abnormally: " + base::detail::describe_exception(std::current_exception());
        }
    }
    if (auto written = write_close(*s, close); !written)
        keep_for_retry(*s, std::move(close), written.error());
}

// The closes that failed before, written again; those failing again stay.
void retry_closes(Scheduler::State& s, Failures& failures)
{
    std::vector<Close> pending;
    {
        auto closes = s.closes.lock();
        if (!closes) {
            failures.report(closes.error());
            return;
        }
        // Emptying the list under its lock and then releasing it keeps that lock from being held
        // while write_close takes the table lock.
        pending.swap(**closes);
    }
    for (Close& close : pending)
        if (auto written = write_close(s, close); !written) {
            failures.report(written.error());
            if (auto closes = s.closes.lock())
                (*closes)->push_back(std::move(close));
        }
}

}  // namespace

Scheduler::Scheduler(Store store, std::shared_ptr<RoutineRunner> runner, std::shared_ptr<Clock> clock,
                     base::Runtime& runtime, base::Log log)
    : state_(std::make_shared<State>(std::move(store), std::move(runner), std::move(clock), runtime, std::move(log)))
{
}

// The reference points into the shared State, so it stays valid while a copy of the scheduler or
// one of its tasks holds that State.
const Store& Scheduler::store() const
{
    return state_->store;
}

Result<void> Scheduler::recover()
{
    std::lock_guard lock(state_->recovery_mutex);
    if (state_->recovered)
        return {};
    // On failure TRY returns before the flag is set, so the next caller tries the recovery again.
    state_->interrupted = TRY(state_->store.recover_interrupted(state_->clock->now()));
    state_->recovered = true;
    return {};
}

Result<std::vector<RunSummary>> Scheduler::catch_up()
{
    TRY(recover());
    // Comes before the interrupted runs are taken out: if it fails, they stay in place for the
    // next call.
    std::vector<RunSummary> missed = TRY(state_->store.catch_up(state_->clock->now(), catch_up_grace));
    std::vector<RunSummary> runs;
    {
        std::lock_guard lock(state_->recovery_mutex);
        runs.swap(state_->interrupted);
    }
    runs.insert(runs.end(), std::make_move_iterator(missed.begin()), std::make_move_iterator(missed.end()));
    return runs;
}

Result<std::optional<RunSummary>> Scheduler::dispatch(std::string_view routine_id, bool scheduled)
{
    // Before the first run of this launch, so that only an earlier launch's runs fail.
    TRY(recover());
    State& s = *state_;
    // Held until return, so two callers cannot both find the routine free and claim it. A run that
    // ends at once also waits here before its close can touch the entry.
    auto table = TRY(s.table.lock());
    // Must be read under the table lock. shutdown cancels root before it locks the table, so a
    // dispatch that still sees root live has added its entry by the time shutdown walks the table.
    if (s.root.is_cancelled())
        return tl::unexpected(Error::shut_down());
    if (auto entry = table->find(routine_id); entry != table->end()) {
        Run run = TRY(s.store.get_run(entry->second.run_id));
        const bool active = is_active(run.summary.status);
        // Run now gives the routine's active run.
        if (!scheduled && active)
            return std::optional<RunSummary>(std::move(run.summary));
        // A run finished but still closing keeps a due routine due for a later tick.
        if (scheduled && !active)
            return std::optional<RunSummary>(std::move(run.summary));
        // Run now beside a run finished but still closing (cancelled, its task
        // ending) starts a new run; the old run's close leaves the new entry alone.
    }
    // A scheduled dispatch with an active run also gets here: the claim moves the next run time on
    // and hands back the existing run with is_new false, so nothing is spawned.
    std::optional<Claim> claim = TRY(s.store.claim_run(routine_id, s.clock->now(), scheduled));
    if (!claim)
        return std::optional<RunSummary>();
    if (!claim->is_new)
        return std::optional<RunSummary>(std::move(claim->run));

    base::CancellationToken token;
    (*table)[std::string(routine_id)] = Entry{claim->run.id, token};
    std::string run_id = claim->run.id;
    // run_task turns the runner's exceptions into a failed close itself; this callback logs what
    // escapes beyond that, such as an exception while closing.
    s.runtime.spawn(run_task(state_, std::move(claim->routine), run_id, token),
                    [log = s.log, run_id](std::exception_ptr error) {
                        if (error)
                            log.error("run " + run_id + " task failed: " + base::detail::describe_exception(error));
                    });
    return std::optional<RunSummary>(std::move(claim->run));
}

Result<RunSummary> Scheduler::run_now(std::string_view routine_id)
{
    std::optional<RunSummary> run = TRY(dispatch(routine_id, false));
    // With scheduled false the due time plays no part, so an empty result is taken to mean that
    // the routine does not exist.
    if (!run)
        return tl::unexpected(Error::not_found(std::string(routine_id)));
    return std::move(*run);
}

Result<RunSummary> Scheduler::cancel_run(std::string_view run_id)
{
    State& s = *state_;
    auto table = TRY(s.table.lock());
    Run run = TRY(s.store.get_run(run_id));
    // The table is keyed by routine, so the run id has to match too; cancelling an old run must
    // not stop the newer one. The entry stays until the run's task has ended and write_close
    // removes it.
    if (auto entry = table->find(run.summary.routine_id); entry != table->end() && entry->second.run_id == run_id)
        entry->second.token.cancel();
    RunSummary finished = TRY(s.store.finish_run(run_id, RunStatus::Cancelled, "Cancelled", s.clock->now()));
    TRY(s.store.expire_run_approvals(run_id));
    return finished;
}

// A cancelled run whose task is still ending is listed as well, because its entry goes with its
// close.
Result<std::vector<ActiveRun>> Scheduler::active_runs() const
{
    auto table = TRY(state_->table.lock());
    std::vector<ActiveRun> runs;
    for (const auto& [routine_id, entry] : *table)
        runs.push_back({routine_id, entry.run_id});
    return runs;
}

void Scheduler::shutdown()
{
    // Has to come before the table is walked, otherwise a dispatch could add a run after the walk
    // that nobody cancels. The runs' records are written later by their own tasks.
    state_->root.cancel();
    if (auto table = state_->table.lock())
        for (auto& [routine_id, entry] : **table)
            entry.token.cancel();
}

namespace {

// One tick; ShutDown ends the loop, every other failure is reported.
Result<void> tick(Scheduler& scheduler, Scheduler::State& s, Failures& failures, bool& caught_up)
{
    // Done first so that a close that now succeeds frees its routine in time for this tick's
    // dispatch.
    retry_closes(s, failures);
    if (s.root.is_cancelled())
        return tl::unexpected(Error::shut_down());
    const Instant now = s.clock->now();
    // Until the catch-up has succeeded once, the tick returns before dispatching, so a late
    // routine is not started before its miss is recorded.
    if (!caught_up) {
        // Records missed runs only; runs started meanwhile are live.
        if (auto missed = s.store.catch_up(now, Scheduler::catch_up_grace); !missed) {
            failures.report(missed.error());
            return {};
        }
        caught_up = true;
    }
    auto routines = s.store.list_routines();
    if (!routines) {
        failures.report(routines.error());
        return {};
    }
    for (const Routine& routine : *routines) {
        // A time equal to now is due. One value of now serves the whole list, so routines late in
        // the list are judged by the same instant as the first.
        if (!routine.enabled || !routine.next_run_at || *routine.next_run_at > now)
            continue;
        if (auto run = scheduler.dispatch(routine.id, true); !run) {
            if (run.error().kind == Error::Kind::ShutDown)
                return tl::unexpected(run.error());
            failures.report(run.error());
        }
    }
    return {};
}

}  // namespace

TickTask Scheduler::start()
{
    // As a child of root it is cancelled by shutdown, while TickTask::abort stops the tick loop
    // and leaves the runs alone.
    base::CancellationToken stop = state_->root.child();
    auto ended = std::make_shared<std::promise<Result<void>>>();
    TickTask handle(stop, ended->get_future().share());

    // Claimed here, not in the task: the tasks of two starts may run in either order on the pool, and the
    // start that was called first is the one that ticks.
    const bool already_started = state_->started.exchange(true);
    // Captures nothing and takes all it needs as parameters, which are copied into the coroutine
    // frame. Captures would live in the lambda object, which may be gone when the coroutine
    // resumes.
    auto loop = [](Scheduler self, base::CancellationToken stop, bool already_started) -> base::Task<Result<void>> {
        State& s = *self.state_;
        if (already_started)
            co_return tl::unexpected(Error::invalid_input("scheduler already started"));
        Failures failures(s.log);
        bool caught_up = false;
        for (;;) {
            if (stop.is_cancelled())
                co_return Result<void>{};
            const Instant now = s.clock->now();
            // Tested by subtracting from the maximum, because now + 1 s would itself overflow.
            // With now half a second before the maximum, the loop ends here.
            if (now > Instant::max() - std::chrono::seconds(1))
                co_return tl::unexpected(Error::invalid_input("clock overflow"));
            // Fixed before the tick runs, so time spent in the tick counts towards the second;
            // after a tick longer than that, the wake time is already past.
            const Instant next = now + std::chrono::seconds(1);
            failures.begin_tick();
            if (auto ticked = tick(self, s, failures, caught_up); !ticked)
                co_return ticked;
            failures.end_tick();
            const bool slept = co_await base::with_cancellation(s.clock->sleep_until(next), stop);
            if (!slept || stop.is_cancelled())
                co_return Result<void>{};
        }
    };
    auto run = [](auto loop, Scheduler self, base::CancellationToken stop, bool already_started,
                  std::shared_ptr<std::promise<Result<void>>> ended) -> base::Task<void> {
        ended->set_value(co_await loop(std::move(self), std::move(stop), already_started));
    };
    state_->runtime.spawn(run(loop, *this, std::move(stop), already_started, ended),
                          [ended, log = state_->log](std::exception_ptr error) {
                              if (!error)
                                  return;
                              const std::string text = base::detail::describe_exception(error);
                              log.error("the routine tick task failed: " + text);
                              try {
                                  // If the promise already holds a result, set_value throws
                                  // future_error, and the earlier result stands.
                                  ended->set_value(tl::unexpected(Error::invalid_input(text)));
                              } catch (const std::future_error&) {
                              }
                          });
    return handle;
}

}  // namespace tavelin::scheduler

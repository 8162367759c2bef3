#pragma once
// Routines: their records and JSON form, schedule evaluation, the routine
// database, and the scheduler that starts due routines through a runner and
// closes their runs.
//
// Threads: a Scheduler is a cheap handle; every copy is the same scheduler.
// dispatch, run_now, cancel_run, recover, catch_up, active_runs and shutdown
// block their caller on the store and may be called from any thread, a
// runtime worker included (the tick task calls dispatch). start spawns the
// tick task on the runtime given at construction, which must outlive every
// copy. Lock order: the active-run table, then the store; the list of closes
// still to write is locked alone.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancellation.h"
#include "core/base/log.h"
#include "core/base/poison.h"  // IWYU pragma: export
#include "core/base/runtime.h"
#include "core/scheduler/clock.h"     // IWYU pragma: export
#include "core/scheduler/records.h"   // IWYU pragma: export
#include "core/scheduler/schedule.h"  // IWYU pragma: export
#include "core/scheduler/store.h"     // IWYU pragma: export

namespace tavelin::scheduler {

// A run's closing text: the summary of a success, or the failure's text.
using RunOutcome = tl::expected<std::string, std::string>;

// Executes one run. The scheduler cancels the awaited task when the run's
// token is cancelled; whatever the runner holds must be released then.
class RoutineRunner {
public:
    virtual ~RoutineRunner() = default;
    virtual base::Task<RunOutcome> run(Routine routine, std::string run_id, base::CancellationToken token) = 0;
};

// One entry of the active-run table.
struct ActiveRun {
    std::string routine_id;
    std::string run_id;

    friend bool operator==(const ActiveRun&, const ActiveRun&) = default;
};

// The tick task of one start. Dropping it leaves the task running.
class TickTask {
public:
    // Ends the task at its next wait.
    void abort() const { stop_.cancel(); }
    // Ready once the task has ended: success when it was stopped or shut
    // down cleanly, else why it ended ("scheduler already started", "clock
    // overflow", "scheduler is shut down").
    const std::shared_future<Result<void>>& ended() const { return ended_; }

private:
    friend class Scheduler;
    TickTask(base::CancellationToken stop, std::shared_future<Result<void>> ended)
        : stop_(std::move(stop)), ended_(std::move(ended))
    {
    }

    base::CancellationToken stop_;
    std::shared_future<Result<void>> ended_;
};

class Scheduler {
public:
    // How long past its time a routine counts as missed at start-up.
    static constexpr std::chrono::seconds catch_up_grace{60};

    // Nothing runs yet. Failed tick steps are logged on `log`, once per
    // distinct text until a tick goes through cleanly.
    Scheduler(Store store, std::shared_ptr<RoutineRunner> runner, std::shared_ptr<Clock> clock, base::Runtime& runtime,
              base::Log log = {});

    // Fails every run an earlier launch left active. Runs by itself before
    // the first catch-up and the first run of this launch; once it has
    // succeeded, later calls do nothing, and a failed one is tried again by
    // the next. The runs it failed head the next catch_up's list.
    [[nodiscard]] Result<void> recover();

    // recover(), then the runs it failed (the first time only), then one
    // missed run per routine whose time passed more than the grace ago;
    // routines that run once after a miss become due now.
    [[nodiscard]] Result<std::vector<RunSummary>> catch_up();

    // Spawns the tick task: a catch-up, then about once a second every
    // enabled, due routine is dispatched. A failed step is logged and the
    // next second ticks again; a run whose close failed is closed again each
    // tick until it goes. Shut-down, a second start and a clock at its end
    // stop the task.
    TickTask start();

    // Starts a run for the routine unless it has one active; gives the
    // active run. Scheduled: only a due, enabled routine, whose next run time
    // moves on (none when nothing was due).
    [[nodiscard]] Result<std::optional<RunSummary>> dispatch(std::string_view routine_id, bool scheduled);
    // Any routine, enabled or not, its next run time unchanged.
    [[nodiscard]] Result<RunSummary> run_now(std::string_view routine_id);
    // Cancels the run's token when it is active here and records the run as
    // cancelled ("Cancelled"); InvalidTransition for a finished run.
    [[nodiscard]] Result<RunSummary> cancel_run(std::string_view run_id);
    // The runs started here and not yet closed, by routine id.
    [[nodiscard]] Result<std::vector<ActiveRun>> active_runs() const;

    // Stops the tick task and cancels every active run, for good.
    void shutdown();

    const Store& store() const;

    // Opaque outside scheduler.cpp.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavelin::scheduler

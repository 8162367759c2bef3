#pragma once
// The interface's RoutineService over the routine store, the scheduler and the
// unattended runner of one core, and the adapters that tie routine runs to
// the core's tool service: its admission cells and its approver cell.
//
// Threads: every method runs on the caller's thread; start, run_now and
// cancel_run wait on the core's runtime and abort when called on one of its
// threads. The approver is called on the runtime's blocking pool and blocks
// for as long as an approval waits.

#include <memory>
#include <mutex>
#include <optional>

#include "core/entry/lib.h"
#include "core/scheduler/approvals.h"
#include "core/scheduler/runner.h"

namespace tavelin::entry {

// A routine run's session admitted by the tool service: its secret and sites.
class McpRunSites final : public scheduler::RunSites {
public:
    explicit McpRunSites(PolicyCells cells) : cells_(std::move(cells)) {}

    void start(const std::string& session, std::string_view secret,
               const std::vector<std::string>& allowed_origins) override;
    void end(const std::string& session) override;
    bool connected(const std::string& session) override;

private:
    PolicyCells cells_;
};

// The tool service's confirmations of "routine-" sessions, as stored approvals.
class StoreApprover final : public mcp::RoutineApprover {
public:
    explicit StoreApprover(scheduler::RunApprovals approvals) : approvals_(std::move(approvals)) {}

    std::optional<bool> request_approval(const types::AgentSessionId& session,
                                         const types::ApprovalRequest& request) override;

private:
    scheduler::RunApprovals approvals_;
};

// The store's error as the interface reports it.
[[nodiscard]] ffi::RoutineError routine_error(const scheduler::Error& error);

class RoutineServiceObject final : public ffi::RoutineService {
public:
    // Opens "routines.sqlite" beside the core's agents' folder and installs
    // the approver. Nothing is scheduled until start(); the runs an earlier
    // launch left open are failed by start() or before the first run.
    [[nodiscard]] static tl::expected<ffi::Ref<RoutineServiceObject>, ffi::RoutineError> create(
        ffi::Ref<TavelinCoreObject> core);

    // stop(), then the approver is taken out of the core's cell.
    ~RoutineServiceObject() override;

    tl::expected<std::uint32_t, ffi::RoutineError> add_screenshot(std::string run_id, std::vector<std::uint8_t> png,
                                                                  std::string caption) override;
    tl::expected<void, ffi::RoutineError> answer_approval(std::string id, bool approve) override;
    tl::expected<ffi::FfiRunSummary, ffi::RoutineError> cancel_run(std::string id) override;
    tl::expected<void, ffi::RoutineError> delete_routine(std::string id) override;
    tl::expected<ffi::FfiRoutine, ffi::RoutineError> get_routine(std::string id) override;
    tl::expected<ffi::FfiRun, ffi::RoutineError> get_run(std::string id) override;
    tl::expected<std::vector<ffi::FfiRoutine>, ffi::RoutineError> list_routines() override;
    tl::expected<std::vector<ffi::FfiRunSummary>, ffi::RoutineError> list_runs(
        std::uint32_t limit, std::optional<std::string> routine_id) override;
    tl::expected<std::vector<ffi::FfiRoutineApproval>, ffi::RoutineError> pending_approvals() override;
    tl::expected<ffi::FfiRunSummary, ffi::RoutineError> run_now(std::string routine_id) override;
    tl::expected<ffi::FfiRoutine, ffi::RoutineError> save_routine(ffi::FfiRoutineDraft draft) override;
    tl::expected<std::vector<std::uint8_t>, ffi::RoutineError> screenshot_png(std::string run_id,
                                                                              std::uint32_t index) override;
    tl::expected<ffi::FfiRoutine, ffi::RoutineError> set_enabled(std::string id, bool enabled) override;
    // Fails the runs an earlier launch left open (the first time it gets
    // that far) and records those missed, then the tick task runs; Conflict
    // "routines are already running". A failure starts nothing, and start
    // may be tried again.
    tl::expected<std::vector<ffi::FfiRunSummary>, ffi::RoutineError> start() override;
    // Shuts the scheduler down for good, records every active run as
    // cancelled and returns; the runs end their agents on the core's
    // runtime afterwards.
    void stop() override;

    // For the phone server: the core, and the same scheduler and its store.
    const ffi::Ref<TavelinCoreObject>& core() const { return core_; }
    const scheduler::Scheduler& scheduler() const { return scheduler_; }

private:
    RoutineServiceObject(ffi::Ref<TavelinCoreObject> core, scheduler::Store store, scheduler::Scheduler scheduler);

    ffi::Ref<TavelinCoreObject> core_;
    scheduler::Store store_;
    scheduler::Scheduler scheduler_;
    std::mutex tick_mutex_;
    std::optional<scheduler::TickTask> tick_;  // guarded by tick_mutex_
};

}  // namespace tavelin::entry

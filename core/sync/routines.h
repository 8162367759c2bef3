#pragma once
// How the phone routes reach routines: SyncBackend, and SchedulerBackend over
// the routine store and the scheduler's run-now and cancel. Any thread: one
// backend serves every request at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/runtime.h"
#include "core/scheduler/records.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/store.h"
#include "core/sync/api.h"
#include "core/sync/error.h"

namespace tavelin::sync {

struct Health {
    std::string version;
    std::uint64_t paired_devices = 0;
};

[[nodiscard]] std::string to_json(const Health& health);

// The phone's answer to a routines error; internal kinds keep their text as
// the logged-only detail.
[[nodiscard]] ApiError api_error(const scheduler::Error& error);

class SyncBackend {
public:
    virtual ~SyncBackend() = default;
    virtual base::Task<ApiResult<std::vector<scheduler::Routine>>> list_routines() = 0;
    virtual base::Task<ApiResult<scheduler::RunSummary>> run_routine(std::string id) = 0;
    virtual base::Task<ApiResult<scheduler::Routine>> set_routine_enabled(std::string id, bool enabled) = 0;
    virtual base::Task<ApiResult<std::vector<scheduler::RunSummary>>> list_runs(RunsQuery query) = 0;
    virtual base::Task<ApiResult<scheduler::Run>> get_run(std::string id) = 0;
    virtual base::Task<ApiResult<scheduler::RunSummary>> cancel_run(std::string id) = 0;
    virtual base::Task<ApiResult<std::vector<std::uint8_t>>> screenshot_png(std::string id, std::uint32_t index) = 0;
    virtual base::Task<ApiResult<std::vector<scheduler::Approval>>> list_approvals() = 0;
    virtual base::Task<ApiResult<void>> answer_approval(std::string id, bool approve) = 0;
    virtual base::Task<ApiResult<Health>> health() = 0;
};

// What the phone needs of the routine scheduler: start a routine now (or
// give its active run) and cancel a run. Both run on the request's task and
// must not wait.
class RunControl {
public:
    virtual ~RunControl() = default;
    [[nodiscard]] virtual scheduler::Result<scheduler::RunSummary> run_now(const std::string& routine_id) = 0;
    [[nodiscard]] virtual scheduler::Result<scheduler::RunSummary> cancel_run(const std::string& run_id) = 0;
};

// The routine scheduler itself as the phone's RunControl.
[[nodiscard]] std::shared_ptr<RunControl> run_control(scheduler::Scheduler scheduler);

class SchedulerBackend final : public SyncBackend {
public:
    // `runtime` carries the blocking pool of the store calls and must
    // outlive the backend.
    SchedulerBackend(scheduler::Store store, std::shared_ptr<RunControl> scheduler, std::string version,
                     base::Runtime& runtime);

    base::Task<ApiResult<std::vector<scheduler::Routine>>> list_routines() override;
    base::Task<ApiResult<scheduler::RunSummary>> run_routine(std::string id) override;
    base::Task<ApiResult<scheduler::Routine>> set_routine_enabled(std::string id, bool enabled) override;
    base::Task<ApiResult<std::vector<scheduler::RunSummary>>> list_runs(RunsQuery query) override;
    base::Task<ApiResult<scheduler::Run>> get_run(std::string id) override;
    base::Task<ApiResult<scheduler::RunSummary>> cancel_run(std::string id) override;
    base::Task<ApiResult<std::vector<std::uint8_t>>> screenshot_png(std::string id, std::uint32_t index) override;
    base::Task<ApiResult<std::vector<scheduler::Approval>>> list_approvals() override;
    base::Task<ApiResult<void>> answer_approval(std::string id, bool approve) override;
    base::Task<ApiResult<Health>> health() override;

private:
    // Runs `call(store)` on the blocking pool.
    template <class F>
    auto blocking(F call) -> base::Task<ApiResult<typename std::invoke_result_t<F, scheduler::Store&>::value_type>>;

    scheduler::Store store_;
    std::shared_ptr<RunControl> scheduler_;
    std::string version_;
    base::Runtime* runtime_;
};

}  // namespace tavelin::sync

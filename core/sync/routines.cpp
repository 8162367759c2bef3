/*
 * Puts the scheduler's store and its run control behind the backend calls the Router makes. Store
 * calls go through blocking, which hands them to the runtime as blocking jobs and awaits the
 * result; starting and cancelling a run go straight to RunControl. On both paths a scheduler error
 * passes through api_error, which picks the HTTP status and the text the client sees.
 */
#include "core/sync/routines.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::sync {

using scheduler::Error;

std::string to_json(const Health& health)
{
    nlohmann::ordered_json object;
    object["version"] = health.version;
    object["paired_devices"] = health.paired_devices;
    return base::to_json_text(object);
}

// NotFound and the invalid-input kinds show the client their detail, so it must be fit to read: a
// detail of "run 7" gives 404 "Unknown run 7". The kinds that end in break share one fixed text,
// with the real message passed separately.
ApiError api_error(const Error& error)
{
    switch (error.kind) {
    case Error::Kind::NotFound:
        return ApiError::make(404, "not_found", "Unknown " + error.detail);
    case Error::Kind::AlreadyAnswered:
        return ApiError::make(409, "already_answered", "Approval already answered");
    case Error::Kind::InvalidTransition:
        return ApiError::make(409, "already_finished", "Run already finished");
    case Error::Kind::InvalidCron:
    case Error::Kind::InvalidInput:
        return ApiError::make(400, "bad_input", error.detail);
    case Error::Kind::ShutDown:
        return ApiError::make(503, "shutting_down", "Routines are shutting down");
    case Error::Kind::Sqlite:
    case Error::Kind::Json:
    case Error::Kind::Filesystem:
    case Error::Kind::UnsupportedVersion:
    case Error::Kind::Poisoned:
        break;
    }
    return ApiError::internal("internal", "Internal error", error.message());
}

namespace {

class SchedulerRunControl final : public RunControl {
public:
    explicit SchedulerRunControl(scheduler::Scheduler scheduler) : scheduler_(std::move(scheduler)) {}

    scheduler::Result<scheduler::RunSummary> run_now(const std::string& routine_id) override
    {
        return scheduler_.run_now(routine_id);
    }

    scheduler::Result<scheduler::RunSummary> cancel_run(const std::string& run_id) override
    {
        return scheduler_.cancel_run(run_id);
    }

private:
    scheduler::Scheduler scheduler_;
};

}  // namespace

std::shared_ptr<RunControl> run_control(scheduler::Scheduler scheduler)
{
    return std::make_shared<SchedulerRunControl>(std::move(scheduler));
}

// The runtime is kept as a pointer, not owned, so it must outlive the backend.
SchedulerBackend::SchedulerBackend(scheduler::Store store, std::shared_ptr<RunControl> scheduler, std::string version,
                                   base::Runtime& runtime)
    : store_(std::move(store)), scheduler_(std::move(scheduler)), version_(std::move(version)), runtime_(&runtime)
{
}

// Runs call as a blocking job and flattens its scheduler result into an ApiResult. call must
// accept a Store& and return a result type with a value_type. The job owns call and its own copy
// of store_, so it uses nothing of this object; mutable lets it pass that copy as a non-const
// reference.
template <class F>
auto SchedulerBackend::blocking(F call)
    -> base::Task<ApiResult<typename std::invoke_result_t<F, scheduler::Store&>::value_type>>
{
    // Made before it is awaited: g++ 12 mishandles a lambda that is a
    // temporary of a co_await expression.
    auto task = runtime_->spawn_blocking([store = store_, call = std::move(call)]() mutable { return call(store); });
    auto joined = co_await std::move(task);
    // The outer result fails when the job itself did, the inner one when the store call did; only
    // the second has a scheduler kind to map.
    if (!joined)
        co_return tl::unexpected(ApiError::internal("internal", "Internal error", joined.error().message));
    if (!*joined)
        co_return tl::unexpected(api_error(joined->error()));
    // A void result has no value to move out, so it needs its own branch.
    if constexpr (std::is_void_v<typename std::invoke_result_t<F, scheduler::Store&>::value_type>)
        co_return ApiResult<void>{};
    else
        co_return std::move(**joined);
}

base::Task<ApiResult<std::vector<scheduler::Routine>>> SchedulerBackend::list_routines()
{
    return blocking([](scheduler::Store& store) { return store.list_routines(); });
}

base::Task<ApiResult<scheduler::RunSummary>> SchedulerBackend::run_routine(std::string id)
{
    // Called in place rather than through blocking, so the calling thread is held until run_now
    // returns.
    auto started = scheduler_->run_now(id);
    if (!started)
        co_return tl::unexpected(api_error(started.error()));
    co_return std::move(*started);
}

base::Task<ApiResult<scheduler::Routine>> SchedulerBackend::set_routine_enabled(std::string id, bool enabled)
{
    return blocking([id = std::move(id), enabled](scheduler::Store& store) {
        // The time is read when the job runs, not when the request came in.
        return store.set_enabled(id, enabled, std::chrono::system_clock::now());
    });
}

base::Task<ApiResult<std::vector<scheduler::RunSummary>>> SchedulerBackend::list_runs(RunsQuery query)
{
    return blocking([query = std::move(query)](scheduler::Store& store) {
        // The view points into query, which the closure owns, so it stays valid for the whole
        // call.
        return store.list_runs(query.limit,
                               query.routine_id ? std::optional<std::string_view>(*query.routine_id) : std::nullopt);
    });
}

base::Task<ApiResult<scheduler::Run>> SchedulerBackend::get_run(std::string id)
{
    return blocking([id = std::move(id)](scheduler::Store& store) { return store.get_run(id); });
}

base::Task<ApiResult<scheduler::RunSummary>> SchedulerBackend::cancel_run(std::string id)
{
    auto cancelled = scheduler_->cancel_run(id);
    if (!cancelled)
        co_return tl::unexpected(api_error(cancelled.error()));
    co_return std::move(*cancelled);
}

base::Task<ApiResult<std::vector<std::uint8_t>>> SchedulerBackend::screenshot_png(std::string id, std::uint32_t index)
{
    return blocking([id = std::move(id), index](scheduler::Store& store) { return store.screenshot_bytes(id, index); });
}

base::Task<ApiResult<std::vector<scheduler::Approval>>> SchedulerBackend::list_approvals()
{
    return blocking([](scheduler::Store& store) { return store.list_pending_approvals(); });
}

base::Task<ApiResult<void>> SchedulerBackend::answer_approval(std::string id, bool approve)
{
    return blocking(
        [id = std::move(id), approve](scheduler::Store& store) { return store.answer_approval(id, approve); });
}

base::Task<ApiResult<Health>> SchedulerBackend::health()
{
    // The backend holds no device store; Router::dispatch replaces the 0 with the real count.
    co_return Health{version_, 0};
}

}  // namespace tavelin::sync

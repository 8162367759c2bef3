/*
 * Runs routines over a database in the core's data directory and converts their records and errors
 * to the interface's types. create() opens one store and passes it to the runner, the scheduler
 * and the approver; the core's policy cells then carry each run's secret and sites, and the
 * approver, to the tool service. start() catches up first and then keeps a ticking task, which
 * stop() ends together with the active runs. The other calls go to the store or the scheduler and
 * convert what comes back. The destructor stops everything and takes the approver out of the cells
 * again.
 */
#include "core/entry/routines.h"

#include "core/base/random.h"
#include "core/ffi/runtime_guard.h"

namespace tavelin::entry {

namespace {

namespace sch = tavelin::scheduler;

// A run's session id is this prefix followed by the run's id, which is how StoreApprover tells
// runs from chats.
constexpr std::string_view routine_prefix = "routine-";

// The interface's enums count from one and the scheduler's from zero, so 0 becomes 1. Both must
// list the same values in the same order: a value added in the middle of only one of them would
// shift the rest without an error.
template <class To, class From>
To next_enum(From value)
{
    return static_cast<To>(static_cast<std::int32_t>(value) + 1);
}

// The reverse of next_enum: 1 becomes 0. The value must be one of the interface's enumerators, as
// the range isn't checked here.
template <class To, class From>
To own_enum(From value)
{
    return static_cast<To>(static_cast<std::int32_t>(value) - 1);
}

// T appears only in the return type and can't be deduced, so callers name the value type of their
// own result.
template <class T>
tl::expected<T, ffi::RoutineError> fail(const sch::Error& error)
{
    return tl::unexpected(routine_error(error));
}

ffi::FfiRunSummary to_ffi(const sch::RunSummary& run)
{
    // Stays empty for a run that has no end time yet.
    std::optional<ffi::Timestamp> finished;
    if (run.finished_at)
        finished = ffi::from_system_time(*run.finished_at);
    return {run.id,
            run.routine_id,
            next_enum<ffi::FfiRunStatus>(run.status),
            ffi::from_system_time(run.started_at),
            finished,
            run.summary,
            run.error};
}

ffi::FfiRoutine to_ffi(const sch::Routine& routine)
{
    std::optional<ffi::Timestamp> next;
    if (routine.next_run_at)
        next = ffi::from_system_time(*routine.next_run_at);
    std::optional<ffi::FfiRunSummary> last;
    if (routine.last_run)
        last = to_ffi(*routine.last_run);
    return {routine.id,
            routine.name,
            routine.prompt,
            next_enum<ffi::FfiAgentKind>(routine.agent),
            routine.schedule,
            routine.allowed_origins,
            routine.require_approval,
            routine.enabled,
            next_enum<ffi::FfiCatchUp>(routine.catch_up),
            next,
            last};
}

ffi::FfiRun to_ffi(const sch::Run& run)
{
    ffi::FfiRun out{to_ffi(run.summary), {}, {}};
    for (const sch::TranscriptEntry& entry : run.transcript)
        out.transcript.push_back(
            {ffi::from_system_time(entry.at), next_enum<ffi::FfiTranscriptRole>(entry.role), entry.text});
    // Only index, time and caption are copied; the picture itself is fetched by its index through
    // screenshot_png().
    for (const sch::Screenshot& shot : run.screenshots)
        out.screenshots.push_back({shot.index, ffi::from_system_time(shot.at), shot.caption});
    return out;
}

ffi::FfiRoutineApproval to_ffi(const sch::Approval& approval)
{
    return {approval.id,           next_enum<ffi::FfiApprovalKind>(approval.kind), approval.origin, approval.summary,
            approval.requested_by, ffi::from_system_time(approval.created_at),     approval.run_id};
}

// The element type follows from the to_ffi overload for T. That overload must be declared above
// this template: the scheduler's types live in another namespace, so a later one would not be
// found.
template <class T>
std::vector<decltype(to_ffi(std::declval<const T&>()))> all_to_ffi(const std::vector<T>& values)
{
    std::vector<decltype(to_ffi(std::declval<const T&>()))> out;
    out.reserve(values.size());
    for (const T& value : values)
        out.push_back(to_ffi(value));
    return out;
}

bool only_white_space(const std::string& text)
{
    // An empty text counts as white space too, since nothing is found in it. Only the ASCII white
    // space characters are looked for.
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

}  // namespace

ffi::RoutineError routine_error(const sch::Error& error)
{
    std::string message = error.message();
    switch (error.kind) {
    case sch::Error::Kind::NotFound:
        return {ffi::RoutineError::NotFound{std::move(message)}};
    case sch::Error::Kind::AlreadyAnswered:
    case sch::Error::Kind::InvalidTransition:
        return {ffi::RoutineError::Conflict{std::move(message)}};
    case sch::Error::Kind::InvalidCron:
    case sch::Error::Kind::InvalidInput:
        return {ffi::RoutineError::Invalid{std::move(message)}};
    // Kinds not named above are reported as Storage, and so is a kind added later until it gets a
    // case of its own.
    default:
        return {ffi::RoutineError::Storage{std::move(message)}};
    }
}

void McpRunSites::start(const std::string& session, std::string_view secret,
                        const std::vector<std::string>& allowed_origins)
{
    // The sites go in before the secret. Once the secret is known a bridge can be admitted, and by
    // then the session's sites must be in place.
    cells_.routine_sites.insert(session, allowed_origins);
    cells_.secrets.insert(session, base::Secret(secret));
}

void McpRunSites::end(const std::string& session)
{
    // The reverse of start(): the secret goes first, so no bridge is admitted for a session whose
    // sites are already gone.
    cells_.secrets.remove(session);
    cells_.routine_sites.remove(session);
}

bool McpRunSites::connected(const std::string& session)
{
    // Becomes true once the run's bridge has presented its secret; having inserted the secret is
    // not enough.
    return cells_.secrets.is_used(session);
}

std::optional<bool> StoreApprover::request_approval(const types::AgentSessionId& session,
                                                    const types::ApprovalRequest& request)
{
    // Sessions without the prefix belong to chats. The empty result says that this approver has no
    // answer for them, which differs from a refusal (false).
    if (!session.starts_with(routine_prefix))
        return std::nullopt;
    // Cuts off the 8 characters of the prefix, so "routine-abc" asks on behalf of run "abc".
    return approvals_.ask(std::string_view(session).substr(routine_prefix.size()), request.kind, request.origin,
                          request.summary, request.requested_by);
}

tl::expected<ffi::Ref<RoutineServiceObject>, ffi::RoutineError> RoutineServiceObject::create(
    ffi::Ref<TavelinCoreObject> core)
{
    // The agents' folder lies directly in the data directory, so its parent is where the database
    // belongs.
    const std::filesystem::path data_dir = core->agent_dir().parent_path();
    if (data_dir.empty())
        return tl::unexpected(ffi::RoutineError{ffi::RoutineError::Invalid{"the agent directory has no parent"}});
    auto opened = sch::Store::open(data_dir / "routines.sqlite");
    if (!opened)
        return fail<ffi::Ref<RoutineServiceObject>>(opened.error());
    sch::Store store = std::move(*opened);

    sch::AcpRunner runner(store, std::make_shared<sch::InstalledAgents>(),
                          {core->mcp_binary(), core->socket(), core->agent_dir()}, *core->runtime());
    // The runner reports each run's begin and end to McpRunSites, which shares the core's cells;
    // that is how the tool service learns of a run's secret and sites.
    auto shared_runner =
        std::make_shared<sch::AcpRunner>(std::move(runner).with_sites(std::make_shared<McpRunSites>(core->cells())));
    sch::Scheduler scheduler(store, std::move(shared_runner), std::make_shared<sch::SystemClock>(), *core->runtime(),
                             core->log().with_category("routines"));
    // cells() gives a const reference, so a copy is needed to call set(). Copies share their
    // state, so the approver still reaches the core's tool service.
    PolicyCells cells = core->cells();
    // Done only after the steps that can return an error, so a failed create() leaves no approver
    // behind in the core.
    cells.routine_approvals.set(
        std::make_shared<StoreApprover>(sch::RunApprovals(store, sch::RunApprovals::default_limit)));
    // `core` is moved last, because everything above still reads from it.
    return ffi::Ref<RoutineServiceObject>::adopt(
        new RoutineServiceObject(std::move(core), std::move(store), std::move(scheduler)));
}

RoutineServiceObject::RoutineServiceObject(ffi::Ref<TavelinCoreObject> core, sch::Store store, sch::Scheduler scheduler)
    : core_(std::move(core)), store_(std::move(store)), scheduler_(std::move(scheduler))
{
}

RoutineServiceObject::~RoutineServiceObject()
{
    // Must come first: runs that are still active may need the approver until they are cancelled.
    stop();
    PolicyCells cells = core_->cells();
    // The core can outlive this service, and its cells would otherwise keep the approver and the
    // store it holds.
    cells.routine_approvals.set(nullptr);
}

tl::expected<std::vector<ffi::FfiRunSummary>, ffi::RoutineError> RoutineServiceObject::start()
{
    ffi::check_off_runtime("RoutineService::start");
    // Held through the whole start. A second call at the same time waits here and then gets
    // Conflict, so the catch-up isn't done twice.
    std::lock_guard lock(tick_mutex_);
    if (tick_)
        return tl::unexpected(ffi::RoutineError{ffi::RoutineError::Conflict{"routines are already running"}});
    // Comes before the ticking starts, so that the two don't overlap. If it fails, `tick_` stays
    // empty and start() may be called again.
    auto caught = scheduler_.catch_up();
    if (!caught)
        return fail<std::vector<ffi::FfiRunSummary>>(caught.error());
    tick_.emplace(scheduler_.start());
    return all_to_ffi(*caught);
}

void RoutineServiceObject::stop()
{
    // Shut down before the active runs are listed below, so that the list isn't overtaken by newly
    // started ones.
    scheduler_.shutdown();
    {
        std::lock_guard lock(tick_mutex_);
        // Empty if start() was never called or stop() has already run; the destructor calls stop()
        // again in any case.
        if (tick_) {
            tick_->abort();
            tick_.reset();
        }
    }
    // The cancelled runs end their agents on the core's runtime in their own
    // time; their end is recorded now, so that quitting waits for neither.
    if (auto active = scheduler_.active_runs())
        for (const sch::ActiveRun& run : *active)
            (void)scheduler_.cancel_run(run.run_id);
}

tl::expected<std::vector<ffi::FfiRoutine>, ffi::RoutineError> RoutineServiceObject::list_routines()
{
    auto routines = store_.list_routines();
    if (!routines)
        return fail<std::vector<ffi::FfiRoutine>>(routines.error());
    return all_to_ffi(*routines);
}

tl::expected<ffi::FfiRoutine, ffi::RoutineError> RoutineServiceObject::get_routine(std::string id)
{
    auto routine = store_.get_routine(id);
    if (!routine)
        return fail<ffi::FfiRoutine>(routine.error());
    return to_ffi(*routine);
}

tl::expected<ffi::FfiRoutine, ffi::RoutineError> RoutineServiceObject::save_routine(ffi::FfiRoutineDraft draft)
{
    sch::Routine routine;
    // A draft without an id is a new routine and gets a random one; a draft with an id replaces
    // the routine stored under it.
    routine.id = draft.id ? std::move(*draft.id) : base::uuid_v4().hyphenated();
    // The draft has no next run time, so the stored one is carried over; otherwise each edit would
    // hand the store a routine without one. For a new routine the lookup fails and the field stays
    // empty.
    if (auto stored = store_.get_routine(routine.id))
        routine.next_run_at = stored->next_run_at;
    // A schedule of nothing but white space, such as "  ", is stored as no schedule at all and not
    // handed on as a cron text.
    if (draft.schedule && !only_white_space(*draft.schedule))
        routine.schedule = std::move(draft.schedule);
    routine.name = std::move(draft.name);
    routine.prompt = std::move(draft.prompt);
    routine.agent = own_enum<sch::Agent>(draft.agent);
    routine.allowed_origins = std::move(draft.allowed_origins);
    routine.require_approval = draft.require_approval;
    routine.enabled = draft.enabled;
    routine.catch_up = own_enum<sch::CatchUp>(draft.catch_up);
    auto saved = store_.save_routine(routine);
    if (!saved)
        return fail<ffi::FfiRoutine>(saved.error());
    // Answers with the routine as the store returned it, not with the draft, so the caller sees
    // the id that was chosen.
    return to_ffi(*saved);
}

tl::expected<ffi::FfiRoutine, ffi::RoutineError> RoutineServiceObject::set_enabled(std::string id, bool enabled)
{
    auto routine = store_.set_enabled(id, enabled, sch::utc_now());
    if (!routine)
        return fail<ffi::FfiRoutine>(routine.error());
    return to_ffi(*routine);
}

tl::expected<void, ffi::RoutineError> RoutineServiceObject::delete_routine(std::string id)
{
    if (auto deleted = store_.delete_routine(id); !deleted)
        return fail<void>(deleted.error());
    return {};
}

tl::expected<ffi::FfiRunSummary, ffi::RoutineError> RoutineServiceObject::run_now(std::string routine_id)
{
    // run_now() and cancel_run() go through the scheduler and must stay off the runtime's threads;
    // the calls that only use the store have no such check.
    ffi::check_off_runtime("RoutineService::run_now");
    auto run = scheduler_.run_now(routine_id);
    if (!run)
        return fail<ffi::FfiRunSummary>(run.error());
    return to_ffi(*run);
}

tl::expected<ffi::FfiRunSummary, ffi::RoutineError> RoutineServiceObject::cancel_run(std::string id)
{
    ffi::check_off_runtime("RoutineService::cancel_run");
    auto run = scheduler_.cancel_run(id);
    if (!run)
        return fail<ffi::FfiRunSummary>(run.error());
    return to_ffi(*run);
}

tl::expected<std::vector<ffi::FfiRunSummary>, ffi::RoutineError> RoutineServiceObject::list_runs(
    std::uint32_t limit, std::optional<std::string> routine_id)
{
    std::optional<std::string_view> routine;
    // A view into `routine_id`, which lives until this function returns and so outlasts the query.
    if (routine_id)
        routine = *routine_id;
    auto runs = store_.list_runs(limit, routine);
    if (!runs)
        return fail<std::vector<ffi::FfiRunSummary>>(runs.error());
    return all_to_ffi(*runs);
}

tl::expected<ffi::FfiRun, ffi::RoutineError> RoutineServiceObject::get_run(std::string id)
{
    auto run = store_.get_run(id);
    if (!run)
        return fail<ffi::FfiRun>(run.error());
    return to_ffi(*run);
}

tl::expected<std::uint32_t, ffi::RoutineError> RoutineServiceObject::add_screenshot(std::string run_id,
                                                                                    std::vector<std::uint8_t> png,
                                                                                    std::string caption)
{
    // The store picks the index and the caller gets it back; together with the run's id it is the
    // key for screenshot_png().
    auto index = store_.add_next_screenshot(run_id, sch::utc_now(), caption, png);
    if (!index)
        return fail<std::uint32_t>(index.error());
    return *index;
}

tl::expected<std::vector<std::uint8_t>, ffi::RoutineError> RoutineServiceObject::screenshot_png(std::string run_id,
                                                                                                std::uint32_t index)
{
    auto bytes = store_.screenshot_bytes(run_id, index);
    if (!bytes)
        return fail<std::vector<std::uint8_t>>(bytes.error());
    // The move avoids copying the whole picture: `bytes` is of a different type than the result,
    // so its contents would not be moved by themselves.
    return std::move(*bytes);
}

tl::expected<std::vector<ffi::FfiRoutineApproval>, ffi::RoutineError> RoutineServiceObject::pending_approvals()
{
    auto approvals = store_.list_pending_approvals();
    if (!approvals)
        return fail<std::vector<ffi::FfiRoutineApproval>>(approvals.error());
    return all_to_ffi(*approvals);
}

tl::expected<void, ffi::RoutineError> RoutineServiceObject::answer_approval(std::string id, bool approve)
{
    // If the store reports AlreadyAnswered, routine_error() makes it a Conflict, which the caller
    // can tell from an unknown id (NotFound).
    if (auto answered = store_.answer_approval(id, approve); !answered)
        return fail<void>(answered.error());
    return {};
}

}  // namespace tavelin::entry

namespace tavelin::ffi::impl {

tl::expected<ffi::Ref<ffi::RoutineService>, ffi::RoutineError> routineservice_new(ffi::Ref<ffi::TavelinCore> core)
{
    // RoutineServiceObject needs the concrete core for its runtime, cells and paths, so a core of
    // another type is refused with Invalid.
    auto* entry = dynamic_cast<entry::TavelinCoreObject*>(core.get());
    if (entry == nullptr)
        return tl::unexpected(ffi::RoutineError{ffi::RoutineError::Invalid{"the core was not made by this library"}});
    // The static_cast is sound because the dynamic_cast above has confirmed the type. leak() comes
    // only after that check, so on the early return `core` still releases its reference itself.
    auto made = entry::RoutineServiceObject::create(
        ffi::Ref<entry::TavelinCoreObject>::adopt(static_cast<entry::TavelinCoreObject*>(core.leak())));
    if (!made)
        return tl::unexpected(std::move(made.error()));
    return ffi::Ref<ffi::RoutineService>::adopt(made->leak());
}

}  // namespace tavelin::ffi::impl

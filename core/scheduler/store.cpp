/*
 * Keeps routines, runs, screenshots and approvals in one SQLite database, with the screenshot
 * bytes as PNG files in a folder. Most of a record is JSON text in its row; a few columns repeat
 * values from it for lookup. The operations reach the connection through Inner::locked, which
 * holds its lock for the whole step, and most changes that first read a row do so in an immediate
 * transaction. Waiting for an approval uses a second lock and a condition variable: an answer is
 * stored first and signalled afterwards. Where both locks are held, the approval lock is taken
 * first.
 */
#include "core/scheduler/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>

#include "core/base/files.h"
#include "core/base/poison.h"
#include "core/base/random.h"
#include "core/base/sqlite.h"
#include "core/scheduler/schedule.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;

// The partial unique index one_active_run lets a routine have at most one queued, running or
// waiting run; a second insert fails in SQLite. Its status list is repeated in claim_run and
// recover_interrupted, and the three must agree. runs.routine_id has no foreign key, so runs
// outlive their routine. The version is set last, in the same transaction as the tables, so a
// database at version 1 has them all.
constexpr std::array<std::string_view, 7> schema = {
    "CREATE TABLE routines (id TEXT PRIMARY KEY NOT NULL, data TEXT NOT NULL);",
    "CREATE TABLE runs (id TEXT PRIMARY KEY NOT NULL, routine_id TEXT NOT NULL, started_at TEXT NOT NULL, data TEXT "
    "NOT NULL);",
    "CREATE INDEX runs_by_routine ON runs(routine_id, started_at DESC);",
    "CREATE UNIQUE INDEX one_active_run ON runs(routine_id) WHERE json_extract(data, '$.status') IN ('queued', "
    "'running', 'waiting_approval');",
    "CREATE TABLE screenshots (run_id TEXT NOT NULL REFERENCES runs(id), screenshot_index INTEGER NOT NULL, filename "
    "TEXT NOT NULL, PRIMARY KEY(run_id, screenshot_index));",
    "CREATE TABLE approvals (id TEXT PRIMARY KEY NOT NULL, data TEXT NOT NULL, answer INTEGER, run_id TEXT "
    "REFERENCES runs(id));",
    "PRAGMA user_version = 1;",
};

constexpr std::string_view interrupted_text = "tavelin quit while this run was in progress";
// Bounds the counting loop in catch_up. A schedule that fires every minute reaches it after about
// 69 days (100,000 / 1,440).
constexpr std::uint64_t missed_cap = 100'000;
constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr std::string_view select_routine = "SELECT data FROM routines WHERE id=?1";
// rowid breaks the tie between runs with the same started_at, so the one inserted later counts as
// newer.
constexpr std::string_view select_newest_run =
    "SELECT data FROM runs WHERE routine_id=?1 ORDER BY started_at DESC, rowid DESC LIMIT 1";
constexpr std::string_view update_routine = "UPDATE routines SET data=?2 WHERE id=?1";
constexpr std::string_view insert_run_row = "INSERT INTO runs(id,routine_id,started_at,data) VALUES (?1,?2,?3,?4)";
constexpr std::string_view select_run = "SELECT data FROM runs WHERE id=?1";
constexpr std::string_view update_run = "UPDATE runs SET data=?2 WHERE id=?1";
constexpr std::string_view select_routine_ids = "SELECT id FROM routines ORDER BY rowid";
// Only open approvals are denied; an answer already given stays as it is. The 0 reads back as
// false in answer_of.
constexpr std::string_view deny_run_approvals = "UPDATE approvals SET answer=0 WHERE run_id=?1 AND answer IS NULL";

// SQLite's failures as the routines' error.
template <class T>
Result<T> db(sqlite::Result<T> result)
{
    if (!result)
        return tl::unexpected(Error::sqlite(std::move(result).error().message));
    // A void result has no value to move out, so it needs its own branch.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

Error file_error(std::error_code code)
{
    return Error::filesystem(code, code.message());
}

// The cached statement for `sql` with `args` bound from ?1 on.
template <class... Args>
Result<sqlite::CachedStatement> query(Connection& c, std::string_view sql, const Args&... args)
{
    auto statement = TRY(db(c.cached(sql)));
    TRY(db(sqlite::bind_all(*statement, args...)));
    return statement;
}

template <class... Args>
Result<void> execute(Connection& c, std::string_view sql, const Args&... args)
{
    auto statement = TRY(query(c, sql, args...));
    return db(statement->run());
}

// The first column of the first row, if there is a row.
template <class... Args>
Result<std::optional<std::string>> first_text(Connection& c, std::string_view sql, const Args&... args)
{
    auto statement = TRY(query(c, sql, args...));
    return db(sqlite::first_text(*statement));
}

// The first column of every row.
template <class... Args>
Result<std::vector<std::string>> all_texts(Connection& c, std::string_view sql, const Args&... args)
{
    auto statement = TRY(query(c, sql, args...));
    std::vector<std::string> texts;
    // Rows are copied out in full before the caller goes on, so callers can run other statements
    // for each row without a half-read query in the way.
    while (TRY(db(statement->step())))
        texts.push_back(statement->column_text(0));
    return texts;
}

// Runs `body` in one transaction, committed when it succeeds.
template <class F>
auto transaction(Connection& c, sqlite::Begin mode, F&& body) -> decltype(body())
{
    // The body's own errors are already the routines' Error; the lambda converts only the failures
    // SQLite reports for the transaction itself.
    return sqlite::transact(c, mode, body, [](sqlite::Error e) { return Error::sqlite(std::move(e).message); });
}

std::string fresh_id()
{
    return base::uuid_v4().hyphenated();
}

// ---- The steps the operations share, on the locked connection ----

Result<Routine> load_routine(Connection& c, std::string_view id)
{
    const auto text = TRY(first_text(c, select_routine, id));
    if (!text)
        return tl::unexpected(Error::not_found(std::string(id)));
    Routine routine = TRY(routine_from_json(*text));
    const auto newest = TRY(first_text(c, select_newest_run, id));
    // The last run is always taken from the runs table. Clearing it first means a routine without
    // runs reports none, whatever its JSON says.
    routine.last_run.reset();
    if (newest)
        routine.last_run = TRY(run_from_json(*newest)).summary;
    return routine;
}

Result<void> write_routine(Connection& c, Routine routine)
{
    // last_run is worked out on each load, so a stored copy would only go stale. An UPDATE for an
    // unknown id succeeds without changing a row, so callers load the routine first, in the same
    // transaction.
    routine.last_run.reset();
    return execute(c, update_routine, routine.id, to_json(routine));
}

Result<Run> load_run(Connection& c, std::string_view id)
{
    const auto text = TRY(first_text(c, select_run, id));
    if (!text)
        return tl::unexpected(Error::not_found(std::string(id)));
    return run_from_json(*text);
}

Result<void> write_run(Connection& c, const Run& run)
{
    // Only the JSON is rewritten. The routine_id and started_at columns keep the values from the
    // insert, so a caller must not change those two fields of a loaded run.
    return execute(c, update_run, run.summary.id, to_json(run));
}

Result<void> store_new_run(Connection& c, const Run& run)
{
    return execute(c, insert_run_row, run.summary.id, run.summary.routine_id,
                   base::rfc3339_utc_nanos(run.summary.started_at), to_json(run));
}

Result<RunSummary> insert_run(Connection& c, std::string_view routine_id, Instant now)
{
    // Loaded only to prove the routine exists: no foreign key ties runs to routines, so an unknown
    // id would otherwise be stored without complaint.
    TRY(load_routine(c, routine_id));
    Run run;
    run.summary.id = fresh_id();
    run.summary.routine_id = std::string(routine_id);
    // Queued already counts as active for one_active_run, so this insert fails if the routine has
    // another active run.
    run.summary.status = RunStatus::Queued;
    run.summary.started_at = now;
    TRY(store_new_run(c, run));
    return run.summary;
}

Result<std::optional<bool>> answer_of(Connection& c, std::string_view id)
{
    // Three outcomes are kept apart: an unknown id is an error, a NULL answer is an empty
    // optional, and any other value is the answer, with 0 meaning denied.
    auto statement = TRY(query(c, "SELECT answer FROM approvals WHERE id=?1", id));
    if (!TRY(db(statement->step())))
        return tl::unexpected(Error::not_found(std::string(id)));
    if (statement->column_is_null(0))
        return std::optional<bool>();
    return std::optional<bool>(statement->column_int64(0) != 0);
}

bool move_allowed(RunStatus from, RunStatus to)
{
    // Missed is left out on purpose of the rules: no move leads to it, and catch_up inserts such
    // runs directly. A final status allows no further move, so a run cannot be finished twice.
    // Queued leads only to Running, so Queued to Cancelled is refused, as is a move to the same
    // status.
    const bool to_final = to == RunStatus::Succeeded || to == RunStatus::Failed || to == RunStatus::Cancelled;
    switch (from) {
    case RunStatus::Queued:
        return to == RunStatus::Running;
    case RunStatus::Running:
        return to == RunStatus::WaitingApproval || to_final;
    case RunStatus::WaitingApproval:
        return to == RunStatus::Running || to_final;
    default:
        return false;
    }
}

Result<void> check_move(RunStatus from, RunStatus to)
{
    if (!move_allowed(from, to))
        return tl::unexpected(Error::invalid_transition(from, to));
    return {};
}

// "Mar 1 08:00" in the local zone, with English month names whatever the
// locale.
std::string local_text(Instant t)
{
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // localtime_r fails when the year does not fit its field; the UTC text then stands in, so the
    // message still carries a time.
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return base::rfc3339_utc(t);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
    std::string text(months.at(static_cast<std::size_t>(local.tm_mon)));
    text += ' ';
    text += std::to_string(local.tm_mday);
    text += ' ';
    text += clock;
    return text;
}

std::string missed_text(std::uint64_t count, Instant due, Instant last, CatchUp policy)
{
    std::string text;
    if (count == 1) {
        text = "Missed the run due " + local_text(due);
    } else {
        // At the cap the counting stopped early, so the number is given as a lower bound and
        // `last` is merely the last time counted. With a count of 3 the text reads like "Missed 3
        // runs due from Mar 1 08:00 to Mar 3 08:00 while tavelin was not running".
        text = count == missed_cap ? "Missed more than " : "Missed ";
        text += std::to_string(count);
        text += " runs due from ";
        text += local_text(due);
        text += " to ";
        text += local_text(last);
    }
    text += " while tavelin was not running";
    text += policy == CatchUp::RunOnce ? "; running it once now." : "; waiting for the next scheduled time.";
    return text;
}

// Whether `due + grace` is a time of the clock earlier than `now`.
bool overdue(Instant due, std::chrono::nanoseconds grace, Instant now)
{
    // A sum that overflows lies beyond the clock's range, so it cannot have passed and the answer
    // is false. The comparison is strict: due 08:00 with five minutes of grace is not overdue at
    // 08:05 exactly, only after it.
    const auto ticks = due.time_since_epoch().count();
    Instant::rep sum = 0;
    if (__builtin_add_overflow(ticks, std::chrono::duration_cast<Instant::duration>(grace).count(), &sum))
        return false;
    return Instant(Instant::duration(sum)) < now;
}

// Writes `bytes` to a new or truncated file at `path`.
std::error_code write_file(const fs::path& path, std::span<const std::uint8_t> bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return {errno, std::system_category()};
    std::error_code error;
    if (!base::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
        error = {errno, std::system_category()};
    // close can report a write that failed late, so its result counts too, but it must not replace
    // an earlier error. A failure may leave a partial file behind; store_screenshot removes it.
    if (::close(fd) != 0 && !error)
        error = {errno, std::system_category()};
    return error;
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(file_error({errno, std::system_category()}));
    // The error code travels inside the result, so the close that follows cannot overwrite it
    // through errno.
    auto bytes = base::read_all<std::vector<std::uint8_t>>(fd);
    ::close(fd);
    if (!bytes)
        return tl::unexpected(file_error({bytes.error(), std::system_category()}));
    return std::move(*bytes);
}

Result<void> initialize(Connection& c, const fs::path& folder)
{
    // Set before anything else, so that the later statements wait for a lock held by another
    // connection instead of failing at once.
    TRY(db(c.set_busy_timeout(5000)));
    TRY(db(c.exec("PRAGMA foreign_keys = ON")));
    std::int64_t version = 0;
    {
        auto statement = TRY(db(c.prepare("PRAGMA user_version")));
        if (TRY(db(statement.step())))
            version = statement.column_int64(0);
    }
    // SQLite reports 0 for a database that never set its version, which is taken as a new file.
    // Version 1 needs no work, and any other is refused before the folder is created.
    if (version == 0) {
        std::string batch;
        for (const std::string_view statement : schema) {
            batch += statement;
            batch += '\n';
        }
        TRY(transaction(c, sqlite::Begin::immediate, [&]() -> Result<void> {
            // Another process opening the same new file may have won the race.
            auto again = TRY(db(c.prepare("PRAGMA user_version")));
            if (TRY(db(again.step())) && again.column_int64(0) != 0)
                return {};
            return db(c.exec(batch));
        }));
    } else if (version != 1) {
        return tl::unexpected(Error::unsupported_version(version));
    }
    std::error_code error;
    // A folder that already exists is no error here, which open_in_memory relies on.
    fs::create_directories(folder, error);
    if (error)
        return tl::unexpected(file_error(error));
    return {};
}

}  // namespace

// The state behind a Store, held through a shared pointer, so a temporary screenshots folder is
// removed only when the last holder lets go. Removal errors are dropped because a destructor has
// no way to report them.
struct Store::Inner {
    Inner(fs::path folder, Connection c, bool is_temporary)
        : screenshots(std::move(folder)), connection(std::move(c)), temporary(is_temporary)
    {
    }

    ~Inner()
    {
        if (temporary) {
            std::error_code ignored;
            fs::remove_all(screenshots, ignored);
        }
    }

    // Runs `body` on the connection under its lock; whichever way it leaves,
    // no transaction stays open.
    template <class F>
    auto locked(F&& body) -> decltype(body(std::declval<Connection&>()))
    {
        auto guard = TRY(connection.lock());
        // Declared after the guard, so it is destroyed before it and the rollback still happens
        // under the lock. After a commit there is no open transaction and it does nothing. Bodies
        // call only helpers that take the Connection, not other Store operations, which would ask
        // for the same lock again.
        struct Rollback {
            Connection& c;
            ~Rollback()
            {
                if (c.in_transaction())
                    (void)c.exec("ROLLBACK");
            }
        } rollback{*guard};
        return body(*guard);
    }

    const fs::path screenshots;
    base::Poisonable<Connection, Error> connection;
    // The count is only raised, never compared. What matters is its lock, which approval_changed
    // waits with; a woken waiter reads the answer from the database again.
    base::Poisonable<std::uint64_t, Error> approvals{std::uint64_t{0}};  // the approval signal
    std::condition_variable approval_changed;
    const bool temporary;
};

Result<Store> Store::open(const fs::path& path)
{
    fs::path parent = path.parent_path();
    // A bare file name has an empty parent and a root path is its own parent; both use the current
    // directory. "/data/tavelin.db" gives "/data/screenshots", and "tavelin.db" gives
    // "./screenshots".
    if (parent.empty() || parent == path)
        parent = ".";
    fs::path folder = parent / "screenshots";
    auto connection =
        TRY(db(Connection::open(path.string(), {.access = sqlite::Access::read_write_create, .uri = true})));
    TRY(initialize(connection, folder));
    return Store(std::make_shared<Inner>(std::move(folder), std::move(connection), false));
}

Result<Store> Store::open_in_memory()
{
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error)
        return tl::unexpected(file_error(error));
    folder /= "tavelin-screenshots-" + fresh_id();
    auto connection = TRY(db(Connection::open(":memory:", {.access = sqlite::Access::read_write_create, .uri = true})));
    // Made private before anything goes in; initialize finds it there.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return tl::unexpected(file_error({errno, std::system_category()}));
    // No Inner exists yet to remove the folder in its destructor, so a failure has to clean it up
    // here.
    if (auto initialized = initialize(connection, folder); !initialized) {
        fs::remove_all(folder, error);
        return tl::unexpected(std::move(initialized).error());
    }
    return Store(std::make_shared<Inner>(std::move(folder), std::move(connection), true));
}

const fs::path& Store::screenshots_folder() const
{
    return inner_->screenshots;
}

Result<Routine> Store::save_routine(const Routine& routine)
{
    if (routine.id.empty())
        return tl::unexpected(Error::invalid_input("routine id is empty"));
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<Routine> {
            const auto stored_text = TRY(first_text(c, select_routine, routine.id));
            // Stays false for a new routine, so a next_run_at supplied with the first save is
            // kept.
            bool schedule_changed = false;
            if (stored_text)
                schedule_changed = TRY(routine_from_json(*stored_text)).schedule != routine.schedule;
            Routine saved = routine;
            if (!saved.schedule) {
                saved.next_run_at.reset();
            } else {
                // Worked out even when the given time will be kept, so a schedule that yields no
                // next time fails the save before anything is written. The caller's time survives
                // only while the schedule is the stored one: moving a routine from 08:00 to 09:00
                // replaces it.
                const Instant next = TRY(next_run_at(*saved.schedule, std::chrono::system_clock::now()));
                if (!saved.next_run_at || schedule_changed)
                    saved.next_run_at = next;
            }
            saved.last_run.reset();
            // The upsert updates the row in place and keeps its rowid, so an edited routine holds
            // its position in list_routines, which orders by rowid.
            TRY(execute(c,
                        "INSERT INTO routines(id,data) VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET "
                        "data=excluded.data",
                        saved.id, to_json(saved)));
            return load_routine(c, saved.id);
        });
    });
}

Result<Routine> Store::get_routine(std::string_view id)
{
    return inner_->locked([&](Connection& c) { return load_routine(c, id); });
}

Result<std::vector<Routine>> Store::list_routines()
{
    return inner_->locked([&](Connection& c) -> Result<std::vector<Routine>> {
        const std::vector<std::string> ids = TRY(all_texts(c, select_routine_ids));
        std::vector<Routine> routines;
        routines.reserve(ids.size());
        // One routine that cannot be read fails the whole list; no partial list is returned.
        for (const std::string& id : ids)
            routines.push_back(TRY(load_routine(c, id)));
        return routines;
    });
}

Result<Routine> Store::set_enabled(std::string_view id, bool enabled, Instant now)
{
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<Routine> {
            Routine routine = TRY(load_routine(c, id));
            // Only the step from disabled to enabled sets a new time, counted from now. Otherwise
            // a time that passed while the routine was off would be due at once. Disabling leaves
            // next_run_at alone, since claim_run and catch_up check the enabled flag themselves.
            if (enabled && !routine.enabled) {
                routine.next_run_at.reset();
                if (routine.schedule)
                    routine.next_run_at = TRY(next_run_at(*routine.schedule, now));
            }
            routine.enabled = enabled;
            TRY(write_routine(c, routine));
            return load_routine(c, id);
        });
    });
}

Result<void> Store::delete_routine(std::string_view id)
{
    return inner_->locked([&](Connection& c) -> Result<void> {
        TRY(execute(c, "DELETE FROM routines WHERE id=?1", id));
        // A DELETE that matches nothing still succeeds, so the change count is what reveals an
        // unknown id. The routine's runs, screenshots and approvals stay stored.
        if (c.changes() == 0)
            return tl::unexpected(Error::not_found(std::string(id)));
        return {};
    });
}

Result<std::optional<Claim>> Store::claim_run(std::string_view routine_id, Instant now, bool scheduled)
{
    return inner_->locked([&](Connection& c) -> Result<std::optional<Claim>> {
        // The transaction is handled directly because an empty result is a success that must end
        // without a commit, whereas transaction() commits on success.
        auto begun = TRY(db(sqlite::Transaction::begin(c, sqlite::Begin::immediate)));
        Routine routine = TRY(load_routine(c, routine_id));
        // A scheduled claim is taken only if it is due, and now equal to next_run_at counts as
        // due. The next time is counted from now, not from the old one, so an hourly routine due
        // at 08:00 and claimed at 10:30 moves on to 11:00 with one run, not three. An unscheduled
        // claim neither checks nor moves the time.
        if (scheduled) {
            if (!routine.enabled || !routine.next_run_at || now < *routine.next_run_at)
                return std::nullopt;  // rolled back: nothing changes
            routine.next_run_at.reset();
            if (routine.schedule)
                routine.next_run_at = TRY(next_run_at(*routine.schedule, now));
            TRY(write_routine(c, routine));
        }
        Claim claim;
        const auto active = TRY(first_text(c,
                                           "SELECT data FROM runs WHERE routine_id=?1 AND json_extract(data, "
                                           "'$.status') IN ('queued','running','waiting_approval')",
                                           routine_id));
        // The active run is handed back instead of a second one being started. A scheduled time is
        // still used up in this case, because the routine was already written above.
        if (active) {
            claim.run = TRY(run_from_json(*active)).summary;
        } else {
            Run run;
            // Inserted as queued and moved to running within one transaction, so other connections
            // see the run only once it is running.
            run.summary = TRY(insert_run(c, routine_id, now));
            run.summary.status = RunStatus::Running;
            TRY(write_run(c, run));
            claim.run = run.summary;
            claim.is_new = true;
        }
        claim.routine = std::move(routine);
        // The claim is returned only after the commit succeeds, so a caller never gets a run that
        // was not stored.
        TRY(db(begun.commit()));
        return claim;
    });
}

Result<RunSummary> Store::create_run(std::string_view routine_id, Instant now)
{
    return inner_->locked([&](Connection& c) { return insert_run(c, routine_id, now); });
}

Result<Run> Store::get_run(std::string_view id)
{
    return inner_->locked([&](Connection& c) { return load_run(c, id); });
}

Result<std::vector<RunSummary>> Store::list_runs(std::uint64_t limit, std::optional<std::string_view> routine_id)
{
    // SQLite integers are signed and a negative LIMIT means no limit, so a huge value is capped at
    // the largest signed number instead of being cast into a negative one.
    const auto bound_limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    return inner_->locked([&](Connection& c) -> Result<std::vector<RunSummary>> {
        const std::vector<std::string> texts =
            TRY(all_texts(c,
                          "SELECT data FROM runs WHERE (?1 IS NULL OR routine_id=?1) ORDER BY started_at DESC, rowid "
                          "DESC LIMIT ?2",
                          routine_id, bound_limit));
        std::vector<RunSummary> summaries;
        summaries.reserve(texts.size());
        for (const std::string& text : texts)
            summaries.push_back(TRY(run_from_json(text)).summary);
        return summaries;
    });
}

Result<RunSummary> Store::set_run_status(std::string_view id, RunStatus status)
{
    // A final status also needs finished_at, so it goes through finish_run, here with an empty
    // text. A caller with a reason to record calls finish_run itself.
    if (!is_active(status))
        return finish_run(id, status, "", std::chrono::system_clock::now());
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<RunSummary> {
            Run run = TRY(load_run(c, id));
            TRY(check_move(run.summary.status, status));
            run.summary.status = status;
            TRY(write_run(c, run));
            return run.summary;
        });
    });
}

Result<RunSummary> Store::finish_run(std::string_view id, RunStatus status, std::string_view text, Instant now)
{
    if (is_active(status))
        return tl::unexpected(Error::invalid_input("finish requires a terminal status"));
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<RunSummary> {
            Run run = TRY(load_run(c, id));
            TRY(check_move(run.summary.status, status));
            run.summary.status = status;
            run.summary.finished_at = now;
            run.summary.summary = std::string(text);
            // For a failed run the text serves as both summary and error; the other outcomes leave
            // the error field untouched.
            if (status == RunStatus::Failed)
                run.summary.error = std::string(text);
            TRY(write_run(c, run));
            return run.summary;
        });
    });
}

Result<void> Store::append_transcript(std::string_view run_id, const TranscriptEntry& entry)
{
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<void> {
            // The whole run is read, extended and written back, so the immediate transaction is
            // what keeps two writers from losing each other's entries. The run's status is not
            // checked.
            Run run = TRY(load_run(c, run_id));
            run.transcript.push_back(entry);
            return write_run(c, run);
        });
    });
}

namespace {

bool is_png(std::span<const std::uint8_t> png)
{
    // Only the first eight bytes are compared; the rest of the image is not examined. The size
    // test comes first so that a shorter input is never read past its end.
    return png.size() >= png_signature.size() && std::equal(png_signature.begin(), png_signature.end(), png.begin());
}

Result<void> png_required(std::span<const std::uint8_t> png)
{
    if (!is_png(png))
        return tl::unexpected(Error::invalid_input("screenshot must contain PNG bytes"));
    return {};
}

}  // namespace

// Inside the connection lock: writes the file, records it and appends it to
// the run, all or nothing. `pick` gives the screenshot once the run is read.
template <class Pick>
Result<Screenshot> Store::store_screenshot(std::string_view run_id, std::span<const std::uint8_t> png, Pick pick)
{
    return inner_->locked([&](Connection& c) -> Result<Screenshot> {
        auto begun = TRY(db(sqlite::Transaction::begin(c, sqlite::Begin::immediate)));
        Run run = TRY(load_run(c, run_id));
        const Screenshot screenshot = TRY(pick(run));
        const std::string filename = fresh_id() + ".png";
        const fs::path path = inner_->screenshots / filename;
        // The row goes in before the file is written, so an index already used for this run fails
        // while there is nothing on disk to clean up. The fresh file name also keeps an earlier
        // screenshot from being overwritten.
        TRY(execute(c, "INSERT INTO screenshots(run_id,screenshot_index,filename) VALUES (?1,?2,?3)", run_id,
                    screenshot.index, filename));

        if (const std::error_code written = write_file(path, png)) {
            std::error_code removal;
            fs::remove(path, removal);
            // A missing file is fine here: the open itself may have failed before creating
            // anything. Returning without a commit undoes the row.
            if (removal && removal != std::errc::no_such_file_or_directory)
                return tl::unexpected(Error::filesystem(
                    written, written.message() + "; screenshot cleanup failed: " + removal.message()));
            return tl::unexpected(file_error(written));
        }

        run.screenshots.push_back(screenshot);
        auto stored = write_run(c, run);
        // The file cannot take part in the transaction, so it is removed when either the run's
        // update or the commit fails. Otherwise it would remain with no row naming it.
        if (stored)
            stored = db(begun.commit());
        if (!stored) {
            std::error_code removal;
            fs::remove(path, removal);
            if (removal)
                return tl::unexpected(file_error(removal));
            return tl::unexpected(stored.error());
        }
        return screenshot;
    });
}

Result<void> Store::add_screenshot(std::string_view run_id, const Screenshot& screenshot,
                                   std::span<const std::uint8_t> png)
{
    TRY(png_required(png));
    TRY(store_screenshot(run_id, png, [&](const Run&) -> Result<Screenshot> { return screenshot; }));
    return {};
}

Result<std::uint32_t> Store::add_next_screenshot(std::string_view run_id, Instant at, std::string_view caption,
                                                 std::span<const std::uint8_t> png)
{
    const Screenshot added = TRY(store_screenshot(run_id, png, [&](const Run& run) -> Result<Screenshot> {
        // Checked after the run is loaded, so an unknown run is reported ahead of bad image bytes;
        // add_screenshot checks the bytes first.
        TRY(png_required(png));
        std::uint32_t index = 0;
        // One past the highest index in use, so gaps are not filled: indexes 0 and 4 give 5, and a
        // run without screenshots gets 0.
        for (const Screenshot& shot : run.screenshots)
            index = std::max(index, shot.index + 1);
        return Screenshot{index, at, std::string(caption)};
    }));
    return added.index;
}

Result<std::vector<std::uint8_t>> Store::screenshot_bytes(std::string_view run_id, std::uint32_t index)
{
    return inner_->locked([&](Connection& c) -> Result<std::vector<std::uint8_t>> {
        const auto filename = TRY(
            first_text(c, "SELECT filename FROM screenshots WHERE run_id=?1 AND screenshot_index=?2", run_id, index));
        if (!filename)
            return tl::unexpected(Error::not_found(std::string(run_id) + "/" + std::to_string(index)));
        return read_file(inner_->screenshots / *filename);
    });
}

Result<void> Store::create_approval(const Approval& approval)
{
    return inner_->locked([&](Connection& c) {
        // The answer column is left out and so starts as NULL, which the other queries read as
        // pending. With foreign keys on, a run_id that names no run makes the insert fail.
        return execute(c, "INSERT INTO approvals(id,data,run_id) VALUES (?1,?2,?3)", approval.id, to_json(approval),
                       approval.run_id);
    });
}

Result<void> Store::answer_approval(std::string_view id, bool approve)
{
    TRY(inner_->locked([&](Connection& c) -> Result<void> {
        // The condition on NULL lets the first answer win, even between processes. When no row
        // changes, the query below tells an approval already answered from an unknown id.
        TRY(execute(c, "UPDATE approvals SET answer=?2 WHERE id=?1 AND answer IS NULL", id, approve ? 1 : 0));
        if (c.changes() > 0)
            return {};
        auto statement = TRY(query(c, "SELECT EXISTS(SELECT 1 FROM approvals WHERE id=?1)", id));
        TRY(db(statement->step()));
        if (statement->column_int64(0) != 0)
            return tl::unexpected(Error::already_answered());
        return tl::unexpected(Error::not_found(std::string(id)));
    }));
    // Called after the connection lock is released. wait_for_approval takes the connection lock
    // while holding the approval lock, so signalling from inside the body would take the two in
    // the opposite order and could deadlock.
    return notify_approvals();
}

Result<std::optional<bool>> Store::approval_answer(std::string_view id)
{
    return inner_->locked([&](Connection& c) { return answer_of(c, id); });
}

Result<void> Store::notify_approvals()
{
    {
        auto signal = TRY(inner_->approvals.lock());
        ++*signal;
    }
    // The lock is released first, so woken waiters do not run straight into it. All are woken
    // because they share one condition variable whichever approval they wait for.
    inner_->approval_changed.notify_all();
    return {};
}

Result<std::optional<bool>> Store::wait_for_approval(std::string_view id, std::chrono::nanoseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // Adding a very long timeout to now would overflow, so anything reaching past the clock's end
    // waits until its last time point instead.
    const Clock::time_point deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                                 : now + timeout;
    // The signal's lock is held from each check until the wait releases it,
    // and writers take it only after their answer is stored, so no answer can
    // slip in between unseen.
    auto signal = TRY(inner_->approvals.lock());
    while (true) {
        const auto answer = TRY(inner_->locked([&](Connection& c) { return answer_of(c, id); }));
        // The answer is read before the time is checked, so a zero timeout still gives one look,
        // and an answer stored just before the deadline is returned. Running out of time gives an
        // empty optional, not an error.
        if (answer || Clock::now() >= deadline)
            return answer;
        // A wake-up proves nothing by itself, as it may be spurious or concern another approval,
        // so the loop reads again. An answer stored by another process sends no signal here and is
        // seen at the next wake-up or at the deadline.
        inner_->approval_changed.wait_until(signal.lock(), deadline);
        if (inner_->approvals.poisoned())
            return tl::unexpected(Error::poisoned());
    }
}

Result<std::uint64_t> Store::expire_run_approvals(std::string_view run_id)
{
    const auto denied = TRY(inner_->locked([&](Connection& c) -> Result<std::uint64_t> {
        TRY(execute(c, deny_run_approvals, run_id));
        return static_cast<std::uint64_t>(c.changes());
    }));
    if (denied > 0)
        TRY(notify_approvals());
    return denied;
}

Result<std::vector<Approval>> Store::list_pending_approvals()
{
    return inner_->locked([&](Connection& c) -> Result<std::vector<Approval>> {
        const std::vector<std::string> texts =
            TRY(all_texts(c, "SELECT data FROM approvals WHERE answer IS NULL ORDER BY rowid"));
        std::vector<Approval> approvals;
        approvals.reserve(texts.size());
        for (const std::string& text : texts)
            approvals.push_back(TRY(approval_from_json(text)));
        return approvals;
    });
}

Result<std::vector<RunSummary>> Store::recover_interrupted(Instant now)
{
    // Every active run is taken as abandoned, so this must come before new runs are started;
    // called later it would fail runs still in progress.
    const auto failed = TRY(inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<std::vector<RunSummary>> {
            std::string sql = "SELECT data FROM runs WHERE json_extract(data, '$.status') IN {}";
            sql.replace(sql.find("{}"), 2, "('queued','running','waiting_approval')");
            // Read whole before any is written back.
            const std::vector<std::string> texts = TRY(all_texts(c, sql));
            std::vector<RunSummary> summaries;
            for (const std::string& text : texts) {
                Run run = TRY(run_from_json(text));
                // Set directly, without check_move, because a queued run may be among them and the
                // normal rules do not let Queued become Failed.
                run.summary.status = RunStatus::Failed;
                run.summary.finished_at = now;
                run.summary.summary = std::string(interrupted_text);
                run.summary.error = std::string(interrupted_text);
                TRY(write_run(c, run));
                TRY(execute(c, deny_run_approvals, run.summary.id));
                summaries.push_back(run.summary);
            }
            return summaries;
        });
    }));
    // Open approvals of these runs were denied above, so waiters are told once the change is
    // committed and the connection lock is released.
    if (!failed.empty())
        TRY(notify_approvals());
    return failed;
}

Result<std::vector<RunSummary>> Store::catch_up(Instant now, std::chrono::nanoseconds grace)
{
    // localtime_r need not read the time zone setting itself, so it is loaded here for the local
    // times in missed_text.
    tzset();
    return inner_->locked([&](Connection& c) {
        return transaction(c, sqlite::Begin::immediate, [&]() -> Result<std::vector<RunSummary>> {
            const std::vector<std::string> ids = TRY(all_texts(c, select_routine_ids));
            std::vector<RunSummary> missed;
            for (const std::string& id : ids) {
                Routine routine = TRY(load_routine(c, id));
                if (!routine.schedule || !routine.next_run_at)
                    continue;
                const Instant due = *routine.next_run_at;
                if (!overdue(due, grace, now) || !routine.enabled)
                    continue;

                const Schedule schedule = TRY(Schedule::parse(*routine.schedule));
                // The due time itself is the first missed run. For a daily 08:00 schedule due Mar
                // 1, with now at Mar 3 12:00, the loop adds Mar 2 and Mar 3 and stops at Mar 4,
                // giving a count of 3 and Mar 3 08:00 as `last`. A time equal to now still counts
                // as missed.
                std::uint64_t count = 1;
                Instant last = due;
                while (count < missed_cap) {
                    const Instant next = TRY(schedule.next_after(last));
                    if (next > now)
                        break;
                    last = next;
                    ++count;
                }

                // One record stands for all the missed times. Missed is not among the statuses of
                // one_active_run, so it can be inserted even while the routine has an active run.
                Run run;
                run.summary.id = fresh_id();
                run.summary.routine_id = id;
                run.summary.status = RunStatus::Missed;
                run.summary.started_at = last;
                run.summary.finished_at = now;
                run.summary.summary = missed_text(count, due, last, routine.catch_up);
                TRY(store_new_run(c, run));

                // Setting the time to now makes the routine due at once, so the next scheduled
                // claim_run starts the single catch-up run and moves the time on. The other policy
                // skips straight to the first time after now.
                if (routine.catch_up == CatchUp::RunOnce)
                    routine.next_run_at = now;
                else
                    routine.next_run_at = TRY(schedule.next_after(now));
                TRY(write_routine(c, routine));
                missed.push_back(run.summary);
            }
            return missed;
        });
    });
}

}  // namespace tavelin::scheduler

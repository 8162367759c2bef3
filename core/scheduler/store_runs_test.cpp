// Routines and runs in the store. The process runs with TZ=Europe/Paris.

#include "core/scheduler/store.h"

#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "core/scheduler/schedule.h"
#include "core/scheduler/store_test_support.h"
#include "tests/support/interrupted.h"
#include "tests/support/temp_dir.h"

namespace tavelin::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The eight-byte PNG signature followed by four filler bytes. There is no decodable image here, so
// the tests that store it rely on the bytes being judged by their start.
const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'd', 'a', 't', 'a'};

// Saves one routine again and again, so each step starts from the schedule the step before it left
// in the store.
TEST(StoreRunsTest, SavingKeepsOrRecomputesTheNextRun)
{
    Store store = memory_store();
    // Must lie later than any time computed from the current clock, because the EXPECT_LT in the
    // loop tells a recomputed value from this one by that.
    const Instant kept = at("2030-01-01T00:00:00Z");
    // The store reads the clock itself during the save. Reading it here and again afterwards
    // brackets that moment, so the computed time can be checked without a fixed clock.
    const auto before = std::chrono::system_clock::now();

    Routine r = routine_named("a", "@every 1h");
    const Routine created = value_of(store.save_routine(r));
    ASSERT_TRUE(created.next_run_at);
    EXPECT_GE(*created.next_run_at, before + 1h);
    EXPECT_LE(*created.next_run_at, std::chrono::system_clock::now() + 1h);

    struct Step {
        const char* what;
        std::optional<std::string> schedule;
        std::optional<Instant> given;
        bool recomputed;  // else the given value stays
    };
    // The order matters. The fourth step clears the schedule, which makes "@every 2h" a change in
    // the fifth although the third had already used it; the sixth then finds it unchanged and
    // keeps the given time.
    const Step steps[] = {
        {"same schedule with a time keeps it", "@every 1h", kept, false},
        {"same schedule without a time computes one", "@every 1h", std::nullopt, true},
        {"another schedule recomputes", "@every 2h", kept, true},
        {"no schedule empties it", std::nullopt, kept, false},
        {"a schedule after none counts as changed", "@every 2h", kept, true},
        {"then the same one keeps the time given", "@every 2h", kept, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        r.schedule = step.schedule;
        r.next_run_at = step.given;
        const auto start = std::chrono::system_clock::now();
        const Routine saved = value_of(store.save_routine(r));
        // Checked before `recomputed`, because a routine without a schedule loses its next run
        // even when the caller passes one.
        if (!step.schedule) {
            EXPECT_EQ(saved.next_run_at, std::nullopt);
        } else if (step.recomputed) {
            ASSERT_TRUE(saved.next_run_at);
            // The lower bound follows the step's own schedule: start + 1h for "@every 1h", start +
            // 2h for the other.
            EXPECT_GE(*saved.next_run_at, start + (*step.schedule == "@every 1h" ? 1h : 2h));
            EXPECT_LT(*saved.next_run_at, kept);
        } else {
            EXPECT_EQ(saved.next_run_at, kept);
        }
        // The returned routine must equal the stored one, so a caller can go on with the result
        // without reading it back.
        EXPECT_EQ(value_of(store.get_routine("a")), saved);
    }

    const auto empty = store.save_routine(routine_named(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "invalid input: routine id is empty");
    // The interval has no unit, so it is refused as a schedule. The count of one below shows that
    // neither refused save left a row behind.
    const auto bad = store.save_routine(routine_named("b", "@every 5"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::InvalidCron);
    EXPECT_EQ(value_of(store.list_routines()).size(), 1u);
}

TEST(StoreRunsTest, RoutinesCarryTheirNewestRunButNeverStoreIt)
{
    // The database has to be a real file here, because a second connection reads its columns
    // further down.
    test::TempDir dir;
    Store store = open_store(dir.path() / "routines.sqlite");
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    ASSERT_TRUE(store.save_routine(routine_named("b")));
    ASSERT_TRUE(store.save_routine(routine_named("c")));
    EXPECT_EQ(value_of(store.get_routine("a")).last_run, std::nullopt);

    const RunSummary older = value_of(store.create_run("a", at("2025-03-01T08:00:00Z")));
    // A new run is queued, and a queued run cannot be finished, not even as cancelled. It has to
    // be moved to Running first, as the next lines do.
    ASSERT_TRUE(store.finish_run(older.id, RunStatus::Cancelled, "x", at("2025-03-01T08:00:00Z")).error().kind ==
                Error::Kind::InvalidTransition);
    ASSERT_TRUE(store.set_run_status(older.id, RunStatus::Running));
    ASSERT_TRUE(store.finish_run(older.id, RunStatus::Succeeded, "done", at("2025-03-01T08:05:00Z")));
    // This needs the older run to be finished: a routine can have one active run at a time.
    const RunSummary newer = value_of(store.create_run("a", at("2025-03-01T09:00:00Z")));
    EXPECT_EQ(value_of(store.get_routine("a")).last_run, newer);

    // Equal start times: the later insert is the newest.
    ASSERT_TRUE(store.set_run_status(newer.id, RunStatus::Running));
    ASSERT_TRUE(store.finish_run(newer.id, RunStatus::Failed, "no", at("2025-03-01T09:01:00Z")));
    // Starts at the same instant as `newer`, which was finished just above so that this insert is
    // let in.
    const RunSummary same_time = value_of(store.create_run("a", at("2025-03-01T09:00:00Z")));
    EXPECT_EQ(value_of(store.get_routine("a")).last_run->id, same_time.id);

    // Updating the routine keeps its place in the creation order.
    Routine b = value_of(store.get_routine("b"));
    // Read back, changed and saved under the same id, so the save updates the existing row. A
    // delete and insert would move "b" behind "c" in the list checked below.
    b.name = "Renamed";
    b.last_run = older;  // never stored
    ASSERT_TRUE(store.save_routine(b));
    std::vector<std::string> ids;
    for (const Routine& r : value_of(store.list_routines()))
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

    auto c = raw_connection(dir.path() / "routines.sqlite");
    // Holds for "a", which has three runs, and for "b", which was saved with last_run filled in.
    // The field is filled when a routine is read, not taken from this JSON.
    for (const std::string& data : column_texts(c, "SELECT data FROM routines"))
        EXPECT_NE(data.find("\"last_run\":null"), std::string::npos) << data;
    // Start times are stored as UTC text with nine fractional digits. The fixed width makes text
    // order equal time order, which sorting on the column depends on.
    EXPECT_EQ(column_texts(c, "SELECT started_at FROM runs ORDER BY rowid"),
              (std::vector<std::string>{"2025-03-01T08:00:00.000000000Z", "2025-03-01T09:00:00.000000000Z",
                                        "2025-03-01T09:00:00.000000000Z"}));

    // Deleting leaves the runs.
    ASSERT_TRUE(store.delete_routine("a"));
    EXPECT_EQ(store.delete_routine("a").error().message(), "not found: a");
    EXPECT_EQ(store.get_routine("a").error().message(), "not found: a");
    // The older, newer and same-time runs can still be listed by routine id after their routine is
    // gone.
    EXPECT_EQ(value_of(store.list_runs(10, "a")).size(), 3u);
    // A new run needs an existing routine, even though old runs may outlive theirs.
    EXPECT_EQ(store.create_run("a", at("2025-03-02T00:00:00Z")).error().message(), "not found: a");
}

// The cron expression is read in local time. In March Paris is one hour ahead of UTC, so 08:00
// there is 07:00Z, the hour in the expected times below.
TEST(StoreRunsTest, EnablingRecomputesFromNowAndDisablingKeeps)
{
    Store store = memory_store();
    Routine r = routine_named("a", "0 8 * * *");
    r.enabled = false;
    // A first save keeps a time that comes with it, even one in the past, so this value is what
    // the disabled routine starts with.
    r.next_run_at = at("2025-03-01T07:00:00Z");
    ASSERT_TRUE(store.save_routine(r));

    const Instant now = at("2025-03-05T12:00:00Z");
    // Setting the state the routine already has changes nothing, so the old time stays although it
    // lies before `now`.
    EXPECT_EQ(value_of(store.set_enabled("a", false, now)).next_run_at, at("2025-03-01T07:00:00Z"));
    const Routine enabled = value_of(store.set_enabled("a", true, now));
    EXPECT_TRUE(enabled.enabled);
    // `now` is 13:00 in Paris on 5 March, past that day's 08:00, so the next run falls on 6 March
    // at 08:00 local time.
    EXPECT_EQ(enabled.next_run_at, at("2025-03-06T07:00:00Z"));
    // Already enabled: unchanged.
    EXPECT_EQ(value_of(store.set_enabled("a", true, at("2025-04-01T00:00:00Z"))).next_run_at,
              at("2025-03-06T07:00:00Z"));
    const Routine disabled = value_of(store.set_enabled("a", false, now));
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.next_run_at, at("2025-03-06T07:00:00Z"));

    EXPECT_EQ(store.set_enabled("zz", true, now).error().message(), "not found: zz");
    // Without a schedule there is nothing to compute from, so enabling succeeds and the next run
    // stays empty.
    Routine manual = routine_named("m");
    manual.enabled = false;
    ASSERT_TRUE(store.save_routine(manual));
    EXPECT_EQ(value_of(store.set_enabled("m", true, now)).next_run_at, std::nullopt);
}

// A scheduled claim needs an enabled routine whose next run is set and not later than now. A claim
// by hand skips all three conditions, as the last case shows.
TEST(StoreRunsTest, ClaimsTakeDueRoutinesOnly)
{
    const Instant due = at("2025-03-01T08:00:00Z");
    struct Case {
        const char* what;
        bool enabled;
        bool has_next;
        std::chrono::seconds from_due;
        bool scheduled;
        bool claims;
    };
    // `from_due` shifts the claim against 08:00:00: -1s claims at 07:59:59 and gets nothing, 0s
    // claims at the due time itself and succeeds.
    const Case cases[] = {
        {"disabled", false, true, 10s, true, false},
        {"no next run", true, false, 10s, true, false},
        {"one second early", true, true, -1s, true, false},
        {"exactly due", true, true, 0s, true, true},
        {"late", true, true, 3600s, true, true},
        {"by hand while disabled", false, false, -3600s, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, since a run left active by one case would be handed back in
        // the next.
        Store store = memory_store();
        Routine r = routine_named("a", c.has_next ? std::optional<std::string>("@every 10m") : std::nullopt);
        r.enabled = c.enabled;
        if (c.has_next)
            r.next_run_at = due;
        const Routine saved = value_of(store.save_routine(r));
        const Instant now = due + c.from_due;
        const auto claim = value_of(store.claim_run("a", now, c.scheduled));
        const Routine after = value_of(store.get_routine("a"));
        // A routine that is not due is no error: the call succeeds with an empty optional and
        // leaves both the routine and the run list untouched.
        if (!c.claims) {
            EXPECT_EQ(claim, std::nullopt);
            EXPECT_EQ(after, saved);
            EXPECT_TRUE(value_of(store.list_runs(10, std::nullopt)).empty());
            continue;
        }
        ASSERT_TRUE(claim);
        EXPECT_TRUE(claim->is_new);
        // A claimed run starts out as Running, while create_run leaves a run Queued.
        EXPECT_EQ(claim->run.status, RunStatus::Running);
        EXPECT_EQ(claim->run.started_at, now);
        // The claim's result, the stored run and the routine's last_run must all agree.
        EXPECT_EQ(value_of(store.get_run(claim->run.id)).summary, claim->run);
        EXPECT_EQ(after.last_run, claim->run);
        // In the late case the claim comes at 09:00 for a run due at 08:00. The next run is then
        // 09:10, not 08:10, so missed intervals do not pile up.
        if (c.scheduled)
            EXPECT_EQ(after.next_run_at, now + 10min);  // from now, not from the due time
        else
            EXPECT_EQ(after.next_run_at, saved.next_run_at);
        EXPECT_EQ(after.enabled, c.enabled);
    }
    Store store = memory_store();
    // An unknown routine is an error, unlike one that is not due.
    EXPECT_EQ(store.claim_run("nope", due, false).error().message(), "not found: nope");
}

// Claims check for an active run first and return it with is_new false, whatever kind of claim
// made it.
TEST(StoreRunsTest, AnActiveRunIsReturnedInsteadOfANewOne)
{
    Store store = memory_store();
    Routine r = routine_named("a", "@every 10m");
    r.next_run_at = at("2025-03-01T08:00:00Z");
    ASSERT_TRUE(store.save_routine(r));
    // Claimed exactly when due, so the next run moves from 08:00 to 08:10.
    const Claim first = *value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), true));
    // A run waiting for approval still counts as active and must block a new one just as a running
    // one does.
    ASSERT_TRUE(store.set_run_status(first.run.id, RunStatus::WaitingApproval));

    const auto manual = value_of(store.claim_run("a", at("2025-03-01T08:05:00Z"), false));
    ASSERT_TRUE(manual);
    EXPECT_FALSE(manual->is_new);
    EXPECT_EQ(manual->run.id, first.run.id);
    EXPECT_EQ(manual->run.status, RunStatus::WaitingApproval);
    // The claim by hand came at 08:05 and left the next run at 08:10.
    EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, at("2025-03-01T08:10:00Z"));

    // A scheduled claim still moves the next run on.
    const auto scheduled = value_of(store.claim_run("a", at("2025-03-01T08:30:00Z"), true));
    ASSERT_TRUE(scheduled);
    EXPECT_FALSE(scheduled->is_new);
    // The claim at 08:30 got the old run back, yet the next run is 08:40. Without that step the
    // routine would stay due and be claimed again at once.
    EXPECT_EQ(value_of(store.get_routine("a")).next_run_at, at("2025-03-01T08:40:00Z"));
    EXPECT_EQ(value_of(store.list_runs(10, "a")).size(), 1u);

    // The database itself refuses a second active run.
    const auto queued = store.create_run("a", at("2025-03-01T09:00:00Z"));
    // create_run does not hand back the active run as a claim does; the insert hits the unique
    // index on active runs and the caller gets SQLite's error.
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(), "sqlite: UNIQUE constraint failed: runs.routine_id");
    // A finished status takes the run out of that index, which makes room for the next one.
    ASSERT_TRUE(store.finish_run(first.run.id, RunStatus::Succeeded, "ok", at("2025-03-01T09:00:00Z")));
    EXPECT_TRUE(store.create_run("a", at("2025-03-01T09:00:00Z")));
}

// Every move between the seven states, through set_run_status.
TEST(StoreRunsTest, TheStateMachine)
{
    // The position in this array is the index into the rows and columns of `allowed` and into
    // `paths`, so all three must keep the same order.
    constexpr RunStatus all[] = {RunStatus::Queued,    RunStatus::Running, RunStatus::WaitingApproval,
                                 RunStatus::Succeeded, RunStatus::Failed,  RunStatus::Cancelled,
                                 RunStatus::Missed};
    // allowed[from][to]
    constexpr bool allowed[7][7] = {
        //  Q      R      W      S      F      C      M
        {false, true, false, false, false, false, false},   // Queued
        {false, false, true, true, true, true, false},      // Running
        {false, true, false, true, true, true, false},      // WaitingApproval
        {false, false, false, false, false, false, false},  // Succeeded
        {false, false, false, false, false, false, false},  // Failed
        {false, false, false, false, false, false, false},  // Cancelled
        {false, false, false, false, false, false, false},  // Missed
    };
    // The shortest way from a new queued run to each state.
    const std::vector<std::vector<RunStatus>> paths = {
        {},
        {RunStatus::Running},
        {RunStatus::Running, RunStatus::WaitingApproval},
        {RunStatus::Running, RunStatus::Succeeded},
        {RunStatus::Running, RunStatus::Failed},
        {RunStatus::Running, RunStatus::Cancelled},
    };
    // Tries all 49 pairs, each in a store of its own, so that no run is left over from an earlier
    // pair.
    for (std::size_t from = 0; from < 7; ++from) {
        for (std::size_t to = 0; to < 7; ++to) {
            SCOPED_TRACE(std::string(display_name(all[from])) + " -> " + std::string(display_name(all[to])));
            Store store = memory_store();
            ASSERT_TRUE(store.save_routine(routine_named("a")));
            std::string id;
            // No row of the table leads to Missed, so `paths` has no entry for it. Such a run
            // comes from catch_up: the routine was due at 08:00 and is looked at half an hour
            // later.
            if (all[from] == RunStatus::Missed) {
                Routine r = routine_named("m", "@every 1h");
                r.next_run_at = at("2025-03-01T08:00:00Z");
                ASSERT_TRUE(store.save_routine(r));
                id = value_of(store.catch_up(at("2025-03-01T08:30:00Z"), 60s)).at(0).id;
            } else {
                id = value_of(store.create_run("a", at("2025-03-01T08:00:00Z"))).id;
                // Valid for indexes 0 to 5 only. `paths` ends before Missed, which the branch
                // above handles.
                for (RunStatus step : paths[from])
                    ASSERT_TRUE(store.set_run_status(id, step));
            }
            // The qualifier is needed: inside a TEST body a plain Run finds the member function of
            // testing::Test.
            const scheduler::Run before = value_of(store.get_run(id));
            const auto moved = store.set_run_status(id, all[to]);
            if (allowed[from][to]) {
                ASSERT_TRUE(moved) << moved.error().message();
                EXPECT_EQ(moved->status, all[to]);
                EXPECT_EQ(value_of(store.get_run(id)).summary, *moved);
            } else {
                // Staying in the same state is refused as well, for example Running -> Running.
                ASSERT_FALSE(moved);
                EXPECT_EQ(moved.error().message(),
                          "invalid status transition: " + std::string(display_name(all[from])) + " -> " +
                              std::string(display_name(all[to])));
                // Compares the whole run, not just its status, so a refused move may not leave a
                // partial change such as a finish time.
                EXPECT_EQ(value_of(store.get_run(id)), before);
            }
        }
    }
}

TEST(StoreRunsTest, FinishingSetsTheTextTimeAndForFailuresTheError)
{
    Store store = memory_store();
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    const Instant now = at("2025-03-01T08:10:00Z");
    struct Case {
        RunStatus status;
        std::optional<std::string> error;
    };
    // The text given to finish_run becomes the summary in every case, and for Failed it is copied
    // to the error too.
    const Case cases[] = {
        {RunStatus::Failed, "T"},
        {RunStatus::Succeeded, std::nullopt},
        {RunStatus::Cancelled, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(display_name(c.status));
        // Gives a new run each time because the pass before finished its own. A run still active
        // would be returned here instead.
        const Claim claim = *value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), false));
        const RunSummary done = value_of(store.finish_run(claim.run.id, c.status, "T", now));
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.summary, "T");
        EXPECT_EQ(done.error, c.error);
        EXPECT_EQ(done.finished_at, now);
        EXPECT_EQ(value_of(store.get_run(claim.run.id)).summary, done);
        // A second finish is refused and changes nothing.
        const auto again = store.finish_run(claim.run.id, RunStatus::Failed, "U", now + 1s);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, Error::Kind::InvalidTransition);
        EXPECT_EQ(value_of(store.get_run(claim.run.id)).summary, done);
    }

    const Claim claim = *value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), false));
    const auto before = std::chrono::system_clock::now();
    // Ending a run through set_run_status takes no text or time, so the summary is empty and the
    // finish time comes from the clock during the call.
    const RunSummary via_status = value_of(store.set_run_status(claim.run.id, RunStatus::Succeeded));
    EXPECT_EQ(via_status.summary, "");
    EXPECT_GE(*via_status.finished_at, before);

    const RunSummary queued = value_of(store.create_run("a", now));
    EXPECT_EQ(store.finish_run(queued.id, RunStatus::Cancelled, "x", now).error().message(),
              "invalid status transition: Queued -> Cancelled");
    // The status asked for is checked before the run's own state. Queued -> Running is a valid
    // move elsewhere, but here it gets this message and not the one about transitions.
    for (RunStatus active : {RunStatus::Queued, RunStatus::Running, RunStatus::WaitingApproval})
        EXPECT_EQ(store.finish_run(queued.id, active, "x", now).error().message(),
                  "invalid input: finish requires a terminal status");
    EXPECT_EQ(store.finish_run("nope", RunStatus::Failed, "x", now).error().message(), "not found: nope");
    EXPECT_EQ(store.set_run_status("nope", RunStatus::Running).error().message(), "not found: nope");
}

TEST(StoreRunsTest, TranscriptsGrowInAnyState)
{
    Store store = memory_store();
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    const Claim claim = *value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), false));
    const TranscriptEntry first{at("2025-03-01T08:00:01Z"), TranscriptRole::Agent, "looking"};
    // Appended once the run has succeeded: the end of a run closes its status, not its transcript.
    const TranscriptEntry second{at("2025-03-01T08:00:02Z"), TranscriptRole::System, "after the end"};
    ASSERT_TRUE(store.append_transcript(claim.run.id, first));
    ASSERT_TRUE(store.finish_run(claim.run.id, RunStatus::Succeeded, "ok", at("2025-03-01T08:00:02Z")));
    ASSERT_TRUE(store.append_transcript(claim.run.id, second));
    // Entries come back in the order they were appended.
    EXPECT_EQ(value_of(store.get_run(claim.run.id)).transcript, (std::vector<TranscriptEntry>{first, second}));
    EXPECT_EQ(store.append_transcript("nope", first).error().message(), "not found: nope");
}

TEST(StoreRunsTest, ListsRunsNewestFirstWithinTheLimit)
{
    Store store = memory_store();
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    ASSERT_TRUE(store.save_routine(routine_named("b")));
    // Out of order on purpose, so that insertion order and time order differ and the listing has
    // to sort.
    const char* times[] = {"2025-03-01T08:00:00Z", "2025-03-01T10:00:00Z", "2025-03-01T09:00:00Z"};
    std::vector<std::pair<Instant, std::string>> made;
    for (int i = 0; i < 3; ++i) {
        // Both routines get a run at each time, which makes three pairs with equal start times to
        // test the tie rule.
        for (const char* routine : {"a", "b"}) {
            const RunSummary run = value_of(store.create_run(routine, at(times[i])));
            made.emplace_back(run.started_at, run.id);
            // Each run is finished before the loop goes on, because the same routine gets another
            // run in the next pass.
            ASSERT_TRUE(store.set_run_status(run.id, RunStatus::Running));
            ASSERT_TRUE(store.finish_run(run.id, RunStatus::Succeeded, "", at(times[i])));
        }
    }
    // The stable sort leaves a before b within each pair: a10 b10 a09 b09 a08 b08. Swapping the
    // pairs then gives the expected b10 a10 b09 a09 b08 a08.
    std::stable_sort(made.begin(), made.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // Equal start times: the later insert first.
    for (std::size_t i = 0; i + 1 < made.size(); i += 2)
        std::swap(made[i], made[i + 1]);
    std::vector<std::string> listed;
    for (const RunSummary& s : value_of(store.list_runs(100, std::nullopt)))
        listed.push_back(s.id);
    std::vector<std::string> expected;
    for (const auto& m : made)
        expected.push_back(m.second);
    EXPECT_EQ(listed, expected);

    // A limit of zero means no runs, not an unlimited list.
    EXPECT_TRUE(value_of(store.list_runs(0, std::nullopt)).empty());
    EXPECT_EQ(value_of(store.list_runs(2, std::nullopt)).size(), 2u);
    // The largest limit does not fit SQLite's signed 64-bit integers and still has to list all
    // three runs.
    EXPECT_EQ(value_of(store.list_runs(UINT64_MAX, "a")).size(), 3u);
    for (const RunSummary& s : value_of(store.list_runs(10, "b")))
        EXPECT_EQ(s.routine_id, "b");
    // An unknown routine gives an empty list here, not a "not found" error, which fits runs that
    // outlive their routine.
    EXPECT_TRUE(value_of(store.list_runs(10, "nobody")).empty());
}

TEST(StoreRunsTest, ScreenshotsAreStoredAsFilesBesideTheDatabase)
{
    test::TempDir dir;
    Store store = open_store(dir.path() / "routines.sqlite");
    ASSERT_TRUE(store.save_routine(routine_named("a")));
    const RunSummary run = value_of(store.create_run("a", at("2025-03-01T08:00:00Z")));
    const Screenshot shot{3, at("2025-03-01T08:00:01Z"), "the page"};
    // The caller picks the index, and it need not start at 0.
    ASSERT_TRUE(store.add_screenshot(run.id, shot, png));
    EXPECT_EQ(value_of(store.screenshot_bytes(run.id, 3)), png);
    EXPECT_EQ(value_of(store.get_run(run.id)).screenshots, std::vector<Screenshot>{shot});
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir.path() / "screenshots"))
        files.push_back(entry.path().filename());
    ASSERT_EQ(files.size(), 1u);
    // The file name is a UUID, not made from the run or the index, so the database row is what
    // links an index to its file.
    EXPECT_TRUE(base::Uuid::parse(files[0].stem().string()));
    EXPECT_EQ(files[0].extension(), ".png");

    struct Case {
        const char* what;
        std::string run;
        std::uint32_t index;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // The two PNG cases fail later than the others that have a valid run: "index used" passes the
    // byte check and is stopped by the primary key over run and index.
    const Case refused[] = {
        {"not PNG",
         run.id,
         4,
         {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0},
         "invalid input: screenshot must contain PNG bytes"},
        {"too short", run.id, 4, {0x89, 'P', 'N', 'G'}, "invalid input: screenshot must contain PNG bytes"},
        {"index used", run.id, 3, png,
         "sqlite: UNIQUE constraint failed: screenshots.run_id, screenshots.screenshot_index"},
        {"no such run", "nope", 0, png, "not found: nope"},
    };
    // Whatever the cause, a refusal must leave one file in the folder and one screenshot in the
    // run, those of the first call.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const auto added = store.add_screenshot(c.run, {c.index, at("2025-03-01T08:00:02Z"), "x"}, c.bytes);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message(), c.message);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "screenshots"), fs::directory_iterator()), 1);
        EXPECT_EQ(value_of(store.get_run(run.id)).screenshots.size(), 1u);
    }
    // The message names the run and the index, parted by a slash.
    EXPECT_EQ(store.screenshot_bytes(run.id, 7).error().message(), "not found: " + run.id + "/7");

    // A run that cannot be rewritten: the file written for it goes again.
    auto c = raw_connection(dir.path() / "routines.sqlite");
    // Adding a screenshot also updates the run's row. Blocking that update makes the call fail
    // although its bytes and index are fine, so both the file and the screenshot row have to be
    // undone.
    ASSERT_TRUE(c.exec("CREATE TRIGGER frozen BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'frozen'); END"));
    const auto frozen = store.add_screenshot(run.id, {5, at("2025-03-01T08:00:03Z"), "x"}, png);
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().message(), "sqlite: frozen");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "screenshots"), fs::directory_iterator()), 1);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM screenshots"), 1);

    // A file that is gone reads as a file error.
    ASSERT_TRUE(c.exec("DROP TRIGGER frozen"));
    // Removes the file behind the store's back while the row stays, so the lookup succeeds and the
    // read fails.
    fs::remove(dir.path() / "screenshots" / files[0]);
    EXPECT_EQ(store.screenshot_bytes(run.id, 3).error().message(), "filesystem: No such file or directory");
}

TEST(StoreRunsTest, TheNextScreenshotIndexIsChosenInsideTheTransaction)
{
    test::TempDir dir;
    Store store = open_store(dir.path() / "routines.sqlite");
    value_of(store.save_routine(routine_named("r")));
    const std::string gaps = value_of(store.claim_run("r", at("2025-03-01T08:00:00Z"), false)).value().run.id;
    // Leaves a gap at 1. The next index is then 3, one above the highest; counting the rows would
    // give 2, which is taken.
    for (std::uint32_t index : {0u, 2u})
        ASSERT_TRUE(store.add_screenshot(gaps, {index, at("2025-03-01T08:00:00Z"), ""}, png));
    EXPECT_EQ(value_of(store.add_next_screenshot(gaps, at("2025-03-01T08:01:00Z"), "third", png)), 3u);

    // An unknown run is reported before bytes that are not a PNG.
    const std::vector<std::uint8_t> text = {'n', 'o'};
    EXPECT_EQ(store.add_next_screenshot("nope", at("2025-03-01T08:00:00Z"), "", text).error().message(),
              "not found: nope");
    // The same bytes with a known run get as far as the PNG check.
    EXPECT_EQ(store.add_next_screenshot(gaps, at("2025-03-01T08:00:00Z"), "", text).error().message(),
              "invalid input: screenshot must contain PNG bytes");

    // Without this the next claim would return the same run, whose indexes no longer start at 0.
    ASSERT_TRUE(store.finish_run(gaps, RunStatus::Succeeded, "", at("2025-03-01T08:02:00Z")));
    const std::string run = value_of(store.claim_run("r", at("2025-03-01T09:00:00Z"), false)).value().run.id;
    // Holds the eight threads until all have arrived, so that their calls overlap as much as
    // possible.
    std::barrier start(8);
    std::vector<std::thread> threads;
    // 99 is outside the expected 0 to 7, so a slot that no thread filled shows up in the
    // comparison.
    std::vector<std::uint32_t> indexes(8, 99);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element, so the vector needs no lock; the store is shared
            // by all of them.
            indexes[i] = value_of(store.add_next_screenshot(run, at("2025-03-01T09:00:00Z"), "", png));
        });
    for (auto& t : threads)
        t.join();
    // Which thread gets which index is open, so only the set is compared. If two calls read the
    // same highest index, one would clash on the primary key.
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(value_of(store.get_run(run)).screenshots.size(), 8u);
    EXPECT_EQ(value_of(store.screenshot_bytes(run, 7)), png);
}

TEST(StoreRunsTest, AFailedScreenshotWriteLeavesNoFile)
{
    // A file size limit makes the write fail after the file was created, even
    // as root; in a child, so that the limit stays there.
    Child child([](const auto&) {
        // Opened before the limit is set, so the folder and database exist by then. Each return
        // value marks its own point of failure.
        auto store = Store::open_in_memory();
        if (!store || !store->save_routine(routine_named("a")))
            return 10;
        const auto run = store->create_run("a", at("2025-03-01T08:00:00Z"));
        ::signal(SIGXFSZ, SIG_IGN);
        // Four bytes is less than the twelve of `png`, so the write breaks off. SIGXFSZ has to be
        // ignored first, or the signal would end the child before the write could report its
        // error.
        const rlimit limit{4, 4};
        if (!run || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 11;
        const auto added = store->add_screenshot(run->id, {0, at("2025-03-01T08:00:01Z"), "x"}, png);
        if (added || added.error().message() != "filesystem: File too large")
            return 12;
        // A directory iterator that equals the end iterator means the folder is empty.
        if (fs::directory_iterator(store->screenshots_folder()) != fs::directory_iterator())
            return 13;
        return value_of(store->get_run(run->id)).screenshots.empty() ? 0 : 14;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(StoreRunsTest, TwoThreadsClaimingMakeOneRun)
{
    // Repeated because a race may not show in a single round.
    for (int round = 0; round < 20; ++round) {
        Store store = memory_store();
        // The routine is due at 08:00, so the scheduled claim goes through whichever thread comes
        // first: a claim by hand does not move the next run.
        ASSERT_TRUE(store.save_routine(hourly_due("a")));
        std::barrier start(2);
        std::optional<Claim> claims[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                start.arrive_and_wait();
                // Thread 0 claims on schedule, thread 1 by hand.
                claims[i] = value_of(store.claim_run("a", at("2025-03-01T08:00:00Z"), i == 0));
            });
        for (auto& t : threads)
            t.join();
        ASSERT_TRUE(claims[0] && claims[1]);
        // Both get a run, and exactly one of them is told that it is new.
        EXPECT_NE(claims[0]->is_new, claims[1]->is_new);
        EXPECT_EQ(claims[0]->run.id, claims[1]->run.id);
        EXPECT_EQ(value_of(store.list_runs(10, "a")).size(), 1u);
    }
}

TEST(StoreRunsTest, TwoProcessesClaimingMakeOneRun)
{
    test::TempDir dir;
    const fs::path path = dir.path() / "routines.sqlite";
    {
        // Closed again before the children start, because an open SQLite connection must not be
        // carried into another process.
        Store store = open_store(path);
        ASSERT_TRUE(store.save_routine(hourly_due("a")));
    }
    // Each child claims once; its exit status says whether its run was new.
    int go[2];
    // The pipe is the starting signal; both children block on it until the parent writes.
    ASSERT_EQ(::pipe(go), 0);
    auto claimer = [&](bool scheduled) {
        // `scheduled` is copied because claimer has returned by the time the inner lambda runs.
        // The path and the pipe belong to the test body and live long enough for references.
        return [&, scheduled](const std::function<void()>& ready) {
            auto store = Store::open(path);
            if (!store)
                return 10;
            // Reported after opening, so that the race is between the claims and not between the
            // opens.
            ready();
            char byte;
            // Takes one byte, leaving the other for the second child, and repeats the read if a
            // signal interrupts it.
            if (::tavelin::test::retry_interrupted([&] { return ::read(go[0], &byte, 1); }) != 1)
                return 11;
            const auto claim = store->claim_run("a", at("2025-03-01T08:00:00Z"), scheduled);
            if (!claim || !*claim)
                return 12;
            // The error codes start at 10, so a sum of 1 can only mean one new run and one
            // returned run.
            return (*claim)->is_new ? 1 : 0;
        };
    };
    Child first(claimer(true));
    Child second(claimer(false));
    ASSERT_TRUE(first.wait_ready() && second.wait_ready());
    // One write releases both children, with a byte for each.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    const int a = first.wait();
    const int b = second.wait();
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(a + b, 1) << a << " " << b;
    Store store = open_store(path);
    EXPECT_EQ(value_of(store.list_runs(10, "a")).size(), 1u);
}

}  // namespace
}  // namespace tavelin::scheduler

// Catch-up of a year missed (100,000 occurrences each) beside 100,000 bare
// localtime_r/mktime pairs, and list_routines over 100,000 stored runs. Runs in
// Europe/Paris, as the tests do.

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/base/random.h"
#include "core/base/sqlite.h"
#include "core/scheduler/scheduler.h"

namespace {

using namespace tavelin;
using namespace tavelin::scheduler;
using namespace std::chrono_literals;

// Compares catch_up with plain C library time conversions, then times list_routines on a prepared
// database. The conversion loop and BM_CatchUp both report this constant as their items per
// iteration, so their rates can be read side by side. BM_ListRoutines instead has make_database
// build a file that it opens, reads repeatedly and deletes. main has to fix the time zone before
// any benchmark runs.
constexpr int occurrences = 100'000;

Instant at(std::string_view text)
{
    return *base::parse_rfc3339(text);
}

// What every local-time evaluation costs at least: one conversion each way.
void BM_LocaltimeMktimeFloor(benchmark::State& state)
{
    // Declared outside the timing loop, so the time keeps walking forward: each iteration moves it
    // 100,000 minutes, about 69 days, and later ones convert other dates.
    std::time_t t = 1'740'816'000;
    for (auto _ : state) {
        for (int i = 0; i < occurrences; ++i) {
            std::tm local{};
            localtime_r(&t, &local);
            // May give minute 60, which mktime normalises: 08:59 becomes 08:60 and then 09:00.
            local.tm_min += 1;
            t = std::mktime(&local);
        }
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations() * occurrences);
}
BENCHMARK(BM_LocaltimeMktimeFloor)->Unit(benchmark::kMillisecond);

void BM_CatchUp(benchmark::State& state, const char* schedule)
{
    const Instant now = at("2025-03-03T08:00:00Z");
    for (auto _ : state) {
        state.PauseTiming();
        Store store = *Store::open_in_memory();
        Routine routine;
        routine.id = "bench";
        routine.schedule = schedule;
        routine.enabled = true;
        // 366 days hold 527,040 minutes, so even the once-a-minute schedules have far more than
        // 100,000 occurrences due and hit the cap.
        routine.next_run_at = now - 24h * 366;
        if (!store.save_routine(routine))
            state.SkipWithError("save failed");
        state.ResumeTiming();
        const auto missed = store.catch_up(now, 60s);
        // The item count below is true only if the cap was reached, so anything but one capped
        // summary is reported as an error.
        if (!missed || missed->size() != 1 || !missed->front().summary->starts_with("Missed more than 100000"))
            state.SkipWithError("catch-up did not reach the cap");
    }
    state.SetItemsProcessed(state.iterations() * occurrences);
}
BENCHMARK_CAPTURE(BM_CatchUp, every_minute, "* * * * *")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatchUp, every_ten_seconds, "*/10 * * * * *")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatchUp, every_interval, "@every 1m")->Unit(benchmark::kMillisecond);

// A database of `routines` routines sharing 100,000 finished runs, written
// straight into the file.
std::filesystem::path make_database(int routines)
{
    const auto folder = std::filesystem::temp_directory_path() / ("tavelin-bench-" + base::uuid_v4().hyphenated());
    std::filesystem::create_directory(folder);
    const auto path = folder / "routines.sqlite";
    {
        // This store gives the file its tables and is closed by the block before the bare
        // connection writes to them.
        Store store = *Store::open(path);
        for (int i = 0; i < routines; ++i) {
            Routine routine;
            routine.id = "routine-" + std::to_string(i);
            routine.name = routine.id;
            routine.schedule = "0 8 * * *";
            routine.enabled = true;
            (void)store.save_routine(routine);
        }
    }
    // One transaction spans the 100,000 inserts; otherwise each would commit by itself.
    auto c = *sqlite::Connection::open(path.string());
    (void)c.exec("BEGIN");
    auto insert = *c.prepare("INSERT INTO runs(id,routine_id,started_at,data) VALUES (?1,?2,?3,?4)");
    Instant started = at("2024-01-01T00:00:00Z");
    for (int i = 0; i < 100'000; ++i, started += 1min) {
        Run run;
        // The id, routine and start time go into columns and again into the JSON, so both must
        // come from the same run.
        run.summary.id = base::uuid_v4().hyphenated();
        // Deals the runs out in turn: with 1,000 routines, run 1,234 goes to routine-234 and each
        // routine gets 100; with 10, each gets 10,000.
        run.summary.routine_id = "routine-" + std::to_string(i % routines);
        run.summary.status = RunStatus::Succeeded;
        run.summary.started_at = started;
        run.summary.finished_at = started + 30s;
        run.summary.summary = "done";
        run.transcript = {{started, TranscriptRole::Agent, "looked at the page"}};
        (void)insert.bind(1, run.summary.id);
        (void)insert.bind(2, run.summary.routine_id);
        (void)insert.bind(3, base::rfc3339_utc_nanos(started));
        (void)insert.bind(4, to_json(run));
        (void)insert.run();
    }
    (void)c.exec("COMMIT");
    return path;
}

void BM_ListRoutines(benchmark::State& state)
{
    const auto path = make_database(static_cast<int>(state.range(0)));
    {
        // The block closes the store before its folder is deleted.
        Store store = *Store::open(path);
        for (auto _ : state) {
            const auto routines = store.list_routines();
            if (!routines || routines->size() != static_cast<std::size_t>(state.range(0)))
                state.SkipWithError("list failed");
            benchmark::DoNotOptimize(routines);
        }
    }
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_ListRoutines)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("TZ", "Europe/Paris", 1);
    // localtime_r need not read TZ itself, so the new zone is loaded here.
    tzset();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once
// The routine database: routines, runs with their transcripts, screenshot
// files and approvals in one SQLite file (schema version 1) with the folder
// `screenshots` beside it.
//
// A Store is a cheap handle; copies share one connection behind one lock, the
// approval signal and the screenshots folder, and the last copy closes them.
// Every operation may be called from any thread and blocks its caller: for the
// lock, for another process's lock on the file (up to 5 s) and for the disk.
// Operations that read, change and write back run in one "BEGIN IMMEDIATE"
// transaction; any failure leaves the database as it was. A lock left by an
// exception fails every later operation with Poisoned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/records.h"

namespace tavelin::scheduler {

// What claim_run yields: the routine as the claim wrote it, the run's summary,
// and whether the claim created the run (false: the routine's active run).
struct Claim {
    Routine routine;
    RunSummary run;
    bool is_new = false;

    friend bool operator==(const Claim&, const Claim&) = default;
};

class Store {
public:
    // Opens or creates the database at `path` (the folder holding it must
    // exist) and creates `screenshots` beside it ("./screenshots" for a path
    // without a parent). Sqlite for SQLite's failures, UnsupportedVersion for a
    // schema version other than 0 or 1 (the file is left as it is), Filesystem
    // when the folder cannot be made.
    [[nodiscard]] static Result<Store> open(const std::filesystem::path& path);
    // A database in memory, its screenshots in a fresh folder
    // "tavelin-screenshots-{uuid}" (mode 0700) in the temporary folder, which
    // goes with everything in it when the last copy does.
    [[nodiscard]] static Result<Store> open_in_memory();

    const std::filesystem::path& screenshots_folder() const;

    // Routines. save_routine computes next_run_at from the system clock when
    // it is empty or the schedule changed; an empty id is InvalidInput.
    [[nodiscard]] Result<Routine> save_routine(const Routine& routine);
    [[nodiscard]] Result<Routine> get_routine(std::string_view id);
    [[nodiscard]] Result<std::vector<Routine>> list_routines();  // creation order
    // Enabling a disabled routine moves next_run_at to the schedule's next time
    // after `now`; disabling keeps it.
    [[nodiscard]] Result<Routine> set_enabled(std::string_view id, bool enabled, Instant now);
    // The routine's runs, screenshots and approvals stay.
    [[nodiscard]] Result<void> delete_routine(std::string_view id);

    // Runs. A scheduled claim takes a due, enabled routine only and moves its
    // next_run_at on from `now`; a manual one takes any routine. Either returns
    // the routine's active run if it has one, else a new running run.
    [[nodiscard]] Result<std::optional<Claim>> claim_run(std::string_view routine_id, Instant now, bool scheduled);
    [[nodiscard]] Result<RunSummary> create_run(std::string_view routine_id, Instant now);  // queued
    [[nodiscard]] Result<Run> get_run(std::string_view id);
    // Newest first; all routines' runs without a routine id.
    [[nodiscard]] Result<std::vector<RunSummary>> list_runs(std::uint64_t limit,
                                                            std::optional<std::string_view> routine_id);
    // Queued to running, running and waiting_approval to each other or to a
    // final state (a final one through finish_run with an empty text and the
    // system clock); anything else is InvalidTransition.
    [[nodiscard]] Result<RunSummary> set_run_status(std::string_view id, RunStatus status);
    // Sets a final status, finished_at and the summary (for Failed the error
    // too).
    [[nodiscard]] Result<RunSummary> finish_run(std::string_view id, RunStatus status, std::string_view text,
                                                Instant now);
    [[nodiscard]] Result<void> append_transcript(std::string_view run_id, const TranscriptEntry& entry);
    // Stores the PNG under a fresh name and adds the screenshot to the run; a
    // failure leaves no file behind.
    [[nodiscard]] Result<void> add_screenshot(std::string_view run_id, const Screenshot& screenshot,
                                              std::span<const std::uint8_t> png);
    // The same under the next free index (one past the highest, 0 for the
    // first), chosen inside the transaction so concurrent calls never collide.
    // NotFound for an unknown run comes before InvalidInput for bytes that are
    // not a PNG.
    [[nodiscard]] Result<std::uint32_t> add_next_screenshot(std::string_view run_id, Instant at,
                                                            std::string_view caption,
                                                            std::span<const std::uint8_t> png);
    [[nodiscard]] Result<std::vector<std::uint8_t>> screenshot_bytes(std::string_view run_id, std::uint32_t index);

    // Approvals. An answer is written once: the first of the user's answer, an
    // expiry and a recovery wins.
    [[nodiscard]] Result<void> create_approval(const Approval& approval);
    [[nodiscard]] Result<void> answer_approval(std::string_view id, bool approve);
    [[nodiscard]] Result<std::optional<bool>> approval_answer(std::string_view id);  // none while unanswered
    // Returns the answer as soon as there is one, none once `timeout` passed.
    [[nodiscard]] Result<std::optional<bool>> wait_for_approval(std::string_view id, std::chrono::nanoseconds timeout);
    // Wakes every waiter to look at its approval again.
    [[nodiscard]] Result<void> notify_approvals();
    // Denies the run's pending approvals; returns how many.
    [[nodiscard]] Result<std::uint64_t> expire_run_approvals(std::string_view run_id);
    [[nodiscard]] Result<std::vector<Approval>> list_pending_approvals();  // oldest first

    // At start-up: fails every run a previous session left active (and denies
    // its pending approvals), then records one missed run per enabled routine
    // whose next_run_at lies more than `grace` before `now`. Both all or
    // nothing.
    [[nodiscard]] Result<std::vector<RunSummary>> recover_interrupted(Instant now);
    [[nodiscard]] Result<std::vector<RunSummary>> catch_up(Instant now, std::chrono::nanoseconds grace);

private:
    struct Inner;
    template <class Pick>
    Result<Screenshot> store_screenshot(std::string_view run_id, std::span<const std::uint8_t> png, Pick pick);

    explicit Store(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace tavelin::scheduler

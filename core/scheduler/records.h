#pragma once
// The routines' plain value records, their one JSON form, and the routines'
// error type. Records own everything they hold; copies are independent. The
// JSON writers and readers are pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/time.h"
#include "core/types/types.h"

namespace tavelin::scheduler {

using Instant = base::SystemTime;  // UTC, nanoseconds

enum class RunStatus {
    Queued,           // active: created, not yet started
    Running,          // active
    WaitingApproval,  // active: waits for the answer to an Approval
    Succeeded,
    Failed,
    Cancelled,
    Missed,  // scheduled times that passed while tavelin was not running
};

enum class CatchUp { RunOnce, Skip };
enum class TranscriptRole { Agent, Tool, User, System };
enum class Agent { Claude, Codex, Copilot, Grok };

// The JSON strings: "queued", "running", "waiting_approval", "succeeded",
// "failed", "cancelled", "missed"; "run_once", "skip"; "agent", "tool",
// "user", "system"; "claude", "codex", "copilot", "grok".
[[nodiscard]] std::string_view to_string(RunStatus status);
[[nodiscard]] std::string_view to_string(CatchUp catch_up);
[[nodiscard]] std::string_view to_string(TranscriptRole role);
[[nodiscard]] std::string_view to_string(Agent agent);

// The member name shown in messages: "Queued", "Running", "WaitingApproval",
// "Succeeded", "Failed", "Cancelled", "Missed".
[[nodiscard]] std::string_view display_name(RunStatus status);

// Queued, Running and WaitingApproval; the others are final.
[[nodiscard]] bool is_active(RunStatus status);

struct RunSummary {
    std::string id;
    std::string routine_id;
    RunStatus status = RunStatus::Queued;
    Instant started_at{};
    std::optional<Instant> finished_at;
    std::optional<std::string> summary;
    std::optional<std::string> error;

    friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

struct TranscriptEntry {
    Instant at{};
    TranscriptRole role = TranscriptRole::System;
    std::string text;

    friend bool operator==(const TranscriptEntry&, const TranscriptEntry&) = default;
};

// The image itself is a PNG file beside the routine database.
struct Screenshot {
    std::uint32_t index = 0;  // its number within the run
    Instant at{};
    std::string caption;

    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

// A run's JSON object is flat: the summary's keys, then these two lists.
struct Run {
    RunSummary summary;
    std::vector<TranscriptEntry> transcript;  // oldest line first
    std::vector<Screenshot> screenshots;

    friend bool operator==(const Run&, const Run&) = default;
};

struct Routine {
    std::string id;
    std::string name;
    std::string prompt;
    Agent agent = Agent::Claude;
    std::optional<std::string> schedule;  // none: started only by hand
    std::vector<std::string> allowed_origins;
    bool require_approval = false;
    bool enabled = false;
    CatchUp catch_up = CatchUp::RunOnce;
    std::optional<Instant> next_run_at;
    std::optional<RunSummary> last_run;  // filled from the runs on every read

    friend bool operator==(const Routine&, const Routine&) = default;
};

// A stored question to the user; its answer is kept beside the document.
struct Approval {
    std::string id;
    types::ApprovalKind kind = types::ApprovalKind::Other;
    std::string origin;  // may be empty
    std::string summary;
    std::string requested_by;
    Instant created_at{};
    std::optional<std::string> run_id;

    friend bool operator==(const Approval&, const Approval&) = default;
};

// The routines' error, eleven kinds in a fixed order. `detail` is the text a
// kind carries (Sqlite, Json, Filesystem, NotFound, InvalidCron,
// InvalidInput); `from` and `to` belong to InvalidTransition, `version` to
// UnsupportedVersion, `file_error` (the system's error number) to Filesystem.
struct Error {
    enum class Kind {
        Sqlite,
        Json,
        Filesystem,
        NotFound,
        AlreadyAnswered,
        InvalidTransition,
        InvalidCron,
        UnsupportedVersion,
        Poisoned,
        ShutDown,
        InvalidInput,
    };

    Kind kind = Kind::Sqlite;
    std::string detail;
    RunStatus from = RunStatus::Queued;
    RunStatus to = RunStatus::Queued;
    std::int64_t version = 0;
    std::error_code file_error;

    static Error sqlite(std::string message);
    static Error json(std::string message);
    static Error filesystem(std::error_code code, std::string message);
    static Error not_found(std::string what);
    static Error already_answered();
    static Error invalid_transition(RunStatus from, RunStatus to);
    static Error invalid_cron(std::string message);
    static Error unsupported_version(std::int64_t version);
    static Error poisoned();
    static Error shut_down();
    static Error invalid_input(std::string message);

    // "sqlite: {}", "json: {}", "filesystem: {}", "not found: {}",
    // "approval already answered", "invalid status transition: {} -> {}",
    // "invalid cron: {}", "unsupported database version: {}", "internal lock
    // poisoned", "scheduler is shut down", "invalid input: {}".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// What a lock of base::Poisonable<T, Error> reports once poisoned.
[[nodiscard]] inline Error poisoned_error(std::type_identity<Error>)
{
    return Error::poisoned();
}

// Compact JSON with every key in a fixed order, absent values as null and
// empty lists as []; text is repaired to UTF-8 first. Never fails.
[[nodiscard]] std::string to_json(const Routine& routine);
[[nodiscard]] std::string to_json(const RunSummary& summary);
[[nodiscard]] std::string to_json(const Run& run);
[[nodiscard]] std::string to_json(const Approval& approval);

// Reads one record from one JSON text (any key order, unknown keys skipped).
// Fails with Json: "duplicate field `{}`" for a known key given twice,
// "missing field `{}`" for the first required key absent in key order, or
// what the value or the text got wrong.
[[nodiscard]] Result<Routine> routine_from_json(std::string_view text);
[[nodiscard]] Result<Run> run_from_json(std::string_view text);
[[nodiscard]] Result<Approval> approval_from_json(std::string_view text);

}  // namespace tavelin::scheduler

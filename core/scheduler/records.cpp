/*
 * Turns routines, runs, run summaries and approvals into JSON text and back, and builds the
 * scheduler's errors and their messages. Writing fills an ordered JSON object key by key, so the
 * order of the assignments is the order of the output. Reading parses the text with repeated keys
 * marked, then read_object walks the members against a table of Field entries, each of which
 * checks one value and stores it straight into the record. The first failure ends the read and
 * reaches the caller as an Error of kind Json, never a half-filled record. The same string tables
 * serve both directions, so enumerations and tables must stay in step.
 */
#include "core/scheduler/records.h"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::scheduler {
namespace {

using Json = nlohmann::ordered_json;

// Each table lists its strings in the order of the enumerators. string_of uses the enumerator as
// an index and read_variant turns the index back into the enumerator: "waiting_approval" sits at
// 2, the value of RunStatus::WaitingApproval. Reordering one side alone would silently change the
// meaning of stored text.
constexpr std::array<std::string_view, 7> run_status_strings = {
    "queued", "running", "waiting_approval", "succeeded", "failed", "cancelled", "missed"};
// Used for messages only and not accepted when reading: "Queued" as a status in JSON is refused,
// "queued" is right. The order must match RunStatus here too.
constexpr std::array<std::string_view, 7> run_status_names = {"Queued", "Running",   "WaitingApproval", "Succeeded",
                                                              "Failed", "Cancelled", "Missed"};
constexpr std::array<std::string_view, 2> catch_up_strings = {"run_once", "skip"};
constexpr std::array<std::string_view, 4> role_strings = {"agent", "tool", "user", "system"};
constexpr std::array<std::string_view, 4> agent_strings = {"claude", "codex", "copilot", "grok"};

template <class Enum, std::size_t N>
std::string_view string_of(Enum value, const std::array<std::string_view, N>& strings)
{
    // at() checks the index, so an enumerator without a table entry throws std::out_of_range
    // instead of reading past the array.
    return strings.at(static_cast<std::size_t>(value));
}

// ---- Writing ----

Json instant_json(Instant t)
{
    return base::rfc3339_utc(t);
}

// An absent value still yields a null, so its key stays in the output and the set of keys doesn't
// depend on the data. `write` is called only when there is a value.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F&& write)
{
    return value ? Json(write(*value)) : Json(nullptr);
}

// Adds the summary's keys to an object the caller owns. summary_json passes an empty one and
// run_json goes on to append its lists, which is how a run comes out flat instead of holding a
// nested summary.
void put_summary(Json& out, const RunSummary& s)
{
    out["id"] = s.id;
    out["routine_id"] = s.routine_id;
    out["status"] = to_string(s.status);
    out["started_at"] = instant_json(s.started_at);
    out["finished_at"] = optional_json(s.finished_at, instant_json);
    out["summary"] = optional_json(s.summary, [](const std::string& t) { return t; });
    out["error"] = optional_json(s.error, [](const std::string& t) { return t; });
}

Json summary_json(const RunSummary& s)
{
    Json out = Json::object();
    put_summary(out, s);
    return out;
}

Json routine_json(const Routine& r)
{
    Json out = Json::object();
    out["id"] = r.id;
    out["name"] = r.name;
    out["prompt"] = r.prompt;
    out["agent"] = to_string(r.agent);
    out["schedule"] = optional_json(r.schedule, [](const std::string& t) { return t; });
    out["allowed_origins"] = r.allowed_origins;
    out["require_approval"] = r.require_approval;
    out["enabled"] = r.enabled;
    out["catch_up"] = to_string(r.catch_up);
    out["next_run_at"] = optional_json(r.next_run_at, instant_json);
    out["last_run"] = optional_json(r.last_run, summary_json);
    return out;
}

Json run_json(const Run& run)
{
    Json out = Json::object();
    // Must come before the lists are assigned, because the object keeps insertion order and the
    // summary's keys have to lead.
    put_summary(out, run.summary);
    Json transcript = Json::array();
    for (const TranscriptEntry& e : run.transcript)
        transcript.push_back(Json{{"at", instant_json(e.at)}, {"role", to_string(e.role)}, {"text", e.text}});
    out["transcript"] = std::move(transcript);
    Json screenshots = Json::array();
    for (const Screenshot& s : run.screenshots)
        screenshots.push_back(Json{{"index", s.index}, {"at", instant_json(s.at)}, {"caption", s.caption}});
    out["screenshots"] = std::move(screenshots);
    return out;
}

// ---- Reading ----

using Status = Result<void>;

// The unexpected value converts to a Result of whatever type the calling reader returns, so one
// helper serves them all.
tl::unexpected<Error> json_error(std::string message)
{
    return tl::unexpected(Error::json(std::move(message)));
}

// The found type is the JSON library's own word for it, such as null, number or array. A 5 under
// schedule gives "invalid type for `schedule`: number, expected a string".
tl::unexpected<Error> type_error(std::string_view key, const Json& value, std::string_view expected)
{
    std::string message = "invalid type for `";
    message += key;
    message += "`: ";
    message += value.type_name();
    message += ", expected ";
    message += expected;
    return json_error(std::move(message));
}

Result<std::string> read_text(std::string_view key, const Json& v)
{
    if (!v.is_string())
        return type_error(key, v, "a string");
    return v.get<std::string>();
}

// Returns the position of the text in `strings`, compared exactly, so case matters. A miss lists
// every accepted string in table order.
template <std::size_t N>
Result<std::size_t> read_variant(std::string_view key, const Json& v, const std::array<std::string_view, N>& strings)
{
    if (!v.is_string())
        return type_error(key, v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (text == strings[i])
            return i;
    std::string message = "unknown variant ";
    // dump() puts the text in quotes and escapes it, so control characters or quotes in the input
    // can't garble the message.
    message += Json(text).dump();
    message += " for `";
    message += key;
    message += "`, expected one of";
    for (std::size_t i = 0; i < N; ++i) {
        message += i == 0 ? " `" : ", `";
        message += strings[i];
        message += '`';
    }
    return json_error(std::move(message));
}

template <class Enum, std::size_t N>
Result<Enum> read_enum(std::string_view key, const Json& v, const std::array<std::string_view, N>& strings)
{
    // The cast holds because read_variant returns an index below N and the table follows the
    // enumerator order: "skip" is at 1, which is CatchUp::Skip.
    return static_cast<Enum>(TRY(read_variant(key, v, strings)));
}

Result<bool> read_bool(std::string_view key, const Json& v)
{
    if (!v.is_boolean())
        return type_error(key, v, "a boolean");
    return v.get<bool>();
}

// The parser stores non-negative integers as unsigned, negative ones as signed and anything with a
// fraction as floating point. So 4294967296 and -1 are both integers and get the out of range
// message, while 1.0 counts as the wrong type.
Result<std::uint32_t> read_u32(std::string_view key, const Json& v)
{
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // The largest value, 4294967295, is still accepted. A larger one leaves this branch
        // without returning and falls through to the range message below.
        if (n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(n);
    } else if (!v.is_number_integer()) {
        return type_error(key, v, "an unsigned 32-bit integer");
    }
    std::string message = "`";
    message += key;
    message += "` out of range: ";
    message += v.dump();
    return json_error(std::move(message));
}

// A reading of base's made a Json error that names the key.
template <class T>
Result<T> with_key(std::string_view key, base::Result<T> read)
{
    // The value is moved out of `read`, which is this function's own copy. On failure only the
    // message is carried over, since base has its own error type.
    if (read)
        return std::move(*read);
    std::string message = "`";
    message += key;
    message += "`: ";
    message += read.error().message;
    return json_error(std::move(message));
}

Result<Instant> read_instant(std::string_view key, const Json& v)
{
    if (!v.is_string())
        return type_error(key, v, "an RFC 3339 time");
    return with_key(key, base::parse_rfc3339(v.get_ref<const std::string&>()));
}

Result<types::ApprovalKind> read_approval_kind(std::string_view key, const Json& v)
{
    const std::string text = TRY(read_text(key, v));
    return with_key(key, types::parse_approval_kind(text));
}

// Null becomes an empty optional and anything else must satisfy `read`. A key that is absent never
// gets here; the record's field then simply keeps its empty default.
template <class T, class F>
Result<std::optional<T>> read_optional(std::string_view key, const Json& v, F&& read)
{
    if (v.is_null())
        return std::optional<T>();
    return std::optional<T>(TRY(read(key, v)));
}

// One bad item fails the whole list. Items are read under the list's key, so a number among
// allowed_origins is reported for `allowed_origins`, without its position.
template <class T, class F>
Result<std::vector<T>> read_list(std::string_view key, const Json& v, F&& read)
{
    if (!v.is_array())
        return type_error(key, v, "a list");
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& item : v)
        out.push_back(TRY(read(key, item)));
    return out;
}

// One known key of a record: whether it must be present, and how its value
// is stored into the record being read.
struct Field {
    // A view, not a copy: the characters must outlive the table. The tables here use string
    // literals.
    std::string_view key;
    // False lets the key be absent, in which case the record keeps its default. It doesn't by
    // itself allow null; that is up to the reader behind `read`.
    bool required;
    std::function<Status(const Json&)> read;
};

// Reads `object`'s members in their order: known keys into their fields,
// repeats of known keys refused, other keys skipped. Then names the first
// required field (in `fields` order) that did not occur.
Status read_object(const Json& object, std::string_view what, std::span<const Field> fields)
{
    if (!object.is_object())
        return type_error(what, object, "an object");
    std::vector<bool> seen(fields.size(), false);
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string_view key = it.key();
        // The parser was asked to put duplicate_mark in front of a key that had already occurred
        // in the same object. The mark is stripped before the lookup so that the key can be
        // matched and named, and a repeated unknown key matches nothing and is skipped.
        const bool repeated = !key.empty() && key.front() == base::duplicate_mark;
        if (repeated)
            key.remove_prefix(1);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key)
                continue;
            if (repeated) {
                std::string message = "duplicate field `";
                message += key;
                message += '`';
                return json_error(std::move(message));
            }
            // The value is stored at once, so a wrong value is reported in the order of the
            // document, and before a later repeat of the same key is noticed.
            TRY(fields[i].read(it.value()));
            seen[i] = true;
            break;
        }
    }
    // Runs only after every member has been read, so a bad value wins over a missing key: {"id":5}
    // complains about the type of `id`, not about the absent `name`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            std::string message = "missing field `";
            message += fields[i].key;
            message += '`';
            return json_error(std::move(message));
        }
    }
    return {};
}

// Stores `read`'s result for the field's key into `target`.
template <class T, class F>
std::function<Status(const Json&)> into(T& target, std::string_view key, F read)
{
    // The lambda holds `target` by reference and `key` as a view, so the record must stay in place
    // until read_object has finished with the table. The assignment happens only when the read
    // succeeded; otherwise the error is passed on and the target is left as it was.
    return [&target, key, read](const Json& v) -> Status {
        target = TRY(read(key, v));
        return {};
    };
}

auto text_reader = [](std::string_view k, const Json& v) { return read_text(k, v); };
auto instant_reader = [](std::string_view k, const Json& v) { return read_instant(k, v); };
auto optional_text_reader = [](std::string_view k, const Json& v) {
    return read_optional<std::string>(k, v, text_reader);
};
auto optional_instant_reader = [](std::string_view k, const Json& v) {
    return read_optional<Instant>(k, v, instant_reader);
};

// The summary's seven fields, appended to `fields`.
void summary_fields(RunSummary& s, std::vector<Field>& fields)
{
    // The order of these calls decides which absent key is reported first: id, routine_id, status,
    // started_at. The other three may be absent or null.
    fields.push_back({"id", true, into(s.id, "id", text_reader)});
    fields.push_back({"routine_id", true, into(s.routine_id, "routine_id", text_reader)});
    fields.push_back({"status", true, into(s.status, "status", [](std::string_view k, const Json& v) {
                          return read_enum<RunStatus>(k, v, run_status_strings);
                      })});
    fields.push_back({"started_at", true, into(s.started_at, "started_at", instant_reader)});
    fields.push_back({"finished_at", false, into(s.finished_at, "finished_at", optional_instant_reader)});
    fields.push_back({"summary", false, into(s.summary, "summary", optional_text_reader)});
    fields.push_back({"error", false, into(s.error, "error", optional_text_reader)});
}

// `key` is the name under which the summary stands in its parent, `last_run` for a routine. It
// appears only if the value isn't an object; errors inside the summary name the inner key alone.
Result<RunSummary> read_summary(std::string_view key, const Json& v)
{
    RunSummary s;
    std::vector<Field> fields;
    summary_fields(s, fields);
    TRY(read_object(v, key, fields));
    return s;
}

Result<TranscriptEntry> read_entry(std::string_view key, const Json& v)
{
    TranscriptEntry e;
    const Field fields[] = {
        {"at", true, into(e.at, "at", instant_reader)},
        {"role", true,
         into(e.role, "role",
              [](std::string_view k, const Json& j) { return read_enum<TranscriptRole>(k, j, role_strings); })},
        {"text", true, into(e.text, "text", text_reader)},
    };
    // The table writes into the local `e`, which is returned only once every field has been read.
    TRY(read_object(v, key, fields));
    return e;
}

Result<Screenshot> read_screenshot(std::string_view key, const Json& v)
{
    Screenshot s;
    const Field fields[] = {
        {"index", true, into(s.index, "index", [](std::string_view k, const Json& j) { return read_u32(k, j); })},
        {"at", true, into(s.at, "at", instant_reader)},
        {"caption", true, into(s.caption, "caption", text_reader)},
    };
    TRY(read_object(v, key, fields));
    return s;
}

// Asks for marked duplicates, which read_object relies on to refuse them. A syntax error keeps the
// parser's message and becomes a scheduler Json error.
Result<Json> parse(std::string_view text)
{
    auto value = base::parse_ordered_json(text, base::DuplicateKeys::mark);
    if (!value)
        return json_error(std::move(value).error().message);
    return std::move(*value);
}

}  // namespace

std::string_view to_string(RunStatus status)
{
    return string_of(status, run_status_strings);
}

std::string_view to_string(CatchUp catch_up)
{
    return string_of(catch_up, catch_up_strings);
}

std::string_view to_string(TranscriptRole role)
{
    return string_of(role, role_strings);
}

std::string_view to_string(Agent agent)
{
    return string_of(agent, agent_strings);
}

std::string_view display_name(RunStatus status)
{
    return string_of(status, run_status_names);
}

// Names the active states one by one, so a status added to RunStatus counts as final until it is
// listed here.
bool is_active(RunStatus status)
{
    return status == RunStatus::Queued || status == RunStatus::Running || status == RunStatus::WaitingApproval;
}

namespace {

// Leaves every field the kind doesn't use at its default. Error's equality compares all fields, so
// two errors of one kind with the same details compare equal.
Error error_of(Error::Kind kind, std::string detail = {})
{
    Error error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

}  // namespace

Error Error::sqlite(std::string message)
{
    return error_of(Kind::Sqlite, std::move(message));
}

Error Error::json(std::string message)
{
    return error_of(Kind::Json, std::move(message));
}

Error Error::filesystem(std::error_code code, std::string message)
{
    // The code is kept beside the text for callers that need to examine it; message() prints only
    // the text.
    Error error = error_of(Kind::Filesystem, std::move(message));
    error.file_error = code;
    return error;
}

Error Error::not_found(std::string what)
{
    return error_of(Kind::NotFound, std::move(what));
}

Error Error::already_answered()
{
    return error_of(Kind::AlreadyAnswered);
}

Error Error::invalid_transition(RunStatus from, RunStatus to)
{
    Error error = error_of(Kind::InvalidTransition);
    error.from = from;
    error.to = to;
    return error;
}

Error Error::invalid_cron(std::string message)
{
    return error_of(Kind::InvalidCron, std::move(message));
}

Error Error::unsupported_version(std::int64_t version)
{
    Error error = error_of(Kind::UnsupportedVersion);
    error.version = version;
    return error;
}

Error Error::poisoned()
{
    return error_of(Kind::Poisoned);
}

Error Error::shut_down()
{
    return error_of(Kind::ShutDown);
}

Error Error::invalid_input(std::string message)
{
    return error_of(Kind::InvalidInput, std::move(message));
}

std::string Error::message() const
{
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a kind is added.
    switch (kind) {
    case Kind::Sqlite:
        return "sqlite: " + detail;
    case Kind::Json:
        return "json: " + detail;
    case Kind::Filesystem:
        return "filesystem: " + detail;
    case Kind::NotFound:
        return "not found: " + detail;
    case Kind::AlreadyAnswered:
        return "approval already answered";
    case Kind::InvalidTransition: {
        // Uses the member names, not the JSON strings: "invalid status transition: Queued ->
        // WaitingApproval".
        std::string text = "invalid status transition: ";
        text += display_name(from);
        text += " -> ";
        text += display_name(to);
        return text;
    }
    case Kind::InvalidCron:
        return "invalid cron: " + detail;
    case Kind::UnsupportedVersion:
        return "unsupported database version: " + std::to_string(version);
    case Kind::Poisoned:
        return "internal lock poisoned";
    case Kind::ShutDown:
        return "scheduler is shut down";
    case Kind::InvalidInput:
        return "invalid input: " + detail;
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "unknown error";
}

std::string to_json(const Routine& routine)
{
    return base::to_json_text(routine_json(routine));
}

std::string to_json(const RunSummary& summary)
{
    return base::to_json_text(summary_json(summary));
}

std::string to_json(const Run& run)
{
    return base::to_json_text(run_json(run));
}

// run_id is written as null when the approval belongs to no run; an empty origin is written as ""
// and not as null.
std::string to_json(const Approval& a)
{
    Json out = Json::object();
    out["id"] = a.id;
    out["kind"] = types::to_string(a.kind);
    out["origin"] = a.origin;
    out["summary"] = a.summary;
    out["requested_by"] = a.requested_by;
    out["created_at"] = instant_json(a.created_at);
    out["run_id"] = optional_json(a.run_id, [](const std::string& t) { return t; });
    return base::to_json_text(out);
}

Result<Routine> routine_from_json(std::string_view text)
{
    const Json value = TRY(parse(text));
    Routine r;  // a missing catch_up stays RunOnce
    // Table order decides which missing key is named first, while the document may give its keys
    // in any order. catch_up may be absent but not null, because its reader insists on a string;
    // schedule, next_run_at and last_run accept both.
    const Field fields[] = {
        {"id", true, into(r.id, "id", text_reader)},
        {"name", true, into(r.name, "name", text_reader)},
        {"prompt", true, into(r.prompt, "prompt", text_reader)},
        {"agent", true,
         into(r.agent, "agent",
              [](std::string_view k, const Json& v) { return read_enum<Agent>(k, v, agent_strings); })},
        {"schedule", false, into(r.schedule, "schedule", optional_text_reader)},
        {"allowed_origins", true,
         into(r.allowed_origins, "allowed_origins",
              [](std::string_view k, const Json& v) { return read_list<std::string>(k, v, text_reader); })},
        {"require_approval", true,
         into(r.require_approval, "require_approval",
              [](std::string_view k, const Json& v) { return read_bool(k, v); })},
        {"enabled", true,
         into(r.enabled, "enabled", [](std::string_view k, const Json& v) { return read_bool(k, v); })},
        {"catch_up", false,
         into(r.catch_up, "catch_up",
              [](std::string_view k, const Json& v) { return read_enum<CatchUp>(k, v, catch_up_strings); })},
        {"next_run_at", false, into(r.next_run_at, "next_run_at", optional_instant_reader)},
        {"last_run", false,
         into(r.last_run, "last_run",
              [](std::string_view k, const Json& v) { return read_optional<RunSummary>(k, v, read_summary); })},
    };
    TRY(read_object(value, "routine", fields));
    return r;
}

Result<Run> run_from_json(std::string_view text)
{
    const Json value = TRY(parse(text));
    Run run;
    // The lists come first so that a missing one is named before a missing
    // summary key.
    std::vector<Field> fields = {
        {"transcript", true,
         into(run.transcript, "transcript",
              [](std::string_view k, const Json& v) { return read_list<TranscriptEntry>(k, v, read_entry); })},
        {"screenshots", true,
         into(run.screenshots, "screenshots",
              [](std::string_view k, const Json& v) { return read_list<Screenshot>(k, v, read_screenshot); })},
    };
    // Appends the summary's keys to the same table, which reads the flat object in one pass.
    // {"id":"r"} therefore fails on `transcript`, not on `routine_id`.
    summary_fields(run.summary, fields);
    TRY(read_object(value, "run", fields));
    return run;
}

Result<Approval> approval_from_json(std::string_view text)
{
    const Json value = TRY(parse(text));
    Approval a;
    // Only run_id is optional. An origin must be present even though it may be an empty string.
    const Field fields[] = {
        {"id", true, into(a.id, "id", text_reader)},
        {"kind", true, into(a.kind, "kind", read_approval_kind)},
        {"origin", true, into(a.origin, "origin", text_reader)},
        {"summary", true, into(a.summary, "summary", text_reader)},
        {"requested_by", true, into(a.requested_by, "requested_by", text_reader)},
        {"created_at", true, into(a.created_at, "created_at", instant_reader)},
        {"run_id", false, into(a.run_id, "run_id", optional_text_reader)},
    };
    TRY(read_object(value, "approval", fields));
    return a;
}

}  // namespace tavelin::scheduler

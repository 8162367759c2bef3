/*
 * Turns one line of JSON into one call on the routine service and the outcome into one JSON event.
 * routine_line() parses the line, looks its "op" up in a table of handlers and runs the handler,
 * which reads its arguments with the *_arg helpers and writes the result with the *_json helpers.
 * A bad argument is thrown as BadArgument and becomes a refused line, while the service's own
 * RoutineError becomes a "routine_error" event. The only state kept between lines is the handler
 * table, which does not change once built.
 */
#include "tests/support/routine_lines.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/time.h"
#include "tests/support/core_events_printer.h"

namespace tavelin::test {

namespace {

using Json = nlohmann::ordered_json;
using namespace tavelin::bindings;

// An argument that is missing or of the wrong type; the line is refused.
struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Records out, as the routine store writes them ----

Json time_json(const Timestamp& t)
{
    // The two parts are added as one duration before the cast, which drops whatever is finer than
    // the system clock's tick.
    auto since_epoch = std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds);
    return base::rfc3339_utc(base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(since_epoch)));
}

// An absent value is written as null, so its key is still present in the record.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F&& write)
{
    return value ? Json(write(*value)) : Json(nullptr);
}

// A named function, because optional_json() needs something to call and a constructor cannot be
// passed.
Json text_json(const std::string& text)
{
    return text;
}

// The interface's enumerations count from 1.
const char* status_name(FfiRunStatus status)
{
    // The order must follow the enumeration: value 1 gives names[0], "queued", and value 7 gives
    // names[6], "missed".
    constexpr std::array<const char*, 7> names = {"queued",    "running", "waiting_approval", "succeeded", "failed",
                                                  "cancelled", "missed"};
    // A value of 0 wraps round to the largest size_t when 1 is taken away, so at() throws
    // std::out_of_range for it, as for a value past the end.
    return names.at(static_cast<std::size_t>(status) - 1);
}

const char* catch_up_name(FfiCatchUp catch_up)
{
    // Any value other than Skip is written as "run_once".
    return catch_up == FfiCatchUp::Skip ? "skip" : "run_once";
}

const char* role_name(FfiTranscriptRole role)
{
    // Again in the enumeration's order, from value 1 for "agent" to value 4 for "system".
    constexpr std::array<const char*, 4> names = {"agent", "tool", "user", "system"};
    return names.at(static_cast<std::size_t>(role) - 1);
}

Json summary_json(const FfiRunSummary& s)
{
    // The ordered JSON type keeps the keys in the order written here, so the printed text is
    // stable from run to run.
    return Json{{"id", s.id},
                {"routine_id", s.routineId},
                {"status", status_name(s.status)},
                {"started_at", time_json(s.startedAt)},
                {"finished_at", optional_json(s.finishedAt, time_json)},
                {"summary", optional_json(s.summary, text_json)},
                {"error", optional_json(s.error, text_json)}};
}

Json routine_json(const FfiRoutine& r)
{
    // last_run nests a whole summary record, or null when the routine has none.
    return Json{{"id", r.id},
                {"name", r.name},
                {"prompt", r.prompt},
                {"agent", kind_name(r.agent)},
                {"schedule", optional_json(r.schedule, text_json)},
                {"allowed_origins", r.allowedOrigins},
                {"require_approval", r.requireApproval},
                {"enabled", r.enabled},
                {"catch_up", catch_up_name(r.catchUp)},
                {"next_run_at", optional_json(r.nextRunAt, time_json)},
                {"last_run", optional_json(r.lastRun, summary_json)}};
}

// A run is its summary's fields at the top level, followed by the transcript and the screenshots.
// The screenshots carry no image data; the "screenshot_png" operation fetches that by run id and
// index.
Json run_json(const FfiRun& run)
{
    Json out = summary_json(run.summary);
    Json transcript = Json::array();
    for (const FfiTranscriptEntry& e : run.transcript)
        transcript.push_back(Json{{"at", time_json(e.at)}, {"role", role_name(e.role)}, {"text", e.text}});
    out["transcript"] = std::move(transcript);
    Json screenshots = Json::array();
    for (const FfiScreenshot& s : run.screenshots)
        screenshots.push_back(Json{{"index", s.index}, {"at", time_json(s.at)}, {"caption", s.caption}});
    out["screenshots"] = std::move(screenshots);
    return out;
}

Json approval_json(const FfiRoutineApproval& a)
{
    return Json{{"id", a.id},
                {"kind", wire_name(a.kind)},
                {"origin", a.origin},
                {"summary", a.summary},
                {"requested_by", a.requestedBy},
                {"created_at", time_json(a.createdAt)},
                {"run_id", optional_json(a.runId, text_json)}};
}

// Starts from an explicit array, so an empty list is written as [] and not as null.
template <class T, class F>
Json list_json(const std::vector<T>& items, F&& write)
{
    Json out = Json::array();
    for (const T& item : items)
        out.push_back(write(item));
    return out;
}

// ---- Arguments in ----

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    // The encoder takes characters, so the bytes are viewed as such without a copy.
    return base::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `key` serves only to name the argument in the refusal, as in "png is not base64".
std::vector<std::uint8_t> from_base64(std::string_view key, std::string_view text)
{
    const std::optional<std::string> bytes = base::decode_base64(text);
    if (!bytes)
        throw BadArgument(std::string(key) + " is not base64");
    return {bytes->begin(), bytes->end()};
}

// Returns a reference into `args`, valid only as long as `args` is. A key that is present with
// null is found, and is left to the caller's type check to refuse.
const nlohmann::json& field(const nlohmann::json& args, const char* key)
{
    auto found = args.find(key);
    if (found == args.end())
        throw BadArgument(std::string(key) + " is missing");
    return *found;
}

std::string text_arg(const nlohmann::json& args, const char* key)
{
    const auto& value = field(args, key);
    if (!value.is_string())
        throw BadArgument(std::string(key) + " must be a string");
    return value.get<std::string>();
}

// A missing key and an explicit null both mean no value. Anything else must be a string, or
// text_arg() refuses it.
std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key)
{
    auto found = args.find(key);
    if (found == args.end() || found->is_null())
        return std::nullopt;
    return text_arg(args, key);
}

bool bool_arg(const nlohmann::json& args, const char* key)
{
    const auto& value = field(args, key);
    if (!value.is_boolean())
        throw BadArgument(std::string(key) + " must be true or false");
    return value.get<bool>();
}

std::uint32_t u32_arg(const nlohmann::json& args, const char* key)
{
    const auto& value = field(args, key);
    // Negative numbers and fractions are not held as unsigned, so -1 and 1.5 fail the first test.
    // The range is checked at 64 bits before the cast, which would turn 4294967296 into 0.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
        throw BadArgument(std::string(key) + " must be a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Reads the fields from the nested "draft" object, not from the line itself. The first bad field
// throws, so the service never sees a partly read draft.
FfiRoutineDraft draft_arg(const nlohmann::json& args)
{
    const auto& draft = field(args, "draft");
    if (!draft.is_object())
        throw BadArgument("draft must be an object");
    FfiRoutineDraft out;
    out.id = optional_text_arg(draft, "id");
    out.name = text_arg(draft, "name");
    out.prompt = text_arg(draft, "prompt");
    auto agent = agent_kind_named(text_arg(draft, "agent"));
    if (!agent)
        throw BadArgument("agent is claude, codex, copilot or grok");
    out.agent = *agent;
    out.schedule = optional_text_arg(draft, "schedule");
    const auto& origins = field(draft, "allowed_origins");
    if (!origins.is_array())
        throw BadArgument("allowed_origins must be a list of strings");
    // An empty list is accepted, while one entry that is not a string refuses the whole draft.
    for (const auto& origin : origins) {
        if (!origin.is_string())
            throw BadArgument("allowed_origins must be a list of strings");
        out.allowedOrigins.push_back(origin.get<std::string>());
    }
    out.requireApproval = bool_arg(draft, "require_approval");
    out.enabled = bool_arg(draft, "enabled");
    // Only a missing catch_up falls back to "run_once". An explicit null counts as contained and
    // is refused by text_arg(), unlike a null id or schedule.
    std::string catch_up = draft.contains("catch_up") ? text_arg(draft, "catch_up") : "run_once";
    if (catch_up != "run_once" && catch_up != "skip")
        throw BadArgument("catch_up is run_once or skip");
    out.catchUp = catch_up == "skip" ? FfiCatchUp::Skip : FfiCatchUp::RunOnce;
    return out;
}

using Call = std::function<Json(RoutineServiceProtocol&, const nlohmann::json&)>;

// The keys are the "op" names a line may use. Each handler returns the event's "result", and lets
// its exceptions pass to routine_line().
const std::map<std::string, Call, std::less<>>& calls()
{
    // Built on the first call and shared by the later ones.
    static const std::map<std::string, Call, std::less<>> table = {
        {"add_screenshot",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             // C++ leaves the order in which arguments are evaluated open, so when several are
             // bad, which one the refusal names is not fixed.
             return Json(s.addScreenshot(text_arg(a, "run_id"), from_base64("png", text_arg(a, "png")),
                                         text_arg(a, "caption")));
         }},
        {"answer_approval",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             s.answerApproval(text_arg(a, "id"), bool_arg(a, "approve"));
             // An operation that returns nothing answers with a null result, so a success event
             // still has its "result" key.
             return Json(nullptr);
         }},
        {"cancel_run", [](RoutineServiceProtocol& s,
                          const nlohmann::json& a) { return summary_json(s.cancelRun(text_arg(a, "id"))); }},
        {"delete_routine",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             s.deleteRoutine(text_arg(a, "id"));
             return Json(nullptr);
         }},
        {"get_routine", [](RoutineServiceProtocol& s,
                           const nlohmann::json& a) { return routine_json(s.getRoutine(text_arg(a, "id"))); }},
        {"get_run",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) { return run_json(s.getRun(text_arg(a, "id"))); }},
        {"list_routines",
         [](RoutineServiceProtocol& s, const nlohmann::json&) { return list_json(s.listRoutines(), routine_json); }},
        {"list_runs",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             // limit is required; routine_id may be left out or null.
             return list_json(s.listRuns(u32_arg(a, "limit"), optional_text_arg(a, "routine_id")), summary_json);
         }},
        {"pending_approvals", [](RoutineServiceProtocol& s,
                                 const nlohmann::json&) { return list_json(s.pendingApprovals(), approval_json); }},
        {"run_now", [](RoutineServiceProtocol& s,
                       const nlohmann::json& a) { return summary_json(s.runNow(text_arg(a, "routine_id"))); }},
        {"save_routine",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) { return routine_json(s.saveRoutine(draft_arg(a))); }},
        {"screenshot_png",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             return Json(base64(s.screenshotPng(text_arg(a, "run_id"), u32_arg(a, "index"))));
         }},
        {"set_enabled",
         [](RoutineServiceProtocol& s, const nlohmann::json& a) {
             return routine_json(s.setEnabled(text_arg(a, "id"), bool_arg(a, "enabled")));
         }},
        {"start", [](RoutineServiceProtocol& s, const nlohmann::json&) { return list_json(s.start(), summary_json); }},
        {"stop",
         [](RoutineServiceProtocol& s, const nlohmann::json&) {
             s.stop();
             return Json(nullptr);
         }},
    };
    return table;
}

const char* variant_name(const RoutineError::Value& value)
{
    // Indexed by the variant's position, which counts from 0, so the names must keep the order of
    // the alternatives in RoutineError::Value.
    constexpr std::array<const char*, 4> names = {"NotFound", "Conflict", "Invalid", "Storage"};
    return names.at(value.index());
}

}  // namespace

// Lines that are not JSON, have no string "op" or name an unknown operation are refused before the
// service is touched.
Json routine_line(RoutineServiceProtocol& service, std::string_view line)
{
    auto parsed = base::parse_json(line);
    if (!parsed)
        return refused_line("not a JSON line: " + parsed.error().message);
    if (!parsed->is_object() || !parsed->contains("op") || !(*parsed)["op"].is_string())
        return refused_line("a line is an object {\"op\":NAME,...}");
    std::string op = (*parsed)["op"].get<std::string>();
    auto call = calls().find(op);
    if (call == calls().end())
        return refused_line("no routine operation " + op);
    try {
        // The handler runs while the event is being built, so a throw leaves no half-made event.
        // Exceptions other than the two types caught below pass on to the caller.
        return Json{{"event", "routine"}, {"op", op}, {"result", call->second(service, *parsed)}};
    } catch (const BadArgument& e) {
        // For example, {"op":"get_run"} is refused with "get_run: id is missing".
        return refused_line(op + ": " + e.what());
    } catch (const RoutineError& e) {
        // Here the arguments were readable and the service itself failed the call, so the event
        // carries the kind of error and its message.
        return Json{
            {"event", "routine_error"}, {"op", op}, {"variant", variant_name(e.value())}, {"message", e.message()}};
    }
}

}  // namespace tavelin::test

/*
 * Checks the JSON form of the scheduler's records and the wording of its errors. The writing tests
 * compare whole strings, so key order, nulls and number formats are all pinned, and then read the
 * text back to prove that nothing is lost. The reading tests start from a small valid document and
 * spoil or extend one thing at a time, comparing the full message on failure. Most tests are
 * tables of cases run in a loop, so a new case is usually just one more row.
 */
#include "core/scheduler/records.h"

#include <gtest/gtest.h>

#include "core/scheduler/test_time.h"

namespace tavelin::scheduler {
namespace {

// Designated initialisers that leave fields out warn with g++ 12, so records
// are made by changing a default one.
template <class T, class F>
T with(F&& change)
{
    T value{};
    change(value);
    return value;
}

// A finished run with every optional field filled. It is checked twice, nested as a routine's
// last_run and written alone, so changing a value here means changing both expected texts.
RunSummary finished_summary()
{
    return with<RunSummary>([](RunSummary& s) {
        s.id = "r-1";
        s.routine_id = "daily";
        s.status = RunStatus::Failed;
        s.started_at = at("2025-03-01T08:00:00Z");
        s.finished_at = at("2025-03-01T08:00:00.120Z");
        s.summary = "boom";
        s.error = "boom";
    });
}

Routine named(std::string id, std::string name, std::string prompt, Agent agent)
{
    // The captures are references and the strings are moved from them. That works because `with`
    // calls the lambda once, before this function returns.
    return with<Routine>([&](Routine& r) {
        r.id = std::move(id);
        r.name = std::move(name);
        r.prompt = std::move(prompt);
        r.agent = agent;
    });
}

TEST(RecordsTest, RoutinesAreWrittenWithEveryKeyInOrder)
{
    struct Case {
        const char* name;
        Routine routine;
        std::string_view json;
    };
    const Case cases[] = {
        {"no schedule, no run", named("a", "Check", "Look", Agent::Claude),
         R"({"id":"a","name":"Check","prompt":"Look","agent":"claude","schedule":null,"allowed_origins":[],)"
         R"("require_approval":false,"enabled":false,"catch_up":"run_once","next_run_at":null,"last_run":null})"},
        {"everything set", with<Routine>([](Routine& r) {
             r = named("b", "Mail", "Read mail", Agent::Grok);
             r.schedule = "0 8 * * *";
             r.allowed_origins = {"https://mail.example", "https://example.org"};
             r.require_approval = true;
             r.enabled = true;
             r.catch_up = CatchUp::Skip;
             // Given with an offset on purpose: 09:00 at +01:00 is expected in the output as
             // 08:00Z.
             r.next_run_at = at("2025-03-01T09:00:00+01:00");
             r.last_run = finished_summary();
         }),
         R"({"id":"b","name":"Mail","prompt":"Read mail","agent":"grok","schedule":"0 8 * * *",)"
         R"("allowed_origins":["https://mail.example","https://example.org"],"require_approval":true,"enabled":true,)"
         R"("catch_up":"skip","next_run_at":"2025-03-01T08:00:00Z","last_run":{"id":"r-1","routine_id":"daily",)"
         R"("status":"failed","started_at":"2025-03-01T08:00:00Z","finished_at":"2025-03-01T08:00:00.120Z",)"
         R"("summary":"boom","error":"boom"}})"},
        {"control and non-ASCII text, invalid UTF-8 repaired",
         named("c\x01", "Caf\xC3\xA9 \"q\" \\ \t\n\r\b\f\x7F", "bad \xFF byte", Agent::Codex),
         "{\"id\":\"c\\u0001\",\"name\":\"Caf\xC3\xA9 \\\"q\\\" \\\\ \\t\\n\\r\\b\\f\x7F\",\"prompt\":\"bad "
         "\xEF\xBF\xBD byte\",\"agent\":\"codex\",\"schedule\":null,\"allowed_origins\":[],\"require_approval\":false,"
         "\"enabled\":false,\"catch_up\":\"run_once\",\"next_run_at\":null,\"last_run\":null}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = to_json(c.routine);
        EXPECT_EQ(json, c.json);
        const auto back = routine_from_json(json);
        // Stops the test before a failed result is dereferenced, and prints the reader's reason.
        ASSERT_TRUE(back) << back.error().message();
        // Compares the texts and not the records: the byte FF was replaced while writing, so the
        // record read back can't equal the original one. Writing it a second time must change
        // nothing more.
        EXPECT_EQ(to_json(*back), json);
    }
}

TEST(RecordsTest, RunsAreFlatWithTheirListsLast)
{
    struct Case {
        const char* name;
        // The qualification is needed because a TEST body is a member of a class derived from
        // testing::Test, which has a member function named Run that would hide the record type.
        scheduler::Run run;
        std::string_view json;
    };
    // Builds a run with only the required summary fields, so that finished_at, summary and error
    // are expected as null.
    auto run_of = [](RunStatus status, std::string_view started) {
        return with<scheduler::Run>([&](scheduler::Run& run) {
            run.summary.id = "r";
            run.summary.routine_id = "x";
            run.summary.status = status;
            run.summary.started_at = at(started);
        });
    };
    const Case cases[] = {
        {"queued, empty lists", run_of(RunStatus::Queued, "2025-03-01T08:00:00.000001Z"),
         R"({"id":"r","routine_id":"x","status":"queued","started_at":"2025-03-01T08:00:00.000001Z",)"
         R"("finished_at":null,"summary":null,"error":null,"transcript":[],"screenshots":[]})"},
        {"with lines and pictures", with<scheduler::Run>([&](scheduler::Run& run) {
             run = run_of(RunStatus::WaitingApproval, "2025-03-01T08:00:00.000000001Z");
             // One line for each role, so all four role strings are written and read.
             run.transcript = {{at("2025-03-01T08:00:01Z"), TranscriptRole::Agent, "hi"},
                               {at("2025-03-01T08:00:02Z"), TranscriptRole::Tool, "click"},
                               {at("2025-03-01T08:00:03Z"), TranscriptRole::User, "ok"},
                               {at("2025-03-01T08:00:04Z"), TranscriptRole::System, "Waiting for approval: x"}};
             // Covers both ends of the index range; 4294967295 is the largest 32-bit value and
             // must survive the round trip. The second caption is empty and must stay an empty
             // string.
             run.screenshots = {{0, at("2025-03-01T08:00:05Z"), "page"}, {4294967295u, at("2025-03-01T08:00:06Z"), ""}};
         }),
         R"({"id":"r","routine_id":"x","status":"waiting_approval","started_at":"2025-03-01T08:00:00.000000001Z",)"
         R"("finished_at":null,"summary":null,"error":null,"transcript":[)"
         R"({"at":"2025-03-01T08:00:01Z","role":"agent","text":"hi"},)"
         R"({"at":"2025-03-01T08:00:02Z","role":"tool","text":"click"},)"
         R"({"at":"2025-03-01T08:00:03Z","role":"user","text":"ok"},)"
         R"({"at":"2025-03-01T08:00:04Z","role":"system","text":"Waiting for approval: x"}],"screenshots":[)"
         R"({"index":0,"at":"2025-03-01T08:00:05Z","caption":"page"},)"
         R"({"index":4294967295,"at":"2025-03-01T08:00:06Z","caption":""}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.run), c.json);
        const auto back = run_from_json(c.json);
        ASSERT_TRUE(back) << back.error().message();
        // Here the records themselves can be compared, since their text is valid UTF-8 and nothing
        // is repaired on the way out.
        EXPECT_EQ(*back, c.run);
    }
    // A summary on its own has the same seven keys, without the two lists a run adds.
    EXPECT_EQ(to_json(finished_summary()),
              R"({"id":"r-1","routine_id":"daily","status":"failed","started_at":"2025-03-01T08:00:00Z",)"
              R"("finished_at":"2025-03-01T08:00:00.120Z","summary":"boom","error":"boom"})");
}

TEST(RecordsTest, ApprovalsAreWrittenWithEveryKeyInOrder)
{
    struct Case {
        Approval approval;
        std::string_view json;
    };
    // The fields are given by position, so these rows depend on the order of Approval's members.
    // Between them they cover an empty and a filled origin, and a run_id that is absent and one
    // that is set. The half second in the second row is written with three digits, as .500.
    const Case cases[] = {
        {{"p", types::ApprovalKind::SubmitForm, "", "Send the form", "routine:Mail", at("2025-03-01T08:00:00Z"),
          std::nullopt},
         R"({"id":"p","kind":"submit_form","origin":"","summary":"Send the form","requested_by":"routine:Mail",)"
         R"("created_at":"2025-03-01T08:00:00Z","run_id":null})"},
        {{"q", types::ApprovalKind::Login, "https://a.example", "Sign in", "routine:Mail via agent",
          at("2025-03-01T08:00:00.5Z"), "r"},
         R"({"id":"q","kind":"login","origin":"https://a.example","summary":"Sign in",)"
         R"("requested_by":"routine:Mail via agent","created_at":"2025-03-01T08:00:00.500Z","run_id":"r"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json(c.approval), c.json);
        const auto back = approval_from_json(c.json);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.approval);
    }
}

// Exactly the seven keys a routine must have, without braces so that routine_with can add more.
// The length matters: these 110 characters plus two braces and " x" put the stray x at column 114,
// the number the trailing text case expects.
constexpr std::string_view minimal_routine_keys =
    R"("id":"a","name":"n","prompt":"p","agent":"claude","allowed_origins":[],"require_approval":false,"enabled":true)";

// `extra` goes in just before the closing brace, so it must be empty or begin with a comma.
std::string routine_with(std::string_view extra)
{
    std::string text = "{";
    text += minimal_routine_keys;
    text += extra;
    text += "}";
    return text;
}

// Everything here must be accepted: absent optional keys, unknown keys with nested values, unknown
// keys given twice, and known keys in another order or set to null.
TEST(RecordsTest, RoutineReadingKeepsKnownKeysAndSkipsOthers)
{
    struct Case {
        const char* name;
        std::string text;
        CatchUp catch_up;
    };
    const Case cases[] = {
        {"catch_up missing reads as run_once", routine_with(""), CatchUp::RunOnce},
        {"an extra key is dropped", routine_with(R"(,"colour":{"deep":[1,{"x":null}]},"catch_up":"skip")"),
         CatchUp::Skip},
        {"an unknown key repeated is fine", routine_with(R"(,"extra":1,"extra":2)"), CatchUp::RunOnce},
        {"keys in any order",
         R"({"enabled":true,"catch_up":"skip","allowed_origins":[],"agent":"claude","prompt":"p",)"
         R"("require_approval":false,"name":"n","id":"a","next_run_at":null,"schedule":null,"last_run":null})",
         CatchUp::Skip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routine = routine_from_json(c.text);
        ASSERT_TRUE(routine) << routine.error().message();
        EXPECT_EQ(routine->catch_up, c.catch_up);
        Routine expected = named("a", "n", "p", Agent::Claude);
        expected.enabled = true;
        expected.catch_up = c.catch_up;
        // Comparing the whole record also proves that schedule, next_run_at and last_run are
        // empty, whether their keys were absent or null.
        EXPECT_EQ(*routine, expected);
        // An unknown key isn't kept anywhere, so it is gone once the routine is written again.
        EXPECT_EQ(to_json(*routine).find("colour"), std::string::npos);
    }
}

// Each document is refused for one expected reason, and the whole message is compared. That fixes
// not only what is refused but also which fault is named when a document has several.
TEST(RecordsTest, ReadingRefusesBrokenDocumentsWithTheReason)
{
    struct Case {
        const char* name;
        std::string text;
        std::string_view message;
    };
    // The four required summary keys with valid values and no braces, so a run case can add its
    // lists and a single fault. It is a std::string so that the rows can join it with + to
    // literals.
    const std::string run_summary_keys =
        R"("id":"r","routine_id":"x","status":"running","started_at":"2025-03-01T08:00:00Z")";
    // Two rows hold more than one gap: {"enabled":true} lacks six required keys and must name
    // `id`, the first in the reader's table, and the bad last run must name `routine_id`, the
    // first key its summary lacks. The null row shows that catch_up may be left out but not set to
    // null.
    const Case routines[] = {
        {"name twice", routine_with(R"(,"name":"m")"), "json: duplicate field `name`"},
        {"agent missing",
         R"({"id":"a","name":"n","prompt":"p","allowed_origins":[],"require_approval":false,"enabled":true})",
         "json: missing field `agent`"},
        {"first missing key in table order", R"({"enabled":true})", "json: missing field `id`"},
        {"catch_up null", routine_with(R"(,"catch_up":null)"),
         "json: invalid type for `catch_up`: null, expected a string"},
        {"enumeration compared exactly", routine_with(R"(,"catch_up":"Skip")"),
         "json: unknown variant \"Skip\" for `catch_up`, expected one of `run_once`, `skip`"},
        {"unknown agent",
         R"({"id":"a","name":"n","prompt":"p","agent":"gemini","allowed_origins":[],)"
         R"("require_approval":false,"enabled":true})",
         "json: unknown variant \"gemini\" for `agent`, expected one of `claude`, `codex`, `copilot`, `grok`"},
        {"wrong type", routine_with(R"(,"schedule":5)"),
         "json: invalid type for `schedule`: number, expected a string"},
        {"not RFC 3339", routine_with(R"(,"next_run_at":"2025-03-01 08:00")"),
         "json: `next_run_at`: \"2025-03-01 08:00\" is not an RFC 3339 time: expected YYYY-MM-DDTHH:MM:SS"},
        {"trailing text", routine_with("") + " x",
         "json: parse error at line 1, column 114: syntax error while parsing value - invalid literal; last read: "
         "'\"enabled\":true} x'; expected end of input"},
        {"not an object", "[]", "json: invalid type for `routine`: array, expected an object"},
        {"a bad last run", routine_with(R"(,"last_run":{"id":"r"})"), "json: missing field `routine_id`"},
    };
    for (const Case& c : routines) {
        SCOPED_TRACE(c.name);
        const auto routine = routine_from_json(c.text);
        // Must come first, because error() may only be asked of a failed result. An assertion also
        // ends the whole test, so the tables after this one don't run then.
        ASSERT_FALSE(routine);
        EXPECT_EQ(routine.error().kind, Error::Kind::Json);
        EXPECT_EQ(routine.error().message(), c.message);
    }

    // The first three rows fix the order in which missing keys are named: the lists, then the
    // summary's keys. The index rows separate two kinds of refusal: 4294967296 and -1 are integers
    // out of range, while 1.0 is the wrong type even though its value is whole. The repeated
    // `text` shows that duplicates are also found in objects inside a list.
    const Case runs[] = {
        {"without transcript", "{" + run_summary_keys + R"(,"screenshots":[]})", "json: missing field `transcript`"},
        {"lists are named before summary keys", R"({"id":"r"})", "json: missing field `transcript`"},
        {"then the summary keys", R"({"id":"r","transcript":[],"screenshots":[]})", "json: missing field `routine_id`"},
        {"Queued is not a status",
         R"({"id":"r","routine_id":"x","status":"Queued","started_at":"2025-03-01T08:00:00Z","transcript":[],)"
         R"("screenshots":[]})",
         "json: unknown variant \"Queued\" for `status`, expected one of `queued`, `running`, `waiting_approval`, "
         "`succeeded`, `failed`, `cancelled`, `missed`"},
        {"canceled is not a status",
         R"({"id":"r","routine_id":"x","status":"canceled","started_at":"2025-03-01T08:00:00Z","transcript":[],)"
         R"("screenshots":[]})",
         "json: unknown variant \"canceled\" for `status`, expected one of `queued`, `running`, `waiting_approval`, "
         "`succeeded`, `failed`, `cancelled`, `missed`"},
        {"index out of range",
         "{" + run_summary_keys +
             R"(,"transcript":[],"screenshots":[{"index":4294967296,"at":"2025-03-01T08:00:00Z",)"
             R"("caption":""}]})",
         "json: `index` out of range: 4294967296"},
        {"negative index",
         "{" + run_summary_keys +
             R"(,"transcript":[],"screenshots":[{"index":-1,"at":"2025-03-01T08:00:00Z",)"
             R"("caption":""}]})",
         "json: `index` out of range: -1"},
        {"fractional index",
         "{" + run_summary_keys +
             R"(,"transcript":[],"screenshots":[{"index":1.0,"at":"2025-03-01T08:00:00Z",)"
             R"("caption":""}]})",
         "json: invalid type for `index`: number, expected an unsigned 32-bit integer"},
        {"a repeated key inside a list element",
         "{" + run_summary_keys +
             R"(,"transcript":[{"at":"2025-03-01T08:00:00Z","role":"user","text":"a","text":"b"}],)"
             R"("screenshots":[]})",
         "json: duplicate field `text`"},
        {"leap second",
         "{" + run_summary_keys +
             R"(,"finished_at":"2016-12-31T23:59:60Z","transcript":[],)"
             R"("screenshots":[]})",
         "json: `finished_at`: \"2016-12-31T23:59:60Z\" is not an RFC 3339 time: leap seconds are not supported"},
    };
    for (const Case& c : runs) {
        SCOPED_TRACE(c.name);
        const auto run = run_from_json(c.text);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.message);
    }

    // Approval kinds are parsed outside the scheduler's string tables, so the message has another
    // form: the key, then that parser's own text. The capital letter alone makes it fail, as
    // "login" is accepted above.
    const auto approval = approval_from_json(
        R"({"id":"p","kind":"Login","origin":"","summary":"s","requested_by":"r","created_at":"2025-03-01T08:00:00Z"})");
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().message(), "json: `kind`: unknown approval kind \"Login\"");
}

// Both times name the same second in different offsets. 09:00 at +01:00 is 08:00Z, and 23:30 on 28
// February at -08:30 is eight and a half hours later in UTC, 08:00 on 1 March, which also crosses
// a month end. The fraction .25 is written as .250.
TEST(RecordsTest, InstantsAreReadInAnyOffsetAndWrittenInUtc)
{
    const auto run =
        run_from_json(R"({"id":"r","routine_id":"x","status":"succeeded","started_at":"2025-03-01T09:00:00+01:00",)"
                      R"("finished_at":"2025-02-28T23:30:00.25-08:30","transcript":[],"screenshots":[]})");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(to_json(run->summary),
              R"({"id":"r","routine_id":"x","status":"succeeded","started_at":"2025-03-01T08:00:00Z",)"
              R"("finished_at":"2025-03-01T08:00:00.250Z","summary":null,"error":null})");
}

TEST(RecordsTest, ErrorTextsInVariantOrder)
{
    // One error of each kind, in the order of Error::Kind. The loop below relies on that order,
    // and `texts` must have a row for each entry.
    const Error errors[] = {
        Error::sqlite("database is locked"),
        Error::json("missing field `id`"),
        Error::filesystem(std::make_error_code(std::errc::not_a_directory), "Not a directory"),
        Error::not_found("run-1/3"),
        Error::already_answered(),
        Error::invalid_transition(RunStatus::Succeeded, RunStatus::Running),
        Error::invalid_cron("@every 5: expected a whole number of s, m, h or d, at least one minute"),
        Error::unsupported_version(2),
        Error::poisoned(),
        Error::shut_down(),
        Error::invalid_input("routine id is empty"),
    };
    constexpr std::string_view texts[] = {
        "sqlite: database is locked",
        "json: missing field `id`",
        "filesystem: Not a directory",
        "not found: run-1/3",
        "approval already answered",
        "invalid status transition: Succeeded -> Running",
        "invalid cron: @every 5: expected a whole number of s, m, h or d, at least one minute",
        "unsupported database version: 2",
        "internal lock poisoned",
        "scheduler is shut down",
        "invalid input: routine id is empty",
    };
    for (std::size_t i = 0; i < std::size(errors); ++i) {
        // Ties each kind to its number, so inserting or moving an enumerator fails here even if
        // every message stays the same.
        EXPECT_EQ(static_cast<std::size_t>(errors[i].kind), i);
        EXPECT_EQ(errors[i].message(), texts[i]);
    }
    // A name of two words shows that the member name is printed, WaitingApproval, and not the JSON
    // string waiting_approval.
    EXPECT_EQ(Error::invalid_transition(RunStatus::Queued, RunStatus::WaitingApproval).message(),
              "invalid status transition: Queued -> WaitingApproval");
}

}  // namespace
}  // namespace tavelin::scheduler

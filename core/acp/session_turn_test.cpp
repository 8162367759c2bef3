/*
 * Drives sessions against agent processes and checks both ends of the exchange. Each test
 * describes the agent as JSON, starts it through the fixture, and compares the returned result
 * with the recorded events or with the lines the agent logged in its transcript. Tests that need a
 * question to stay open block the decision on a future and run the prompt on a second thread,
 * which leaves the test thread free to cancel or to tear the session down. Table-driven tests
 * start a new agent for each case.
 */
#include "core/acp/session.h"

#include "core/acp/session_test_fixture.h"

namespace tavelin::acp {
namespace {

using namespace session_test;

// A failed prompt must show up twice, as the returned error and as one error event, and never as a
// turn end. The case's `kind` picks the sign-in advice: with Claude it names the `claude` command,
// without a kind it stays general.
TEST_F(SessionTest, APromptErrorReportsAndFailsWithoutATurnEnd)
{
    struct Case {
        const char* name;
        json error;
        std::optional<AgentKind> kind;
        AcpError expected;
        // The text of the error event. It can differ from the error's own text: "boom" is shown as
        // "agent error: boom", while the sign-in advice is shown without a prefix.
        const char* shown;
    };
    // An agent may ask for sign-in only when the first prompt comes.
    const Case cases[] = {
        {"an agent's error",
         {{"code", -32603}, {"message", "boom"}},
         AgentKind::Claude,
         AcpError::agent("boom"),
         "agent error: boom"},
        {"sign-in asked for at the prompt",
         {{"code", -32000}, {"message", "Authentication required"}},
         AgentKind::Claude,
         AcpError::auth_required("Sign in to Claude Code first: run `claude` in Terminal and sign in with /login."),
         "Sign in to Claude Code first: run `claude` in Terminal and sign in with /login."},
        {"sign-in of no kind",
         {{"code", -32000}, {"message", "Authentication required"}},
         std::nullopt,
         AcpError::auth_required("Sign in to the agent first: sign in with the agent's own command-line tool."),
         "Sign in to the agent first: sign in with the agent's own command-line tool."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(transcript);
        // A new recorder per case, because the check below compares the whole list of error events
        // and would also count those of earlier cases.
        events = std::make_shared<RecordingEvents>();
        // The local variable hides the member function of the same name, so the call needs
        // `this->`.
        SessionStart setup = this->setup(test::scripted_agent({{"prompts", {{{{"fail", c.error}}}}}}, transcript));
        setup.kind = c.kind;
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        auto turn = runtime->block_on((*session)->prompt("go", std::nullopt));
        ASSERT_FALSE(turn);
        EXPECT_EQ(turn.error(), c.expected);
        EXPECT_EQ(events->named("error"), (std::vector<json>{{{"event", "error"}, {"message", c.shown}}}));
        EXPECT_TRUE(events->named("turn_end").empty());
        shutdown(*session);
    }
}

// The prompt returns the same "Connection terminated" error in both cases; they differ in the
// events. A plain exit adds no error event, while an oversized line adds one that gives the
// reason.
TEST_F(SessionTest, TheConnectionEndingDuringAPromptIsReportedOnceBeforeThePromptReturns)
{
    struct Case {
        const char* name;
        AgentConfig command;
        std::vector<json> errors;  // reported once the prompt has returned, and still after the shut-down
    };
    // An agent that ignores its input's end and SIGTERM is ended only after
    // the kill delays: the connection's error must not wait for that.
    json broken = {{"stubborn", true},
                   {"on",
                    {{"initialize", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"protocolVersion":1}})"}},
                     {"session/new", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s"}})"}},
                     {"session/prompt", {json{{"big", max_line_bytes + 1}}}}}}};
    Case cases[] = {
        {"the agent exits", test::scripted_agent({{"prompts", {{{{"exit", 3}}}}}}, transcript), {}},
        {"a line over the limit",
         test::raw_agent(broken, transcript),
         {{{"event", "error"}, {"message", "agent error: the agent sent a message over 32 MiB"}}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<RecordingEvents>();
        StartResult session = start(setup(c.command));
        ASSERT_TRUE(session) << session.error().display();
        auto turn = runtime->block_on((*session)->prompt("go", std::nullopt));
        ASSERT_FALSE(turn);
        EXPECT_EQ(turn.error(), AcpError::agent("Connection terminated"));
        // Checked before the shut-down, so an error delivered only while the agent is being ended
        // would be missed here and fail the test. The same check after the shut-down catches a
        // second report.
        EXPECT_EQ(events->named("error"), c.errors);
        shutdown(*session);
        EXPECT_EQ(events->named("error"), c.errors);
        EXPECT_TRUE(events->named("turn_end").empty());
    }
}

// Covers a value outside the offered list and a selector the agent has no choice for. Both
// refusals must leave the session usable, which the final change from "a" to "b" shows.
TEST_F(SessionTest, SelectRefusesWhatTheAgentDoesNotOffer)
{
    // Has the id "effort" but is a boolean, not a select with options, so the session is expected
    // to treat effort as not offered and to report no current value.
    json effort = {{"id", "effort"}, {"name", "Effort"}, {"type", "boolean"}, {"currentValue", true}};
    StartResult session =
        start_scripted({{"newSession", {{"result", {{"configOptions", {model_option("a"), effort}}}}}}});
    ASSERT_TRUE(session) << session.error().display();
    auto model = runtime->block_on((*session)->select(Selector::Model, "x"));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), AcpError::unsupported("model \"x\" is not offered; choose one of: a, b"));
    auto thought = runtime->block_on((*session)->select(Selector::Effort, "high"));
    ASSERT_FALSE(thought);
    EXPECT_EQ(thought.error().display(), "this agent does not offer a effort choice");
    EXPECT_EQ((*session)->current_effort(), std::nullopt);
    ASSERT_TRUE(runtime->block_on((*session)->set_model("b")));
    EXPECT_EQ((*session)->current_model(), "b");
    shutdown(*session);
}

// Builds a permission question that carries the browser-tool mark under `_meta`. Callers edit the
// result by position and key: option 0 is allow-always, 1 is allow-once, 2 is reject, and erasing
// `_meta` makes it an ordinary question.
json tavelin_question(const std::string& id)
{
    return json{{"toolCall",
                 {{"toolCallId", id},
                  {"title", "browser"},
                  {"_meta", {{"claudeCode", {{"mcpServer", {{"name", "tavelin"}, {"source", "dynamic"}}}}}}}}},
                {"options",
                 {{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                  {{"optionId", "once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                  {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}};
}

// The answers the agent sent back to its permission requests, in order.
std::vector<json> permission_answers(const fs::path& transcript)
{
    // Directions are seen from the agent, so "recv" lines are what the session sent. The
    // `contains` calls are false for anything but an object, which skips lines that did not parse.
    std::vector<json> answers;
    for (auto& line : test::read_transcript(transcript))
        if (line.direction == "recv" && line.message.contains("result") && line.message["result"].contains("outcome"))
            answers.push_back(line.message["result"]["outcome"]);
    return answers;
}

// Only the first case is answered without asking the events. Each other case changes one
// condition, and the question then goes to the recorder, whose default decision is to cancel.
TEST_F(SessionTest, BrowserToolQuestionsOfClaudeAreAllowedWhenTheEntryIsOurs)
{
    json other_server = tavelin_question("t");
    other_server["toolCall"]["_meta"]["claudeCode"]["mcpServer"]["name"] = "other";
    json reject_first = tavelin_question("t");
    // Puts the reject at index 0 and allow-always at index 2; the same three options are still
    // offered, only their order differs.
    std::swap(reject_first["options"][0], reject_first["options"][2]);
    json no_always = tavelin_question("t");
    no_always["options"].erase(0);
    struct Case {
        const char* name;
        bool allow;
        json question;
        json answer;
    };
    // The automatic answer is the one-time option, even though the question also offers "always".
    json selected_once = {{"outcome", "selected"}, {"optionId", "once"}};
    json cancelled = {{"outcome", "cancelled"}};
    Case cases[] = {
        {"ours", true, tavelin_question("t"), selected_once},
        {"not allowed for this session", false, tavelin_question("t"), cancelled},
        {"another server", true, other_server, cancelled},
        {"a reject first", true, reject_first, cancelled},
        {"no allow-always", true, no_always, cancelled},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent of every case gets the same path, and the check expects exactly one answer, so
        // nothing from the case before may remain.
        fs::remove(transcript);
        auto recorder = std::make_shared<RecordingEvents>();
        SessionStart setup = this->setup(
            test::scripted_agent({{"prompts", {{{{"permission", c.question}, {"await", true}}}}}}, transcript));
        setup.allow_tavelin_tools = c.allow;
        setup.events = recorder;
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        ASSERT_TRUE(runtime->block_on((*session)->prompt("go", std::nullopt)));
        shutdown(*session);
        EXPECT_EQ(permission_answers(transcript), std::vector<json>{c.answer});
        // Tells the two ways to an answer apart: an automatic one leaves no permission event,
        // while a cancelled one must have passed through the recorder exactly once.
        EXPECT_EQ(recorder->named("permission_request").size(), c.answer == cancelled ? 1u : 0u);
    }
}

// An ordinary question (no browser-tool mark), which `events` decide
// "once" only when `released`.
json decided_once_after(RecordingEvents& events, std::shared_future<void> released)
{
    // Captures a shared future because std::function needs a copyable callable, which a plain
    // std::future would not be. The wait blocks whichever thread asks for the decision.
    events.decide = [released](const PermissionPrompt&) {
        released.wait();
        return PermissionDecision{PermissionDecision::Selected{"once"}};
    };
    json question = tavelin_question("q");
    question["toolCall"].erase("_meta");
    return question;
}

TEST_F(SessionTest, ACancelAnswersAnOpenQuestionAtOnceAndDropsTheLaterDecision)
{
    std::promise<void> release;
    const json question = decided_once_after(*events, release.get_future().share());
    // The question is not awaited, so the agent goes on to send an update and then holds the turn
    // open until the cancel reaches it.
    json steps = {{{"permission", question}, {"await", false}},
                  {{"update", text_update("while asking")["update"]}},
                  {{"waitCancel", true}},
                  {{"stop", "cancelled"}}};
    StartResult session = start_scripted({{"prompts", {steps}}});
    ASSERT_TRUE(session) << session.error().display();
    AgentSession& live = **session;
    // A cancel before the question does not answer it.
    ASSERT_TRUE(live.cancel());
    // The prompt blocks its caller until the turn ends, so it runs on another thread while this
    // one watches the events and cancels.
    auto turn = std::async(std::launch::async, [&] { return runtime->block_on(live.prompt("go", std::nullopt)); });
    ASSERT_TRUE(events->wait_for("permission_request"));
    ASSERT_TRUE(events->wait_for("message_chunk"));  // updates flow while it is open
    EXPECT_TRUE(permission_answers(transcript).empty());
    ASSERT_TRUE(live.cancel());
    // Returns while the decision is still blocked, since `release` is set only further down; a
    // cancel that waited for the decision would hang here.
    auto reason = turn.get();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, StopReason::Cancelled);
    // Lets the late "once" through before the shut-down. The transcript must still hold the
    // cancelled answer alone.
    release.set_value();
    shutdown(*session);
    EXPECT_EQ(permission_answers(transcript), (std::vector<json>{{{"outcome", "cancelled"}}}));
}

TEST_F(SessionTest, TheSessionsEndAnswersAnOpenQuestionBeforeTheAgentsInputCloses)
{
    // One worker, held while the session ends: what the end leaves to the
    // runtime runs only afterwards, in the order it was handed over.
    base::RuntimeOptions options;
    options.worker_threads = 1;
    runtime = std::move(*base::Runtime::create(options));
    std::promise<void> release;
    const json question = decided_once_after(*events, release.get_future().share());
    StartResult session = start_scripted({{"prompts", {{{{"permission", question}, {"await", true}}}}}});
    ASSERT_TRUE(session) << session.error().display();
    // The agent's process id is read from a file next to the transcript, so that its end can be
    // observed after the session object is gone.
    std::ifstream process(transcript.string() + ".process.json");
    const pid_t agent = json::parse(process)["pid"].get<pid_t>();

    // The prompt is abandoned as a torn-down task abandons it, the question still open.
    base::CancellationToken abandon;
    auto turn = std::async(std::launch::async, [&] {
        return runtime->block_on(base::with_cancellation((*session)->prompt("go", std::nullopt), abandon));
    });
    ASSERT_TRUE(events->wait_for("permission_request"));
    abandon.cancel();
    EXPECT_FALSE(turn.get());

    std::promise<void> held;
    std::promise<void> go;
    // The promise and the future are passed as parameters, not captured: the lambda object is a
    // temporary that dies after this statement, while a coroutine keeps its parameters in its own
    // frame.
    runtime->spawn([](std::promise<void>& held, std::shared_future<void> go) -> base::Task<void> {
        held.set_value();
        go.wait();
        co_return;
    }(held, go.get_future().share()));
    // From here the only worker is stuck in the task above until `go` is set. The decision is
    // still blocked too, so it must not be occupying that worker, or this wait would never end.
    held.get_future().wait();
    // Destroys the session without shutdown(), with the worker held, so any work it leaves to the
    // runtime queues up until `go` is set.
    session->reset();
    go.set_value();

    // The decision is released only after the agent has ended, so the cancelled answer in the
    // transcript cannot have come from it, and must have arrived while the agent was still
    // reading.
    EXPECT_TRUE(tavelin::test::ended_within(agent, test::deadline));
    release.set_value();
    EXPECT_EQ(permission_answers(transcript), (std::vector<json>{{{"outcome", "cancelled"}}}));
}

// An offered option is passed on as chosen. An unknown option, a cancel and an exception all
// become "cancelled", and the prompt itself still succeeds.
TEST_F(SessionTest, TheDecisionOfTheEventsBecomesTheAnswer)
{
    using Decide = std::function<PermissionDecision(const PermissionPrompt&)>;
    struct Case {
        const char* name;
        Decide decide;
        json answer;
    };
    auto choose = [](std::string id) -> Decide {
        return [id](const PermissionPrompt&) { return PermissionDecision{PermissionDecision::Selected{id}}; };
    };
    json cancelled = {{"outcome", "cancelled"}};
    Case cases[] = {
        {"an offered option", choose("once"), {{"outcome", "selected"}, {"optionId", "once"}}},
        {"an option not offered", choose("made-up"), cancelled},
        {"none", [](const PermissionPrompt&) { return PermissionDecision{PermissionDecision::Cancelled{}}; },
         cancelled},
        {"a throw", [](const PermissionPrompt&) -> PermissionDecision { throw std::runtime_error("no"); }, cancelled},
    };
    json question = tavelin_question("q");
    question["toolCall"].erase("_meta");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(transcript);
        events->decide = c.decide;
        StartResult session = start_scripted({{"prompts", {{{{"permission", question}, {"await", true}}}}}});
        ASSERT_TRUE(session) << session.error().display();
        ASSERT_TRUE(runtime->block_on((*session)->prompt("go", std::nullopt)));
        shutdown(*session);
        EXPECT_EQ(permission_answers(transcript), std::vector<json>{c.answer});
    }
}

// Faults of the stream itself, from the raw agent.
TEST_F(SessionTest, MalformedFramesAreAnsweredAndReadingGoesOn)
{
    const std::string init = R"({"jsonrpc":"2.0","id":{{id}},"result":{"protocolVersion":1}})";
    // Four stray frames come before the real initialize answer, and three are to be answered: the
    // non-JSON line, the array and the request with id 5. The response with id 99 matches no
    // request and gets no reply.
    json script = {
        {"on",
         {{"initialize",
           {"not json", "[1,2]", R"({"jsonrpc":"2.0","id":99,"result":{}})",
            R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})", init}},
          {"session/new",
           {json{{"base64",
                  "eyJqc29ucnBjIjoiMi4wIiwibWV0aG9kIjoic2Vzc2lvbi91cGRhdGUiLCJwYXJhbXMiOnsidXBkYXRlIjp7InNlc3Npb25VcGRh"
                  "dGUiOiJhZ2VudF9tZXNzYWdlX2NodW5rIiwiY29udGVudCI6eyJ0eXBlIjoidGV4dCIsInRleHQiOiJh/2IifX19fQo="}},
            R"({"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s"}})"}},
          {"session/prompt", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"sideways"}})"}}}}};
    StartResult session = start(setup(test::raw_agent(script, transcript)));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(events->wait_for("message_chunk"));
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The literal is split because a hex
    // escape takes in every hex digit that follows, and "b" is one.
    EXPECT_EQ(events->named("message_chunk")[0]["text"], "a\xEF\xBF\xBD"
                                                         "b");
    auto turn = runtime->block_on((*session)->prompt("go", std::nullopt));
    ASSERT_FALSE(turn);
    // "sideways" is not a known stop reason, so the turn fails, and the error names the method
    // whose result could not be used.
    EXPECT_NE(turn.error().text.find("session/prompt"), std::string::npos);
    shutdown(*session);
    std::vector<json> answers;
    for (auto& line : test::read_transcript(transcript))
        if (line.direction == "recv" && line.message.contains("error"))
            answers.push_back(line.message);
    // These are the standard JSON-RPC codes for a parse error, an invalid request and an unknown
    // method. The first two carry a null id because neither frame had one to return.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["id"], nullptr);
    EXPECT_EQ(answers[0]["error"]["code"], -32700);
    EXPECT_EQ(answers[1]["id"], nullptr);
    EXPECT_EQ(answers[1]["error"]["code"], -32600);
    EXPECT_EQ(answers[2]["id"], 5);
    EXPECT_EQ(answers[2]["error"]["code"], -32601);
}

TEST_F(SessionTest, ALineOverThirtyTwoMebibytesEndsTheConnection)
{
    // One byte over the limit, 33554433, sent in place of the initialize answer. No session exists
    // yet, so the fault comes back as a start error and there is nothing to shut down.
    json script = {{"on", {{"initialize", {json{{"big", 32 * 1024 * 1024 + 1}}}}}}};
    StartResult session = start(setup(test::raw_agent(script, transcript)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), AcpError::start("the agent sent a message over 32 MiB"));
}

}  // namespace
}  // namespace tavelin::acp

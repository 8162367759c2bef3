#include "core/acp/session.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/acp/session_test_agents.h"
#include "tests/support/process_end.h"
#include "tests/support/temp_dir.h"

namespace tavelin::acp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordingEvents;

using StartResult = tl::expected<std::unique_ptr<AgentSession>, AcpError>;

json model_option(const std::string& current)
{
    return json{{"id", "model"},
                {"name", "Model"},
                {"type", "select"},
                {"category", "model"},
                {"currentValue", current},
                {"options", {{{"value", "a"}, {"name", "A"}}, {{"value", "b"}, {"name", "B"}}}}};
}

json text_update(const std::string& text)
{
    return json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        fs::create_directory(cwd);
    }

    SessionStart setup(AgentConfig command)
    {
        SessionStart start;
        start.config = std::move(command);
        start.cwd = cwd;
        start.events = events;
        return start;
    }

    StartResult start(SessionStart start) { return runtime->block_on(AgentSession::start(*runtime, std::move(start))); }

    StartResult start_scripted(const json& scenario) { return start(setup(test::scripted_agent(scenario, transcript))); }

    void shutdown(std::unique_ptr<AgentSession>& session)
    {
        runtime->block_on(session->shutdown());
        session.reset();
    }

    std::unique_ptr<base::Runtime> runtime = std::move(*base::Runtime::create());
    tavelin::test::TempDir dir;
    fs::path cwd = dir.path() / "work";
    fs::path transcript = dir.path() / "transcript";
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(SessionTest, HandShakeAndPromptsSendWhatTheProtocolAsks)
{
    for (bool embedded : {false, true}) {
        SCOPED_TRACE(embedded);
        fs::remove(transcript);
        json scenario = {{"initialize",
                          {{"result", {{"agentCapabilities", {{"promptCapabilities", {{"embeddedContext", embedded}}}}}}}}}};
        SessionStart setup = this->setup(test::scripted_agent(scenario, transcript));
        json server = {{"name", "tavelin"}, {"command", "/bin/tavelin-mcp"}, {"args", {"--socket", "/s", "--session", "x"}},
                       {"env", {{{"name", "TAVELIN_MCP_SESSION_SECRET"}, {"value", "k"}}}}};
        setup.mcp_servers = json::array({server});
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        TabContext tab{"https://example.test/a", "A page", std::string(""), std::nullopt, 7};
        auto first = runtime->block_on((*session)->prompt("with tab", tab));
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, StopReason::EndTurn);
        ASSERT_TRUE(runtime->block_on((*session)->prompt("bare", std::nullopt)));
        shutdown(*session);

        auto initialize = test::received(transcript, "initialize");
        ASSERT_EQ(initialize.size(), 1u);
        EXPECT_EQ(initialize[0]["params"], json::parse(R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false}},"clientInfo":{"name":"tavelin","version":"0.1.0"}})"));
        auto created = test::received(transcript, "session/new");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]["params"], (json{{"cwd", cwd.string()}, {"mcpServers", {server}}}));
        auto prompts = test::received(transcript, "session/prompt");
        ASSERT_EQ(prompts.size(), 2u);
        std::string context = "The user is looking at this browser tab.\nTitle: A page\nURL: https://example.test/a\n"
                              "tavelin tab id: 7\n";
        json block = embedded ? json{{"type", "resource"},
                                     {"resource", {{"uri", "https://example.test/a"}, {"mimeType", "text/plain"},
                                                   {"text", context}}}}
                              : json{{"type", "text"}, {"text", context}};
        EXPECT_EQ(prompts[0]["params"],
                  (json{{"sessionId", "scripted-session"}, {"prompt", {block, {{"type", "text"}, {"text", "with tab"}}}}}));
        EXPECT_EQ(prompts[1]["params"]["prompt"], (json{{{"type", "text"}, {"text", "bare"}}}));
    }
}

TEST_F(SessionTest, StartOutcomes)
{
    struct Case {
        const char* name;
        AgentConfig command;
        std::optional<AgentKind> kind;
        std::string display;  // a prefix of the error's display text
    };
    json auth = {{"initialize", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}};
    json refused = {{"newSession", {{"error", {{"code", -32603}, {"message", "no room"}, {"data", {{"n", 1}}}}}}}};
    AgentConfig missing{"tavelin-no-such-agent", {}, {{"PATH", dir.path().string()}}};
    Case cases[] = {
        {"codex sign-in", test::scripted_agent(auth, transcript), AgentKind::Codex,
         "Sign in to Codex first: run `codex login` in Terminal."},
        {"sign-in of no kind", test::scripted_agent(auth, transcript), std::nullopt,
         "Sign in to the agent first: sign in with the agent's own command-line tool."},
        {"session refused", test::scripted_agent(refused, transcript), std::nullopt,
         "could not start the agent: no room: {\"n\":1}"},
        {"exits before initialize", test::raw_agent({{"exit", 0}}, transcript), std::nullopt,
         "the agent session has ended"},
        {"missing program", missing, std::nullopt, "could not start the agent: tavelin-no-such-agent: "},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStart setup = this->setup(c.command);
        setup.kind = c.kind;
        StartResult session = start(std::move(setup));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().display().substr(0, c.display.size()), c.display);
    }
}

TEST_F(SessionTest, AnUpdateBeforeTheSessionAnswerWins)
{
    json scenario = {{"beforeNewSession", {{{"sessionUpdate", "config_option_update"}, {"configOptions", {model_option("b")}}}}},
                     {"newSession", {{"result", {{"configOptions", {model_option("a")}}}}}}};
    StartResult session = start_scripted(scenario);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ((*session)->current_model(), "b");
    EXPECT_EQ((*session)->available_models().size(), 2u);
    shutdown(*session);
}

TEST_F(SessionTest, AnOfferedModelIsSelectedOnceBeforeTheStartReturns)
{
    struct Case {
        const char* name;
        json options;
        json set_config;
        std::size_t sets;
        std::optional<std::string> model_after;
    };
    Case cases[] = {
        {"offered", {model_option("a")}, json::object(), 1, "b"},
        {"refused", {model_option("a")}, {{"error", {{"code", -32603}, {"message", "no"}}}}, 1, "a"},
        {"already chosen", {model_option("b")}, json::object(), 0, "b"},
        {"no selector", json::array(), json::object(), 0, std::nullopt},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(transcript);
        json scenario = {{"newSession", {{"result", {{"configOptions", c.options}}}}}, {"setConfigOption", c.set_config}};
        SessionStart setup = this->setup(test::scripted_agent(scenario, transcript));
        setup.model = "b";
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        EXPECT_EQ((*session)->current_model(), c.model_after);
        shutdown(*session);
        EXPECT_EQ(test::received(transcript, "session/set_config_option").size(), c.sets);
    }
}

TEST_F(SessionTest, AnAbandonedStartEndsTheAgentAtOnce)
{
    fs::path pids = dir.path() / "pids";
    SessionStart setup = this->setup(test::raw_agent({{"pidFile", pids.string()}}, transcript));
    auto outcome = runtime->block_on(
        base::with_timeout(AgentSession::start(*runtime, std::move(setup)), std::chrono::milliseconds(1500)));
    EXPECT_FALSE(outcome);  // the caller's own time-out
    std::ifstream in(pids);
    pid_t agent = 0;
    pid_t child = 0;
    ASSERT_TRUE(in >> agent >> child);
    EXPECT_TRUE(tavelin::test::ended_within(agent, test::deadline));
    EXPECT_TRUE(tavelin::test::ended_within(child, test::deadline));
}

TEST_F(SessionTest, ShutdownKillsAnAgentThatIgnoresItsInputEndAndSigterm)
{
    fs::path pids = dir.path() / "pids";
    json script = {{"stubborn", true},
                   {"pidFile", pids.string()},
                   {"on",
                    {{"initialize", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"protocolVersion":1}})"}},
                     {"session/new", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s"}})"}}}}};
    // At the real waits: SIGTERM after 1 s, SIGKILL 2 s later.
    StartResult session = start(this->setup(test::raw_agent(script, transcript)));
    ASSERT_TRUE(session) << session.error().display();
    shutdown(*session);
    std::ifstream in(pids);
    pid_t agent = 0;
    pid_t child = 0;
    ASSERT_TRUE(in >> agent >> child);
    EXPECT_TRUE(tavelin::test::ended_within(agent, std::chrono::seconds(0)));
    EXPECT_TRUE(tavelin::test::ended_within(child, test::deadline));
}

TEST_F(SessionTest, ATurnStreamsInTheAgentsOrder)
{
    // The session's folder is reached through a link: paths under either form count.
    fs::create_directory(cwd / "sub");
    fs::path link = dir.path() / "link";
    fs::create_directory_symlink(cwd, link);
    std::string inside = (link / "sub" / "a.txt").string();
    std::string through_link = (fs::canonical(cwd) / "b.txt").string();
    const std::string png = "iVBORw0KGgo=";
    auto call = [](const std::string& id, const std::string& kind, const std::string& path) {
        return json{{"update",
                     {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", id}, {"kind", kind},
                      {"locations", {{{"path", path}}}}}}};
    };
    auto done = [](const std::string& id) {
        return json{{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}}}};
    };
    auto image = [](const std::string& id, const std::string& mime, const std::string& data) {
        return json{{"update",
                     {{"sessionUpdate", "tool_call_update"},
                      {"toolCallId", id},
                      {"content", {{{"type", "content"}, {"content", {{"type", "image"}, {"mimeType", mime}, {"data", data}}}}}}}}};
    };
    json steps = {text_update("one"),
                  {{"update", {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}}}},
                  call("e1", "edit", inside), done("e1"),
                  call("e2", "edit", inside), done("e2"),  // the same file again
                  call("e3", "edit", through_link), done("e3"),
                  call("r1", "read", (link / "r.txt").string()), done("r1"),
                  call("e4", "edit", "relative.txt"), done("e4"),
                  call("e5", "edit", (link / "sub" / ".." / "c.txt").string()), done("e5"),
                  call("e6", "edit", link.string()), done("e6"),
                  image("i1", "image/png", png), image("i1", "image/png", png), image("i1", "image/jpeg", png),
                  {{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "k"}, {"title", "t"}, {"kind", "bogus"}}}},
                  {{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "k"}, {"kind", "bogus"}}}},
                  {{"update", {{"sessionUpdate", "tool_call"}, {"title", "no id"}}}},
                  {{"update", {{"sessionUpdate", "plan"}, {"entries", json::array()}}}},
                  text_update("two")};
    json prompt_steps = json::array();
    for (json& step : steps)
        prompt_steps.push_back({{"update", step["update"]}});
    SessionStart setup = this->setup(test::scripted_agent({{"prompts", {prompt_steps}}}, transcript));
    setup.cwd = link;
    StartResult session = start(std::move(setup));
    ASSERT_TRUE(session) << session.error().display();
    auto turn = runtime->block_on((*session)->prompt("go", std::nullopt));
    ASSERT_TRUE(turn);
    shutdown(*session);

    EXPECT_FALSE(events->overlapped());
    auto all = events->events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front(), (json{{"event", "message_chunk"}, {"text", "one"}}));
    EXPECT_EQ(all[1], (json{{"event", "thought_chunk"}, {"text", "hm"}}));
    EXPECT_EQ(all[all.size() - 2], (json{{"event", "message_chunk"}, {"text", "two"}}));
    EXPECT_EQ(all.back(), (json{{"event", "turn_end"}, {"reason", "EndTurn"}}));
    auto written = events->named("file_written");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["path"], inside);
    EXPECT_EQ(written[1]["path"], through_link);
    auto images = events->named("tool_call_image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], (json{{"event", "tool_call_image"}, {"id", "i1"}, {"data", png}}));
    std::vector<json> bogus;
    for (auto& event : events->named("tool_call"))
        if (event["id"] == "k")
            bogus.push_back(event);
    ASSERT_EQ(bogus.size(), 2u);
    EXPECT_EQ(bogus[0], (json{{"event", "tool_call"}, {"phase", "start"}, {"id", "k"}, {"title", "t"},
                              {"kind", "other"}, {"status", "pending"}}));
    EXPECT_EQ(bogus[1], (json{{"event", "tool_call"}, {"phase", "update"}, {"id", "k"}}));
}

TEST_F(SessionTest, APromptErrorReportsAndFailsWithoutATurnEnd)
{
    struct Case {
        const char* name;
        json error;
        std::optional<AgentKind> kind;
        AcpError expected;
        const char* shown;
    };
    // An agent may ask for sign-in only when the first prompt comes.
    const Case cases[] = {
        {"an agent's error", {{"code", -32603}, {"message", "boom"}}, AgentKind::Claude, AcpError::agent("boom"),
         "agent error: boom"},
        {"sign-in asked for at the prompt", {{"code", -32000}, {"message", "Authentication required"}},
         AgentKind::Claude,
         AcpError::auth_required("Sign in to Claude Code first: run `claude` in Terminal and sign in with /login."),
         "Sign in to Claude Code first: run `claude` in Terminal and sign in with /login."},
        {"sign-in of no kind", {{"code", -32000}, {"message", "Authentication required"}}, std::nullopt,
         AcpError::auth_required("Sign in to the agent first: sign in with the agent's own command-line tool."),
         "Sign in to the agent first: sign in with the agent's own command-line tool."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(transcript);
        events = std::make_shared<RecordingEvents>();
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
        {"a line over the limit", test::raw_agent(broken, transcript),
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
        EXPECT_EQ(events->named("error"), c.errors);
        shutdown(*session);
        EXPECT_EQ(events->named("error"), c.errors);
        EXPECT_TRUE(events->named("turn_end").empty());
    }
}

TEST_F(SessionTest, SelectRefusesWhatTheAgentDoesNotOffer)
{
    json effort = {{"id", "effort"}, {"name", "Effort"}, {"type", "boolean"}, {"currentValue", true}};
    StartResult session = start_scripted({{"newSession", {{"result", {{"configOptions", {model_option("a"), effort}}}}}}});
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
    std::vector<json> answers;
    for (auto& line : test::read_transcript(transcript))
        if (line.direction == "recv" && line.message.contains("result") &&
            line.message["result"].contains("outcome"))
            answers.push_back(line.message["result"]["outcome"]);
    return answers;
}

TEST_F(SessionTest, BrowserToolQuestionsOfClaudeAreAllowedWhenTheEntryIsOurs)
{
    json other_server = tavelin_question("t");
    other_server["toolCall"]["_meta"]["claudeCode"]["mcpServer"]["name"] = "other";
    json reject_first = tavelin_question("t");
    std::swap(reject_first["options"][0], reject_first["options"][2]);
    json no_always = tavelin_question("t");
    no_always["options"].erase(0);
    struct Case {
        const char* name;
        bool allow;
        json question;
        json answer;
    };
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
        fs::remove(transcript);
        auto recorder = std::make_shared<RecordingEvents>();
        SessionStart setup = this->setup(test::scripted_agent({{"prompts", {{{{"permission", c.question}, {"await", true}}}}}}, transcript));
        setup.allow_tavelin_tools = c.allow;
        setup.events = recorder;
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        ASSERT_TRUE(runtime->block_on((*session)->prompt("go", std::nullopt)));
        shutdown(*session);
        EXPECT_EQ(permission_answers(transcript), std::vector<json>{c.answer});
        EXPECT_EQ(recorder->named("permission_request").size(), c.answer == cancelled ? 1u : 0u);
    }
}

TEST_F(SessionTest, ACancelAnswersAnOpenQuestionAtOnceAndDropsTheLaterDecision)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    events->decide = [released](const PermissionPrompt&) {
        released.wait();
        return PermissionDecision{PermissionDecision::Selected{"once"}};
    };
    json question = tavelin_question("q");
    question["toolCall"].erase("_meta");
    json steps = {{{"permission", question}, {"await", false}},
                  {{"update", text_update("while asking")["update"]}},
                  {{"waitCancel", true}},
                  {{"stop", "cancelled"}}};
    StartResult session = start_scripted({{"prompts", {steps}}});
    ASSERT_TRUE(session) << session.error().display();
    AgentSession& live = **session;
    // A cancel before the question does not answer it.
    ASSERT_TRUE(live.cancel());
    auto turn = std::async(std::launch::async, [&] { return runtime->block_on(live.prompt("go", std::nullopt)); });
    ASSERT_TRUE(events->wait_for("permission_request"));
    ASSERT_TRUE(events->wait_for("message_chunk"));  // updates flow while it is open
    EXPECT_TRUE(permission_answers(transcript).empty());
    ASSERT_TRUE(live.cancel());
    auto reason = turn.get();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, StopReason::Cancelled);
    release.set_value();
    shutdown(*session);
    EXPECT_EQ(permission_answers(transcript), (std::vector<json>{{{"outcome", "cancelled"}}}));
}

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
        {"none", [](const PermissionPrompt&) { return PermissionDecision{PermissionDecision::Cancelled{}}; }, cancelled},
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
    json script = {{"on",
                    {{"initialize",
                      {"not json", "[1,2]", R"({"jsonrpc":"2.0","id":99,"result":{}})",
                       R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})", init}},
                     {"session/new",
                      {json{{"base64", "eyJqc29ucnBjIjoiMi4wIiwibWV0aG9kIjoic2Vzc2lvbi91cGRhdGUiLCJwYXJhbXMiOnsidXBkYXRlIjp7InNlc3Npb25VcGRhdGUiOiJhZ2VudF9tZXNzYWdlX2NodW5rIiwiY29udGVudCI6eyJ0eXBlIjoidGV4dCIsInRleHQiOiJh/2IifX19fQo="}},
                       R"({"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s"}})"}},
                     {"session/prompt", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"stopReason":"sideways"}})"}}}}};
    StartResult session = start(setup(test::raw_agent(script, transcript)));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(events->wait_for("message_chunk"));
    EXPECT_EQ(events->named("message_chunk")[0]["text"], "a\xEF\xBF\xBD" "b");
    auto turn = runtime->block_on((*session)->prompt("go", std::nullopt));
    ASSERT_FALSE(turn);
    EXPECT_NE(turn.error().text.find("session/prompt"), std::string::npos);
    shutdown(*session);
    std::vector<json> answers;
    for (auto& line : test::read_transcript(transcript))
        if (line.direction == "recv" && line.message.contains("error"))
            answers.push_back(line.message);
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
    json script = {{"on", {{"initialize", {json{{"big", 32 * 1024 * 1024 + 1}}}}}}};
    StartResult session = start(setup(test::raw_agent(script, transcript)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), AcpError::start("the agent sent a message over 32 MiB"));
}

}  // namespace
}  // namespace tavelin::acp

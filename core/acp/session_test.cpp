/*
 * Runs whole sessions against small agent programs that follow a script given as JSON. A test
 * describes the agent's answers, starts a session through the fixture, and then compares the
 * transcript of what the agent received, the events the session reported or the state it holds
 * with the expected values. scripted_agent completes the hand-shake by itself and its scenario
 * changes single answers, while raw_agent needs its answers spelled out. Where a transcript is
 * read, the session is shut down first, so that the exchange is over by then.
 */
#include "core/acp/session.h"

#include "core/acp/session_test_fixture.h"

#include <sstream>

#include "tests/support/files.h"

namespace tavelin::acp {
namespace {

using namespace session_test;

TEST_F(SessionTest, HandShakeAndPromptsSendWhatTheProtocolAsks)
{
    // An agent that takes embedded context gets the tab as a resource, another as plain text; the
    // rest of the exchange has to be the same.
    for (bool embedded : {false, true}) {
        SCOPED_TRACE(embedded);
        // Each round counts messages, so the last round's transcript must not add to them.
        fs::remove(transcript);
        json scenario = {
            {"initialize",
             {{"result", {{"agentCapabilities", {{"promptCapabilities", {{"embeddedContext", embedded}}}}}}}}}};
        SessionStart setup = this->setup(test::scripted_agent(scenario, transcript));
        json server = {{"name", "tavelin"},
                       {"command", "/bin/tavelin-mcp"},
                       {"args", {"--socket", "/s", "--session", "x"}},
                       {"env", {{{"name", "TAVELIN_MCP_SESSION_SECRET"}, {"value", "k"}}}}};
        setup.mcp_servers = json::array({server});
        StartResult session = start(std::move(setup));
        ASSERT_TRUE(session) << session.error().display();
        // The empty selection and the missing excerpt add no section, so the context expected
        // below ends at the tab id.
        TabContext tab{"https://example.test/a", "A page", std::string(""), std::nullopt, 7};
        auto first = runtime->block_on((*session)->prompt("with tab", tab));
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, StopReason::EndTurn);
        ASSERT_TRUE(runtime->block_on((*session)->prompt("bare", std::nullopt)));
        shutdown(*session);

        auto initialize = test::received(transcript, "initialize");
        ASSERT_EQ(initialize.size(), 1u);
        // Compared as a whole, so a capability added to or left out of the hand-shake fails here.
        EXPECT_EQ(
            initialize[0]["params"],
            json::parse(
                R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false}},"clientInfo":{"name":"tavelin","version":"0.1.0"}})"));
        auto created = test::received(transcript, "session/new");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]["params"], (json{{"cwd", cwd.string()}, {"mcpServers", {server}}}));
        auto prompts = test::received(transcript, "session/prompt");
        ASSERT_EQ(prompts.size(), 2u);
        std::string context = "The user is looking at this browser tab.\nTitle: A page\nURL: https://example.test/a\n"
                              "tavelin tab id: 7\n";
        json block =
            embedded
                ? json{{"type", "resource"},
                       {"resource", {{"uri", "https://example.test/a"}, {"mimeType", "text/plain"}, {"text", context}}}}
                : json{{"type", "text"}, {"text", context}};
        // The context block goes before the user's text; the second prompt has no tab and carries
        // the text alone.
        EXPECT_EQ(prompts[0]["params"], (json{{"sessionId", "scripted-session"},
                                              {"prompt", {block, {{"type", "text"}, {"text", "with tab"}}}}}));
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
        bool whole = false;   // the whole text
    };
    // A program under an agent's name that refuses its arguments and quits.
    const fs::path refuses = dir.path() / "refuses";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is run. The coloured error line is the one to survive: "warming up" is older, and the blank
    // lines after it say nothing.
    std::ofstream(refuses) << "#!/bin/sh\necho 'warming up' >&2\n"
                              "printf \"\\033[31merror: unknown option '--no-auto-update'\\033[0m\\r\\n\\n  \\n\" >&2\n"
                              "exit 1\n";
    // A file written by a stream is not executable by itself; without this the agent could not be
    // spawned and the error would not be Closed.
    fs::permissions(refuses, fs::perms::owner_all);
    const fs::path silent = dir.path() / "silent";
    std::ofstream(silent) << "#!/bin/sh\nexit 1\n";
    fs::permissions(silent, fs::perms::owner_all);
    json auth = {{"initialize", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}};
    json refused = {{"newSession", {{"error", {{"code", -32603}, {"message", "no room"}, {"data", {{"n", 1}}}}}}}};
    // Its PATH holds only the test's folder, so that no installed program is found under the name.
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
        {"quits saying why", AgentConfig{refuses, {"--no-auto-update"}, {}}, AgentKind::Grok,
         "the agent session has ended: error: unknown option '--no-auto-update'", true},
        {"quits saying nothing", AgentConfig{silent, {}, {}}, std::nullopt, "the agent session has ended", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStart setup = this->setup(c.command);
        setup.kind = c.kind;
        StartResult session = start(std::move(setup));
        ASSERT_FALSE(session);
        // As a prefix, the bare "the agent session has ended" would also match a text with last
        // words, so the cases about those words compare all of it. The missing program's text goes
        // on with a reason that the table leaves open.
        if (c.whole)
            EXPECT_EQ(session.error().display(), c.display);
        else
            EXPECT_EQ(session.error().display().substr(0, c.display.size()), c.display);
    }
}

TEST_F(SessionTest, AnUpdateBeforeTheSessionAnswerWins)
{
    // The update with "b" is sent ahead of the answer with "a". Taking the options from the answer
    // without a look at what came before would undo the update.
    json scenario = {
        {"beforeNewSession", {{{"sessionUpdate", "config_option_update"}, {"configOptions", {model_option("b")}}}}},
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
    // Every case asks for "b". A refusal leaves "a" current and does not fail the start; when "b"
    // is already current, or there is no selector, nothing is sent.
    Case cases[] = {
        {"offered", {model_option("a")}, json::object(), 1, "b"},
        {"refused", {model_option("a")}, {{"error", {{"code", -32603}, {"message", "no"}}}}, 1, "a"},
        {"already chosen", {model_option("b")}, json::object(), 0, "b"},
        {"no selector", json::array(), json::object(), 0, std::nullopt},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(transcript);
        json scenario = {{"newSession", {{"result", {{"configOptions", c.options}}}}},
                         {"setConfigOption", c.set_config}};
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
    // The agent never answers; its caller gives up once it and its child run.
    pid_t agent = 0;
    pid_t child = 0;
    base::CancellationToken abandon;
    // block_on holds this thread, so another one has to wait for the pids and cancel. Cancelling
    // before they are written could abandon the start before there is a process to end.
    std::thread watcher([&] {
        std::istringstream(tavelin::test::wait_for_line(pids, test::deadline)) >> agent >> child;
        abandon.cancel();
    });
    auto outcome = runtime->block_on(base::with_cancellation(AgentSession::start(*runtime, std::move(setup)), abandon));
    // Joined before the pids are read here, because the watcher writes them without a lock.
    watcher.join();
    EXPECT_FALSE(outcome);
    // The child's pid is read second, so a value here means that both were read.
    ASSERT_NE(child, 0) << "the agent wrote no pids";
    EXPECT_TRUE(tavelin::test::ended_within(agent, test::deadline));
    EXPECT_TRUE(tavelin::test::ended_within(child, test::deadline));
}

TEST_F(SessionTest, ShutdownKillsAnAgentThatIgnoresItsInputEndAndSigterm)
{
    fs::path pids = dir.path() / "pids";
    // A raw agent needs both hand-shake answers spelled out, each with the id of its request, or
    // the session would never start.
    json script = {{"stubborn", true},
                   {"pidFile", pids.string()},
                   {"on",
                    {{"initialize", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"protocolVersion":1}})"}},
                     {"session/new", {R"({"jsonrpc":"2.0","id":{{id}},"result":{"sessionId":"s"}})"}}}}};
    // At the real waits: SIGTERM after 1 s, SIGKILL 2 s later.
    StartResult session = start(this->setup(test::raw_agent(script, transcript)));
    ASSERT_TRUE(session) << session.error().display();
    // The two waits add up to 3 s, inside the 5 s that shutdown gives the connection task by
    // default, so the task can finish killing the agent before it would be aborted.
    shutdown(*session);
    std::ifstream in(pids);
    pid_t agent = 0;
    pid_t child = 0;
    ASSERT_TRUE(in >> agent >> child);
    // No extra time: the agent has to be gone when shutdown returns. Its child gets the usual
    // deadline.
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
    // Despite its name this is the resolved path, without the link; "inside" is the one that goes
    // through it.
    std::string through_link = (fs::canonical(cwd) / "b.txt").string();
    const std::string png = "iVBORw0KGgo=";
    auto call = [](const std::string& id, const std::string& kind, const std::string& path) {
        return json{{"update",
                     {{"sessionUpdate", "tool_call"},
                      {"toolCallId", id},
                      {"title", id},
                      {"kind", kind},
                      {"locations", {{{"path", path}}}}}}};
    };
    auto done = [](const std::string& id) {
        return json{{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}}}};
    };
    auto image = [](const std::string& id, const std::string& mime, const std::string& data) {
        return json{
            {"update",
             {{"sessionUpdate", "tool_call_update"},
              {"toolCallId", id},
              {"content",
               {{{"type", "content"}, {"content", {{"type", "image"}, {"mimeType", mime}, {"data", data}}}}}}}}};
    };
    // Of the edits only e1 and e3 count as written files: e2 repeats e1's path, e4 is relative, e5
    // contains "..", and e6 is the session's folder itself. r1 only reads. The repeated PNG and
    // the JPEG add nothing to the first image. The call without an id and the plan must not stop
    // the stream, which "two" after them shows.
    json steps = {
        text_update("one"),
        {{"update", {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}}}},
        call("e1", "edit", inside),
        done("e1"),
        call("e2", "edit", inside),
        done("e2"),  // the same file again
        call("e3", "edit", through_link),
        done("e3"),
        call("r1", "read", (link / "r.txt").string()),
        done("r1"),
        call("e4", "edit", "relative.txt"),
        done("e4"),
        call("e5", "edit", (link / "sub" / ".." / "c.txt").string()),
        done("e5"),
        call("e6", "edit", link.string()),
        done("e6"),
        image("i1", "image/png", png),
        image("i1", "image/png", png),
        image("i1", "image/jpeg", png),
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
    // Streamed text and the turn's end are reported from different threads, so this order does not
    // come by itself: the last chunk has to be out before the turn's end.
    EXPECT_EQ(all[all.size() - 2], (json{{"event", "message_chunk"}, {"text", "two"}}));
    EXPECT_EQ(all.back(), (json{{"event", "turn_end"}, {"reason", "EndTurn"}}));
    auto written = events->named("file_written");
    ASSERT_EQ(written.size(), 2u);
    // Paths are reported as the agent wrote them, not resolved, so both forms appear.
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
    // On a start the unknown kind becomes "other" and the absent status "pending"; on an update
    // the unknown kind is left out, as are the title and status that were not sent.
    EXPECT_EQ(bogus[0], (json{{"event", "tool_call"},
                              {"phase", "start"},
                              {"id", "k"},
                              {"title", "t"},
                              {"kind", "other"},
                              {"status", "pending"}}));
    EXPECT_EQ(bogus[1], (json{{"event", "tool_call"}, {"phase", "update"}, {"id", "k"}}));
}

}  // namespace
}  // namespace tavelin::acp

// A chat over the real core in this process, its agent the scripted one
// installed first in PATH as Claude Code.

#include <filesystem>
#include <fstream>
#include <map>

#include <QLabel>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"
#include "ui/app/core_link/core_launcher.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/core_agent_backend.h"
#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::panel::test {
namespace {

using nlohmann::json;
using tabs::test::runUntil;

// Drives a chat through the real core and checks both the transcript and what the scripted agent
// was told. The fixture starts the core, and `factory` makes backends over that start; a test
// calls play() before the agent starts, since the scenario travels in the environment. The tests
// wait with runUntil because session starts and their outcomes are queued to the main thread.
// Teardown goes in a fixed order: the chat, the pool's tasks, the core, then the wait for the
// core's adapter to go. The last test needs no fixture, as it hands the backend a core that failed
// to start.
class CoreChatTest : public ChatTest {
protected:
    void SetUp() override
    {
        auto core = core_link::CoreLauncher::start(
            manager().shared_from_this(), sinks,
            core_link::CoreLocations{(data.path() / "data").string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"},
            {}, &adapter);
        ASSERT_TRUE(core) << core.error().message;
        start = core;
        // The core was given the same `sinks`, so the sessions these backends register are visible
        // on both sides.
        factory = [this] { return CoreAgentBackend::create(start, sinks, pool); };
    }

    void TearDown() override
    {
        chat().end();
        // end() leaves the shut-down of a started agent to the pool, so this wait lets it finish
        // before the fixture releases the core.
        pool.waitForDone();
        start = core_link::CoreStart();
        // The core lets go of the window on a thread of its own once its
        // runtime has stopped; the window and its chats go on this one.
        EXPECT_TRUE(runUntil([&] { return adapter.expired(); }));
    }

    // The scenario the next agent plays.
    tavelin::test::AgentFiles play(const json& prompts)
    {
        auto files = tavelin::test::AgentFiles::write(data.path(), "agent", {{"bridge", true}, {"prompts", prompts}});
        // Set in this process for an agent started later to inherit; one already running keeps the
        // environment it started with.
        qputenv("TAVELIN_AGENT_SCENARIO", QByteArray::fromStdString(files.scenario.string()));
        return files;
    }

    // Declared first and so destroyed last of these members: the folder is still there while the
    // pool's destructor waits for its tasks.
    tavelin::test::TempDir data;
    std::shared_ptr<core_link::AgentSinks> sinks = std::make_shared<core_link::AgentSinks>();
    // Backends keep a reference to this pool. TearDown ends the chat while the pool exists, and a
    // backend already ended does not use it again in its destructor.
    QThreadPool pool;
    core_link::CoreStart start;
    // Weak, so the fixture can watch the adapter go without keeping it alive.
    std::weak_ptr<bindings::FfiBrowserDriver> adapter;
};

TEST_F(CoreChatTest, AReplyAndAnApprovedQuestionReachTheTranscript)
{
    // The three chunks must join into one transcript row, "Hello world", not three; the question
    // then holds the turn open until the sheet is answered.
    const auto files = play({{replyChunk("Hel"), replyChunk("lo wor"), replyChunk("ld"), question("T")}});
    chat().setDraft("go");
    chat().send();
    ASSERT_TRUE(runUntil([&] { return !chat().sheets().empty(); })) << testing::PrintToString(transcript());
    EXPECT_TRUE(chat().sessionID()->startsWith("agent-"));
    pressOnLatestSheet(chat(), "Approve");
    ASSERT_TRUE(runUntil([&] { return !chat().isRunning(); }));
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: go", "assistant: Hello world", "notice: You approved: T"}));
    EXPECT_EQ(chosenOption(files), "yes");
}

TEST_F(CoreChatTest, EndingDuringAQuestionAnswersItNoAndStopsTheAgent)
{
    const auto files = play({{question("Delete it?")}});
    chat().setDraft("go");
    chat().send();
    ASSERT_TRUE(runUntil([&] { return !chat().sheets().empty(); }));
    // The two checks that follow run without the event loop, so end() itself must close the sheet
    // and write the notice.
    chat().end();
    EXPECT_TRUE(chat().sheets().empty());
    EXPECT_EQ(transcript().back(), "notice: You denied: Delete it?");
    // The answer of no reaches the agent before the shut-down's cancel,
    // which would have made it a cancelled question.
    ASSERT_TRUE(runUntil([&] { return !chosenOption(files).empty(); }));
    EXPECT_EQ(chosenOption(files), "no");
    // The pid comes from the agent's own files, so this checks that the real process has gone, not
    // just the chat's view of it.
    ASSERT_TRUE(tavelin::test::ended_within(files.process()["pid"].get<pid_t>(), std::chrono::seconds(30)));
}

// The answer the agent received for each of its questions, by tool call id.
std::map<std::string, std::string> answersByToolCall(const tavelin::test::AgentFiles& files)
{
    std::map<json, std::string> asked;  // request id -> tool call id
    std::map<std::string, std::string> answers;
    std::ifstream in(files.transcript());
    for (std::string line; std::getline(in, line);) {
        // The first five characters give the direction, "send " or "recv ", as the agent sees it.
        // With exceptions off, a line that does not parse yields a discarded value, which is no
        // object and is skipped.
        const json message = json::parse(line.substr(5), nullptr, /*allow_exceptions=*/false);
        if (!message.is_object())
            continue;
        // A question and its answer share a request id. A sent request with id 7 for tool call
        // "p1" stores 7 -> "p1"; a received result with id 7 and optionId "yes" then gives "p1" ->
        // "yes". Results for other requests are passed over, and an outcome with no optionId
        // counts as "cancelled".
        if (line.starts_with("send ") && message.value("method", "") == "session/request_permission")
            asked[message["id"]] = message["params"]["toolCall"]["toolCallId"];
        else if (line.starts_with("recv ") && message.contains("result") && asked.contains(message["id"]))
            answers[asked[message["id"]]] = message["result"]["outcome"].value("optionId", "cancelled");
    }
    return answers;
}

// The chat's sheet whose message is `summary`.
std::shared_ptr<tabs::ApprovalSheet> sheetAsking(AgentChat& chat, const QString& summary)
{
    // Looks at the text shown, because the order of the sheets does not tell which question each
    // one asks.
    for (const auto& sheet : chat.sheets())
        for (QLabel* label : sheet->alert()->findChildren<QLabel*>())
            if (label->text() == summary)
                return sheet;
    return nullptr;
}

TEST_F(CoreChatTest, TwoQuestionsOfOneTurnEachGetTheirOwnSheetsAnswer)
{
    const auto files = play({{json{{"permissions", {permission("p1", "First?"), permission("p2", "Second?")}}}}});
    chat().setDraft("go");
    chat().send();
    ASSERT_TRUE(runUntil([&] { return chat().sheets().size() == 2; })) << testing::PrintToString(transcript());
    // The questions come on two core threads, in either order.
    const auto first = sheetAsking(chat(), "First?");
    const auto second = sheetAsking(chat(), "Second?");
    ASSERT_TRUE(first && second);
    // The second question is answered first, and differently, so answers that got swapped or were
    // matched by order would show up below.
    press(*second, "Deny");
    EXPECT_EQ(chat().sheets(), (std::vector{first})) << "the other sheet stays until its own answer";
    press(*first, "Approve");
    ASSERT_TRUE(runUntil([&] { return !chat().isRunning(); }));
    // The notices follow the order of the answers, not that of the questions.
    EXPECT_EQ(transcript(),
              (std::vector<QString>{"user: go", "notice: You denied: Second?", "notice: You approved: First?"}));
    EXPECT_EQ(answersByToolCall(files), (std::map<std::string, std::string>{{"p1", "yes"}, {"p2", "no"}}));
}

TEST_F(CoreChatTest, StopEndsTheRunningTurn)
{
    // The agent holds the turn at `waitCancel`, so it cannot finish by itself before the test
    // calls stop().
    play({{replyChunk("working"), json{{"waitCancel", true}}, json{{"stop", "cancelled"}}}});
    chat().setDraft("go");
    chat().send();
    // Two items are the user's message and the reply, which shows that the agent is already in its
    // turn when stop() comes.
    ASSERT_TRUE(runUntil([&] { return chat().items().size() == 2; }));
    chat().stop();
    ASSERT_TRUE(runUntil([&] { return !chat().isRunning(); }));
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: go", "assistant: working", "notice: Stopped"}));
}

TEST_F(CoreChatTest, AnAgentThatIsNotInstalledLeavesTheCoresMessage)
{
    play({{}});
    chat().setKind(AgentKind::grok);
    chat().setDraft("go");
    chat().send();
    ASSERT_TRUE(runUntil([&] { return !chat().isRunning(); }));
    const QString row = transcript().back();
    // Only the start of the row is compared, as the install command after it is the core's to
    // choose.
    EXPECT_TRUE(row.startsWith("error: Could not start Grok Build: Grok Build is not installed. Install it with: "))
        << row.toStdString();
}

TEST(CoreAgentBackend, ACoreThatDidNotStartFailsEveryStartWithItsMessage)
{
    QThreadPool pool;
    auto backend =
        CoreAgentBackend::create(tl::unexpected(core_link::CoreFailure{"another process is serving /d/mcp.sock"}),
                                 std::make_shared<core_link::AgentSinks>(), pool);
    std::optional<base::Result<QString>> outcome;
    // The completion runs inside this call when there is no core, so it can capture a local by
    // reference and be checked without an event loop.
    backend->startSession(AgentKind::claude, std::nullopt, std::nullopt,
                          [&](base::Result<QString> session) { outcome = std::move(session); });
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message, "another process is serving /d/mcp.sock");
    // With no agent the send returns early, and ending the session only closes the sink.
    backend->send("ignored", std::nullopt);
    backend->endSession();
}

}  // namespace
}  // namespace tavelin::panel::test

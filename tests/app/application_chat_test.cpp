// Chats in the application as tavelin assembles it (runApplication: the
// window over the engine, the core over its tab manager, each window's chats
// as the delegate installs them), with the scripted agent first in PATH as
// Claude Code and loopback pages. Each test runs in a child engine of its own.

#include <filesystem>
#include <fstream>

#include <QPointer>
#include <QProcess>

#include <nlohmann/json.hpp>

#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"
#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::panel::test {
namespace {

using engine::test::waitUntil;
using nlohmann::json;

// A tool call the chat shows, whose text the agent keeps to itself.
json tool(const std::string& name, json arguments)
{
    // An inner list whose first element is a string becomes a key with its value, so this builds
    // {"tool": {"name": …, "arguments": …, "echo": false}}. Dropping a pair of braces would turn
    // the object into an array.
    return {{"tool", {{"name", name}, {"arguments", std::move(arguments)}, {"echo", false}}}};
}

// A tool call the agent makes without showing it.
json hiddenTool(const std::string& name, json arguments)
{
    return {{"tool", {{"name", name}, {"arguments", std::move(arguments)}, {"hidden", true}}}};
}

// Lets the main loop run until `pid` has ended.
bool endsWhileRunning(pid_t pid)
{
    // With a limit of zero each check returns at once and the waiting is left to waitUntil. A
    // longer limit here would block the main thread, and with it the application whose shutdown of
    // the agent is being watched.
    return waitUntil([pid] { return tavelin::test::ended_within(pid, std::chrono::seconds(0)); });
}

// Fixture for a whole application run. A test first calls play() to put the scenario in place,
// then run(), whose body drives the chat while the main loop is live; what must hold after the
// quit is checked once run() returns.
class ApplicationChatTest : public engine::test::ServedEngineTest {
protected:
    void SetUp() override
    {
        ServedEngineTest::SetUp();
        // Outside the engine child the set-up ends here, so the data directory and the routes
        // exist only in the process that runs the test's body.
        if (!engine::test::inEngineChild())
            return;
        std::filesystem::create_directories(dataDirectory());
        server_->route("/start.html", {.body = "<title>Start</title><p>Attached words.</p>"});
        // The link's text, "Next", is what the first test's scenario waits for and then clicks as
        // `$ref:Next`, so the two must change together.
        server_->route("/agent.html", {.body = "<title>Agent page</title><p><a href=\"/next.html\">Next</a></p>"});
        server_->route("/next.html", {.body = "<title>Next page</title><p>Arrived.</p>"});
    }

    std::filesystem::path dataDirectory() const { return files.path() / "data"; }

    // The scenario the next agent plays.
    tavelin::test::AgentFiles play(json scenario)
    {
        scenario["bridge"] = true;
        scenario["mcpToolTitles"] = true;
        auto played = tavelin::test::AgentFiles::write(files.path(), "agent", scenario);
        // The path travels in the environment, which the agent inherits when the application
        // starts it. It therefore has to be set before the chat sends its first message, and a
        // second play() replaces it for agents started later.
        qputenv("TAVELIN_AGENT_SCENARIO", QByteArray::fromStdString(played.scenario.string()));
        return played;
    }

    // Runs the application on this engine with `urls` as the user's tabs;
    // `body` runs once the window shows, in a chat tab's chat, and the
    // application then quits as on the user's request.
    void run(const QStringList& urls, const std::function<void(tabs::TabManager&, AgentChat&)>& body)
    {
        // Logs into the fixture's own sink, so the expectation after the run can count what the
        // shutdown reported.
        auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log_});
        shell::LaunchOptions options;
        options.core = core_link::CoreLocations::of(QString::fromStdString(dataDirectory().string()), TAVELIN_BIN_DIR);
        options.urls = urls;
        // Without a start tab, `urls` decides which page tabs there are at launch, so a test can
        // take the front tab to be the page it named.
        options.startTab = false;
        options.didLaunch = [&](shell::AppDelegate& app) {
            tabs::TabManager& manager = app.windowController()->tabManager();
            QPointer<AgentChat> chat = AgentChat::of(manager.openAgentTab(true));
            body(manager, *chat);
            // Reached even when an assertion in `body` fails, since ASSERT_* returns only from the
            // lambda it stands in. Without this call the main loop would go on running after such
            // a failure.
            engine().application().terminate();
        };
        // The launch callback borrows `body` by reference, so it must not be called after this
        // function has returned.
        shell::runApplication(engine(), logger, std::move(options));
        // The chats let go of the core's runtime before the quit waits for it.
        EXPECT_EQ(log_->count("the core did not stop within its limit"), 0u);
    }

    // Holds the data directory, the agent's files and the release file. It lives as long as the
    // fixture, so these paths still exist when a test looks at the agent after run() has returned.
    tavelin::test::TempDir files;
};

TEST_F(ApplicationChatTest, AChatWithTheWindowsPageBrowsesAndAsksAndIsApproved)
{
    ENGINE_TEST_IN_CHILD();
    // Eight scripted steps leave six rows: the two reply chunks join into one assistant row, the
    // two hidden tools add none, and the user's message comes first. The order matters, because
    // the link must be on the page and in a snapshot before the click can name it.
    const auto agent = play(
        {{"prompts",
          {{replyChunk("Rea"), replyChunk("ding it"), tool("tab_open", {{"url", url("/agent.html").toStdString()}}),
            hiddenTool("wait_for", {{"tab", "$tab"}, {"text", "Next"}}), hiddenTool("snapshot", {{"tab", "$tab"}}),
            tool("click", {{"tab", "$tab"}, {"ref", "$ref:Next"}}), tool("screenshot", {{"tab", "$tab"}}),
            question("T")}}}});
    run({url("/start.html")}, [&](tabs::TabManager& manager, AgentChat& chat) {
        tabs::Tab& page = *manager.tabs().front();
        // The title and the excerpt go into the prompt, so the page has to finish loading before
        // its attachment is taken.
        ASSERT_TRUE(waitUntil([&] { return page.title == "Start" && !page.isLoading; }));
        // As the window does when the active page changes.
        chat.refreshAttachment();
        chat.setDraft("go");
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !chat.sheets().empty(); })) << testing::PrintToString(transcriptOf(chat));
        pressOnLatestSheet(chat, "Approve");
        ASSERT_TRUE(waitUntil([&] { return !chat.isRunning(); }));
        // The page steps' pictures come once their pages have settled.
        ASSERT_TRUE(waitUntil([&] {
            return chat.items().size() == 6 && transcriptOf(chat)[2].endsWith("+image") &&
                   transcriptOf(chat)[3].endsWith("+image");
        })) << testing::PrintToString(transcriptOf(chat));
        EXPECT_EQ(transcriptOf(chat), (std::vector<QString>{
                                          "user: go",
                                          "assistant: Reading it",
                                          "tool: mcp__tavelin__tab_open (done) +image",
                                          "tool: mcp__tavelin__click (done) +image",
                                          "tool: mcp__tavelin__screenshot (done) +image",
                                          "notice: You approved: T",
                                      }));
        EXPECT_EQ(chosenOption(agent), "yes");

        // One message makes one prompt of two text blocks: the attached page's description with
        // its excerpt, then the user's draft.
        const auto prompts = agent.received("session/prompt");
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0]["params"]["prompt"][0]["text"],
                  "The user is looking at this browser tab.\nTitle: Start\nURL: " + url("/start.html").toStdString() +
                      "\ntavelin tab id: " + std::to_string(page.id()) + "\n\nPage excerpt:\nAttached words.\n");
        EXPECT_EQ(prompts[0]["params"]["prompt"][1]["text"], "go");

        // Checked before the loop, because with no session id the comparison below could match
        // tabs that have no owner and count the user's page as the agent's.
        ASSERT_TRUE(chat.sessionID());
        std::vector<tabs::TabID> owned;
        for (const auto& tab : manager.tabs())
            if (tab->owner == chat.sessionID())
                owned.push_back(tab->id());
        ASSERT_EQ(owned.size(), 1u) << "the agent's one tab";
        EXPECT_EQ(manager.tab(owned[0])->url, url("/next.html")) << "the click followed the link";
        // The attached page counts as touched although no tool call named it, and it comes before
        // the tab the agent opened.
        EXPECT_EQ(chat.touchedTabs(), (std::vector<tabs::TabID>{page.id(), owned[0]}));
    });
}

TEST_F(ApplicationChatTest, StopEndsTheRunningTurn)
{
    ENGINE_TEST_IN_CHILD();
    // The agent replies, holds the turn open until the cancellation reaches it, and then ends the
    // turn with the stop reason "cancelled".
    play({{"prompts", {{replyChunk("working"), json{{"waitCancel", true}}, json{{"stop", "cancelled"}}}}}});
    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        chat.setDraft("go");
        chat.send();
        // Waits for both the user's row and the reply, so that the stop falls in mid-turn and the
        // transcript compared below is the same on each run.
        ASSERT_TRUE(waitUntil([&] { return chat.items().size() == 2; }));
        chat.stop();
        ASSERT_TRUE(waitUntil([&] { return !chat.isRunning(); }));
        EXPECT_EQ(transcriptOf(chat), (std::vector<QString>{"user: go", "assistant: working", "notice: Stopped"}));
    });
}

TEST_F(ApplicationChatTest, EndingDuringAQuestionClosesTheSheetRejectsAndStopsTheAgent)
{
    ENGINE_TEST_IN_CHILD();
    const auto agent = play({{"prompts", {{question("Delete it?")}}}});
    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        chat.setDraft("go");
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !chat.sheets().empty(); }));
        // Guarded, since closing the sheet may delete the dialog; the check below accepts either a
        // deleted or a hidden one.
        QPointer<QWidget> sheet = chat.sheets().back()->alert();
        chat.end();
        // Sheet and notice are checked with no turn of the loop in between, so end() has to settle
        // them before it returns. The agent's side is another process and has to be waited for.
        EXPECT_TRUE(chat.sheets().empty());
        EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
        EXPECT_EQ(transcriptOf(chat).back(), "notice: You denied: Delete it?");
        ASSERT_TRUE(waitUntil([&] { return !chosenOption(agent).empty(); }));
        EXPECT_EQ(chosenOption(agent), "no") << "the reject option, not a cancelled question";
        // Checked inside the body, before run() asks for the quit, so it is the chat's end and not
        // the application's that stops the agent.
        EXPECT_TRUE(endsWhileRunning(agent.process()["pid"].get<pid_t>()));
    });
}

TEST_F(ApplicationChatTest, EndingDuringAHeldStartEndsAtOnceAndTheLateAgentIsShutDown)
{
    ENGINE_TEST_IN_CHILD();
    // The agent holds its start until a file of this name exists, which lets the test choose when
    // the late answer comes.
    const std::filesystem::path release = files.path() / "release";
    const auto agent = play({{"holdStart", release.string()}, {"prompts", {{replyChunk("too late")}}}});
    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        chat.setDraft("go");
        chat.send();
        // The agent runs and its session is being made.
        ASSERT_TRUE(waitUntil([&] { return !agent.received("session/new").empty(); }));
        chat.end();
        // The release file is not there yet, so the chat has to finish without hearing from the
        // agent.
        ASSERT_TRUE(waitUntil([&] { return !chat.isRunning(); })) << "the session ended before its start";
        EXPECT_FALSE(chat.sessionID());
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before the wait below begins.
        std::ofstream(release) << "go";
        EXPECT_TRUE(endsWhileRunning(agent.process()["pid"].get<pid_t>())) << "the late agent is shut down";
        EXPECT_TRUE(agent.received("session/prompt").empty());
        EXPECT_EQ(transcriptOf(chat), std::vector<QString>{"user: go"}) << "the late start adds no row";
    });
}

TEST_F(ApplicationChatTest, QuittingDuringAHeldStartEndsTheAgentWithoutWaitingForIt)
{
    ENGINE_TEST_IN_CHILD();
    // Held for longer than the quit may take: the start's own limit is 180 s.
    const auto agent = play({{"holdStart", (files.path() / "never").string()}});
    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        chat.setDraft("go");
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !agent.received("session/new").empty(); }));
    });
    // The main loop has ended by now, so this blocks for up to ten seconds instead of polling
    // through endsWhileRunning().
    EXPECT_TRUE(tavelin::test::ended_within(agent.process()["pid"].get<pid_t>(), std::chrono::seconds(10)))
        << "the agent went with the browser";
}

TEST_F(ApplicationChatTest, AnAgentThatIsNotInstalledLeavesItsInstallHint)
{
    ENGINE_TEST_IN_CHILD();
    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        // The kind is chosen before sending, since the message is what starts the agent. No
        // scenario is played, because the start is expected to fail.
        chat.setKind(AgentKind::grok);
        chat.setDraft("go");
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !chat.isRunning(); }));
        const QString row = transcriptOf(chat).back();
        // Compares the opening words only, which leaves the install command after them free to
        // change.
        EXPECT_TRUE(row.startsWith("error: Could not start Grok Build: Grok Build is not installed. Install it with: "))
            << row.toStdString();
    });
}

TEST_F(ApplicationChatTest, ACoreThatAnotherProcessServesLeavesItsMessageInTheChat)
{
    ENGINE_TEST_IN_CHILD();
    QProcess other;
    // Started on the data directory that run() will use, so it holds the socket before the
    // application's core asks for it.
    other.start(QString::fromUtf8(TAVELIN_BIN_DIR) + "/tavelin-testhost",
                {"--data-dir", QString::fromStdString(dataDirectory().string())});
    const QByteArray ready = "ready " + QByteArray::fromStdString((dataDirectory() / "mcp.sock").string());
    // A host that exits early also ends the wait, and the comparison on the next line then reports
    // it.
    ASSERT_TRUE(waitUntil([&] { return other.canReadLine() || other.state() == QProcess::NotRunning; }));
    ASSERT_EQ(other.readLine().trimmed(), ready);

    run({}, [&](tabs::TabManager&, AgentChat& chat) {
        chat.setDraft("go");
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !chat.isRunning(); }));
        EXPECT_EQ(
            transcriptOf(chat),
            (std::vector<QString>{"user: go", "error: Could not start Claude Code: another "
                                              "process is serving " +
                                                  QString::fromStdString((dataDirectory() / "mcp.sock").string())}));
    });
    // Stopped only after the run, because it must hold the socket for as long as the application
    // is up.
    other.terminate();
    EXPECT_TRUE(other.waitForFinished(30000));
}

}  // namespace
}  // namespace tavelin::panel::test

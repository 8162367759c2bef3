/*
 * Drives a chat from both ends: prompts go in through the draft and send(), a backend's events are
 * pushed from the other side, and the tests read back the rows, the fields and the change signals.
 * Pushed events reach the chat once deliver() or settle() has run, so checks placed before that
 * call look at what happens synchronously. A page's text or screenshot arrives when answerPage()
 * supplies it, which lets a test stop or end the chat in between. The first fixture scripts the
 * backend event by event; the second, near the end, runs whole turns of the mock agent.
 */
#include "ui/app/panel/agent_chat.h"

#include <QAbstractItemModelTester>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <set>

#include "core/mcp/catalogue.h"
#include "ui/app/panel/chat_items_model.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::panel::test {
namespace {

using tabs::test::runUntil;
using tabs::test::settle;

// The summary doubles as the id, so requests open at the same time need different wording to have
// different ids.
ApprovalRequest request(const std::string& summary)
{
    ApprovalRequest asked;
    asked.id = summary;
    asked.kind = ApprovalKind::navigate;
    asked.summary = summary;
    asked.requestedBy = "panel:claude";
    return asked;
}

// Finds the button by its exact label and returns after the first match. A failed check here ends
// this helper and not the calling test, so the caller runs on and may fail again further down.
void click(tabs::ApprovalSheet& sheet, const QString& button)
{
    ASSERT_NE(sheet.alert(), nullptr);
    for (QPushButton* candidate : sheet.alert()->findChildren<QPushButton*>()) {
        if (candidate->text() == button) {
            candidate->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << button.toStdString();
}

// say() suits tests that want the start already under way. Tests that examine the moment right
// after send(), or that push events before anything is delivered, call setDraft() and send()
// themselves. With a page attached, say() returns while the chat still waits for the page's text,
// and no backend exists yet.
class AgentChatTest : public ChatTest {
protected:
    // Sends `text` and lets the chat start its session.
    void say(const QString& text)
    {
        chat().setDraft(text);
        chat().send();
        deliver();
    }
};

TEST(PageActionTools, AreTheCoresTools)
{
    // Without this check an empty list would pass, since the loop below would then have nothing to
    // look up.
    ASSERT_FALSE(pageActionTools().empty());
    for (const QString& name : pageActionTools()) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_NE(mcp::find_tool(name.toStdString()), nullptr);
    }
}

// The limit is 48 characters as a reader counts them. A prompt of 48 stays whole; one of 49 keeps
// its first 47 and gains an ellipsis, which makes 48 again.
TEST_F(AgentChatTest, TheFirstPromptTitlesTheChatByUserPerceivedCharacters)
{
    // Two emoji joined by a zero-width joiner take five UTF-16 units, so 48 of them fill 240 units
    // of a QString. Counting units instead of characters would cut this title far too early,
    // perhaps through the middle of a pair.
    const QString emoji = QString::fromUtf8("\U0001F469\u200D\U0001F4BB");  // one character
    // A letter and a combining accent: two units, one character. A cut between them would leave a
    // bare letter at the end of the title.
    const QString marked = QString::fromUtf8("e\u0301");                    // one character
    struct Case {
        QString prompt;
        QString title;
    };
    const Case cases[] = {
        {QString(48, 'a'), QString(48, 'a')},
        {QString(49, 'a'), QString(47, 'a') + QString::fromUtf8("\u2026")},
        {emoji.repeated(48), emoji.repeated(48)},
        {emoji.repeated(49), emoji.repeated(47) + QString::fromUtf8("\u2026")},
        {marked.repeated(48), marked.repeated(48)},
        {marked.repeated(49), marked.repeated(47) + QString::fromUtf8("\u2026")},
        {"  short \n", "short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt.toStdString());
        // Each case needs its own chat, because the first prompt is fixed once it has been set.
        // This chat has no host tab, so no page read comes before the start.
        AgentChat titled([] { return std::make_shared<ScriptedBackend>(); });
        QSignalSpy changed(&titled, &AgentChat::firstPromptChanged);
        titled.setDraft(c.prompt);
        titled.send();
        // Nothing has been delivered yet, so the title must already be set when send() returns.
        EXPECT_EQ(titled.firstPrompt(), c.title);
        EXPECT_EQ(changed.count(), 1);
    }
}

TEST_F(AgentChatTest, BlankAndBusySendsAreIgnoredAndTheBusyDraftStays)
{
    chat().setDraft(" \n\t ");
    chat().send();
    EXPECT_TRUE(chat().items().empty());
    // A blank prompt must not even create a backend, as that would start a session for nothing.
    EXPECT_TRUE(backends.empty());
    say("first");
    ASSERT_EQ(backend().sent.size(), 1u);
    EXPECT_TRUE(chat().isRunning());
    chat().setDraft("second");
    // The turn is still open because no TurnEnded has been pushed, so this send must leave both
    // the backend and the draft alone.
    chat().send();
    EXPECT_EQ(chat().draft(), "second");
    EXPECT_EQ(backend().sent.size(), 1u);
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: first"}));
    // A later prompt keeps the title.
    backend().push(event::TurnEnded{StopReason::endTurn});
    deliver();
    // The draft still holds "second" from the refused attempt, so it goes out now without being
    // typed again.
    chat().send();
    EXPECT_EQ(backend().sent.size(), 2u);
    EXPECT_EQ(chat().firstPrompt(), "first");
    // One backend and one start serve both prompts; the session outlives the turn.
    EXPECT_EQ(backends.size(), 1u);
    ASSERT_EQ(backend().starts.size(), 1u);
    EXPECT_EQ(backend().starts[0].effort, "high");
    EXPECT_EQ(backend().starts[0].model, std::nullopt);
}

TEST_F(AgentChatTest, AnEqualWriteNotifiesNobody)
{
    QSignalSpy draft(&chat(), &AgentChat::draftChanged);
    QSignalSpy kind(&chat(), &AgentChat::kindChanged);
    QSignalSpy attachment(&chat(), &AgentChat::attachmentChanged);
    QSignalSpy skip(&chat(), &AgentChat::skipConfirmationChanged);
    chat().setDraft("x");
    chat().setDraft("x");
    chat().setKind(AgentKind::codex);
    chat().setKind(AgentKind::codex);
    // Following is the value a chat begins with, so this write changes nothing. Of the three
    // attachment writes just the first Removed counts, which gives the single signal expected
    // below.
    chat().setAttachment(attachment::Following{});
    chat().setAttachment(attachment::Removed{});
    chat().setAttachment(attachment::Removed{});
    chat().setSkipConfirmation(false);
    chat().refreshAttachment();  // removed stays removed
    EXPECT_EQ(draft.count(), 1);
    EXPECT_EQ(kind.count(), 1);
    EXPECT_EQ(attachment.count(), 1);
    EXPECT_EQ(skip.count(), 0);
    // The effort appears in the label for Claude Code and is left out for Codex, although the
    // field keeps its value while the kind changes.
    EXPECT_EQ(chat().modelLabel(), "Codex");
    chat().setKind(AgentKind::claude);
    chat().setEffort(AgentEffort::max);
    EXPECT_EQ(chat().modelLabel(), "Opus 5.5 Max");
}

// Sending turns Following into Pinned, which ties the conversation to that page even when another
// tab is opened later. The prompt is held back until the page read has an answer, and a failed
// read still lets it go out, with the address and title but no text.
TEST_F(AgentChatTest, AFollowedPageIsPinnedBySendingAndGoesWithEveryPrompt)
{
    tabs::Tab& page = openPage("https://a.test/one");
    page.title = "One";
    chat().refreshAttachment();
    ASSERT_TRUE(std::holds_alternative<attachment::Following>(chat().attachment()));
    say("look");
    ASSERT_TRUE(std::holds_alternative<attachment::Pinned>(chat().attachment()));
    EXPECT_EQ(std::get<attachment::Pinned>(chat().attachment()).chip.tab, page.id());
    EXPECT_TRUE(backends.empty());  // waits for the page's text
    answerPage(page, "Hello page");
    deliver();
    ASSERT_EQ(backend().sent.size(), 1u);
    EXPECT_EQ(backend().sent[0].second,
              (TabContext{"https://a.test/one", "One", std::nullopt, QStringLiteral("Hello page"), page.id()}));
    // Attaching a page also lists its tab as touched. The second prompt attaches the same tab
    // again and the list must not grow.
    EXPECT_EQ(chat().touchedTabs(), std::vector<tabs::TabID>{page.id()});

    // The user looks elsewhere; the pinned page still goes, read again, listed once.
    openPage("https://b.test/two");
    chat().refreshAttachment();
    backend().push(event::TurnEnded{StopReason::endTurn});
    deliver();
    say("again");
    answerPage(page, std::nullopt);  // a failed read: the page goes without text
    deliver();
    ASSERT_EQ(backend().sent.size(), 2u);
    EXPECT_EQ(backend().sent[1].second,
              (TabContext{"https://a.test/one", "One", std::nullopt, std::nullopt, page.id()}));
    EXPECT_EQ(chat().touchedTabs(), std::vector<tabs::TabID>{page.id()});
}

TEST_F(AgentChatTest, APinnedChipOfAChatTabOrAClosedTabBecomesRemoved)
{
    struct Case {
        const char* name;
        bool closeIt;
    };
    for (const Case c : {Case{"chat tab", false}, Case{"closed tab", true}}) {
        SCOPED_TRACE(c.name);
        tabs::TabID id = 0;
        if (c.closeIt) {
            tabs::Tab& page = openPage("https://gone.test/");
            // The id is taken before the tab is closed, since the reference to the page must not
            // be used afterwards.
            id = page.id();
            manager().close(page);
        } else {
            id = manager().openAgentTab(false).id();
        }
        // The chip is pinned by hand, which replaces the Removed left by the previous case and
        // avoids sending a prompt.
        chat().setAttachment(attachment::Pinned{PageChip{id, "x", "https://gone.test/", std::nullopt}});
        chat().refreshAttachment();
        EXPECT_EQ(chat().attachment(), PageAttachment(attachment::Removed{}));
    }
    tabs::Tab& kept = openPage("https://kept.test/");
    kept.title = "Kept";
    kept.faviconURL = "https://kept.test/icon.png";
    chat().setAttachment(attachment::Pinned{PageChip{kept.id(), "old", "old", std::nullopt}});
    chat().refreshAttachment();
    // The pin is kept by tab id while title, address and icon are taken anew from the live tab, so
    // both "old" values are gone.
    EXPECT_EQ(chat().attachment(), PageAttachment(attachment::Pinned{PageChip{kept.id(), "Kept", "https://kept.test/",
                                                                              QUrl("https://kept.test/icon.png")}}));
}

TEST_F(AgentChatTest, StopDuringThePageReadSendsNothingAndDropsTheLateText)
{
    tabs::Tab& page = openPage("https://a.test/");
    chat().refreshAttachment();
    say("read it");
    // The chat counts as running from the moment of sending, while the page is still being read
    // and no backend exists.
    EXPECT_TRUE(chat().isRunning());
    chat().stop();
    // With no session to wait for, the stop takes effect at once, unlike a stop during a start.
    EXPECT_FALSE(chat().isRunning());
    // The read cannot be taken back, so its answer still arrives. It must be recognised as
    // belonging to a stopped prompt, or the prompt would go out after the user stopped it.
    answerPage(page, "late");
    deliver();
    EXPECT_TRUE(backends.empty());
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: read it", "notice: Stopped"}));
}

TEST_F(AgentChatTest, AFailedStartLeavesItsRowAndTheNextPromptMakesAFreshBackend)
{
    failStart = "Grok Build is not installed.";
    chat().setKind(AgentKind::grok);
    say("hi");
    EXPECT_EQ(transcript(),
              (std::vector<QString>{"user: hi", "error: Could not start Grok Build: Grok Build is not installed."}));
    EXPECT_FALSE(chat().isRunning());
    // A backend whose start failed is ended once and not used again; the next prompt asks the
    // factory for another, which is why two exist below.
    EXPECT_EQ(backend().ends, 1);
    EXPECT_EQ(backend().starts[0].effort, std::nullopt);  // only Claude Code has an effort
    failStart.reset();
    say("again");
    ASSERT_EQ(backends.size(), 2u);
    EXPECT_EQ(backend().sent.size(), 1u);
    EXPECT_EQ(chat().sessionID(), "agent-0123456789abcdef0123456789abcdef");
    // The title comes from the first prompt sent, even though its session never started.
    EXPECT_EQ(chat().firstPrompt(), "hi");
}

TEST_F(AgentChatTest, AChatWhoseWindowGivesNoBackendAnymoreFailsItsStart)
{
    // The chat has to exist before the factory is taken away, because the case is a chat that
    // outlives its window's ability to make backends.
    chat();
    manager().makeAgentBackend = nullptr;  // as at quit
    // With no backend to be had, the start fails with the same words as a session that has ended,
    // and the chat is free for another prompt.
    say("hi");
    EXPECT_EQ(transcript(),
              (std::vector<QString>{"user: hi", "error: Could not start Claude Code: The agent session has ended."}));
    EXPECT_FALSE(chat().isRunning());
}

TEST_F(AgentChatTest, EndingDuringAStartDropsItsOutcome)
{
    // Both outcomes are tried, since a late success could send the prompt and a late failure could
    // add an error row to a chat that is already over.
    for (bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds);
        holdStart = true;
        AgentChat ending([this] {
            auto made = std::make_shared<ScriptedBackend>();
            made->holdStart = true;
            backends.push_back(made);
            return made;
        });
        ending.setDraft("x");
        ending.send();
        // The start is still outstanding here; its outcome is released further down, after the
        // chat has ended.
        ending.end();
        EXPECT_EQ(backend().ends, 1);
        if (succeeds)
            backend().finishStart(QStringLiteral("agent-late"));
        else
            backend().finishStart(base::make_error(base::ErrorCode::unavailable, "The agent session has ended."));
        deliver();
        // The one row is the user's own prompt: neither the late success nor the late failure left
        // a trace.
        EXPECT_EQ(ending.items().size(), 1u);
        EXPECT_FALSE(ending.isRunning());
        EXPECT_TRUE(backend().sent.empty());
    }
}

TEST_F(AgentChatTest, StopWhileTheSessionStartsKeepsTheSessionAndSendsNothing)
{
    holdStart = true;
    say("x");
    chat().stop();
    // A start cannot be called off halfway, so the chat remembers the stop and stays busy until
    // the outcome is known. No cancel goes to the backend, because no turn has begun.
    EXPECT_TRUE(chat().isRunning());
    EXPECT_EQ(backend().cancels, 0);
    backend().finishStart(QStringLiteral("agent-kept"));
    // The session that did start is kept, so the next prompt goes straight to the same backend
    // instead of starting a second one.
    EXPECT_EQ(chat().sessionID(), "agent-kept");
    EXPECT_FALSE(chat().isRunning());
    EXPECT_TRUE(backend().sent.empty());
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: x", "notice: Stopped"}));
    say("next");
    EXPECT_EQ(backend().sent.size(), 1u);
    EXPECT_EQ(backends.size(), 1u);
}

// Each case plays its events into a new chat and compares the rows after the user's prompt. Order
// matters within a case: a tool step closes the reply being streamed, so text after it opens a new
// row instead of growing the old one.
TEST_F(AgentChatTest, EventsBecomeRows)
{
    struct Case {
        const char* name;
        std::vector<AgentEvent> events;
        std::vector<QString> rows;  // after the user's row
        bool running;
    };
    const QString click = "mcp__tavelin__click";
    const std::vector<Case> cases = {
        {"chunks grow one reply", {event::MessageChunk{"Hel"}, event::MessageChunk{"lo"}}, {"assistant: Hello"}, true},
        {"a tool step splits the reply",
         {event::MessageChunk{"a"}, event::ToolCallStarted{"1", "Read"}, event::MessageChunk{"b"}},
         {"assistant: a", "tool: Read (running)", "assistant: b"},
         true},
        {"leading whitespace is dropped", {event::MessageChunk{"\n\n  Hi"}}, {"assistant: Hi"}, true},
        {"a blank first chunk adds nothing",
         {event::MessageChunk{"  \n"}, event::MessageChunk{" next"}},
         {"assistant: next"},
         true},
        {"a finish renames and fails",
         {event::ToolCallStarted{"1", "Click"}, event::ToolCallFinished{"1", QStringLiteral("Clicked"), true}},
         {"tool: Clicked (failed)"},
         true},
        {"a finish without a title keeps it",
         {event::ToolCallStarted{"1", "Click"}, event::ToolCallFinished{"1", std::nullopt, false}},
         {"tool: Click (done)"},
         true},
        {"unknown ids change nothing",
         {event::ToolCallFinished{"9", QStringLiteral("x"), false}, event::ToolCallImage{"9", QByteArray("x")}},
         {},
         true},
        {"a failed turn adds no notice",
         {event::Error{"The agent failed."}, event::TurnEnded{StopReason::failed}},
         {"error: The agent failed."},
         false},
        {"a cancelled turn says so", {event::TurnEnded{StopReason::cancelled}}, {"notice: Stopped"}, false},
        {"a session end clears running without a notice", {event::SessionEnded{}}, {}, false},
        {"undecodable image bytes change nothing",
         {event::ToolCallStarted{"1", click}, event::ToolCallImage{"1", QByteArray("not a png")}},
         {"tool: " + click + " (running)"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentChat fresh([this] {
            auto made = std::make_shared<ScriptedBackend>();
            backends.push_back(made);
            return made;
        });
        fresh.setDraft("go");
        fresh.send();
        // The backend was made inside send(), as this chat has no page to read, so events can be
        // queued at once; they are handled together by the single deliver() below.
        for (const AgentEvent& e : c.events)
            backend().push(e);
        deliver();
        std::vector<QString> rows;
        // Row 0 is the prompt "go", the same in each case, so it is skipped.
        for (std::size_t i = 1; i < fresh.items().size(); ++i) {
            const ChatItem& item = fresh.items()[i];
            if (auto* a = std::get_if<row::Assistant>(&item.content))
                rows.push_back("assistant: " + a->text);
            else if (auto* t = std::get_if<row::Tool>(&item.content))
                rows.push_back("tool: " + t->title +
                               (t->state == ToolState::running ? " (running)"
                                : t->state == ToolState::done  ? " (done)"
                                                               : " (failed)"));
            else if (auto* n = std::get_if<row::Notice>(&item.content))
                rows.push_back("notice: " + n->text);
            else if (auto* e = std::get_if<row::Error>(&item.content))
                rows.push_back("error: " + e->text);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(fresh.isRunning(), c.running);
    }
}

// Follows the four states in turn: the prompt is the last row, a tool runs, the tool has finished,
// a reply streams. The chat shows as thinking in the first and third, when nothing else on screen
// tells the user that work goes on.
TEST_F(AgentChatTest, ThinkingShowsOnlyBetweenVisibleProgress)
{
    say("go");
    EXPECT_TRUE(chat().isThinking());
    backend().push(event::ToolCallStarted{"1", "Read"});
    deliver();
    EXPECT_FALSE(chat().isThinking());
    backend().push(event::ToolCallFinished{"1", std::nullopt, false});
    deliver();
    EXPECT_TRUE(chat().isThinking());
    backend().push(event::MessageChunk{"text"});
    deliver();
    EXPECT_FALSE(chat().isThinking());
}

// A picture is taken when a step both succeeded and could have changed the page. Thus a click gets
// one, a failed click does not, and reading the page does not.
TEST_F(AgentChatTest, AFinishedPageStepGetsOneScreenshotOfTheAgentsTab)
{
    tabs::Tab& page = openPage("https://a.test/", false);
    say("go");
    struct Case {
        QString title;
        bool failed;
        bool pictured;
    };
    const Case cases[] = {
        {"mcp__tavelin__click", false, true},
        {"mcp__tavelin__click", true, false},
        {"mcp__tavelin__read_page", false, false},
        {"mcp__tavelin__tab_open", false, true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + (c.failed ? " failed" : ""));
        const QString tool = QString::number(++id);
        // The report names the tab to capture and so has to come before the step finishes.
        backend().push(event::TabActive{QString::number(page.id())});
        backend().push(event::ToolCallStarted{tool, c.title});
        backend().push(event::ToolCallFinished{tool, std::nullopt, c.failed});
        deliver();
        // For a step without a picture this succeeds on its first pass, after one round of answers
        // and settling, which gives an unwanted screenshot the chance to show up.
        ASSERT_TRUE(runUntil([&] {
            answerPage(page);
            settle();
            const auto& tool = std::get<row::Tool>(chat().items().back().content);
            return !c.pictured || tool.image.has_value();
        }));
        EXPECT_EQ(std::get<row::Tool>(chat().items().back().content).image.has_value(), c.pictured);
    }
    // Four reports of the same tab give one entry.
    EXPECT_EQ(chat().touchedTabs(), std::vector<tabs::TabID>{page.id()});
    EXPECT_EQ(chat().currentTab(), page.id());
}

TEST_F(AgentChatTest, AToolsOwnImageReplacesTheScreenshotAndALateScreenshotIsDropped)
{
    tabs::Tab& page = openPage("https://a.test/", false);
    say("go");
    // The odd size marks this picture as the tool's own, so the final check can tell it from a
    // screenshot of the page.
    const QByteArray png = pngOf(QSize(3, 1), Qt::blue);
    backend().push(event::TabActive{QString::number(page.id())});
    backend().push(event::ToolCallStarted{"1", "mcp__tavelin__navigate"});
    backend().push(event::ToolCallFinished{"1", std::nullopt, false});
    backend().push(event::ToolCallImage{"1", png});
    deliver();
    // Waits until a capture has really been asked for. Otherwise the test could finish before
    // there was a late screenshot to drop.
    ASSERT_TRUE(runUntil([&] {
        answerPage(page);
        settle();
        return view(page).sent("Page.captureScreenshot").size() >= 1;
    }));
    settle();
    const auto& tool = std::get<row::Tool>(chat().items().back().content);
    ASSERT_TRUE(tool.image);
    EXPECT_EQ(tool.image->size(), QSize(3, 1));
}

TEST_F(AgentChatTest, TabReportsListAPageTabOnce)
{
    tabs::Tab& page = openPage("https://a.test/", false);
    const tabs::TabID chatTab = manager().openAgentTab(false).id();
    say("go");
    QSignalSpy touched(&chat(), &AgentChat::touchedTabsChanged);
    // After the page's id, sent twice, come a chat tab, a number no tab has, two malformed numbers
    // and an empty id. None of these may be listed, and none may move the current tab away from
    // the page.
    for (const QString& id : {QString::number(page.id()), QString::number(page.id()), QString::number(chatTab),
                              QStringLiteral("99999"), QStringLiteral("x1"), QStringLiteral("+1"), QString()})
        backend().push(event::TabActive{id});
    deliver();
    EXPECT_EQ(chat().touchedTabs(), std::vector<tabs::TabID>{page.id()});
    EXPECT_EQ(touched.count(), 1);
    EXPECT_EQ(chat().currentTab(), page.id());
    backend().push(event::OutputFile{QUrl("file:///tmp/a.md")});
    backend().push(event::OutputFile{QUrl("file:///tmp/a.md")});
    backend().push(event::TurnEnded{StopReason::endTurn});
    deliver();
    EXPECT_EQ(chat().outputs(), std::vector<QUrl>{QUrl("file:///tmp/a.md")});
    // The current tab belongs to the turn and is cleared when the turn ends.
    EXPECT_EQ(chat().currentTab(), std::nullopt);
}

TEST_F(AgentChatTest, AnApprovalIsAskedOnASheetAndItsAnswerNoted)
{
    say("go");
    std::vector<bool> answers;
    backend().push(event::ApprovalRequested{request("Open it?"), ApprovalReply([&](bool a) { answers.push_back(a); })});
    deliver();
    ASSERT_EQ(chat().sheets().size(), 1u);
    click(*chat().sheets()[0], "Approve");
    settle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(chat().sheets().empty());
    EXPECT_EQ(transcript().back(), "notice: You approved: Open it?");

    // Without a window the answer is no at once, without a row.
    manager().setWindow(nullptr);
    backend().push(event::ApprovalRequested{request("Again?"), ApprovalReply([&](bool a) { answers.push_back(a); })});
    deliver();
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(transcript().back(), "notice: You approved: Open it?");
}

// stop() asks the backend to cancel, and the turn ends when the backend reports it. The open
// question is answered no before the notice is added, so the transcript shows the denial first and
// "Stopped" after it.
TEST_F(AgentChatTest, StoppingWithASheetOpenDeniesItThenSaysStopped)
{
    say("go");
    std::vector<bool> answers;
    backend().push(event::ApprovalRequested{request("Pay?"), ApprovalReply([&](bool a) { answers.push_back(a); })});
    deliver();
    chat().stop();
    EXPECT_EQ(backend().cancels, 1);
    backend().push(event::TurnEnded{StopReason::cancelled});
    deliver();
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(transcript(), (std::vector<QString>{"user: go", "notice: You denied: Pay?", "notice: Stopped"}));
}

TEST_F(AgentChatTest, EverySheetIsKeptUntilItsOwnAnswer)
{
    // A widget counts as visible when its window is shown, so the visibility checks below depend
    // on this.
    window.show();
    say("go");
    std::vector<std::pair<std::string, bool>> answers;
    auto replyFor = [&](std::string name) {
        // The name is copied into the reply because the reply is called long after this function
        // has returned; the list of answers outlives it and is held by reference.
        return ApprovalReply([&answers, name](bool a) { answers.emplace_back(name, a); });
    };
    backend().push(event::ApprovalRequested{request("First?"), replyFor("first")});
    backend().push(event::ApprovalRequested{request("Second?"), replyFor("second")});
    deliver();
    ASSERT_EQ(chat().sheets().size(), 2u);
    EXPECT_TRUE(chat().sheets()[0]->alert()->isVisible());
    EXPECT_TRUE(chat().sheets()[1]->alert()->isVisible());  // both stand on the window
    // A shared copy keeps the second sheet alive and identifiable whatever the chat does with its
    // own list.
    auto second = chat().sheets()[1];
    click(*chat().sheets()[0], "Approve");
    settle();
    ASSERT_EQ(chat().sheets().size(), 1u);
    EXPECT_EQ(chat().sheets()[0], second);
    click(*second, "Deny");
    settle();
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"first", true}, {"second", false}}));
    EXPECT_EQ(transcript(),
              (std::vector<QString>{"user: go", "notice: You approved: First?", "notice: You denied: Second?"}));

    // The end of a turn, and the end of the chat, deny all that are open, oldest first.
    for (bool byTurnEnd : {true, false}) {
        // The turn end has to be tried first: end() drops the backend, and after that no event
        // could open another sheet.
        SCOPED_TRACE(byTurnEnd);
        answers.clear();
        backend().push(event::ApprovalRequested{request("A?"), replyFor("a")});
        backend().push(event::ApprovalRequested{request("B?"), replyFor("b")});
        deliver();
        if (byTurnEnd) {
            backend().push(event::TurnEnded{StopReason::endTurn});
            deliver();
        } else {
            // No delivery follows, so the sheets must be dismissed and answered before end()
            // returns.
            chat().end();
        }
        EXPECT_TRUE(chat().sheets().empty());
        EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
        const std::vector<QString> rows = transcript();
        // Just the last two rows are compared, as the transcript keeps growing from pass to pass.
        EXPECT_EQ(std::vector<QString>(rows.end() - 2, rows.end()),
                  (std::vector<QString>{"notice: You denied: A?", "notice: You denied: B?"}));
    }
    EXPECT_EQ(backend().ends, 1);
}

TEST_F(AgentChatTest, TheListModelInsertsRowsAndChangesOneRow)
{
    ChatItemsModel model(chat());
    // Watches the model's signals and indexes throughout and aborts at the first inconsistency,
    // such as a row announced at the wrong moment.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    say("go");
    backend().push(event::MessageChunk{"Hel"});
    backend().push(event::MessageChunk{"lo"});
    backend().push(event::ToolCallStarted{"1", "Read"});
    backend().push(event::ToolCallFinished{"1", std::nullopt, true});
    deliver();
    // The prompt, the reply and the tool step are inserted as rows 0, 1 and 2. The second chunk
    // then changes row 1 and the finish changes row 2, which gives three insertions and two
    // changes.
    EXPECT_EQ(inserted.count(), 3);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 2);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.data(model.index(1)).toString(), "Hello");
    EXPECT_EQ(model.data(model.index(2), ChatItemsModel::KindRole).toString(), "tool");
    EXPECT_EQ(model.data(model.index(2), ChatItemsModel::StateRole).toString(), "failed");
    EXPECT_FALSE(model.data(model.index(2), ChatItemsModel::ImageRole).isValid());
}

TEST_F(AgentChatTest, CloseAsksTheWindowLaterToCloseTheHostTab)
{
    // Makes sure the chat and its tab exist before the tabs are counted.
    chat();
    const std::size_t before = manager().tabs().size();
    chat().close();
    // The tab must outlast the call: closing it inside close() could destroy the chat whose method
    // is still running.
    EXPECT_EQ(manager().tabs().size(), before);
    settle();
    EXPECT_EQ(manager().tabs().size(), before - 1);
}

}  // namespace
}  // namespace tavelin::panel::test

namespace tavelin::panel::test {
namespace {

// Puts the mock agent in place of the scripted backend, so a turn plays itself out against real
// tabs of the test's window. The pages' side still has to be acted by the test, which serveUntil()
// does.
class MockChatTest : public ChatTest {
protected:
    MockChatTest()
    {
        // The mock's files then land in a directory that goes away with the fixture. The directory
        // already exists here, since members are built before the constructor's body runs.
        qputenv("TMPDIR", temp.path().toUtf8());
        factory = [this] {
            MockAgentOptions options;
            // No pause between the steps, so the turn runs as fast as its events are handled.
            options.step = std::chrono::milliseconds(0);
            options.pages = {"http://127.0.0.1:9/one.html", "http://127.0.0.1:9/two.html"};
            return std::make_shared<MockAgentBackend>(manager().weak_from_this(), options);
        };
    }

    // Readies the demonstration's pages and answers their captures until `done`.
    bool serveUntil(const std::function<bool()>& done)
    {
        return runUntil([&] {
            for (const auto& tab : manager().tabs()) {
                // Tabs without a browser, such as the chat's own, have nothing to answer.
                if (!tab->browser())
                    continue;
                // insert() reports true the first time an id is seen, so each page is readied once
                // although this loop runs many times.
                if (readied.insert(tab->id()).second)
                    view(*tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
                // Repeated on each pass, because a page may be asked for something new at any
                // point of the turn.
                answerPage(*tab);
            }
            settle();
            return done();
        });
    }

    QTemporaryDir temp;
    std::set<tabs::TabID> readied;
};

TEST_F(MockChatTest, ADemonstrationTurnOpensTwoBackgroundTabsAndPicturesItsSteps)
{
    // Lets the turn run to its end with no sheet that someone would have to answer.
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    tabs::Tab& users = openPage("https://user.test/");
    // Otherwise the user's page would be attached to the prompt and would count as a third touched
    // tab below.
    chat().setAttachment(attachment::Removed{});
    chat().setDraft("show me");
    chat().send();
    // The end of the turn is not enough to wait for: screenshots are taken on the side and may
    // arrive after it.
    ASSERT_TRUE(serveUntil([&] {
        if (chat().isRunning())
            return false;
        // Every finished page step has its picture by now.
        for (const ChatItem& item : chat().items()) {
            const auto* tool = std::get_if<row::Tool>(&item.content);
            if (tool && tool->title.startsWith("Opened") && !tool->image)
                return false;
            if (tool && tool->title == "Clicked View history" && !tool->image)
                return false;
        }
        return true;
    }));
    std::vector<QString> tools;
    for (const ChatItem& item : chat().items()) {
        if (const auto* tool = std::get_if<row::Tool>(&item.content)) {
            QString size = tool->image
                               ? QString::number(tool->image->width()) + "x" + QString::number(tool->image->height())
                               : QStringLiteral("none");
            tools.push_back(tool->title + " " + size);
        }
    }
    // The sizes tell the pictures apart: 2x2 on the steps that changed a page, 640x420 on the
    // steps that read one.
    EXPECT_EQ(tools,
              (std::vector<QString>{"Opened 127.0.0.1:9 2x2", "Opened 127.0.0.1:9 2x2", "Read 127.0.0.1:9 640x420",
                                    "Read 127.0.0.1:9 640x420", "Click History by text none",
                                    "Clicked View history 2x2", "Wrote summary.md none"}));
    std::vector<tabs::Tab*> owned;
    for (const auto& tab : manager().tabs()) {
        // The session id marks the tabs the agent opened; it is still set after the turn, so they
        // can be found by it.
        if (tab->owner == chat().sessionID())
            owned.push_back(tab.get());
    }
    ASSERT_EQ(owned.size(), 2u);
    for (tabs::Tab* tab : owned)
        EXPECT_FALSE(tab->agentActive);        // the live mark is gone at the end
    EXPECT_EQ(manager().activeTab(), &users);  // the pages opened in the background
    EXPECT_EQ(chat().touchedTabs().size(), 2u);
    ASSERT_EQ(chat().outputs().size(), 1u);
    EXPECT_TRUE(chat().outputs()[0].toLocalFile().startsWith(temp.path() + "/tavelin-mock/"));
}

TEST_F(MockChatTest, StopDuringTheSignInQuestionDeniesItThenStops)
{
    // The variable belongs to the whole process, so a value set by an earlier test would otherwise
    // still hold here.
    qunsetenv("TAVELIN_MOCK_AGENT_SIGN_IN");
    chat().setDraft("show me");
    chat().send();
    ASSERT_TRUE(serveUntil([&] { return !chat().sheets().empty(); }));
    chat().stop();
    // The pages have to be served while waiting, since stop() returns before the turn is over.
    ASSERT_TRUE(serveUntil([&] { return !chat().isRunning(); }));
    const std::vector<QString> rows = transcript();
    EXPECT_EQ(std::vector<QString>(rows.end() - 2, rows.end()),
              (std::vector<QString>{"notice: You denied: Sign in to 127.0.0.1:9 with 1Password?", "notice: Stopped"}));
}

}  // namespace
}  // namespace tavelin::panel::test

/*
 * Plays whole scripted turns without real waiting and without a browser. A fake sleeper wakes each
 * pause through the event loop, and a fake driver hands out tab numbers and records what it is
 * told. The fixture's listener gathers the backend's events in a vector, which the tests turn into
 * text lines and compare with the expected script. A turn advances while the event loop runs, so
 * the tests spin the loop until a wanted event has arrived. Two tests at the end need no turn and
 * check the static helpers.
 */
#include "ui/app/panel/mock_agent_backend.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

// A limit for a turn that hangs, not an expected duration: qWaitFor returns as soon as its
// condition holds.
constexpr int backendDeadlineMs = 30000;

// Wakes on the next turn of the event loop and writes down every pause.
class RecordingSleeper : public Sleeper {
public:
    std::vector<std::chrono::milliseconds> pauses;

    void sleep(std::chrono::milliseconds duration, std::function<void()> wake) override
    {
        pauses.push_back(duration);
        // Queued instead of called directly: a direct call would resume the script inside sleep(),
        // and a turn would rush on with no chance for a test to cancel it or send a second prompt
        // in between.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(wake), Qt::QueuedConnection);
    }
};

// The browser side the demonstration drives: opens numbered tabs and keeps
// the agent marks as a window would.
class RecordingDriver : public tabs::BrowserDriving {
public:
    struct Opened {
        std::string url;
        tabs::OpenTabOptions options;
    };
    std::vector<Opened> opened;
    std::vector<std::pair<tabs::TabID, std::optional<std::string>>> activity;
    // When set, openTab refuses with this error and records nothing.
    std::optional<tabs::DriverError> failOpen;
    // Incremented before use, so the first tab is 42 and the second 43.
    tabs::TabID next = 41;

    // The backend calls openTab and setAgentActivity; the other overrides are there to satisfy the
    // interface.
    std::vector<tabs::TabInfo> listTabs() override { return {}; }
    tabs::DriverResult<tabs::TabID> openTab(const std::string& url, const tabs::OpenTabOptions& options) override
    {
        if (failOpen)
            return tl::unexpected(*failOpen);
        opened.push_back({url, options});
        return ++next;
    }
    tabs::DriverResult<void> closeTab(tabs::TabID) override { return {}; }
    tabs::DriverResult<void> focusTab(tabs::TabID) override { return {}; }
    tabs::DriverResult<std::string> cdp(tabs::TabID, const std::string&, const std::string&) override
    {
        return std::string("{}");
    }
    // Not part of a turn here: the demonstration asks for approval through its event stream, not
    // through the driver.
    bool requestApproval(const tabs::ApprovalRequest&) override { return false; }
    void withdrawApproval(const std::string&) override {}
    void setAgentActivity(tabs::TabID tab, const std::optional<std::string>& session) override
    {
        activity.emplace_back(tab, session);
    }
};

// A turn's events as lines: neighbouring chunks joined into one "message"
// line, images by their decoded size.
std::vector<QString> lines(const std::vector<AgentEvent>& events)
{
    std::vector<QString> out;
    bool inMessage = false;
    for (const AgentEvent& event : events) {
        if (auto* chunk = std::get_if<event::MessageChunk>(&event)) {
            if (inMessage)
                out.back() += chunk->text;
            else
                out.push_back("message " + chunk->text);
            inMessage = true;
            continue;
        }
        inMessage = false;
        if (auto* image = std::get_if<event::ToolCallImage>(&event)) {
            // Decodes the real bytes, so a picture that is not valid PNG would show up as 0x0 in
            // the line.
            const QImage decoded = QImage::fromData(image->png, "PNG");
            out.push_back("toolCallImage " + image->id + " " + QString::number(decoded.width()) + "x" +
                          QString::number(decoded.height()));
        } else {
            out.push_back(describeEvent(event));
        }
    }
    return out;
}

// Holds the fakes and the collected events. The listener refers to the fixture, and backends are
// local to the test bodies, so they are gone before the fixture's members are.
class MockAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        // On Unix QDir::tempPath() follows TMPDIR, so the summaries land in a folder that is
        // removed with the fixture.
        qputenv("TMPDIR", temp.path().toUtf8());
        // The environment belongs to the process, so a value set by an earlier test would
        // otherwise change this one's script.
        qunsetenv("TAVELIN_MOCK_AGENT_SIGN_IN");
    }

    std::unique_ptr<MockAgentBackend> makeBackend(MockPages pages = {})
    {
        MockAgentOptions options;
        options.pages = std::move(pages);
        // Far from the 45 ms word pause, and a round number, so that stepsPaused can tell the two
        // kinds apart and count steps by division.
        options.step = std::chrono::milliseconds(1000);
        options.sleeper = sleeper;
        auto backend = std::make_unique<MockAgentBackend>(driver, options);
        backend->events()->listen([this](AgentEvent event) {
            if (auto* asked = std::get_if<event::ApprovalRequested>(&event)) {
                // Replies from inside the listener. With no answer set the sign-in keeps waiting,
                // which lets a test hold the turn at that point.
                if (answer)
                    asked->reply(*answer);
                // Kept so that a test can reply late. It is copied before the event is moved away
                // below, because asked points into that event.
                replies.push_back(asked->reply);
            }
            events.push_back(std::move(event));
        });
        return backend;
    }

    // Relies on the completion running inside startSession; otherwise the id would still be empty
    // on return.
    QString start(MockAgentBackend& backend, AgentKind kind = AgentKind::claude)
    {
        QString session;
        backend.startSession(kind, std::nullopt, std::nullopt, [&](base::Result<QString> id) {
            ASSERT_TRUE(id.has_value());
            session = *id;
        });
        return session;
    }

    // Counts the turn ends in the whole events vector. A test that plays two turns without
    // clearing it waits for 1 and then for 2.
    bool waitForTurnEnd(std::size_t count = 1)
    {
        return QTest::qWaitFor(
            [&] {
                return std::count_if(events.begin(), events.end(), [](const AgentEvent& e) {
                           return std::holds_alternative<event::TurnEnded>(e);
                       }) == std::ptrdiff_t(count);
            },
            backendDeadlineMs);
    }

    // Adds up the scripted pauses in units of one step and leaves out the word pauses: a recorded
    // 2000 ms counts as 2.
    int stepsPaused() const
    {
        int steps = 0;
        for (auto pause : sleeper->pauses) {
            if (pause != MockAgentBackend::wordPause)
                steps += int(pause.count() / 1000);
        }
        return steps;
    }

    QTemporaryDir temp;
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
    std::optional<bool> answer;
    std::vector<ApprovalReply> replies;
    std::vector<AgentEvent> events;
};

// The part of the script before the sign-in, the same for the cases below. Tabs 42 and 43 come
// from the driver's counter, and the two opening sentences form one line.
const std::vector<QString> turnStart = {
    "planUpdated inProgress,pending,pending,pending,pending,pending",
    "message I got no page with this message. On it. I'll open a couple of pages for \u201CFind it\u201D in the "
    "background; you can watch them on the right.",
    "toolCallStarted t1 \"mcp__tavelin__tab_open\"",
    "tabActive 42",
    "toolCallFinished t1 \"Opened example.com\" ok",
    "planUpdated completed,inProgress,pending,pending,pending,pending",
    "toolCallStarted t2 \"mcp__tavelin__tab_open\"",
    "tabActive 43",
    "toolCallFinished t2 \"Opened en.wikipedia.org\" ok",
    "planUpdated completed,completed,inProgress,pending,pending,pending",
    "toolCallStarted t3 \"Reading example.com\"",
    "tabActive 42",
    "toolCallImage t3 640x420",
    "toolCallFinished t3 \"Read example.com\" ok",
    "toolCallStarted t4 \"Reading en.wikipedia.org\"",
    "tabActive 43",
    "toolCallImage t4 640x420",
    "toolCallFinished t4 \"Read en.wikipedia.org\" ok",
    "planUpdated completed,completed,completed,inProgress,pending,pending",
    "toolCallStarted t5 \"mcp__tavelin__click\"",
    "tabActive 43",
    "toolCallFinished t5 \"Click History by text\" failed",
    "toolCallStarted t6 \"mcp__tavelin__click\"",
    "tabActive 43",
    "toolCallFinished t6 \"Clicked View history\" ok",
    "planUpdated completed,completed,completed,completed,inProgress,pending",
};

// The two spaces are intended: one comes from the "message " prefix, the other is streamed with
// the text.
const QString askSignIn = "message  Both pages are read. Wikipedia needs a sign-in for the next step.";
// "panel:claude" matches the default kind in start().
const QString approval = "approvalRequested login \"Sign in to en.wikipedia.org with 1Password?\" panel:claude";

// The part after the sign-in. It is a function because the address of the summary depends on the
// session id and the temporary folder.
std::vector<QString> turnEnd(const QString& summaryURL)
{
    return {
        "planUpdated completed,completed,completed,completed,completed,inProgress",
        "toolCallStarted t8 \"Writing summary.md\"",
        "toolCallFinished t8 \"Wrote summary.md\" ok",
        "outputFile " + summaryURL,
        "planUpdated completed,completed,completed,completed,completed,completed",
        "message  The summary is under Outputs. That's everything for now.",
        "turnEnded endTurn",
    };
}

// Compares complete event lists for the ways through the sign-in, then the waiting time and the
// calls that the driver received.
TEST_F(MockAgentTest, ATurnsEventsFollowTheScript)
{
    struct Case {
        const char* name;
        const char* signInVariable;  // nullptr: unset
        bool skipConfirmation;
        std::optional<bool> answer;
        // The lines between turnStart and turnEnd, where the cases differ.
        std::vector<QString> middle;
        int steps;
    };
    // The step counts add up as follows: 2 at the start, 1 for each of two pages, 2 for each of
    // four steps in a tab and 1 for the summary make 13. An approved sign-in adds one more step in
    // a tab, so 15.
    const Case cases[] = {
        {"approved",
         nullptr,
         false,
         true,
         {askSignIn, approval, "toolCallStarted t7 \"Signing in to en.wikipedia.org\"", "tabActive 43",
          "toolCallFinished t7 \"Signed in to en.wikipedia.org (mock, nothing filled)\" ok", "message  Signed in."},
         15},
        {"declined", "1", false, false, {askSignIn, approval, "message  Okay, I won't sign in."}, 13},
        {"skip still asks for a sign-in",
         "false",
         true,
         false,
         {askSignIn, approval, "message  Okay, I won't sign in."},
         13},
        {"sign-in left out", "0", false, std::nullopt, {"message  Both pages are read."}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so its records are emptied and the tab counter goes back to
        // 41; otherwise the second case would open tabs 44 and 45.
        events.clear();
        sleeper->pauses.clear();
        driver->next = 41;
        driver->activity.clear();
        driver->opened.clear();
        if (c.signInVariable)
            qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", c.signInVariable);
        else
            qunsetenv("TAVELIN_MOCK_AGENT_SIGN_IN");
        answer = c.answer;
        auto backend = makeBackend();
        // Must make no difference to a login: the case with it switched on still expects the
        // approval line.
        backend->setSkipConfirmation(c.skipConfirmation);
        const QString session = start(*backend);
        EXPECT_TRUE(QRegularExpression("^mock-[0-9a-f]{8}$").match(session).hasMatch()) << session.toStdString();
        backend->send("Find it", std::nullopt);
        ASSERT_TRUE(waitForTurnEnd());

        // Built through QUrl as in the backend, so both sides are escaped in the same way.
        const QString summary =
            QUrl::fromLocalFile(temp.path() + "/tavelin-mock/" + session + "/summary.md").toString();
        std::vector<QString> expected = turnStart;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        const std::vector<QString> tail = turnEnd(summary);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(lines(events), expected);
        EXPECT_EQ(stepsPaused(), c.steps);

        // Asserted, not merely expected, because the loop below indexes both entries.
        ASSERT_EQ(driver->opened.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(driver->opened[i].url,
                      i == 0 ? "https://example.com" : "https://en.wikipedia.org/wiki/Web_browser");
            EXPECT_FALSE(driver->opened[i].options.focus);
            EXPECT_TRUE(driver->opened[i].options.background);
            EXPECT_EQ(driver->opened[i].options.owner, session.toStdString());
        }
        // The live mark moves with the work and is cleared at the end.
        ASSERT_GE(driver->activity.size(), 2u);
        // The last call clears the mark of the second page, where the final steps took place.
        EXPECT_EQ(driver->activity.back(), std::make_pair(tabs::TabID(43), std::optional<std::string>()));
        // The first call marks the first page with the session as owner.
        EXPECT_EQ(driver->activity[0], std::make_pair(tabs::TabID(42), std::optional(session.toStdString())));
    }
}

TEST_F(MockAgentTest, AMessageIsStreamedWordByWordWithAPauseAfterEach)
{
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    answer = true;
    auto backend = makeBackend();
    start(*backend);
    backend->send("x", std::nullopt);
    ASSERT_TRUE(waitForTurnEnd());
    std::vector<QString> first;
    for (const AgentEvent& event : events) {
        auto* chunk = std::get_if<event::MessageChunk>(&event);
        if (!chunk)
            continue;
        first.push_back(chunk->text);
        // Eight words reach past the end of the first sentence, so the list also shows that the
        // second one begins with its own space: " message." and then " On".
        if (first.size() == 8)
            break;
    }
    EXPECT_EQ(first, (std::vector<QString>{"I", " got", " no", " page", " with", " this", " message.", " On"}));
    // The pause before the plan appears, two steps of 1000 ms.
    EXPECT_EQ(sleeper->pauses[0], std::chrono::milliseconds(2000));
    // Directly after the first word.
    EXPECT_EQ(sleeper->pauses[1], MockAgentBackend::wordPause);
}

TEST_F(MockAgentTest, APromptBeforeTheStartOrDuringATurnMakesNoEvent)
{
    answer = true;
    auto backend = makeBackend();
    backend->send("early", std::nullopt);
    // Gives wrongly queued work a chance to run before the test claims that nothing happened.
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(sleeper->pauses.empty());
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    start(*backend);
    backend->send("one", std::nullopt);
    // The first turn is still in its opening pause here, because the sleeper wakes it through an
    // event loop that has not run yet.
    backend->send("two", std::nullopt);
    ASSERT_TRUE(waitForTurnEnd());
    QCoreApplication::processEvents();
    // One turn opens two pages; had the second prompt been played or queued, there would be more.
    EXPECT_EQ(driver->opened.size(), 2u);
}

TEST_F(MockAgentTest, ThePageGoesIntoTheFirstSentence)
{
    struct Case {
        TabContext context;
        const char* sentence;
    };
    // The first excerpt counts 7: four letters, a space, one emoji joined from two others, and an
    // exclamation mark. The second context lacks tab and excerpt, which read as "none" and 0.
    const Case cases[] = {
        {{"https://a.test/x", "A page", std::nullopt, QString::fromUtf8("caf\u00e9 \U0001F469\u200D\U0001F4BB!"), 7},
         "message I got the page \u201CA page\u201D (https://a.test/x), tab 7, 7 characters of text."},
        {{"https://b.test/", "", std::nullopt, std::nullopt, std::nullopt},
         "message I got the page \u201C\u201D (https://b.test/), tab none, 0 characters of text."},
    };
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        events.clear();
        auto backend = makeBackend();
        start(*backend);
        backend->send("p", c.context);
        ASSERT_TRUE(waitForTurnEnd());
        const QString message = lines(events).at(1);
        EXPECT_TRUE(message.startsWith(QString::fromUtf8(c.sentence) + " On it.")) << message.toStdString();
    }
}

TEST_F(MockAgentTest, ItsTextsNameTheHostsOfThePagesItIsGiven)
{
    struct Case {
        MockPages pages;
        QString host1;
        QString host2;
        std::string origin2;
    };
    const Case cases[] = {
        {{"http://127.0.0.1:8123/one.html", "http://127.0.0.1:8124/wiki/two.html"},
         "127.0.0.1:8123",
         "127.0.0.1:8124",
         "http://127.0.0.1:8124"},
        {{"http://user@[::1]:9/a", "https://localhost/b?c#d"}, "[::1]:9", "localhost", "https://localhost"},
    };
    // The request itself is what this test looks at, so the sign-in stays switched on and a
    // refusal keeps the turn short.
    answer = false;
    qunsetenv("TAVELIN_MOCK_AGENT_SIGN_IN");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host1.toStdString());
        events.clear();
        driver->opened.clear();
        auto backend = makeBackend(c.pages);
        const QString session = start(*backend);
        backend->send("p", std::nullopt);
        ASSERT_TRUE(waitForTurnEnd());

        ASSERT_EQ(driver->opened.size(), 2u);
        EXPECT_EQ(driver->opened[0].url, c.pages.first.toStdString());
        EXPECT_EQ(driver->opened[1].url, c.pages.second.toStdString());
        // The opening pause makes no event, so the first one is the update from markPlan(1).
        const auto* plan = std::get_if<event::PlanUpdated>(&events.front());
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->entries.front().content, "Open " + c.host1);
        const std::vector<QString> all = lines(events);
        for (const QString& line :
             {"toolCallFinished t1 \"Opened " + c.host1 + "\" ok", "toolCallFinished t2 \"Opened " + c.host2 + "\" ok",
              "toolCallFinished t3 \"Read " + c.host1 + "\" ok", "toolCallFinished t4 \"Read " + c.host2 + "\" ok"})
            EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line.toStdString();
        const auto asked = std::find_if(events.begin(), events.end(), [](const AgentEvent& each) {
            return std::holds_alternative<event::ApprovalRequested>(each);
        });
        ASSERT_NE(asked, events.end());
        // Read from the event, since the text line of an approval does not show the origin.
        const ApprovalRequest& request = std::get<event::ApprovalRequested>(*asked).request;
        EXPECT_EQ(request.origin, c.origin2);
        EXPECT_EQ(request.summary, ("Sign in to " + c.host2 + " with 1Password?").toStdString());
        QFile summary(temp.path() + "/tavelin-mock/" + session + "/summary.md");
        ASSERT_TRUE(summary.open(QIODevice::ReadOnly));
        // Checks that the file names the first host too, not just the events.
        EXPECT_TRUE(QString::fromUtf8(summary.readAll()).contains("\n- " + c.host1 + ": an example domain."));
    }
}

TEST_F(MockAgentTest, TheSummaryHoldsThePromptAndPageAndASecondPromptReplacesIt)
{
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    auto backend = makeBackend();
    // A kind other than the default; it has no effect on the summary's text.
    const QString session = start(*backend, AgentKind::codex);
    const QString path = temp.path() + "/tavelin-mock/" + session + "/summary.md";
    // The excerpt "abc" appears in the file as its length, 3 characters, and not as text.
    backend->send("first prompt", TabContext{"https://a.test/", "T", std::nullopt, QStringLiteral("abc"), 3});
    ASSERT_TRUE(waitForTurnEnd(1));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              QByteArray("# Summary\n\nMock output for \u201Cfirst prompt\u201D.\n\nPage: \u201CT\u201D "
                         "(https://a.test/), tab 3, 3 characters of text\n\n- example.com: an example "
                         "domain.\n- Wikipedia: Web browser.\n"));
    // Closed so that the next open goes by the path again and finds the file that the second turn
    // puts there.
    file.close();
    backend->send("second", std::nullopt);
    ASSERT_TRUE(waitForTurnEnd(2));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A comparison of the whole content, so text left over from the first prompt would fail it.
    EXPECT_EQ(file.readAll(), QByteArray("# Summary\n\nMock output for \u201Csecond\u201D.\n\nPage: none\n\n- "
                                         "example.com: an example domain.\n- Wikipedia: Web browser.\n"));
    // No temporary file of the writer stays behind beside the summary.
    EXPECT_EQ(QDir(temp.path() + "/tavelin-mock/" + session).entryList(QDir::Files), QStringList{"summary.md"});
}

TEST_F(MockAgentTest, ACancelWhileTheSignInWaitsEndsTheTurnAndALateAnswerChangesNothing)
{
    // answer is left unset, so the listener stores the reply and the turn stays at the sign-in.
    auto backend = makeBackend();
    start(*backend, AgentKind::grok);
    backend->send("x", std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !replies.empty(); }, backendDeadlineMs));
    EXPECT_EQ(lines(events).back(),
              "approvalRequested login \"Sign in to en.wikipedia.org with 1Password?\" panel:grok");
    backend->cancel();
    ASSERT_TRUE(waitForTurnEnd());
    // Answers a turn that has already ended; the reply must neither revive it nor add an event.
    replies[0](true);
    // Two rounds give a reply that passes through the event loop, and whatever it might wake, time
    // to show up.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(lines(events).back(), "turnEnded cancelled");
    // endTurn cleared the mark of the second page, where the script stood when it was cancelled.
    EXPECT_EQ(driver->activity.back(), std::make_pair(tabs::TabID(43), std::optional<std::string>()));
    // The session goes on: the next prompt plays a new turn.
    answer = false;
    backend->send("again", std::nullopt);
    // The cancelled turn's end still counts, hence 2.
    ASSERT_TRUE(waitForTurnEnd(2));
    EXPECT_EQ(lines(events).back(), "turnEnded endTurn");
}

TEST_F(MockAgentTest, EndingTheSessionDuringATurnEndsTheStreamWithoutATurnEnd)
{
    auto backend = makeBackend();
    start(*backend);
    backend->send("x", std::nullopt);
    // The first three events are a plan update and two words, so the session ends in the middle of
    // a sentence.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 3; }, backendDeadlineMs));
    backend->endSession();
    ASSERT_TRUE(QTest::qWaitFor([&] { return describeEvent(events.back()) == "sessionEnded"; }, backendDeadlineMs));
    // The cancelled script gets one more round of the loop, in which a late turn end would appear
    // behind sessionEnded.
    QCoreApplication::processEvents();
    EXPECT_EQ(describeEvent(events.back()), "sessionEnded");
    // Nothing may be left waiting in the stream either.
    EXPECT_EQ(backend->events()->queuedCount(), 0u);
}

TEST_F(MockAgentTest, AFailedOpenEndsTheTurnAsCancelled)
{
    // The very first openTab fails, so the script ends before a tab is marked.
    driver->failOpen = tabs::DriverError::other("no window");
    auto backend = makeBackend();
    start(*backend);
    backend->send("x", std::nullopt);
    ASSERT_TRUE(waitForTurnEnd());
    const std::vector<QString> seen = lines(events);
    ASSERT_GE(seen.size(), 3u);
    // The started call is the last event before the end: no active tab and no finish follow it.
    EXPECT_EQ(seen[seen.size() - 2], "toolCallStarted t1 \"mcp__tavelin__tab_open\"");
    EXPECT_EQ(seen.back(), "turnEnded cancelled");
}

TEST_F(MockAgentTest, AnUnwritableSummaryEndsTheTurnWithoutItsOutput)
{
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    // mkpath can't create a folder below a plain file, so writeSummary returns its error.
    QFile blocker(temp.path() + "/tavelin-mock");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
    blocker.close();
    auto backend = makeBackend();
    start(*backend);
    backend->send("x", std::nullopt);
    ASSERT_TRUE(waitForTurnEnd());
    const std::vector<QString> seen = lines(events);
    // Neither a finish for t8 nor an output file may come between the two last lines.
    EXPECT_EQ(seen[seen.size() - 2], "toolCallStarted t8 \"Writing summary.md\"");
    EXPECT_EQ(seen.back(), "turnEnded cancelled");
}

TEST(MockAgent, DrawsA640By420Screenshot)
{
    auto png = MockAgentBackend::fakeScreenshot("example.com", "Example Domain");
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(png->startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = QImage::fromData(*png, "PNG");
    EXPECT_EQ(image.size(), QSize(640, 420));
    // Below the lowest grey bar, which ends at y = 334, so the white background shows.
    EXPECT_EQ(image.pixel(600, 400), qRgb(255, 255, 255));
    // Right of the address field, which ends at x = 376, and within the strip's 44 rows. The grey
    // of 0.94 is 0.94 x 255 = 239.7, rounded to 240.
    EXPECT_EQ(image.pixel(620, 20), qRgb(240, 240, 240));  // the address bar's strip
}

TEST(MockAgent, SampleRoutinesDescribeTheirSchedules)
{
    // Has to come before the first call of routines() in the process, because the texts are made
    // once and keep that locale.
    QLocale::setDefault(QLocale("en_US"));
    const RoutineDigest& digest = MockAgentBackend::routines();
    EXPECT_EQ(digest.pendingApprovals, 1);
    // The expected texts follow from "0 8 * * *" and "@every 2h"; the third is passed through as
    // written.
    const std::vector<AgentRoutine> expected = {
        {"mock-1", "Morning headlines", "Every day at 8:00 AM"},
        {"mock-2", "Check the order status", "Every 2 hours"},
        {"mock-3", "Weekly expense report", QString::fromUtf8("On demand \u00B7 Paused")},
    };
    EXPECT_EQ(digest.routines, expected);
}

}  // namespace
}  // namespace tavelin::panel

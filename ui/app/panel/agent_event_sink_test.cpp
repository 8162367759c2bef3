/*
 * Tests the sink together with a real stream, comparing what the listener receives with what the
 * core-side calls should produce. The fixture's listener collects events in a vector, and
 * waitFor() runs the Qt event loop because the stream delivers through drains posted to the
 * application object. Permission questions that wait for an answer run on their own threads, so
 * that the test's thread stays free to receive the event and reply. Where a surplus event would be
 * a failure, some tests process events once more before comparing.
 */
#include "ui/app/panel/agent_event_sink.h"

#include <future>
#include <thread>

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

using bindings::FfiPermissionChoice;
using bindings::FfiPermissionDecision;
using bindings::FfiPermissionKind;
using bindings::FfiPermissionPrompt;

// Upper limit in milliseconds, 20 seconds; a wait ends as soon as its condition holds, so passing
// tests don't spend it.
constexpr int sinkDeadlineMs = 20000;

class SinkTest : public ::testing::Test {
protected:
    SinkTest()
    {
        // A stream accepts one listener in its lifetime, so tests read from `events` instead of
        // calling listen() again.
        stream->listen([this](AgentEvent event) { events.push_back(std::move(event)); });
    }

    // Waits until `count` events came.
    bool waitFor(std::size_t count)
    {
        // True for more than `count` events too, so it can't show by itself that nothing extra
        // came.
        return QTest::qWaitFor([&] { return events.size() >= count; }, sinkDeadlineMs);
    }

    std::vector<QString> lines() const
    {
        std::vector<QString> out;
        for (const AgentEvent& event : events)
            out.push_back(describeEvent(event));
        return out;
    }

    // Must stay above `sink`, which is initialised from it; members are built in declaration
    // order.
    std::shared_ptr<AgentEventStream> stream = AgentEventStream::create();
    std::shared_ptr<AgentEventSink> sink = std::make_shared<AgentEventSink>(stream);
    std::vector<AgentEvent> events;
};

// Flattens a decision to one string, the chosen id or "cancelled", so that a table can hold the
// expected result.
std::string decisionText(const FfiPermissionDecision& decision)
{
    if (auto* selected = std::get_if<FfiPermissionDecision::Selected>(&decision.value))
        return selected->optionId;
    return "cancelled";
}

TEST_F(SinkTest, APermissionAnswerPicksTheFittingChoice)
{
    const FfiPermissionChoice allowOnce{"a1", "Allow", FfiPermissionKind::AllowOnce};
    const FfiPermissionChoice allowAlways{"a2", "Always", FfiPermissionKind::AllowAlways};
    const FfiPermissionChoice rejectOnce{"r1", "Reject", FfiPermissionKind::RejectOnce};
    const FfiPermissionChoice rejectAlways{"r2", "Never", FfiPermissionKind::RejectAlways};
    struct Case {
        const char* name;
        std::vector<FfiPermissionChoice> choices;
        bool approve;
        const char* decision;
    };
    // In the four-choice rows the lasting choices stand before the one-time ones, so expecting a1
    // and r1 proves that kind outranks position. The last three rows have no choice that fits the
    // answer, and end cancelled whatever was replied.
    const Case cases[] = {
        {"yes, all four", {rejectAlways, allowAlways, rejectOnce, allowOnce}, true, "a1"},
        {"no, all four", {rejectAlways, allowAlways, rejectOnce, allowOnce}, false, "r1"},
        {"yes, only the always ones", {allowAlways, rejectAlways}, true, "a2"},
        {"no, only the always ones", {allowAlways, rejectAlways}, false, "r2"},
        {"no without a reject choice", {allowOnce, allowAlways}, false, "cancelled"},
        {"yes without an allow choice", {rejectOnce}, true, "cancelled"},
        {"no choices", {}, true, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the cases, so without this events[0] would still be the first
        // case's question.
        events.clear();
        FfiPermissionPrompt prompt{"call-1", std::string("Run ls?"), c.choices};
        // The call blocks until the reply below, so on this thread it would keep the event loop
        // from ever delivering the question.
        auto decision = std::async(std::launch::async, [&] { return sink->onPermissionRequest(prompt); });
        ASSERT_TRUE(waitFor(1));
        // A reference into the vector, valid only while no further event is appended; this case
        // pushes just the one.
        auto& asked = std::get<event::ApprovalRequested>(events[0]);
        EXPECT_EQ(asked.request.id, "call-1");
        EXPECT_EQ(asked.request.summary, "Run ls?");
        EXPECT_EQ(asked.request.kind, ApprovalKind::other);
        asked.reply(c.approve);
        asked.reply(!c.approve);  // the first answer wins
        EXPECT_EQ(decisionText(decision.get()), c.decision);
    }
}

TEST_F(SinkTest, AnUntitledQuestionNamesTheAgent)
{
    sink->setKind(AgentKind::codex);
    // No title, which triggers the fallback summary, and no choices, so even the yes below ends as
    // cancelled.
    FfiPermissionPrompt prompt{"call-2", std::nullopt, {}};
    auto decision = std::async(std::launch::async, [&] { return sink->onPermissionRequest(prompt); });
    ASSERT_TRUE(waitFor(1));
    auto& asked = std::get<event::ApprovalRequested>(events[0]);
    EXPECT_EQ(asked.request.summary, "Allow Codex to continue?");
    EXPECT_EQ(asked.request.requestedBy, "panel:codex");
    // The sink leaves tab and origin alone, so these are the request's defaults.
    EXPECT_EQ(asked.request.tab, std::nullopt);
    EXPECT_EQ(asked.request.origin, "");
    asked.reply(true);
    EXPECT_EQ(decisionText(decision.get()), "cancelled");
}

TEST_F(SinkTest, ClosingFreesEveryWaitingQuestionWithNoAndLaterOnesAreCancelledAtOnce)
{
    // Offering a reject choice tells the two outcomes apart: a question waiting at close() gets
    // "no", while one asked later gets "cancelled".
    const std::vector<FfiPermissionChoice> choices = {{"yes", "Yes", FfiPermissionKind::AllowOnce},
                                                      {"no", "No", FfiPermissionKind::RejectOnce}};
    FfiPermissionPrompt prompt{"q", std::string("Go?"), choices};
    auto first = std::async(std::launch::async, [&] { return sink->onPermissionRequest(prompt); });
    auto second = std::async(std::launch::async, [&] { return sink->onPermissionRequest(prompt); });
    // A question is registered before its event is pushed, so two events prove that both are
    // pending. Closing earlier could catch one before it registered, and it would return
    // "cancelled" instead.
    ASSERT_TRUE(waitFor(2));
    sink->close();
    EXPECT_EQ(decisionText(first.get()), "no");
    EXPECT_EQ(decisionText(second.get()), "no");
    // Can run on this thread, since a closed sink returns before it pushes or waits.
    EXPECT_EQ(decisionText(sink->onPermissionRequest(prompt)), "cancelled");
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(lines().back(), "sessionEnded");
    // The stream is finished, so this chunk is dropped, and the second close() returns early. The
    // count therefore stays at 3: two questions and the end.
    sink->onMessageChunk("after the end");
    sink->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(SinkTest, ToolCallsBecomeStartsAndFinishes)
{
    using bindings::FfiToolCallEvent;
    using bindings::FfiToolCallPhase;
    // Eight calls give seven events. The first gives a start, the next three nothing, the fifth a
    // finish; calls 2 and 3 start in a final state and give two events apiece, and call 4 gives a
    // lone finish without a start.
    const FfiToolCallEvent calls[] = {
        {FfiToolCallPhase::Start, "1", std::string("mcp__tavelin__click"), std::string("other"), std::nullopt},
        {FfiToolCallPhase::Update, "1", std::nullopt, std::nullopt, std::string("in_progress")},
        {FfiToolCallPhase::Update, "1", std::nullopt, std::nullopt, std::string("pending")},
        {FfiToolCallPhase::Update, "1", std::nullopt, std::nullopt, std::nullopt},
        {FfiToolCallPhase::Update, "1", std::string("Clicked"), std::nullopt, std::string("completed")},
        {FfiToolCallPhase::Start, "2", std::nullopt, std::nullopt, std::string("completed")},
        {FfiToolCallPhase::Start, "3", std::string("Read"), std::nullopt, std::string("failed")},
        {FfiToolCallPhase::Update, "4", std::nullopt, std::nullopt, std::string("failed")},
    };
    for (const auto& call : calls)
        sink->onToolCall(call);
    ASSERT_TRUE(waitFor(7));
    // "-" marks a finish without a title. The "Working" fallback belongs to the start only, so
    // call 2 shows it there and not in its finish.
    EXPECT_EQ(lines(), (std::vector<QString>{
                           "toolCallStarted 1 \"mcp__tavelin__click\"",
                           "toolCallFinished 1 \"Clicked\" ok",
                           "toolCallStarted 2 \"Working\"",
                           "toolCallFinished 2 - ok",
                           "toolCallStarted 3 \"Read\"",
                           "toolCallFinished 3 \"Read\" failed",
                           "toolCallFinished 4 - failed",
                       }));
}

TEST_F(SinkTest, ImagesFilesTurnsAndErrorsPassThrough)
{
    sink->onToolCallImage("1", QByteArray("PNGDATA").toBase64().toStdString());
    sink->onToolCallImage("2", "not base64!");
    // The line break inside the text is enough for strict decoding to reject it, just like the
    // plainly invalid one above.
    sink->onToolCallImage("3", "UE5H\nREFUQQ==");
    sink->onThoughtChunk("hidden");
    sink->onOutputFile("/tmp/out/report.md");
    // The trailing slash must survive the conversion to a file URL.
    sink->onOutputFile("/tmp/out/");
    sink->onError("It broke.");
    sink->onTurnEnd(bindings::FfiStopReason::Failed);
    sink->onTurnEnd(bindings::FfiStopReason::MaxTurnRequests);
    // Nine calls, six events: two images are rejected and the thought is dropped. Processing
    // events again gives a wrongly pushed seventh the chance to show up.
    ASSERT_TRUE(waitFor(6));
    QCoreApplication::processEvents();
    EXPECT_EQ(lines(), (std::vector<QString>{
                           "toolCallImage 1 7 bytes",
                           "outputFile file:///tmp/out/report.md",
                           "outputFile file:///tmp/out/",
                           "error \"It broke.\"",
                           "turnEnded failed",
                           "turnEnded maxTurnRequests",
                       }));
    EXPECT_EQ(std::get<event::ToolCallImage>(events[0]).png, QByteArray("PNGDATA"));
}

TEST_F(SinkTest, TheSameTabIsReportedOncePerTurn)
{
    // The second 5 is swallowed, 6 is new, and the next 5 counts again because only the last tab
    // is kept. The turn's end clears it, so the final 5 is reported as well: six calls, five
    // events.
    sink->tabActive(5);
    sink->tabActive(5);
    sink->tabActive(6);
    sink->tabActive(5);
    sink->onTurnEnd(bindings::FfiStopReason::EndTurn);
    sink->tabActive(5);
    ASSERT_TRUE(waitFor(5));
    QCoreApplication::processEvents();
    EXPECT_EQ(lines(),
              (std::vector<QString>{"tabActive 5", "tabActive 6", "tabActive 5", "turnEnded endTurn", "tabActive 5"}));
}

// Chunks of different threads may interleave freely; only the order within one thread is checked,
// over 4 x 500 = 2000 events.
TEST_F(SinkTest, CallsFromManyCoreThreadsKeepEachThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int chunks = 500;
    std::vector<std::thread> callers;
    // The lambda copies t, because the loop changes it while the threads are already running.
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([this, t] {
            for (int i = 0; i < chunks; ++i)
                sink->onMessageChunk(std::to_string(t) + ":" + std::to_string(i));
        });
    // Joining before the event loop runs can't block, since push() only queues and never waits for
    // the listener.
    for (auto& caller : callers)
        caller.join();
    ASSERT_TRUE(waitFor(threads * chunks));
    // next[t] is the number expected next from thread t. After "2:0" it is 1 for thread 2, so a
    // following "2:2" fails; a lost, repeated or swapped chunk is caught this way.
    std::vector<int> next(threads, 0);
    for (const AgentEvent& event : events) {
        const QStringList parts = std::get<event::MessageChunk>(event).text.split(':');
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[t]++);
    }
}

}  // namespace
}  // namespace tavelin::panel

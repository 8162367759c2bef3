/*
 * Drives the event stream with text chunks pushed from the main thread and from worker threads,
 * and checks order, delivery thread, the end call and the number of posted drains. Deliveries are
 * posted to the main thread, so a test sees none until it runs the Qt event loop through
 * QTest::qWaitFor or processEvents(). The listeners run inside that loop on the test's own thread,
 * which is why they can write to captured locals without a lock.
 */
#include "ui/app/panel/agent_event_stream.h"

#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

// An upper bound, not a delay: qWaitFor returns as soon as its condition holds, so only a failing
// run waits this long.
constexpr int streamDeadlineMs = 20000;

AgentEvent chunk(const QString& text)
{
    return event::MessageChunk{text};
}

// Fits only events made by chunk(): std::get throws std::bad_variant_access when the event holds
// another alternative.
QString textOf(const AgentEvent& event)
{
    return std::get<event::MessageChunk>(event).text;
}

TEST(AgentEventStream, EventsPushedBeforeAnyoneListensAreDeliveredInOrderByOneDrain)
{
    auto stream = AgentEventStream::create();
    for (int i = 0; i < 100; ++i)
        stream->push(chunk(QString::number(i)));
    // With no listener nothing is posted, however many events wait; the single drain counted at
    // the end comes from listen().
    EXPECT_EQ(stream->postedDrains(), 0u);
    std::vector<QString> seen;
    stream->listen([&](AgentEvent event) { seen.push_back(textOf(event)); });
    EXPECT_TRUE(seen.empty());  // delivery is posted, never within listen()
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 100; }, streamDeadlineMs));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], QString::number(i));
    EXPECT_EQ(stream->postedDrains(), 1u);
}

TEST(AgentEventStream, EachProducerThreadsEventsArriveInItsOrderOnTheMainThread)
{
    auto stream = AgentEventStream::create();
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::vector<int>> seen(threads);
    bool offMain = false;
    stream->listen([&](AgentEvent event) {
        offMain |= QThread::currentThread() != QCoreApplication::instance()->thread();
        // The text carries the producer and its counter: "2:17" appends 17 to seen[2].
        const QStringList parts = textOf(event).split(QLatin1Char(':'));
        seen[parts[0].toInt()].push_back(parts[1].toInt());
    });
    std::vector<std::thread> producers;
    // Each thread copies the shared pointer and its own t; a reference to t would read a loop
    // variable that moves on while the thread runs.
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([stream, t] {
            for (int i = 0; i < perThread; ++i)
                stream->push(chunk(QString::number(t) + ":" + QString::number(i)));
        });
    // The main thread blocks here without running its event loop, so all 8000 events are queued
    // before the first one is delivered.
    for (auto& producer : producers)
        producer.join();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::size_t total = 0;
            for (auto& list : seen)
                total += list.size();
            return total == threads * perThread;
        },
        streamDeadlineMs));
    EXPECT_FALSE(offMain);
    // Only the order within one producer is fixed; how the four interleave depends on scheduling
    // and is not checked.
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(seen[t][i], i);
    }
    // Batches share drains: far fewer posts than events.
    EXPECT_LT(stream->postedDrains(), std::size_t(threads * perThread));
}

TEST(AgentEventStream, FinishingCallsTheEndAfterTheLastEventAndDropsLaterPushes)
{
    auto stream = AgentEventStream::create();
    std::vector<QString> seen;
    int finished = 0;
    stream->listen([&](AgentEvent event) { seen.push_back(textOf(event)); },
                   [&] {
                       ++finished;
                       // The end marker goes into the same list as the events, so its position
                       // shows that the call came after "b".
                       seen.push_back("end");
                   });
    stream->push(chunk("a"));
    stream->push(chunk("b"));
    stream->finish();
    stream->push(chunk("late"));
    stream->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, streamDeadlineMs));
    // One more turn of the loop gives a second end call or the late event a chance to show up
    // before the final checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<QString>{"a", "b", "end"}));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(stream->queuedCount(), 0u);
}

TEST(AgentEventStream, AListenerThatRunsANestedLoopStillSeesEventsInOrder)
{
    auto stream = AgentEventStream::create();
    std::vector<QString> seen;
    stream->listen([&](AgentEvent event) {
        seen.push_back(textOf(event));
        if (seen.size() == 1) {
            // The join puts "c" in the queue while "b" still waits there, both before the nested
            // loop runs. A drain that delivered from inside the callback would put one of them
            // ahead of "nested loop over".
            std::thread([stream] { stream->push(chunk("c")); }).join();
            QCoreApplication::processEvents();  // as a modal wait would
            seen.push_back("nested loop over");
        }
    });
    stream->push(chunk("a"));
    stream->push(chunk("b"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 4; }, streamDeadlineMs));
    EXPECT_EQ(seen, (std::vector<QString>{"a", "nested loop over", "b", "c"}));
}

TEST(AgentEventStream, AStoppedListenerGetsNothingMore)
{
    auto stream = AgentEventStream::create();
    int seen = 0;
    stream->listen([&](AgentEvent) { ++seen; });
    stream->push(chunk("a"));
    // No event loop has run since the push, so "a" is still queued here and has to be dropped
    // along with the later "b".
    stream->stopListening();
    stream->push(chunk("b"));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(stream->queuedCount(), 0u);
}

TEST(AgentEventStream, AProducerMayOutliveTheListenersStream)
{
    std::weak_ptr<AgentEventStream> weak;
    {
        auto stream = AgentEventStream::create();
        weak = stream;
        stream->listen([](AgentEvent) {});
        stream->push(chunk("a"));  // its drain is posted, then the stream goes
    }
    // Expiry right at the end of the scope shows that the posted drain holds no owning reference
    // to the stream.
    EXPECT_TRUE(weak.expired());
    QCoreApplication::processEvents();  // the posted drain finds nothing
}

}  // namespace
}  // namespace tavelin::panel

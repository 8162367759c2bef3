#pragma once
// AgentEventStream: the one stream of a backend's whole life. Producers on any
// thread push events into a locked queue without limit; the listener gets
// them on the main thread, one at a time and in the order they were pushed.
// A push into an empty queue posts one drain to the main thread, and that
// drain delivers everything that arrives until the queue is empty again, so a
// burst costs one posted call. Events pushed before anyone listens wait in
// the queue.
//
// Threads: push() and finish() from any thread; listen() and stopListening()
// on the main thread, where every delivery happens. Held by shared pointers:
// a producer (the core's threads) may outlive the backend and its chat.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ui/app/panel/agent_types.h"

namespace tavelin::panel {

class AgentEventStream : public std::enable_shared_from_this<AgentEventStream> {
public:
    [[nodiscard]] static std::shared_ptr<AgentEventStream> create();

    // Queues `event`; dropped once the stream is finished.
    void push(AgentEvent event);
    // Ends the stream after the events pushed so far; later pushes are
    // dropped. Idempotent.
    void finish();

    // Starts delivery to `onEvent`, and calls `onFinished` once after the last
    // event of a finished stream. A stream has one listener: a second call
    // aborts.
    void listen(std::function<void(AgentEvent)> onEvent, std::function<void()> onFinished = {});
    // Delivers nothing more; queued and later events are dropped.
    void stopListening();

    // Events queued and not yet delivered (for tests).
    [[nodiscard]] std::size_t queuedCount();
    // Drains posted so far (for tests and the benchmark).
    [[nodiscard]] std::size_t postedDrains();

private:
    AgentEventStream() = default;

    // Posts a drain; the caller holds mutex_ and has set drainPosted_.
    void postDrain();
    void drain();

    std::mutex mutex_;
    std::deque<AgentEvent> queue_;
    bool finished_ = false;
    bool listening_ = false;
    bool stopped_ = false;
    bool drainPosted_ = false;
    std::size_t postedDrains_ = 0;

    // Main thread only.
    std::function<void(AgentEvent)> onEvent_;
    std::function<void()> onFinished_;
    bool listened_ = false;
    bool delivering_ = false;
};

}  // namespace tavelin::panel

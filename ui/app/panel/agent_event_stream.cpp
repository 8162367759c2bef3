#include "ui/app/panel/agent_event_stream.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "ui/app/common/main_thread.h"

namespace tavelin::panel {

std::shared_ptr<AgentEventStream> AgentEventStream::create()
{
    return std::shared_ptr<AgentEventStream>(new AgentEventStream());
}

void AgentEventStream::push(AgentEvent event)
{
    std::lock_guard lock(mutex_);
    if (finished_ || stopped_)
        return;
    queue_.push_back(std::move(event));
    if (listening_ && !drainPosted_)
        postDrain();
}

void AgentEventStream::finish()
{
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    finished_ = true;
    if (listening_ && !drainPosted_)
        postDrain();
}

void AgentEventStream::listen(std::function<void(AgentEvent)> onEvent, std::function<void()> onFinished)
{
    common::checkMainThread("AgentEventStream::listen");
    if (listened_)
        qFatal("AgentEventStream::listen called twice");
    listened_ = true;
    onEvent_ = std::move(onEvent);
    onFinished_ = std::move(onFinished);
    std::lock_guard lock(mutex_);
    listening_ = true;
    if (!drainPosted_ && (!queue_.empty() || finished_))
        postDrain();
}

void AgentEventStream::stopListening()
{
    common::checkMainThread("AgentEventStream::stopListening");
    onEvent_ = nullptr;
    onFinished_ = nullptr;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
}

std::size_t AgentEventStream::queuedCount()
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t AgentEventStream::postedDrains()
{
    std::lock_guard lock(mutex_);
    return postedDrains_;
}

void AgentEventStream::postDrain()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;  // nothing runs any more; the events stay queued
    drainPosted_ = true;
    ++postedDrains_;
    // Posting from any thread is safe; the drain holds the stream only weakly
    // so a stream nobody keeps is not kept alive by its queued drain.
    QMetaObject::invokeMethod(
        application,
        [weak = weak_from_this()] {
            if (auto stream = weak.lock())
                stream->drain();
        },
        Qt::QueuedConnection);
}

void AgentEventStream::drain()
{
    // A listener that spins a nested event loop must not see later events
    // before it returns: the outer drain goes on with them afterwards.
    if (delivering_)
        return;
    delivering_ = true;
    for (;;) {
        std::optional<AgentEvent> event;
        bool endNow = false;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                drainPosted_ = false;
                endNow = finished_ && !stopped_;
                if (endNow)
                    stopped_ = true;
            } else {
                event.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (!event) {
            delivering_ = false;
            if (endNow) {
                auto onFinished = std::move(onFinished_);
                onEvent_ = nullptr;
                onFinished_ = nullptr;
                if (onFinished)
                    onFinished();
            }
            return;
        }
        if (onEvent_)
            onEvent_(std::move(*event));
    }
}

}  // namespace tavelin::panel

/*
 * Gets work onto the main thread through queued calls on the application object. Deletions and
 * plain posts do not wait; MainHop blocks its caller on a state kept for each call. That state
 * goes from waiting to running and done, or from waiting to dropped, so the posted body and end()
 * cannot both claim a call. Where both locks are held, `mutex_` is taken before the call's own
 * mutex.
 */
#include "ui/app/common/main_thread.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QThread>

namespace tavelin::common {

// Shared by the blocked caller and the posted lambda, while `calls_` holds it weakly; it outlives
// a caller that was answered before the lambda's turn came.
struct MainHop::Call {
    enum class State { waiting, running, done, dropped };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::waiting;
};

bool isMainThread()
{
    // Before the application object exists no thread counts as the main one, so checkMainThread
    // aborts then too.
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void checkMainThread(const char* where)
{
    if (!isMainThread()) {
        std::fprintf(stderr, "%s used off the main thread\n", where);
        std::abort();
    }
}

void deleteOnMainThread(std::function<void()> deletion)
{
    QCoreApplication* application = QCoreApplication::instance();
    // isMainThread() would not do here: it is false without an application object, a case that has
    // to delete in place.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        deletion();
        return;
    }
    QMetaObject::invokeMethod(application, std::move(deletion), Qt::QueuedConnection);
}

void postToMainThread(std::function<void()> body)
{
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(body), Qt::QueuedConnection);
}

std::shared_ptr<MainHop> MainHop::create()
{
    checkMainThread("MainHop");
    std::shared_ptr<MainHop> hop(new MainHop);
    // A strong reference in the connection would keep the hop alive for as long as the application
    // object.
    std::weak_ptr<MainHop> weak = hop;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [weak] {
        if (auto alive = weak.lock())
            alive->end();
    });
    return hop;
}

bool MainHop::runBlocking(std::function<void()> body)
{
    // Waiting here would block the very thread that has to run the body. This path does not look
    // at `ended_`, so it runs the body even after end().
    if (isMainThread()) {
        body();
        return true;
    }
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mutex_);
        // Without an application object nothing would ever run the body.
        if (ended_ || QCoreApplication::instance() == nullptr)
            return false;
        // Finished calls leave expired entries behind; clearing them on each new call keeps the
        // list from growing.
        std::erase_if(calls_, [](const std::weak_ptr<Call>& c) { return c.expired(); });
        calls_.push_back(call);
        // Posted under the lock, so end() cannot run between the check and the post.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [call, body = std::move(body)] {
                {
                    std::lock_guard guard(call->mutex);
                    // A dropped call's caller has already returned, and the body may refer to its
                    // frame.
                    if (call->state != Call::State::waiting)
                        return;
                    call->state = Call::State::running;
                }
                // Run without the call's lock, so end() and waitingCount() can look at the state
                // meanwhile.
                body();
                {
                    std::lock_guard guard(call->mutex);
                    call->state = Call::State::done;
                }
                call->changed.notify_all();
            },
            Qt::QueuedConnection);
    }
    // `mutex_` is free again by now, so end() can get in and answer this wait.
    std::unique_lock lock(call->mutex);
    call->changed.wait(lock, [&] { return call->state == Call::State::done || call->state == Call::State::dropped; });
    return call->state == Call::State::done;
}

void MainHop::end()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& weak : calls_) {
        auto call = weak.lock();
        if (!call)
            continue;
        {
            std::lock_guard guard(call->mutex);
            // A running body is left to finish, and its caller waits on for done.
            if (call->state == Call::State::waiting)
                call->state = Call::State::dropped;
        }
        call->changed.notify_all();
    }
    calls_.clear();
}

std::size_t MainHop::waitingCount()
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& weak : calls_)
        if (auto call = weak.lock()) {
            std::lock_guard guard(call->mutex);
            count += call->state == Call::State::waiting ? 1 : 0;
        }
    return count;
}

}  // namespace tavelin::common

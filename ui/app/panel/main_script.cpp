/*
 * Lets a coroutine on the main thread wait for a time or a yes-or-no answer, and be cancelled
 * meanwhile. Each wait parks its handle in the shared state under a new token, and the wake-up
 * brings that token back to resume(). Wake-ups hold the state weakly, so one that comes after the
 * state has gone does nothing.
 */
#include "ui/app/panel/main_script.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include "ui/app/common/main_thread.h"

namespace tavelin::panel {

namespace {

class TimerSleeper : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration, std::function<void()> wake) override
    {
        QTimer::singleShot(duration, QCoreApplication::instance(), std::move(wake));
    }
};

base::Error cancelledError()
{
    return base::Error{base::ErrorCode::cancelled, "cancelled"};
}

}  // namespace

std::shared_ptr<Sleeper> timerSleeper()
{
    return std::make_shared<TimerSleeper>();
}

std::shared_ptr<ScriptState> makeScriptState()
{
    auto state = std::make_shared<ScriptState>();
    // pause() and answer() get their owning pointer from this, so a state has to be made here.
    state->self_ = state;
    return state;
}

void ScriptState::cancel()
{
    common::checkMainThread("ScriptState::cancel");
    cancelled_ = true;
    // The handle is taken out before it is resumed, because the script may park a new one while it
    // runs.
    if (auto handle = std::exchange(waiting_, {}))
        handle.resume();
}

std::uint64_t ScriptState::suspend(std::coroutine_handle<> handle)
{
    waiting_ = handle;
    answer_.reset();
    return ++token_;
}

void ScriptState::resume(std::uint64_t token, std::optional<bool> answer)
{
    // Drops stale wake-ups: if wait 4 was cancelled and wait 5 is parked, the timer of wait 4
    // changes nothing.
    if (!waiting_ || token != token_)
        return;
    answer_ = answer;
    std::exchange(waiting_, {}).resume();
}

ScriptState::Pause ScriptState::pause(Sleeper& sleeper, std::chrono::milliseconds duration)
{
    return Pause{self_.lock(), sleeper, duration};
}

ScriptState::Answer ScriptState::answer(std::function<void(std::function<void(bool)>)> ask)
{
    return Answer{self_.lock(), std::move(ask)};
}

void ScriptState::Pause::await_suspend(std::coroutine_handle<> handle)
{
    const std::uint64_t token = state->suspend(handle);
    sleeper.sleep(duration, [weak = std::weak_ptr(state), token] {
        if (auto state = weak.lock())
            state->resume(token, std::nullopt);
    });
}

base::Result<void> ScriptState::Pause::await_resume() const
{
    if (state->cancelled_)
        return tl::unexpected(cancelledError());
    return {};
}

void ScriptState::Answer::await_suspend(std::coroutine_handle<> handle)
{
    const std::uint64_t token = state->suspend(handle);
    ask([weak = std::weak_ptr(state), token](bool approved) {
        // The answer may come from any thread; the script resumes on the
        // main one.
        QCoreApplication* application = QCoreApplication::instance();
        if (!application)
            return;
        // Queued even on the main thread, so an answer given inside `ask` cannot resume the script
        // before it has finished suspending.
        QMetaObject::invokeMethod(
            application,
            [weak, token, approved] {
                if (auto state = weak.lock())
                    state->resume(token, approved);
            },
            Qt::QueuedConnection);
    });
}

base::Result<bool> ScriptState::Answer::await_resume() const
{
    if (state->cancelled_ || !state->answer_)
        return tl::unexpected(cancelledError());
    return *state->answer_;
}

}  // namespace tavelin::panel

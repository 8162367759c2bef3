#pragma once
// A script that runs on the main thread's event loop as a C++ coroutine: it
// pauses on a sleeper and waits for answers without blocking the loop, and it
// can be cancelled while it waits. Every wait is a Result: a cancelled script
// gets an error at its current or next wait, so CO_TRY ends it.
//
// Threads: main thread only. A wake or an answer from another thread is
// posted to the main thread first.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/result.h"

namespace tavelin::panel {

// Wakes its caller after a pause. The default runs a timer on the event loop;
// tests inject one that records the pauses and wakes at once.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Calls `wake` once on the main thread after `duration`; a wake for a
    // cancelled wait is ignored by the script, so no cancel is needed here.
    virtual void sleep(std::chrono::milliseconds duration, std::function<void()> wake) = 0;
};

[[nodiscard]] std::shared_ptr<Sleeper> timerSleeper();

// What a running script and its owner share.
class ScriptState {
public:
    // Stops the script: a wait in progress returns the cancelled error at
    // once (the script resumes within this call), and so does every later
    // wait.
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_; }

    // Awaitables, for the script's own body.
    struct Pause;
    struct Answer;
    [[nodiscard]] Pause pause(Sleeper& sleeper, std::chrono::milliseconds duration);
    // Suspends until `answer` is called (from any thread) with the reply;
    // `ask` receives that function and publishes the question.
    [[nodiscard]] Answer answer(std::function<void(std::function<void(bool)> answer)> ask);

private:
    // Resumes the waiting script when `token` still names its wait.
    void resume(std::uint64_t token, std::optional<bool> answer);
    std::uint64_t suspend(std::coroutine_handle<> handle);

    bool cancelled_ = false;
    std::coroutine_handle<> waiting_;
    std::uint64_t token_ = 0;
    std::optional<bool> answer_;
    std::weak_ptr<ScriptState> self_;

    friend std::shared_ptr<ScriptState> makeScriptState();
};

[[nodiscard]] std::shared_ptr<ScriptState> makeScriptState();

struct ScriptState::Pause {
    std::shared_ptr<ScriptState> state;
    Sleeper& sleeper;
    std::chrono::milliseconds duration;

    bool await_ready() const noexcept { return state->cancelled_; }
    void await_suspend(std::coroutine_handle<> handle);
    base::Result<void> await_resume() const;
};

struct ScriptState::Answer {
    std::shared_ptr<ScriptState> state;
    std::function<void(std::function<void(bool)>)> ask;

    bool await_ready() const noexcept { return state->cancelled_; }
    void await_suspend(std::coroutine_handle<> handle);
    base::Result<bool> await_resume() const;
};

// The coroutine type of a script and of its steps, yielding a Result<T>. A
// step is awaited by its caller (it starts then and hands its result back);
// the outermost one starts with start() and reports its outcome once.
// Destroying a task that never started destroys its frame.
template <class T>
class Script {
public:
    struct promise_type {
        std::optional<base::Result<T>> result;
        std::coroutine_handle<> continuation;
        std::function<void(base::Result<T>)> onDone;

        Script get_return_object() { return Script(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept
            {
                promise_type& promise = handle.promise();
                if (promise.continuation)
                    return promise.continuation;
                auto onDone = std::move(promise.onDone);
                auto result = std::move(*promise.result);
                handle.destroy();
                if (onDone)
                    onDone(std::move(result));
                return std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(base::Result<T> value) { result.emplace(std::move(value)); }
        void unhandled_exception() { std::terminate(); }
    };

    Script(Script&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Script& operator=(Script&&) = delete;
    ~Script()
    {
        if (handle_)
            handle_.destroy();
    }

    // Runs the script until its first wait; `onDone` gets its outcome.
    void start(std::function<void(base::Result<T>)> onDone) &&
    {
        auto handle = std::exchange(handle_, {});
        handle.promise().onDone = std::move(onDone);
        handle.resume();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller)
    {
        handle_.promise().continuation = caller;
        return handle_;
    }
    base::Result<T> await_resume()
    {
        auto result = std::move(*handle_.promise().result);
        std::exchange(handle_, {}).destroy();
        return result;
    }

private:
    explicit Script(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace tavelin::panel

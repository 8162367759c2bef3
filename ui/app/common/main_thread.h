#pragma once
// Moving work between the core's threads and the main thread: MainHop runs a
// main-thread body for another thread and waits for it.
//
// Threads: as each class says.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavelin::common {

[[nodiscard]] bool isMainThread();
// Aborts when called off the main thread (in every build: the model's state
// is unguarded).
void checkMainThread(const char* where);

// Deletes on the main thread: in place there, else posted to it. Once the
// application object is gone nothing else runs, and it deletes in place.
template <class T>
struct MainThreadDeleter {
    void operator()(T* object) const;
};
void deleteOnMainThread(std::function<void()> deletion);
// Runs `body` on a later turn of the main loop, from any thread; dropped once
// the application object is gone.
void postToMainThread(std::function<void()> body);

template <class T>
void MainThreadDeleter<T>::operator()(T* object) const
{
    deleteOnMainThread([object] { delete object; });
}

// Runs bodies on the main thread for callers on any thread. It posts the body
// to the main thread and waits on its own completion, never on the event
// loop, so it stays safe once the loop has ended: from then on nothing is
// posted and a body that has not started never runs, and the caller gets
// nothing at once.
//
// Threads: made on the main thread, where the application object exists;
// run() from any thread; end() on the main thread.
class MainHop {
public:
    [[nodiscard]] static std::shared_ptr<MainHop> create();

    // Runs `body` in place on the main thread, else on it while the caller
    // waits. Nothing when the main loop ended before the body could start.
    template <class F>
    auto run(F&& body) -> std::optional<
        std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>>;

    // The main loop has ended: every body not yet started is dropped and its
    // caller answered; later runs answer at once. Called when the
    // application's loop returns; idempotent.
    void end();

    // Bodies posted and not yet started or dropped (for tests).
    [[nodiscard]] std::size_t waitingCount();

private:
    struct Call;
    MainHop() = default;

    // True when `body` ran, false when it was dropped.
    bool runBlocking(std::function<void()> body);

    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<Call>> calls_;
};

template <class F>
auto MainHop::run(F&& body) -> std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>>
{
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        if (!runBlocking(std::forward<F>(body)))
            return std::nullopt;
        return std::monostate{};
    } else {
        std::optional<R> result;
        // The body may write to the caller's frame: it either runs while the
        // caller waits or never runs at all.
        if (!runBlocking([&result, &body] { result.emplace(body()); }))
            return std::nullopt;
        return result;
    }
}

}  // namespace tavelin::common

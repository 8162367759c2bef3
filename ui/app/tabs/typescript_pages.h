#pragma once
// TypeScript pages, the shell's side: the engine pauses script and document
// requests and the page's loader calls its binding; the core decides each
// one and transforms the TypeScript, and the shell carries the core's
// answers back as raw DevTools messages.
//
// TypeScriptPages: one per window (held shared, since a torn-off tab keeps
// its session), with the window's transform pool (two at once) and the pool
// the tabs' event queues run on. TypeScriptSession: one per page tab, what
// the core needs to decide (the tab's frames, which of them are opaque,
// whether the frame list is complete, the requests held meanwhile) and the
// tab's serial event queue.
//
// Threads: prepare() and handle() on the main thread; the events are
// dispatched on the tab's queue; transforms, file reads and load endings on
// the transform pool; the frame-tree request, resource loads and every send
// on the main thread. A session's state is under its mutex, held only to
// read or write it, never across a core call or a send. The view is held
// weakly by everything that leaves the main thread, and locked only there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QThreadPool>

#include "core/base/log.h"
#include "ui/app/common/serial_queue.h"
#include "ui/app/tabs/page_view.h"
#include "ui/bindings/bindings.h"

namespace tavelin::tabs {

// Where the time of a paused request or an inline script went, for
// benchmarks: `decision` from the pause's arrival to the core's decision,
// `load` from then until a transform worker has its body, `transform` the
// core's call that answers it, `fulfil` from that answer to its send.
// Inline scripts have the last two only. No payload is given.
enum class TypeScriptStage { decision, load, transform, fulfil };
using TypeScriptStageSink = std::function<void(TypeScriptStage stage, std::chrono::nanoseconds took)>;

class TypeScriptPages {
public:
    // `log` is the "typescript" category; `frameTreeTimeout` how long the
    // first requests of a tab wait for its frames, and how long a script
    // waits for its frame's navigation.
    TypeScriptPages(base::Log log, std::chrono::milliseconds frameTreeTimeout);
    // Waits for the operations still running.
    ~TypeScriptPages();
    TypeScriptPages(const TypeScriptPages&) = delete;
    TypeScriptPages& operator=(const TypeScriptPages&) = delete;

    // Deleted on the main thread, wherever the last reference goes.
    [[nodiscard]] static std::shared_ptr<TypeScriptPages> create(base::Log log,
                                                                 std::chrono::milliseconds frameTreeTimeout);

    // The DevTools events a page tab forwards to its session.
    [[nodiscard]] static const std::set<std::string>& observedEvents();

    // Sends the set-up commands to `view` at once, in order, and calls
    // `ready` once the engine has answered a command sent after them; a
    // failed set-up is logged, sends nothing and calls it at once. Main thread.
    void prepare(PageView& view, std::function<void()> ready);

    [[nodiscard]] QThreadPool& transforms() { return transforms_; }
    [[nodiscard]] QThreadPool& events() { return events_; }
    [[nodiscard]] const base::Log& log() const { return log_; }
    [[nodiscard]] std::chrono::milliseconds frameTreeTimeout() const { return frameTreeTimeout_; }

    // Off unless set; set before the first page tab. Called on the loop's
    // threads, so it must be thread-safe.
    void setStageSink(TypeScriptStageSink sink) { stageSink_ = std::move(sink); }
    [[nodiscard]] bool timesStages() const { return static_cast<bool>(stageSink_); }
    void stage(TypeScriptStage stage, std::chrono::steady_clock::time_point since) const;

private:
    base::Log log_;
    std::chrono::milliseconds frameTreeTimeout_;
    TypeScriptStageSink stageSink_;
    QThreadPool transforms_;
    QThreadPool events_;
};

class TypeScriptSession : public std::enable_shared_from_this<TypeScriptSession> {
public:
    // Transforms and loads of one tab in flight at most; more are refused.
    static constexpr int maxPending = 16;

    [[nodiscard]] static std::shared_ptr<TypeScriptSession> create(std::shared_ptr<TypeScriptPages> pages);

    // One observed event of `view`, on the main thread. `userURL` is the
    // tab's pending user navigation, for the user's own tabs only.
    void handle(const std::string& method, const std::string& params, const std::shared_ptr<PageView>& view,
                const std::optional<QString>& userURL);

    // Sends `command` to the view on a later turn of the main loop, if the
    // view is still there, then runs `sent` (if set). Any thread.
    static void send(const bindings::FfiCdpCommand& command, std::weak_ptr<PageView> view, const base::Log& log,
                     std::function<void()> sent = {});

    // For tests: the transforms and loads in flight, and the frames known.
    [[nodiscard]] int pending();
    [[nodiscard]] bool framesComplete();
    [[nodiscard]] std::vector<bindings::FfiTsFrame> frames();

private:
    // A paused request kept until something it waits for comes.
    struct Held {
        std::string params;
        std::optional<std::string> userURL;
        std::chrono::steady_clock::time_point arrived;
    };

    explicit TypeScriptSession(std::shared_ptr<TypeScriptPages> pages);

    // On the event queue.
    void dispatch(const std::string& method, const std::string& params, const std::weak_ptr<PageView>& view,
                  const std::optional<std::string>& userURL, std::chrono::steady_clock::time_point arrived);
    void bindingCalled(const std::string& params, const std::weak_ptr<PageView>& view);
    // Times `command` from now to its send when stages are timed.
    void sendAnswer(const bindings::FfiCdpCommand& command, const std::weak_ptr<PageView>& view);
    // `mayHold` is false once the request has waited for its frame's navigation.
    void requestPaused(const Held& request, const std::weak_ptr<PageView>& view, bool mayHold);
    void waitForFrames(const Held& request, const std::weak_ptr<PageView>& view);
    void frameTreeArrived(const std::optional<std::string>& result, const std::weak_ptr<PageView>& view);
    void releaseWaiting(const std::weak_ptr<PageView>& view);
    // The scripts awaiting `frameID`'s navigation: all of them, or the one
    // whose timer ran out.
    void releaseHeld(const std::string& frameID, std::optional<std::uint64_t> generation,
                     const std::weak_ptr<PageView>& view);
    void load(const std::string& params, const bindings::FfiTsContext& context,
              const bindings::FfiTsPaused::Load& decision, const std::weak_ptr<PageView>& view);
    void finishLoad(const std::string& params, const bindings::FfiTsContext& context,
                    const std::optional<bindings::FfiTsLoaded>& response, const std::weak_ptr<PageView>& view,
                    std::chrono::steady_clock::time_point loadStarted);
    // Lets the browser load the request itself; why not, for an unreadable event.
    [[nodiscard]] std::optional<std::string> continueNatively(const std::string& params,
                                                              const std::weak_ptr<PageView>& view);
    // Takes one slot of `pending`; false when the tab is at its limit.
    bool takeSlot();
    void releaseSlot();
    [[nodiscard]] bindings::FfiTsContext context(const std::optional<std::string>& userURL);
    // Runs `body` on this tab's event queue after the frame-tree timeout.
    void after(std::function<void(TypeScriptSession&)> body);

    const std::shared_ptr<TypeScriptPages> pages_;
    const base::Log log_;
    common::SerialQueue events_;

    std::mutex mutex_;
    std::map<std::string, bindings::FfiTsFrame> frames_;  // guarded by mutex_
    std::map<std::string, bool> opaque_;                  // guarded by mutex_
    bool framesComplete_ = false;                         // guarded by mutex_
    bool treeRequested_ = false;                          // guarded by mutex_
    std::vector<Held> waiting_;                           // guarded by mutex_
    int pending_ = 0;                                     // guarded by mutex_
    // Scripts waiting for their frame's next navigation, by frame id, each
    // with the generation its timer releases.
    std::multimap<std::string, std::pair<std::uint64_t, Held>> awaitingNavigation_;  // guarded by mutex_
    std::uint64_t nextGeneration_ = 0;                                               // guarded by mutex_
};

// True for a script pause whose Referer names another origin than the stored
// URL of its frame: the engine can pause a new document's first script
// before that frame's Page.frameNavigated. The frame's id when so.
[[nodiscard]] std::optional<std::string> frameToAwait(const std::string& params,
                                                      const std::map<std::string, bindings::FfiTsFrame>& frames);

}  // namespace tavelin::tabs

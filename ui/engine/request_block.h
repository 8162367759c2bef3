#pragma once
// The request-block hook: the one installed block handler, and the decision
// each view's page interceptor asks it for. Internal to ui/engine.
//
// Threads: the handler is swapped and copied from any thread, under a lock
// held for nothing else; the engine asks check() on the main thread, where
// it runs its page interceptors.

#include <atomic>
#include <memory>
#include <mutex>

#include <QWebEngineUrlRequestInterceptor>

#include "core/base/log.h"
#include "ui/engine/resource_load.h"

class QWebEnginePage;
class QWebEngineUrlRequestInfo;

namespace tavelin::engine {

class RequestBlockHook {
public:
    // `log` is the "adblock" category.
    explicit RequestBlockHook(base::Log log) : log_(std::move(log)) {}

    // Installs a copy of `handler`, or removes the installed one when it is
    // empty. The one replaced is released after the lock is let go.
    void setHandler(VXShouldBlockHandler handler);
    // The installed handler, or null. A caller keeps the one it got even
    // when another is installed meanwhile.
    [[nodiscard]] std::shared_ptr<const VXShouldBlockHandler> currentHandler() const;

    // The timing line of every decision is written (at debug level) only
    // while this is on; off at first.
    void setDebugLogging(bool on) { debugLogging_.store(on, std::memory_order_relaxed); }

    // Whether `info`, a request made for `page`, is to be cancelled. Without
    // a handler it answers false at once.
    [[nodiscard]] bool check(const QWebEngineUrlRequestInfo& info, const QWebEnginePage& page) const;

private:
    base::Log log_;
    std::atomic<bool> debugLogging_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<const VXShouldBlockHandler> handler_;
};

// One view's interceptor, set on its page only. A profile-wide one would also
// see requests of no page (a service worker's script and fetches), which the
// handler is never asked about. Counts what it cancelled.
class PageRequestInterceptor final : public QWebEngineUrlRequestInterceptor {
public:
    PageRequestInterceptor(const RequestBlockHook& hook, const QWebEnginePage& page) : hook_(hook), page_(page) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    [[nodiscard]] std::uint64_t blockedRequestCount() const { return blocked_.load(std::memory_order_relaxed); }

private:
    const RequestBlockHook& hook_;
    const QWebEnginePage& page_;
    std::atomic<std::uint64_t> blocked_{0};
};

}  // namespace tavelin::engine

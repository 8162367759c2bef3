/*
 * Decides whether a request of a view's page is cancelled. The view's PageRequestInterceptor asks
 * the shared RequestBlockHook, which takes its own reference to the installed handler under the
 * mutex and calls it with the lock released. A decision under way thus finishes with the handler
 * it took, even if setHandler() swaps in another.
 */
#include "ui/engine/request_block.h"

#include <chrono>
#include <string>

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>

namespace tavelin::engine {

namespace {

std::string encoded(const QUrl& url)
{
    const QByteArray bytes = url.toEncoded();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

void RequestBlockHook::setHandler(VXShouldBlockHandler handler)
{
    std::shared_ptr<const VXShouldBlockHandler> next;
    // An empty handler leaves `next` null, so a null slot is the one sign that none is installed.
    if (handler)
        next = std::make_shared<const VXShouldBlockHandler>(std::move(handler));
    {
        std::lock_guard guard(mutex_);
        handler_.swap(next);
    }
    // `next` now holds the old handler, released here outside the lock.
}

std::shared_ptr<const VXShouldBlockHandler> RequestBlockHook::currentHandler() const
{
    std::lock_guard guard(mutex_);
    return handler_;
}

bool RequestBlockHook::check(const QWebEngineUrlRequestInfo& info, const QWebEnginePage& page) const
{
    const std::shared_ptr<const VXShouldBlockHandler> handler = currentHandler();
    if (!handler)
        return false;
    // The time measured covers encoding the URLs as well as the handler's call.
    const auto start = std::chrono::steady_clock::now();
    // Qt already gives a subframe's requests the top page's URL here.
    QUrl source = info.firstPartyUrl();
    // If the page has no URL either, the handler gets std::nullopt as its source.
    if (source.isEmpty())
        source = page.url();
    std::optional<std::string> sourceURL;
    if (!source.isEmpty())
        sourceURL = encoded(source);
    const std::string requestURL = encoded(info.requestUrl());
    const bool block = (*handler)(requestURL, sourceURL, resourceTypeForEngineType(info.resourceType()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (debugLogging_.load(std::memory_order_relaxed)) {
        const std::string ns = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        log_.debug(block ? "check " + ns + " ns blocked " + requestURL : "check " + ns + " ns allowed");
    }
    return block;
}

void PageRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!hook_.check(info, page_))
        return;
    blocked_.fetch_add(1, std::memory_order_relaxed);
    info.block(true);
}

}  // namespace tavelin::engine

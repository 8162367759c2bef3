#pragma once
// The content blocker of the whole application: the engine's request-block
// handler asks the core's AdblockService about every request, and each
// committed http or https document gets the service's hiding stylesheet,
// added to its frame by a small script.
//
// Threads: made, installed and told of commits on the main thread. The
// handler runs on whatever thread the engine asks it on. The stylesheet
// look-ups run one at a time, in commit order, on a worker thread of the
// blocker's own; the script runs back on the main thread, in a tab that is
// still there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "core/base/log.h"
#include "ui/bindings/bindings.h"
#include "ui/engine/resource_load.h"

namespace tavelin::engine {
class VXEngine;
}

namespace tavelin::tabs {

class TabManager;
using TabID = std::uint64_t;

// The engine's resource type as the core names it; websocket is never given.
[[nodiscard]] bindings::FfiResourceType ffiResourceType(engine::VXResourceType type);

class ContentBlocker {
public:
    // Over `service`, held for the blocker's life. `log` is the "adblock" category.
    ContentBlocker(std::shared_ptr<bindings::AdblockServiceProtocol> service, base::Log log);
    // Waits for the look-up in progress; later ones are dropped.
    ~ContentBlocker();
    ContentBlocker(const ContentBlocker&) = delete;
    ContentBlocker& operator=(const ContentBlocker&) = delete;

    // A blocker over a new service on `cacheDirectory`, its handler installed.
    [[nodiscard]] static std::shared_ptr<ContentBlocker> start(engine::VXEngine& engine,
                                                               const std::filesystem::path& cacheDirectory,
                                                               base::Log log);

    // Installs this blocker's handler, replacing any.
    void install(engine::VXEngine& engine);
    // The handler install() sets: the service's decision's blocked flag. It
    // holds the service, not the blocker.
    [[nodiscard]] engine::VXShouldBlockHandler requestBlockHandler() const;

    // A document committed in a frame of `manager`'s tab `tab`: only http and
    // https URLs (case-sensitive prefixes) are styled.
    void documentCommitted(const std::shared_ptr<TabManager>& manager, TabID tab, const QString& frameID,
                           const QString& url);

    // The stored script with the stylesheet as a JSON string literal ("/" as
    // "\/"); none when the text cannot be encoded.
    [[nodiscard]] static std::optional<QString> injectionScript(const std::string& css);

    [[nodiscard]] const std::shared_ptr<bindings::AdblockServiceProtocol>& service() const { return service_; }

private:
    class CosmeticQueue;

    std::shared_ptr<bindings::AdblockServiceProtocol> service_;
    base::Log log_;
    std::unique_ptr<CosmeticQueue> queue_;
};

}  // namespace tavelin::tabs

/*
 * Blocks requests and hides page elements by asking one shared ad-block service. A request is
 * decided at once, inside the handler given to the engine. A stylesheet takes a longer path: a
 * commit on the main thread posts a job, the worker asks the service and builds the script, and a
 * queued call brings that script back to the main thread to run in the document's frame. The
 * handler and the jobs capture the service itself, not the blocker.
 */
#include "ui/app/tabs/content_blocker.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/engine/engine.h"

namespace tavelin::tabs {

namespace {

// Ends inside the open call, so injectionScript must append the stylesheet literal and the closing
// ");". If the document has no root element yet, add() returns false and an observer on the
// document's direct children retries until one appears.
constexpr std::string_view scriptHead =
    "(function (css) {\n"
    "  function add() {\n"
    "    var root = document.documentElement;\n"
    "    if (!root) return false;\n"
    "    var style = document.createElement('style');\n"
    "    style.textContent = css;\n"
    "    root.appendChild(style);\n"
    "    return true;\n"
    "  }\n"
    "  if (!add()) {\n"
    "    var observer = new MutationObserver(function () { if (add()) observer.disconnect(); });\n"
    "    observer.observe(document, { childList: true });\n"
    "  }\n"
    "})(";

}  // namespace

// One worker thread running look-ups in order; jobs left at destruction are dropped.
class ContentBlocker::CosmeticQueue {
public:
    CosmeticQueue() : worker_([this] { run(); }) {}

    ~CosmeticQueue()
    {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so the worker cannot miss it between testing its wait condition
            // and falling asleep.
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        // Destroying a joinable std::thread terminates the program, so this join is required; it
        // lasts as long as the job in progress.
        worker_.join();
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

private:
    void run()
    {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate copes with spurious wake-ups and with a job posted before the
                // worker began to wait.
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a slow look-up does not hold up post() on the main thread.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    // Declared last, because the thread starts run() during construction and needs the mutex,
    // condition, queue and flag to exist already.
    std::thread worker_;
};

bindings::FfiResourceType ffiResourceType(engine::VXResourceType type)
{
    using engine::VXResourceType;
    switch (type) {
    case VXResourceType::document:
        return bindings::FfiResourceType::Document;
    case VXResourceType::subdocument:
        return bindings::FfiResourceType::Subdocument;
    case VXResourceType::stylesheet:
        return bindings::FfiResourceType::Stylesheet;
    case VXResourceType::script:
        return bindings::FfiResourceType::Script;
    case VXResourceType::image:
        return bindings::FfiResourceType::Image;
    case VXResourceType::font:
        return bindings::FfiResourceType::Font;
    case VXResourceType::object:
        return bindings::FfiResourceType::Object;
    case VXResourceType::xhr:
        return bindings::FfiResourceType::Xhr;
    case VXResourceType::ping:
        return bindings::FfiResourceType::Ping;
    case VXResourceType::media:
        return bindings::FfiResourceType::Media;
    // Takes any value without a case above, so an unknown type still reaches the service, as
    // Other.
    default:
        return bindings::FfiResourceType::Other;
    }
}

ContentBlocker::ContentBlocker(std::shared_ptr<bindings::AdblockServiceProtocol> service, base::Log log)
    : service_(std::move(service)), log_(std::move(log)), queue_(std::make_unique<CosmeticQueue>())
{
}

// Defined here because unique_ptr needs the complete CosmeticQueue to delete it. As the last
// member, queue_ goes first, joining its worker before log_ and service_ are destroyed.
ContentBlocker::~ContentBlocker() = default;

std::shared_ptr<ContentBlocker> ContentBlocker::start(engine::VXEngine& engine,
                                                      const std::filesystem::path& cacheDirectory, base::Log log)
{
    auto blocker =
        std::make_shared<ContentBlocker>(bindings::AdblockService::create(cacheDirectory.string()), std::move(log));
    blocker->install(engine);
    return blocker;
}

void ContentBlocker::install(engine::VXEngine& engine)
{
    engine.setShouldBlockHandler(requestBlockHandler());
}

engine::VXShouldBlockHandler ContentBlocker::requestBlockHandler() const
{
    return [service = service_](const std::string& url, const std::optional<std::string>& source,
                                engine::VXResourceType type) {
        // An absent source is passed as the empty string, since the service takes no optional.
        return service->checkRequest(url, source.value_or(std::string()), ffiResourceType(type)).blocked;
    };
}

void ContentBlocker::documentCommitted(const std::shared_ptr<TabManager>& manager, TabID tab, const QString& frameID,
                                       const QString& url)
{
    common::checkMainThread("ContentBlocker::documentCommitted");
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        return;
    // A strong reference in the job would keep the manager alive while the look-up waits, and
    // might even release it on the worker thread.
    std::weak_ptr<TabManager> weakManager = manager;
    queue_->post([service = service_, log = log_, weakManager, tab, frameID, address = url.toStdString()] {
        std::string css = service->cosmeticCss(address);
        if (css.empty())
            return;
        std::optional<QString> script = injectionScript(css);
        if (!script) {
            log.error("could not encode the cosmetic stylesheet");
            return;
        }
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr)
            return;
        // The application object is the receiver because queued calls run in its thread's event
        // loop, and tabs are touched only there.
        QMetaObject::invokeMethod(
            application,
            [weakManager, tab, frameID, code = std::move(*script)] {
                // Everything is looked up afresh: the manager, the tab or its browser may have
                // gone while the look-up ran, and the script is then dropped.
                auto owner = weakManager.lock();
                Tab* target = owner ? owner->pageTab(tab) : nullptr;
                if (target != nullptr && target->browser() != nullptr)
                    target->browser()->executeJavaScript(code, frameID);
            },
            Qt::QueuedConnection);
    });
}

std::optional<QString> ContentBlocker::injectionScript(const std::string& css)
{
    // JSON text must be valid UTF-8, so a sheet with a stray byte such as 0xFF is refused before
    // encoding.
    if (!base::is_valid_utf8(css))
        return std::nullopt;
    std::string literal = base::to_json_text(nlohmann::json(css));
    std::string script(scriptHead);
    // Each slash gains a backslash, so "/promo" travels as "\/promo" and no closing tag appears in
    // the script text. JSON and JavaScript both read the escape back as a plain slash, leaving the
    // stylesheet unchanged.
    for (char c : literal) {
        if (c == '/')
            script += "\\/";
        else
            script += c;
    }
    script += ");";
    return QString::fromStdString(script);
}

}  // namespace tavelin::tabs

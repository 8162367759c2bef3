/*
 * Carries a tab's DevTools events to the core, which decides about paused requests and inline
 * scripts, and sends the resulting commands back to the page. TypeScriptPages holds the two thread
 * pools and the timeout that sessions share; a TypeScriptSession holds the known frames, the
 * parked requests and the count of running jobs. Events enter on the main thread, are dispatched
 * on the session's queue, and file reads and transforms run on the transform pool, while calls on
 * a PageView go back to the main thread. mutex_ guards the session's state and is released before
 * any call into the core.
 */
#include "ui/app/tabs/typescript_pages.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "ui/app/common/main_thread.h"

namespace tavelin::tabs {

namespace {

using bindings::FfiCdpCommand;
using bindings::FfiTsContext;
using bindings::FfiTsFrame;
using bindings::FfiTsLoaded;
using bindings::FfiTsPaused;

// Reason handed to the core when an inline script finds no free slot; a paused request in the same
// position loads natively instead.
constexpr const char* tooManyScripts = "too many TypeScript scripts at once in this tab";
// A command without effect on a page that is not waiting for a debugger.
constexpr std::string_view setupBarrier = "Runtime.runIfWaitingForDebugger";

// A core call's value, or the description of why it failed.
template <class F>
auto coreCall(F&& call) -> tl::expected<std::invoke_result_t<F>, std::string>
{
    // Failures become values so that the code after a call still runs: bindingCalled and
    // finishLoad rely on this to give back their slot. Only these two exception types are caught;
    // others pass through.
    try {
        return call();
    } catch (const bindings::FfiTsError& error) {
        return tl::unexpected(error.message());
    } catch (const bindings::BindingError& error) {
        return tl::unexpected(std::string(error.what()));
    }
}

// The event's bytes as text, invalid UTF-8 replaced.
std::string utf8Text(const std::string& bytes)
{
    // Going through QString puts U+FFFD in place of bad sequences, and the explicit length keeps
    // text after an embedded NUL.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// An http or https URL's origin, lowercased with its default port filled in.
std::optional<std::string> webOrigin(const std::string& text)
{
    const QUrl url(QString::fromStdString(text));
    const QString scheme = url.scheme().toLower();
    // Addresses such as about:blank or file: have no origin here and give nullopt, which
    // frameToAwait treats as different from any web origin.
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        return std::nullopt;
    // The port is written out so that origins compare as plain text: host A.test over https
    // without a port and a.test with port 443 both end in a.test:443.
    const int port = url.port(scheme == u"https" ? 443 : 80);
    return (scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower() + u':' + QString::number(port))
        .toStdString();
}

}  // namespace

// --- TypeScriptPages ----------------------------------------------------

TypeScriptPages::TypeScriptPages(base::Log log, std::chrono::milliseconds frameTreeTimeout)
    : log_(std::move(log)), frameTreeTimeout_(frameTreeTimeout)
{
    // At most two transforms run at once across all sessions sharing this object; further ones
    // queue in the pool.
    transforms_.setMaxThreadCount(2);
    // Event dispatch is short work, never a transform; a few threads serve
    // every tab's queue.
    events_.setMaxThreadCount(2);
}

TypeScriptPages::~TypeScriptPages()
{
    // The order matters: event tasks start transforms, so the event pool has to run dry first. The
    // other way round, a late event could start a transform after the wait for transforms had
    // ended.
    events_.waitForDone();
    transforms_.waitForDone();
}

void TypeScriptPages::stage(TypeScriptStage stage, std::chrono::steady_clock::time_point since) const
{
    // Called from event threads, transform threads and the main thread, so a sink must cope with
    // calls from several threads at once.
    if (stageSink_)
        stageSink_(stage, std::chrono::steady_clock::now() - since);
}

std::shared_ptr<TypeScriptPages> TypeScriptPages::create(base::Log log, std::chrono::milliseconds frameTreeTimeout)
{
    // Sessions hold this object and pool jobs hold sessions, so the last reference may be dropped
    // on a pool thread. The destructor waits for both pools and would wait for its own thread
    // there, hence the deleter that moves it to the main thread.
    return std::shared_ptr<TypeScriptPages>(new TypeScriptPages(std::move(log), frameTreeTimeout),
                                            common::MainThreadDeleter<TypeScriptPages>());
}

const std::set<std::string>& TypeScriptPages::observedEvents()
{
    // dispatch has a branch for each of these names. A name added here without one would be
    // delivered and silently ignored.
    static const std::set<std::string> events = {
        "Fetch.requestPaused", "Runtime.bindingCalled",           "Page.frameNavigated",
        "Page.frameDetached",  "Runtime.executionContextCreated", "Runtime.executionContextsCleared"};
    return events;
}

// Calls ready at once when the core gives no commands, otherwise from the barrier's callback
// whatever its result, so a failed setup does not keep the page from loading.
void TypeScriptPages::prepare(PageView& view, std::function<void()> ready)
{
    common::checkMainThread("TypeScriptPages::prepare");
    auto commands = coreCall([] { return bindings::tsSetupCommands(); });
    if (!commands) {
        log_.error("TypeScript setup failed: " + commands.error());
        ready();
        return;
    }
    for (const FfiCdpCommand& command : *commands)
        view.sendDevToolsMessageData(command.message);
    // The engine takes raw commands on its own time: the page loads once a
    // later command's answer shows they are in place, or the first
    // document's scripts could miss the loader.
    view.sendDevToolsMessage(std::string(setupBarrier), std::nullopt,
                             [ready = std::move(ready)](engine::VXResult<std::string>) { ready(); });
}

// --- TypeScriptSession --------------------------------------------------

TypeScriptSession::TypeScriptSession(std::shared_ptr<TypeScriptPages> pages)
    : pages_(std::move(pages)), log_(pages_->log()), events_(pages_->events())
{
}

std::shared_ptr<TypeScriptSession> TypeScriptSession::create(std::shared_ptr<TypeScriptPages> pages)
{
    // Must be owned by a shared_ptr, because handle and the jobs it leads to call
    // shared_from_this().
    return std::shared_ptr<TypeScriptSession>(new TypeScriptSession(std::move(pages)));
}

void TypeScriptSession::handle(const std::string& method, const std::string& params,
                               const std::shared_ptr<PageView>& view, const std::optional<QString>& userURL)
{
    common::checkMainThread("TypeScriptSession::handle");
    log_.debug("event " + method);
    std::optional<std::string> user = userURL ? std::optional(userURL->toStdString()) : std::nullopt;
    // The task holds the session strongly but the page weakly, so a queued event does not keep a
    // closed page alive. The arrival time is taken here, before queueing, so the decision stage
    // includes the time spent in the queue.
    events_.post([self = shared_from_this(), method, params, weak = std::weak_ptr<PageView>(view), user,
                  arrived = std::chrono::steady_clock::now()] {
        self->dispatch(method, utf8Text(params), weak, user, arrived);
    });
}

void TypeScriptSession::send(const FfiCdpCommand& command, std::weak_ptr<PageView> view, const base::Log& log,
                             std::function<void()> sent)
{
    // May be called from any thread. The command is copied because it runs later, and if the page
    // is gone by then the message is dropped and sent is not called.
    common::postToMainThread(
        [method = command.method, message = command.message, view = std::move(view), log, sent = std::move(sent)] {
            log.debug(method);
            if (auto alive = view.lock()) {
                alive->sendDevToolsMessageData(message);
                if (sent)
                    sent();
            }
        });
}

void TypeScriptSession::sendAnswer(const FfiCdpCommand& command, const std::weak_ptr<PageView>& view)
{
    std::function<void()> sent;
    // Measures from the finished answer to its handover on the main thread; without a listener no
    // callback is built.
    if (pages_->timesStages())
        sent = [pages = pages_, since = std::chrono::steady_clock::now()] {
            pages->stage(TypeScriptStage::fulfil, since);
        };
    send(command, view, log_, std::move(sent));
}

int TypeScriptSession::pending()
{
    std::lock_guard lock(mutex_);
    return pending_;
}

bool TypeScriptSession::framesComplete()
{
    std::lock_guard lock(mutex_);
    return framesComplete_;
}

// A copy with the origins as the core reported them; the override for opaque frames is applied
// only in context().
std::vector<FfiTsFrame> TypeScriptSession::frames()
{
    std::lock_guard lock(mutex_);
    std::vector<FfiTsFrame> all;
    for (const auto& [id, frame] : frames_)
        all.push_back(frame);
    return all;
}

void TypeScriptSession::dispatch(const std::string& method, const std::string& params,
                                 const std::weak_ptr<PageView>& view, const std::optional<std::string>& userURL,
                                 std::chrono::steady_clock::time_point arrived)
{
    auto failed = [&](const std::string& description) { log_.error(method + ": " + description); };
    if (method == "Page.frameNavigated") {
        auto frame = coreCall([&] { return bindings::tsFrameNavigated(params); });
        if (!frame)
            return failed(frame.error());
        // Both values are copied out before the frame is moved into the map, since they are needed
        // afterwards.
        const bool isMain = !frame->parentId;
        const std::string id = frame->id;
        {
            // The flag was the previous document's; the new one's context comes next.
            std::lock_guard lock(mutex_);
            frames_.insert_or_assign(id, std::move(*frame));
            opaque_.erase(id);
        }
        // Once the main frame has navigated, the frame list counts as complete, so requests parked
        // for the frame tree are decided now instead of after its answer or the timeout.
        if (isMain)
            releaseWaiting(view);
        // Releases every request held for this frame, whatever its generation. It must follow the
        // insertion above, so that they are decided against the frame's new address.
        releaseHeld(id, std::nullopt, view);
    } else if (method == "Page.frameDetached") {
        auto id = coreCall([&] { return bindings::tsFrameDetached(params); });
        if (!id)
            return failed(id.error());
        // Requests still held for the detached frame are not released here; their own timers do
        // that.
        std::lock_guard lock(mutex_);
        frames_.erase(*id);
        opaque_.erase(*id);
    } else if (method == "Runtime.executionContextCreated") {
        auto context = coreCall([&] { return bindings::tsContextCreated(params); });
        if (!context)
            return failed(context.error());
        // Kept for frames not known yet too: a tab's first document can be
        // known from the frame tree only, after its context came.
        std::lock_guard lock(mutex_);
        if (*context)
            opaque_.insert_or_assign((*context)->frameId, (*context)->opaque);
    } else if (method == "Runtime.executionContextsCleared") {
        // The main frame has a new document; the initial empty one's opaque
        // flag must not outlive it while the first document's scripts pause.
        std::lock_guard lock(mutex_);
        opaque_.clear();
    } else if (method == "Fetch.requestPaused") {
        // A fresh request may be held once for its frame's navigation.
        requestPaused(Held{params, userURL, arrived}, view, true);
    } else if (method == "Runtime.bindingCalled") {
        bindingCalled(params, view);
    }
}

// Each true result must be matched by exactly one releaseSlot(), at the end of the inline job or
// of finishLoad. False takes nothing.
bool TypeScriptSession::takeSlot()
{
    std::lock_guard lock(mutex_);
    // Test and increment share one lock, so two threads cannot both take the last slot.
    if (pending_ >= maxPending)
        return false;
    ++pending_;
    return true;
}

void TypeScriptSession::releaseSlot()
{
    std::lock_guard lock(mutex_);
    --pending_;
}

void TypeScriptSession::bindingCalled(const std::string& params, const std::weak_ptr<PageView>& view)
{
    if (!takeSlot()) {
        // Refused without starting a job, but still answered, so the page learns that its script
        // will not run. An empty refusal means there is nothing to send.
        auto refusal = coreCall([&] { return bindings::tsBindingRefused(params, tooManyScripts); });
        if (!refusal)
            log_.error("Runtime.bindingCalled: " + refusal.error());
        else if (*refusal)
            send(**refusal, view, log_);
        return;
    }
    // The job holds the session, and through it the pools, until it has finished.
    pages_->transforms().start([self = shared_from_this(), params, view] {
        const auto started = std::chrono::steady_clock::now();
        auto answer = coreCall([&] { return bindings::tsBindingCalled(params); });
        self->pages_->stage(TypeScriptStage::transform, started);
        if (answer) {
            if (*answer)
                self->sendAnswer(**answer, view);
        } else {
            self->log_.error("inline TypeScript: " + answer.error());
            // Answered all the same, so the loader runs the document's later scripts.
            auto refusal = coreCall([&] { return bindings::tsBindingRefused(params, answer.error()); });
            if (!refusal)
                self->log_.error("inline TypeScript: " + refusal.error());
            else if (*refusal)
                send(**refusal, view, self->log_);
        }
        // Reached after success, refusal and failed refusal alike; a path that skipped it would
        // shrink the tab's capacity for good.
        self->releaseSlot();
    });
}

// Reads the session's maps without locking, so the caller must hold mutex_, as requestPaused does.
FfiTsContext TypeScriptSession::context(const std::optional<std::string>& userURL)
{
    FfiTsContext context;
    for (const auto& [id, frame] : frames_) {
        FfiTsFrame listed = frame;
        // Only the copy is changed, so frames_ keeps the real origin for when the flag is cleared.
        // A frame flagged opaque is listed with origin "null", the standard text form of an opaque
        // origin.
        if (auto opaque = opaque_.find(id); opaque != opaque_.end() && opaque->second)
            listed.origin = "null";
        context.frames.push_back(std::move(listed));
    }
    context.userUrl = userURL;
    context.framesComplete = framesComplete_;
    return context;
}

// Either parks the request until its frame's navigation is known, or asks the core and carries out
// its decision: send a command, wait for the frame tree, or load the script. It runs again for a
// parked request once that is released.
void TypeScriptSession::requestPaused(const Held& request, const std::weak_ptr<PageView>& view, bool mayHold)
{
    FfiTsContext known;
    std::optional<std::string> awaited;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // This snapshot goes with the request through load to finishLoad, so the decision and the
        // answer rest on the same frames even if one navigates meanwhile.
        known = context(request.userURL);
        if (mayHold)
            awaited = frameToAwait(request.params, frames_);
        if (awaited) {
            // The number lets a timer release just its own request. With requests 1 and 2 held for
            // one frame, the timer of 1 leaves 2 in place, while a navigation releases both.
            generation = ++nextGeneration_;
            awaitingNavigation_.emplace(*awaited, std::make_pair(generation, request));
        }
    }
    if (awaited) {
        after([frame = *awaited, generation, view](TypeScriptSession& self) {
            self.releaseHeld(frame, generation, view);
        });
        return;
    }
    auto decision = coreCall([&] { return bindings::tsRequestPaused(request.params, known); });
    // Counted from the event's arrival, so time spent held or waiting is included.
    pages_->stage(TypeScriptStage::decision, request.arrived);
    if (!decision) {
        // Released all the same, so the page does not hang on it; a continue
        // that fails too names the same unreadable event.
        log_.error("Fetch.requestPaused: " + decision.error());
        (void)continueNatively(request.params, view);
        return;
    }
    // Without a requestId no command can name the request, so it is only logged.
    if (!*decision) {
        log_.error("Fetch.requestPaused without a requestId");
        return;
    }
    std::visit(
        [&](const auto& step) {
            using Step = std::decay_t<decltype(step)>;
            // The last branch takes whatever remains, now Load. A new alternative in the variant
            // needs its own branch before it.
            if constexpr (std::is_same_v<Step, FfiTsPaused::Release>)
                send(step.command, view, log_);
            else if constexpr (std::is_same_v<Step, FfiTsPaused::Wait>)
                waitForFrames(request, view);
            else
                load(request.params, known, step, view);
        },
        (*decision)->value);
}

// Returns the failure's description and leaves logging to the caller; nullopt covers both a
// command sent and nothing to send.
std::optional<std::string> TypeScriptSession::continueNatively(const std::string& params,
                                                               const std::weak_ptr<PageView>& view)
{
    auto command = coreCall([&] { return bindings::tsContinue(params); });
    if (!command)
        return command.error();
    if (*command)
        send(**command, view, log_);
    return std::nullopt;
}

void TypeScriptSession::after(std::function<void(TypeScriptSession&)> body)
{
    // The timer needs a thread with an event loop, hence the hop to the main thread; the body then
    // runs back on the session's queue. The session is held weakly, so a pending timer does not
    // prolong its life.
    common::postToMainThread([weak = weak_from_this(), body = std::move(body), timeout = pages_->frameTreeTimeout()] {
        QTimer::singleShot(timeout, QCoreApplication::instance(), [weak, body] {
            if (auto self = weak.lock())
                self->events_.post([self, body] { body(*self); });
        });
    });
}

void TypeScriptSession::waitForFrames(const Held& request, const std::weak_ptr<PageView>& view)
{
    bool alreadyRequested = false;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(request);
        // Only the first waiting request asks for the tree; later ones join the list and share its
        // answer. The flag changes under the same lock as the list, so two threads cannot both
        // ask.
        alreadyRequested = std::exchange(treeRequested_, true);
    }
    if (alreadyRequested)
        return;
    common::postToMainThread([self = shared_from_this(), view] {
        // With the page gone there is nobody to ask, and the timer below still empties the list.
        auto alive = view.lock();
        if (!alive)
            return;
        alive->sendDevToolsMessage(
            "Page.getFrameTree", std::nullopt, [self, view](engine::VXResult<std::string> result) {
                // A failed call becomes an empty result and is passed on all the same, since
                // frameTreeArrived also releases the waiting requests.
                std::optional<std::string> text = result ? std::optional(std::move(*result)) : std::nullopt;
                self->events_.post([self, text = std::move(text), view] { self->frameTreeArrived(text, view); });
            });
    });
    // Fallback for a tree that never arrives. The answer, a main frame navigation and this timer
    // may all come; the first takes the list and the others find it empty.
    after([view](TypeScriptSession& self) { self.releaseWaiting(view); });
}

void TypeScriptSession::frameTreeArrived(const std::optional<std::string>& result, const std::weak_ptr<PageView>& view)
{
    if (result) {
        // A tree that cannot be read adds nothing; the release still comes.
        if (auto tree = coreCall([&] { return bindings::tsFrameTree(*result); })) {
            std::lock_guard lock(mutex_);
            // Keeps entries that are already there: a navigation event may have come after the
            // tree was read, and its newer address must not be overwritten.
            for (FfiTsFrame& frame : *tree)
                frames_.try_emplace(frame.id, std::move(frame));
        }
    }
    releaseWaiting(view);
}

void TypeScriptSession::releaseWaiting(const std::weak_ptr<PageView>& view)
{
    std::vector<Held> taken;
    {
        std::lock_guard lock(mutex_);
        // Set before the requests are decided again, so the core is told that no more frames are
        // to be expected.
        framesComplete_ = true;
        // Taken out under the lock but handled after it, because requestPaused locks mutex_
        // itself.
        taken = std::exchange(waiting_, {});
    }
    for (const Held& request : taken)
        requestPaused(request, view, true);
}

// Without a generation, releases everything held for the frame; with one, only that request. A
// timer that fires after the navigation finds nothing and does nothing.
void TypeScriptSession::releaseHeld(const std::string& frameID, std::optional<std::uint64_t> generation,
                                    const std::weak_ptr<PageView>& view)
{
    std::vector<Held> taken;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = awaitingNavigation_.equal_range(frameID);
        for (auto it = first; it != last;) {
            if (!generation || it->second.first == *generation) {
                taken.push_back(std::move(it->second.second));
                it = awaitingNavigation_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Held& request : taken)
        requestPaused(request, view, false);
}

// Fetches the script's source and hands it to finishLoad on a transform thread. Once a slot is
// taken, each route below has to end in finishLoad, which gives it back.
void TypeScriptSession::load(const std::string& params, const FfiTsContext& context, const FfiTsPaused::Load& decision,
                             const std::weak_ptr<PageView>& view)
{
    if (!takeSlot()) {
        log_.error("TypeScript backlog full; loading natively");
        // Over the limit the browser loads the script itself, so the request does not stay paused.
        if (auto failure = continueNatively(params, view))
            log_.error("Fetch.requestPaused: " + *failure);
        return;
    }
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    if (decision.url.starts_with("file:")) {
        pages_->transforms().start([self, params, context, url = decision.url, max = decision.maxBytes, view, started] {
            // A file that cannot be read arrives as an empty response, the same as a failed fetch.
            auto file = coreCall([&] { return bindings::tsLoadFile(url, max); });
            self->finishLoad(params, context, file ? *file : std::nullopt, view, started);
        });
        return;
    }
    common::postToMainThread([self, params, context, decision, view, started] {
        auto alive = view.lock();
        if (!alive) {
            // Nobody is left to answer, but finishLoad still has to return the slot. It calls the
            // core, so it goes to the pool and not on the main thread.
            self->pages_->transforms().start([self, params, context, view, started] {
                self->finishLoad(params, context, std::nullopt, view, started);
            });
            return;
        }
        std::vector<std::vector<QString>> headers;
        for (const auto& header : decision.headers)
            headers.push_back({QString::fromStdString(header.name), QString::fromStdString(header.value)});
        const std::optional<QString> frameURL =
            decision.frameUrl ? std::optional(QString::fromStdString(*decision.frameUrl)) : std::nullopt;
        alive->loadResource(
            QString::fromStdString(decision.url), frameURL, headers, decision.credentials,
            QString::fromStdString(decision.firstPartyUrl), decision.maxBytes,
            [self, params, context, view, started](int status, std::optional<engine::VXResourceHeaders> answerHeaders,
                                                   std::optional<QByteArray> body) {
                std::optional<FfiTsLoaded> response;
                // Only a missing body counts as a failed load; a body of zero bytes is a real
                // answer and keeps its status and headers.
                if (body) {
                    FfiTsLoaded loaded;
                    // The field holds 16 bits, so out-of-range values are clamped instead of
                    // wrapping: -1 becomes 0 and not 65535.
                    loaded.status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
                    for (const auto& [name, value] : answerHeaders.value_or(engine::VXResourceHeaders{}))
                        loaded.headers.push_back({name.toStdString(), value.toStdString()});
                    loaded.body.assign(body->begin(), body->end());
                    response = std::move(loaded);
                }
                // Leaves the engine's callback at once, so the transform does not run on its
                // thread.
                self->pages_->transforms().start(
                    [self, params, context, response = std::move(response), view, started] {
                        self->finishLoad(params, context, response, view, started);
                    });
            });
    });
}

void TypeScriptSession::finishLoad(const std::string& params, const FfiTsContext& context,
                                   const std::optional<FfiTsLoaded>& response, const std::weak_ptr<PageView>& view,
                                   std::chrono::steady_clock::time_point loadStarted)
{
    // Counted from the start in load, so it includes the wait for a pool thread.
    pages_->stage(TypeScriptStage::load, loadStarted);
    const auto started = std::chrono::steady_clock::now();
    // The core also gets an empty response, so it chooses the command for a failed load too.
    auto command = coreCall([&] { return bindings::tsLoaded(params, context, response); });
    pages_->stage(TypeScriptStage::transform, started);
    if (command) {
        if (*command)
            sendAnswer(**command, view);
    } else {
        // If the transform step fails, the request is continued natively so that it does not stay
        // paused.
        log_.error("Fetch.requestPaused: " + command.error());
        (void)continueNatively(params, view);
    }
    // Comes last on every path and pairs with the takeSlot() in load.
    releaseSlot();
}

std::optional<std::string> frameToAwait(const std::string& params, const std::map<std::string, FfiTsFrame>& frames)
{
    // Exceptions are switched off, so unreadable text gives a discarded value that fails the
    // object test.
    const auto event = nlohmann::json::parse(params, nullptr, false);
    if (!event.is_object())
        return std::nullopt;
    const auto type = event.find("resourceType");
    const auto frameID = event.find("frameId");
    if (type == event.end() || *type != "Script" || frameID == event.end() || !frameID->is_string())
        return std::nullopt;
    const auto frame = frames.find(frameID->get<std::string>());
    // An unknown frame has no address to compare with; whether to wait for the frame tree is left
    // to the core's decision.
    if (frame == frames.end())
        return std::nullopt;
    const auto request = event.find("request");
    if (request == event.end() || !request->is_object())
        return std::nullopt;
    const auto headers = request->find("headers");
    if (headers == request->end() || !headers->is_object())
        return std::nullopt;
    for (const auto& [name, value] : headers->items()) {
        // Header names are case-insensitive, so Referer and referer both match.
        if (QString::fromStdString(name).compare(u"referer", Qt::CaseInsensitive) != 0 || !value.is_string())
            continue;
        const auto referrer = webOrigin(value.get<std::string>());
        // A Referer without a web origin proves nothing, so it causes no wait. A frame still at
        // about:blank has no origin either, differs from a web Referer and is awaited.
        if (!referrer || webOrigin(frame->second.url) == referrer)
            return std::nullopt;
        return frame->first;
    }
    return std::nullopt;
}

}  // namespace tavelin::tabs

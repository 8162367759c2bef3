/*
 * Joins a Qt widget to the client that drives its page: public calls go down to the client, and
 * the vx_ callbacks come back up, update the state kept here and tell the delegate if there is
 * one. The browser arrives some time after the widget, so flags for holding, creating, preparing
 * and closing decide whether a call goes through, waits or does nothing. DevTools completions wait
 * by id in a map until their result comes or the view closes. Captures and input also keep a
 * covered page shown while they run.
 */
#include "ui/engine/browser_view.h"

#include <chrono>

#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "ui/engine/client.h"
#include "ui/engine/engine.h"
#include "ui/engine/resource_loader.h"

namespace tavelin::engine {

namespace {

// A capture of one pixel: answered once a shown page has painted.
const std::string firstPaintClip = R"({"clip":{"x":0,"y":0,"width":1,"height":1,"scale":1}})";
// How long a covered page stays shown after an input event, so that the next
// event of the same gesture goes straight through.
constexpr std::chrono::milliseconds inputLinger{1000};

// Q_ASSERT_X compiles to nothing when QT_NO_DEBUG is defined, so this stops misuse in debug builds
// alone.
void checkViewThread()
{
    Q_ASSERT_X(QThread::currentThread() == qApp->thread(), "VXBrowserView", "used off the main thread");
}

VXError notReady()
{
    return {VXBrowserView::errorNotReady, "The browser is not ready."};
}

}  // namespace

VXBrowserView::VXBrowserView(VXEngine& engine, const QString& initialURL, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      client_(std::make_unique<VXClient>(engine, *this)),
      pendingURL_(initialURL),
      currentURL_(initialURL)
{
    checkViewThread();
    lingerTimer_.setSingleShot(true);
    lingerTimer_.setInterval(inputLinger);
    connect(&lingerTimer_, &QTimer::timeout, this, [this] { showPageWhileNeeded(); });
    engine_.registerBrowserView(*this);
    // Checked after registering, so a close requested during registration keeps the browser from
    // being made. Without a parent, creation waits for event() or releasePage().
    if (parent != nullptr && !closeRequested_)
        createBrowser();
}

VXBrowserView::~VXBrowserView()
{
    client_->releaseBrowser();
    // A closed view has already been reported to the engine by finishClose().
    if (!closed_)
        engine_.forgetBrowserView(*this);
}

bool VXBrowserView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // A view made without a parent gets its browser when it is given one, or when it is shown as a
    // window of its own.
    const bool inWindow = (event->type() == QEvent::ParentChange && parentWidget() != nullptr) ||
                          event->type() == QEvent::Show;
    if (inWindow && mayCreateBrowser())
        createBrowser();
    return handled;
}

// The parent or show event may have passed while the page was held, so event()'s test is made
// again here.
void VXBrowserView::releasePage()
{
    checkViewThread();
    pageHeld_ = false;
    if ((parentWidget() != nullptr || isVisible()) && mayCreateBrowser())
        createBrowser();
}

// Allows one browser per view: closeRequested_ stays set after a finished close, so a closed view
// never makes another.
bool VXBrowserView::mayCreateBrowser() const
{
    return !pageHeld_ && !hasBrowser_ && !creating_ && !closeRequested_;
}

void VXBrowserView::createBrowser()
{
    // Set before the call, since vx_browserCreated() clears it: if the browser arrived inside the
    // call, the other order would leave it set for good.
    creating_ = true;
    client_->createBrowser(*this);
}

bool VXBrowserView::certificateValid() const
{
    return hasBrowser_ && client_->certificateValid();
}

std::uint64_t VXBrowserView::blockedRequestCount() const
{
    return client_->blockedRequestCount();
}

void VXBrowserView::startDownloadWithURL(const QString& url)
{
    checkViewThread();
    if (hasBrowser_)
        client_->startDownload(url);
}

void VXBrowserView::loadResource(const QString& url, const std::optional<QString>& /*frameURL*/,
                                 const std::vector<std::vector<QString>>& headers, bool credentials,
                                 const QString& firstPartyURL, std::uint64_t maxBytes, VXResourceCompletion completion)
{
    checkViewThread();
    ResourceLoader* loader = engine_.resourceLoader();
    if (!hasBrowser_ || loader == nullptr) {
        // Status 0 with no values stands for a load that could not start, and it is delivered
        // before this method returns.
        completion(0, std::nullopt, std::nullopt);
        return;
    }
    loader->load(QUrl(url), headers, credentials, QUrl(firstPartyURL), maxBytes, std::move(completion));
}

void VXBrowserView::loadURL(const QString& url)
{
    checkViewThread();
    currentURL_ = url;
    // While the browser is missing, being prepared or closing, the URL is kept instead of loaded.
    // There is one slot, so a later URL replaces an earlier one.
    if (hasBrowser_ && !preparing_ && !closeRequested_)
        client_->load(url);
    else
        pendingURL_ = url;
}

void VXBrowserView::loadPendingURL()
{
    if (!hasBrowser_ || !pendingURL_)
        return;
    // The slot is emptied before the load, so a URL queued during that call is not wiped out. An
    // empty URL is dropped without loading.
    const QString url = *pendingURL_;
    pendingURL_.reset();
    if (!url.isEmpty())
        client_->load(url);
}

void VXBrowserView::goBack()
{
    if (hasBrowser_)
        client_->goBack();
}

void VXBrowserView::goForward()
{
    if (hasBrowser_)
        client_->goForward();
}

void VXBrowserView::reload()
{
    if (hasBrowser_)
        client_->reload();
}

void VXBrowserView::stopLoading()
{
    if (hasBrowser_)
        client_->stopLoading();
}

void VXBrowserView::focusPage()
{
    // The page's view takes the focus as soon as it is made, before its
    // browser is ready: a window activated meanwhile keeps the keys there.
    if (hasBrowser_ || creating_)
        client_->focusPage();
}

void VXBrowserView::findText(const QString& text, bool forward, bool matchCase, bool /*findNext*/)
{
    // Qt goes on to the next match by itself when the text repeats.
    if (hasBrowser_ && !text.isEmpty())
        client_->findText(text, forward, matchCase);
}

void VXBrowserView::stopFinding(bool clearSelection)
{
    if (hasBrowser_)
        client_->stopFinding(clearSelection);
}

void VXBrowserView::edit(VXEditCommand command)
{
    if (hasBrowser_)
        client_->edit(command);
}

void VXBrowserView::executeJavaScript(const QString& code, const QString& frameID)
{
    if (hasBrowser_)
        client_->executeJavaScript(code, frameID);
}

void VXBrowserView::sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                                        VXDevToolsCompletion completion)
{
    checkViewThread();
    if (!hasBrowser_) {
        completion(tl::unexpected(notReady()));
        return;
    }
    // Missing or empty parameters become an empty object. Text such as "[1]" parses but is no
    // object, so it is refused before anything is sent.
    std::string params = "{}";
    if (paramsJSON && !paramsJSON->empty()) {
        const auto parsed = base::parse_json(*paramsJSON);
        if (!parsed || !parsed->is_object()) {
            completion(tl::unexpected(VXError{errorParamsNotObject, "paramsJSON must be a JSON object."}));
            return;
        }
        params = *paramsJSON;
    }
    // A capture is answered only after a paint, so a covered page has to be shown for it.
    if (method == "Page.captureScreenshot") {
        sendWhileShown(method, params, std::move(completion));
        return;
    }
    if (method.starts_with("Input.")) {
        sendInput(method, params, std::move(completion));
        return;
    }
    sendCommand(method, params, std::move(completion));
}

// The engine routes input by what the page last painted, so a hidden page
// drops it, and so does a shown one that has not painted its document yet
// (a click right after a load): the page is shown, and the event goes once a
// capture (answered only after a paint) says the page is there. Each shown
// document needs that once; the rest of its input goes straight on.
void VXBrowserView::sendInput(const std::string& method, const std::string& params, VXDevToolsCompletion completion)
{
    if (client_->pageShown() && painted_) {
        // Each event restarts the linger. A release 300 ms after its press finds the page still
        // shown, and the page then stays for a full second after the release.
        lingerTimer_.start();
        sendWhileShown(method, params, std::move(completion));
        return;
    }
    // `paints` remembers which document the capture was meant for: if it was 3 and a navigation
    // made it 4, painted_ stays false and the call below takes another capture. The view may be
    // gone by the time the answer comes, hence the QPointer.
    auto send = [self = QPointer<VXBrowserView>(this), method, params, paints = paints_,
                 completion = std::move(completion)](VXResult<std::string> painted) mutable {
        if (!self) {
            completion(tl::unexpected(VXError{errorClosed, "The browser closed."}));
            return;
        }
        if (!painted) {
            completion(tl::unexpected(painted.error()));
            return;
        }
        // A document committed while the capture waited may not have painted.
        if (paints == self->paints_)
            self->painted_ = true;
        // Runs while the capture still counts in needed_, so the page has not been hidden again
        // before the event is sent.
        self->sendInput(method, params, std::move(completion));
    };
    sendWhileShown("Page.captureScreenshot", firstPaintClip, std::move(send));
}

void VXBrowserView::sendWhileShown(const std::string& method, const std::string& params,
                                   VXDevToolsCompletion completion)
{
    // A count and not a flag, because commands overlap: with two captures running, the first
    // answer brings it from 2 to 1 and the page stays shown for the second.
    ++needed_;
    showPageWhileNeeded();
    sendCommand(
        method, params,
        [self = QPointer<VXBrowserView>(this), completion = std::move(completion)](VXResult<std::string> answer) {
            // The completion first, so that a command it sends finds
            // the page still shown.
            completion(std::move(answer));
            // The completion may have deleted the view. A rejected command also ends here, so each
            // increment gets its decrement.
            if (self) {
                --self->needed_;
                self->showPageWhileNeeded();
            }
        });
}

void VXBrowserView::sendCommand(const std::string& method, const std::string& params, VXDevToolsCompletion completion)
{
    const int id = client_->sendCommand(method, params);
    // An id of 0 means no result will follow, so the completion is answered at once and not
    // stored.
    if (id == 0) {
        completion(tl::unexpected(VXError{errorRejected, "ExecuteDevToolsMethod rejected the call."}));
        return;
    }
    devToolsCallbacks_[id] = std::move(completion);
}

void VXBrowserView::setCovered(bool covered)
{
    checkViewThread();
    covered_ = covered;
    showPageWhileNeeded();
}

void VXBrowserView::showPageWhileNeeded()
{
    const bool shown = !covered_ || needed_ > 0 || lingerTimer_.isActive();
    // Only the step from shown to hidden forgets the paint; the next input then waits for a fresh
    // capture.
    if (!shown && client_->pageShown())
        forgetPaint();
    client_->setPageShown(shown);
}

void VXBrowserView::forgetPaint()
{
    painted_ = false;
    // Numbers the paint state, so that a capture begun before the change cannot mark the new state
    // as painted.
    ++paints_;
}

void VXBrowserView::sendDevToolsMessageData(const std::string& message)
{
    if (hasBrowser_ && !message.empty())
        client_->sendRaw(message);
}

void VXBrowserView::closeBrowserForcing(bool force)
{
    checkViewThread();
    if (closed_)
        return;
    closeRequested_ = true;
    // A forced close finishes by itself, while the other kind asks the page, which may still
    // cancel through vx_closeCancelled(). With no browser made or on its way there is nobody to
    // ask.
    if (hasBrowser_) {
        if (force)
            scheduleFinishClose();
        else
            client_->requestClose();
    } else if (!creating_) {
        scheduleFinishClose();
    }
    // While creating, the browser's arrival closes it with force.
}

void VXBrowserView::scheduleFinishClose()
{
    if (finishScheduled_ || closed_)
        return;
    finishScheduled_ = true;
    // Finishing from the event loop keeps the delegate's callbacks out of the caller's stack. With
    // `this` as context, the timer is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this] { finishClose(); });
}

void VXBrowserView::finishClose()
{
    if (closed_)
        return;
    // The state is final before any callback runs, so a completion that sends a new command is
    // told the browser is not ready.
    closed_ = true;
    hasBrowser_ = false;
    creating_ = false;
    // A screen reader may be reading the page right now.
    client_->retireBrowser();
    // A completion, the engine or the delegate may delete the view, so `self` is tested before
    // members are used again.
    QPointer<VXBrowserView> self = this;
    failPendingDevToolsCalls();
    if (!self)
        return;
    engine_.browserViewDidFinishClosing(*this);
    if (self && delegate_)
        delegate_->browserViewDidClose(*this);
}

void VXBrowserView::failPendingDevToolsCalls()
{
    // Moved to a local map, so a completion that changes the member map or deletes the view does
    // not disturb the loop.
    std::map<int, VXDevToolsCompletion> pending = std::move(devToolsCallbacks_);
    devToolsCallbacks_.clear();
    for (auto& [id, completion] : pending)
        completion(tl::unexpected(VXError{errorClosed, "The browser closed."}));
}

void VXBrowserView::vx_browserCreated()
{
    creating_ = false;
    hasBrowser_ = true;
    if (closeRequested_) {
        scheduleFinishClose();
        return;
    }
    if (delegate_ == nullptr) {
        loadPendingURL();
        return;
    }
    preparing_ = true;
    // Shared by `ready` and the fallback below, so the first navigation starts once. If the
    // delegate returns true, loading waits for `ready`; if it returns false without having called
    // it, loading starts now, and a later `ready` does nothing.
    auto once = std::make_shared<bool>(false);
    QPointer<VXBrowserView> self = this;
    auto ready = [self, once] {
        if (*once || !self)
            return;
        *once = true;
        self->preparing_ = false;
        self->loadPendingURL();
    };
    if (!delegate_->browserViewPrepareBeforeFirstNavigation(*this, ready) && self && !*once) {
        *once = true;
        preparing_ = false;
        loadPendingURL();
    }
}

void VXBrowserView::vx_setURL(const QString& url)
{
    currentURL_ = url;
    if (delegate_)
        delegate_->browserViewDidChangeURL(*this, currentURL_);
}

void VXBrowserView::vx_setTitle(const QString& title)
{
    title_ = title;
    if (delegate_)
        delegate_->browserViewDidChangeTitle(*this, title_);
}

void VXBrowserView::vx_setFaviconURL(const std::optional<QString>& url)
{
    faviconURL_ = url;
    if (delegate_)
        delegate_->browserViewDidChangeFaviconURL(*this, faviconURL_);
}

void VXBrowserView::vx_setLoading(bool loading, bool canGoBack, bool canGoForward)
{
    loading_ = loading;
    canGoBack_ = canGoBack;
    canGoForward_ = canGoForward;
    if (delegate_)
        delegate_->browserViewDidChangeLoading(*this, loading, canGoBack, canGoForward);
}

void VXBrowserView::vx_findMatches(int count, int activeMatch, bool finalUpdate)
{
    if (delegate_)
        delegate_->browserViewDidFindMatches(*this, count, activeMatch, finalUpdate);
}

void VXBrowserView::vx_didCommitDocument(const QString& frameID, const QString& url)
{
    if (delegate_)
        delegate_->browserViewDidCommitDocument(*this, frameID, url);
}

void VXBrowserView::vx_didCommitNavigation(const QString& url, VXNavigationTransition transition)
{
    forgetPaint();  // the new document has painted nothing yet
    if (delegate_)
        delegate_->browserViewDidCommitNavigation(*this, url, transition);
}

void VXBrowserView::vx_devToolsResult(int id, bool success, std::string json)
{
    const auto it = devToolsCallbacks_.find(id);
    // Ids without an entry are ignored, such as a result that comes after closing has emptied the
    // map.
    if (it == devToolsCallbacks_.end())
        return;
    // Taken out of the map before it runs, because the completion may send another command or
    // delete the view.
    VXDevToolsCompletion completion = std::move(it->second);
    devToolsCallbacks_.erase(it);
    if (success)
        completion(std::move(json));
    else
        completion(tl::unexpected(VXError{errorMethodFailed, std::move(json)}));
}

void VXBrowserView::vx_closeCancelled()
{
    // Once the finish is scheduled, the close can no longer be called off.
    if (!closeRequested_ || closed_ || finishScheduled_)
        return;
    closeRequested_ = false;
    if (delegate_)
        delegate_->browserViewDidCancelClose(*this);
}

void VXBrowserView::vx_notificationClicked(const QString& origin)
{
    if (delegate_)
        delegate_->browserViewDidReceiveNotificationClick(*this, origin);
}

void VXBrowserView::vx_devToolsEvent(const std::string& method, std::string_view params)
{
    if (!observedDevToolsEvents_.contains(method))
        return;
    // Parameters of exactly the limit still pass. Larger ones are logged by size and dropped
    // before they are copied into a string.
    if (params.size() > maxDevToolsEventBytes_) {
        engine_.devtoolsLog().error("dropped " + method + " of " + std::to_string(params.size()) + " bytes");
        return;
    }
    if (delegate_)
        delegate_->browserViewDidReceiveDevToolsEvent(*this, method, std::string(params));
}

}  // namespace tavelin::engine

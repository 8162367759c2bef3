#include "ui/engine/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <utility>

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWebEngineFindTextResult>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/raw_json.h"
#include "ui/engine/devtools_channel.h"
#include "ui/engine/engine.h"
#include "ui/engine/request_block.h"

namespace tavelin::engine {

namespace {

// How long a new channel may take to answer its first command. Past this the
// browser is reported anyway, with the channel failed, so that neither the
// page nor a quit waits on it for ever.
constexpr std::chrono::seconds channelReadyDeadline{45};
// The page's first load waits for the channel, and the engine drops the
// probes sent before it attached: a long first interval would add most of
// itself to every new page's load. Probes it does not drop are queued and
// each is answered in turn, which takes tens of milliseconds on a busy
// machine; at a fixed short interval the queue outgrows the deadline (and
// the page's load waits behind it), so the interval doubles a few times,
// to one that answers outpace.
constexpr std::chrono::milliseconds channelProbeInterval{10};
constexpr std::size_t channelProbeDoublings = 5;

std::string jsonText(const nlohmann::json& value)
{
    return base::to_json_text(value);
}

std::string stringMember(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A notification's click reaches the document that showed it as a click
// event; only a page's own script sees it, so every document's Notification
// gets a listener that tells the client through a DevTools binding. Qt hands
// the notification presenter the origin alone, which two tabs can share.
constexpr char notificationClickBinding[] = "tavelinNotificationClicked";
constexpr char notificationClickScript[] = R"JS((() => {
  const Native = globalThis.Notification;
  if (typeof Native !== 'function') return;
  const listen = EventTarget.prototype.addEventListener;
  const report = () => {
    const binding = globalThis.tavelinNotificationClicked;
    if (typeof binding === 'function') binding('');
  };
  const Notification = function Notification(title, options) {
    if (!new.target) return Native.apply(this, arguments);
    const shown = Reflect.construct(Native, arguments, new.target);
    listen.call(shown, 'click', event => { if (event.isTrusted) report(); });
    return shown;
  };
  Object.setPrototypeOf(Notification, Native);
  Notification.prototype = Native.prototype;
  Object.defineProperty(globalThis, 'Notification', {value: Notification, writable: true, configurable: true});
})();)JS";

// The certificate of a secure page is valid when nothing about it is faulted.
bool secureWithValidCertificate(const nlohmann::json& state)
{
    if (stringMember(state, "securityState") != "secure")
        return false;
    const auto certificate = state.find("certificateSecurityState");
    if (certificate == state.end() || !certificate->is_object())
        return false;
    if (certificate->contains("certificateNetworkError"))
        return false;
    for (const char* fault : {"certificateHasWeakSignature", "certificateHasSha1Signature", "obsoleteSslSignature"})
        if (certificate->value(fault, false))
            return false;
    return true;
}

bool locationServiceRuns()
{
    // The engine reads positions through Qt Positioning, whose Linux source
    // is GeoClue on the system bus, started there on demand.
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString geoClue = QStringLiteral("org.freedesktop.GeoClue2");
    if (bus.interface()->isServiceRegistered(geoClue).value())
        return true;
    return bus.interface()->activatableServiceNames().value().contains(geoClue);
}

}  // namespace

// The view's page: it remembers each main-frame navigation's kind for its
// commit, drops the page's console, which Qt would copy to stderr, and asks
// its script dialogs through the client. The engine waits inside a dialog's
// call for its answer, so a page whose client goes meanwhile is deleted only
// once its last dialog call has returned.
class VXPage final : public QWebEnginePage {
public:
    VXPage(QWebEngineProfile& profile, VXClient& client) : QWebEnginePage(&profile), client_(&client) {}

    // Null once the client has let go of the page.
    VXClient* client() { return client_; }
    [[nodiscard]] bool inScriptDialog() const { return dialogDepth_ > 0; }
    // The client goes while a dialog waits: the page keeps what it must
    // outlive and deletes itself after the dialog's call.
    void orphan(std::unique_ptr<QObject> keep)
    {
        client_ = nullptr;
        keep_ = std::move(keep);
    }

protected:
    bool acceptNavigationRequest(const QUrl&, NavigationType type, bool isMainFrame) override
    {
        if (client_)
            client_->navigationRequested(type, isMainFrame);
        return true;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
    void javaScriptAlert(const QUrl& origin, const QString& message) override
    {
        ask({VXScriptDialogKind::alert, origin.toString(), message, {}});
    }
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override
    {
        // Qt asks the leave question as a confirm of its own text.
        const bool leave =
            message ==
            QCoreApplication::translate(
                "QWebEnginePage", "Are you sure you want to leave this page? Changes that you made may not be saved.");
        return ask({leave ? VXScriptDialogKind::leave : VXScriptDialogKind::confirm,
                    origin.toString(),
                    leave ? QString() : message,
                    {}})
            .accepted;
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& defaultValue,
                          QString* result) override
    {
        const VXClient::ScriptDialogAnswer answer =
            ask({VXScriptDialogKind::prompt, origin.toString(), message, defaultValue});
        if (answer.accepted && result != nullptr)
            *result = answer.text;
        return answer.accepted;
    }

private:
    VXClient::ScriptDialogAnswer ask(const VXScriptDialog& dialog)
    {
        ++dialogDepth_;
        VXClient::ScriptDialogAnswer answer;
        if (client_)
            answer = client_->runScriptDialog(dialog);
        else
            answer.accepted = dialog.kind == VXScriptDialogKind::alert || dialog.kind == VXScriptDialogKind::leave;
        --dialogDepth_;
        // Deleted once the engine's call that asked has returned.
        if (!client_ && dialogDepth_ == 0)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self = QPointer<VXPage>(this)] { delete self.data(); },
                Qt::QueuedConnection);
        return answer;
    }

    VXClient* client_;
    int dialogDepth_ = 0;
    std::unique_ptr<QObject> keep_;
};

struct VXClient::DialogRun {
    QPointer<VXBrowserView> view;
    bool answered = false;
    ScriptDialogAnswer answer;
    QEventLoop loop;

    void finish(bool accepted, const QString& text)
    {
        if (answered)
            return;
        answered = true;
        answer = {accepted, text};
        loop.quit();
    }
};

namespace {

// What a page left to delete itself must outlive.
struct KeptInterceptor final : QObject {
    explicit KeptInterceptor(std::unique_ptr<PageRequestInterceptor> kept) : interceptor(std::move(kept)) {}
    std::unique_ptr<PageRequestInterceptor> interceptor;
};

// A closed view's page and the view showing it, until a later turn. The
// engine's shutdown may have deleted the page already, and a page asking a
// dialog meanwhile deletes itself once the dialog's call has returned.
class RetiredPage final : public QObject {
public:
    RetiredPage(QPointer<QWebEngineView> view, std::unique_ptr<VXPage> page,
                std::unique_ptr<PageRequestInterceptor> interceptor)
        : view_(std::move(view)), page_(page.release()), interceptor_(std::move(interceptor))
    {
    }
    ~RetiredPage() override
    {
        delete view_.data();
        if (page_ && page_->inScriptDialog())
            page_->orphan(std::make_unique<KeptInterceptor>(std::move(interceptor_)));
        else
            delete page_.data();
    }

private:
    QPointer<QWebEngineView> view_;
    QPointer<VXPage> page_;
    std::unique_ptr<PageRequestInterceptor> interceptor_;  // outlives page_
};

}  // namespace

VXClient::VXClient(VXEngine& engine, VXBrowserView& view) : engine_(engine), view_(&view)
{
    readyDeadline_.setSingleShot(true);
    readyDeadline_.setInterval(channelReadyDeadline);
    QObject::connect(&readyDeadline_, &QTimer::timeout, [this] { reportBrowser(false); });
}

VXClient::~VXClient()
{
    releaseBrowser();
}

void VXClient::createBrowser(QWidget& host)
{
    page_ = std::make_unique<VXPage>(engine_.profile(), *this);
    engine_.trackPage(page_.get());
    interceptor_ = std::make_unique<PageRequestInterceptor>(engine_.blockHook(), *page_);
    page_->setUrlRequestInterceptor(interceptor_.get());

    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    webView_ = new QWebEngineView(&host);
    webView_->setPage(page_.get());
    webView_->setVisible(pageShown_);
    // Every window is a tab here: the page's menu offers no window of its own.
    page_->action(QWebEnginePage::OpenLinkInNewWindow)->setVisible(false);
    // The view's DevTools page is its hidden protocol channel, so Inspect
    // would open nothing.
    page_->action(QWebEnginePage::InspectElement)->setVisible(false);

    QWebEngineScript notificationClicks;
    notificationClicks.setName(QStringLiteral("tavelin-notification-clicks"));
    notificationClicks.setSourceCode(QString::fromLatin1(notificationClickScript));
    notificationClicks.setInjectionPoint(QWebEngineScript::DocumentCreation);
    notificationClicks.setWorldId(QWebEngineScript::MainWorld);
    notificationClicks.setRunsOnSubFrames(true);
    page_->scripts().insert(notificationClicks);
    layout->addWidget(webView_);
    // Ctrl shortcuts go to the window first: the web view's input widget,
    // made later by the engine, would otherwise claim them for the page. A
    // key the window does not use still reaches the page. The editing keys
    // stay the page's, since the engine needs their override to carry out
    // the edit.
    struct ShortcutsFirst final : QObject {
        using QObject::QObject;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::ChildAdded) {
                if (auto* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType())
                    child->installEventFilter(this);
                return false;
            }
            if (event->type() != QEvent::ShortcutOverride)
                return false;
            const auto* key = static_cast<QKeyEvent*>(event);
            for (const auto edit : {QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste, QKeySequence::SelectAll,
                                    QKeySequence::Undo, QKeySequence::Redo})
                if (key->matches(edit))
                    return false;
            // Left unaccepted, so the window's shortcut map is asked.
            return key->modifiers().testFlag(Qt::ControlModifier);
        }
    };
    webView_->installEventFilter(new ShortcutsFirst(webView_));

    QWebEnginePage* page = page_.get();
    QObject::connect(page, &QWebEnginePage::urlChanged, page, [this](const QUrl& url) {
        if (view_)
            view_->vx_setURL(url.toString());
    });
    QObject::connect(page, &QWebEnginePage::titleChanged, page, [this](const QString& title) {
        if (view_)
            view_->vx_setTitle(title);
    });
    QObject::connect(page, &QWebEnginePage::iconUrlChanged, page, [this](const QUrl& url) {
        if (view_)
            view_->vx_setFaviconURL(url.isEmpty() ? std::nullopt : std::optional<QString>(url.toString()));
    });
    auto loading = [this](bool on) {
        if (view_ && page_)
            view_->vx_setLoading(on, page_->history()->canGoBack(), page_->history()->canGoForward());
    };
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [loading] { loading(true); });
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [loading](bool) { loading(false); });
    QObject::connect(page, &QWebEnginePage::newWindowRequested, page, [this](QWebEngineNewWindowRequest& request) {
        // Never opened here: the owner decides, and request.openIn is not called.
        const QString url = request.requestedUrl().toString();
        if (!view_ || url.isEmpty())
            return;
        const bool foreground = request.destination() != QWebEngineNewWindowRequest::InNewBackgroundTab;
        if (VXBrowserViewDelegate* delegate = view_->delegate())
            delegate->browserViewRequestsNewTab(*view_, url, foreground);
    });
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequested, page,
        [this](const QUrl& origin, QWebEnginePage::Feature feature) { permissionRequested(origin, feature); });
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequestCanceled, page,
        [this](const QUrl& origin, QWebEnginePage::Feature feature) { permissionCanceled(origin, feature); });
    // Unanswered, Qt signs in with an empty user and password, and the
    // engine retries until it gives up. Cancelled, the server's own 401 or
    // 407 page shows; credentials written in the address are used before the
    // engine asks.
    QObject::connect(page, &QWebEnginePage::authenticationRequired, page,
                     [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
    QObject::connect(
        page, &QWebEnginePage::proxyAuthenticationRequired, page,
        [](const QUrl&, QAuthenticator* authenticator, const QString&) { *authenticator = QAuthenticator(); });
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, page, [this] {
        if (view_)
            view_->scheduleFinishClose();
    });

    channel_ = std::make_unique<DevToolsChannel>(engine_.profile(), *page_,
                                                 DevToolsBridge::Handlers{
                                                     .attached = [this] { channelAttached(); },
                                                     .message = [this](std::string m) { channelMessage(std::move(m)); },
                                                 });
    engine_.trackPage(&channel_->page());
    readyDeadline_.start();
}

void VXClient::releaseBrowser()
{
    endScriptDialogs();
    // The view that shows the page goes first, then the page, then its DevTools page.
    delete webView_.data();
    if (page_)
        page_->setDevToolsPage(nullptr);
    if (page_ && page_->inScriptDialog())
        page_.release()->orphan(std::make_unique<KeptInterceptor>(std::move(interceptor_)));
    page_.reset();
    interceptor_.reset();
    forgetBrowser();
}

void VXClient::retireBrowser()
{
    // A page inside a dialog's call already goes once that call returns.
    if (!page_ || page_->inScriptDialog()) {
        releaseBrowser();
        return;
    }
    endScriptDialogs();
    // Nothing the page still says or asks reaches the closed view.
    QObject::disconnect(page_.get(), nullptr, page_.get(), nullptr);
    page_->orphan(nullptr);
    page_->setDevToolsPage(nullptr);
    if (webView_)
        webView_->hide();
    (new RetiredPage(webView_, std::move(page_), std::move(interceptor_)))->deleteLater();
    webView_.clear();
    forgetBrowser();
}

void VXClient::forgetBrowser()
{
    readyDeadline_.stop();
    ++*findSearch_;  // a page going away answers its search with nothing found
    channel_.reset();
    frames_.clear();
    contextOrigins_.clear();
    prompts_.clear();
    channelWorks_ = false;
    certificateValid_ = false;
}

void VXClient::setPageShown(bool shown)
{
    pageShown_ = shown;
    if (webView_)
        webView_->setVisible(shown);
}

void VXClient::load(const QString& url)
{
    if (page_)
        page_->load(QUrl(url));
}

std::uint64_t VXClient::blockedRequestCount() const
{
    return interceptor_ ? interceptor_->blockedRequestCount() : 0;
}

void VXClient::startDownload(const QString& url)
{
    if (page_)
        page_->download(QUrl(url));
}

void VXClient::goBack()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::Back);
}

void VXClient::goForward()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::Forward);
}

void VXClient::reload()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::Reload);
}

void VXClient::stopLoading()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::Stop);
}

void VXClient::focusPage()
{
    if (webView_)
        webView_->setFocus(Qt::OtherFocusReason);
}

void VXClient::findText(const QString& text, bool forward, bool matchCase)
{
    if (!page_)
        return;
    QWebEnginePage::FindFlags flags;
    if (!forward)
        flags |= QWebEnginePage::FindBackward;
    if (matchCase)
        flags |= QWebEnginePage::FindCaseSensitively;
    // Qt answers the search still running at once, with no matches and
    // final, when the next one starts or finding stops: that answer belongs
    // to a search nobody waits for any more.
    const std::uint64_t search = ++*findSearch_;
    auto answer = [view = view_, current = findSearch_, search](const QWebEngineFindTextResult& result) {
        if (view && search == *current)
            view->vx_findMatches(result.numberOfMatches(), result.activeMatch(), true);
    };
    page_->findText(text, flags, std::move(answer));
}

void VXClient::stopFinding(bool clearSelection)
{
    if (!page_)
        return;
    ++*findSearch_;
    // Qt stops finding when asked to find nothing, and selects the active
    // match as it stops. Its Unselect action can reach the page before that
    // stop does; a script goes down the frame's own channel after it.
    page_->findText(QString());
    if (clearSelection)
        page_->runJavaScript(QStringLiteral("window.getSelection().removeAllRanges();"),
                             QWebEngineScript::ApplicationWorld);
}

void VXClient::edit(VXEditCommand command)
{
    if (!page_)
        return;
    // Qt has no page action for deleting; the editor's own command deletes
    // the selection where the focus is, in a field or an editable element.
    if (command == VXEditCommand::deleteSelection) {
        page_->runJavaScript(QStringLiteral("document.execCommand('delete');"), QWebEngineScript::ApplicationWorld);
        return;
    }
    static constexpr std::pair<VXEditCommand, QWebEnginePage::WebAction> actions[] = {
        {VXEditCommand::cut, QWebEnginePage::Cut},
        {VXEditCommand::copy, QWebEnginePage::Copy},
        {VXEditCommand::paste, QWebEnginePage::Paste},
        {VXEditCommand::pasteAndMatchStyle, QWebEnginePage::PasteAndMatchStyle},
        {VXEditCommand::selectAll, QWebEnginePage::SelectAll},
        {VXEditCommand::undo, QWebEnginePage::Undo},
        {VXEditCommand::redo, QWebEnginePage::Redo},
    };
    const auto* found = std::find_if(std::begin(actions), std::end(actions),
                                     [command](const auto& entry) { return entry.first == command; });
    page_->triggerAction(found->second);
}

void VXClient::executeJavaScript(const QString& code, const QString& frameID)
{
    const auto frame = frames_.find(frameID.toStdString());
    if (frame == frames_.end())
        return;
    if (frame->second.contextID)
        evaluateInContext(code, *frame->second.contextID);
    else
        frame->second.waitingScripts.push_back(code);
}

void VXClient::evaluateInContext(const QString& code, int contextID)
{
    nlohmann::json params = {{"expression", code.toStdString()}, {"contextId", contextID}};
    sendCommand("Runtime.evaluate", jsonText(params));
}

VXClient::ScriptDialogAnswer VXClient::runScriptDialog(const VXScriptDialog& dialog)
{
    const bool acceptedByDefault = dialog.kind == VXScriptDialogKind::alert || dialog.kind == VXScriptDialogKind::leave;
    VXBrowserViewDelegate* delegate = view_ ? view_->delegate() : nullptr;
    auto run = std::make_shared<DialogRun>();
    run->view = view_;
    auto answer = [weak = std::weak_ptr<DialogRun>(run)](bool accepted, const QString& text) {
        if (const auto live = weak.lock())
            live->finish(accepted, text);
    };
    if (delegate == nullptr || !delegate->browserViewRunScriptDialog(*view_, dialog, std::move(answer)))
        return {acceptedByDefault, {}};
    if (!run->answered) {
        std::erase_if(dialogs_, [](const std::weak_ptr<DialogRun>& d) { return d.expired(); });
        dialogs_.push_back(run);
        run->loop.exec();
        // The client may have gone while the loop ran: only `run` is touched below.
    }
    if (dialog.kind == VXScriptDialogKind::leave && !run->answer.accepted) {
        // Told after the engine has taken the answer, so a new close finds
        // the page as it was.
        if (QPointer<VXBrowserView> view = run->view)
            QTimer::singleShot(0, view.data(), [view] {
                if (view)
                    view->vx_closeCancelled();
            });
    }
    return run->answer;
}

void VXClient::endScriptDialogs()
{
    std::vector<std::weak_ptr<DialogRun>> open = std::move(dialogs_);
    dialogs_.clear();
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (const auto run = it->lock())
            run->finish(false, {});
}

void VXClient::requestClose()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::RequestClose);
}

int VXClient::nextMessageID()
{
    lastMessageID_ = lastMessageID_ + 1 >= firstForeignMessageID ? 1 : lastMessageID_ + 1;
    return lastMessageID_;
}

int VXClient::sendCommand(const std::string& method, const std::string& paramsJSON)
{
    if (!channel_ || !channelWorks_)
        return 0;
    const int id = nextMessageID();
    // The parameters go in as written: they were checked to be one JSON
    // object, and re-encoding could change them.
    channel_->send(R"({"id":)" + std::to_string(id) + R"(,"method":)" + jsonText(method) + R"(,"params":)" +
                   paramsJSON + "}");
    return id;
}

void VXClient::sendRaw(const std::string& message)
{
    if (channel_ && channelWorks_)
        channel_->send(message);
}

void VXClient::navigationRequested(int qtNavigationType, bool isMainFrame)
{
    if (!isMainFrame)
        return;
    switch (static_cast<QWebEnginePage::NavigationType>(qtNavigationType)) {
    case QWebEnginePage::NavigationTypeTyped:
        lastTransition_ = VXNavigationTransition::typed;
        break;
    case QWebEnginePage::NavigationTypeReload:
        lastTransition_ = VXNavigationTransition::reload;
        break;
    case QWebEnginePage::NavigationTypeRedirect:
        break;  // A redirect keeps the kind of the navigation it continues.
    default:
        lastTransition_ = VXNavigationTransition::link;
        break;
    }
}

void VXClient::channelAttached()
{
    if (reported_ || !channel_)
        return;
    channelWorks_ = true;
    probeChannel();
}

// The engine attaches the frontend to the page a little after its document
// loaded and drops what comes before, so the first command is repeated until
// one is answered.
void VXClient::probeChannel()
{
    if (reported_ || !channel_ || enabling_)
        return;
    probeIDs_.push_back(sendCommand("Page.enable", "{}"));
    const auto interval = channelProbeInterval * (1 << std::min(probeIDs_.size() - 1, channelProbeDoublings));
    QTimer::singleShot(interval, page_.get(), [this] { probeChannel(); });
}

void VXClient::reportBrowser(bool channelWorks)
{
    if (reported_)
        return;
    reported_ = true;
    readyDeadline_.stop();
    channelWorks_ = channelWorks;
    if (view_)
        view_->vx_browserCreated();
}

void VXClient::channelMessage(std::string message)
{
    base::RawJsonObject object;
    if (!object.parse(message))
        return;
    if (const std::string_view rawID = object.get("id"); !rawID.empty()) {
        int id = 0;
        if (std::from_chars(rawID.data(), rawID.data() + rawID.size(), id).ec != std::errc{})
            return;
        if (!reported_ && !enabling_ && std::find(probeIDs_.begin(), probeIDs_.end(), id) != probeIDs_.end()) {
            // The page's events the bridge itself needs, before anything loads.
            enabling_ = true;
            sendCommand("Runtime.enable", "{}");
            sendCommand("Runtime.addBinding", jsonText(nlohmann::json{{"name", notificationClickBinding}}));
            readyProbeID_ = sendCommand("Security.enable", "{}");
            return;
        }
        if (!reported_ && enabling_ && id == readyProbeID_) {
            reportBrowser(true);
            return;
        }
        if (!view_)
            return;
        if (const std::string_view error = object.get("error"); !error.empty()) {
            view_->vx_devToolsResult(id, false, std::string(error));
            return;
        }
        const std::string_view result = object.get("result");
        view_->vx_devToolsResult(id, true, result.empty() ? std::string("{}") : std::string(result));
        return;
    }
    const std::string method = base::decode_raw_json_string(object.get("method"));
    if (!method.empty())
        handleEvent(method, object.get("params"));
}

void VXClient::handleEvent(std::string_view method, std::string_view params)
{
    if (method == "Page.frameNavigated") {
        frameNavigated(params);
    } else if (method == "Page.frameDetached") {
        const auto value = base::parse_json(params);
        if (value && value->is_object())
            frames_.erase(stringMember(*value, "frameId"));
    } else if (method == "Runtime.executionContextCreated") {
        contextCreated(params);
    } else if (method == "Runtime.executionContextDestroyed") {
        const auto value = base::parse_json(params);
        const int id = value && value->is_object() ? value->value("executionContextId", 0) : 0;
        for (auto& [frameID, frame] : frames_)
            if (frame.contextID == id)
                frame.contextID.reset();
        contextOrigins_.erase(id);
    } else if (method == "Runtime.executionContextsCleared") {
        for (auto& [frameID, frame] : frames_)
            frame.contextID.reset();
        contextOrigins_.clear();
    } else if (method == "Runtime.bindingCalled") {
        const auto value = base::parse_json(params);
        if (value && value->is_object() && stringMember(*value, "name") == notificationClickBinding) {
            const auto origin = contextOrigins_.find(value->value("executionContextId", 0));
            if (origin != contextOrigins_.end() && view_)
                view_->vx_notificationClicked(origin->second);
        }
    } else if (method == "Security.visibleSecurityStateChanged") {
        const auto value = base::parse_json(params);
        certificateValid_ = value && value->is_object() && value->contains("visibleSecurityState") &&
                            secureWithValidCertificate(value->at("visibleSecurityState"));
    }
    if (view_)
        view_->vx_devToolsEvent(std::string(method), params);
}

void VXClient::frameNavigated(std::string_view params)
{
    const auto value = base::parse_json(params);
    if (!value || !value->is_object() || !value->contains("frame") || !value->at("frame").is_object())
        return;
    const nlohmann::json& frame = value->at("frame");
    const std::string frameID = stringMember(frame, "id");
    if (frameID.empty())
        return;
    frames_.try_emplace(frameID);
    QString url = QString::fromStdString(stringMember(frame, "url") + stringMember(frame, "urlFragment"));
    const bool mainFrame = !frame.contains("parentId");
    // A page's source is committed under the address it shows: the frame
    // names only the inner one, which is not what was visited.
    if (mainFrame && page_ && page_->url().toString(QUrl::FullyEncoded) == QLatin1String("view-source:") + url)
        url.prepend(QLatin1String("view-source:"));
    if (!view_)
        return;
    QPointer<VXBrowserView> view = view_;
    view->vx_didCommitDocument(QString::fromStdString(frameID), url);
    if (mainFrame && view)
        view->vx_didCommitNavigation(url, lastTransition_);
}

void VXClient::contextCreated(std::string_view params)
{
    const auto value = base::parse_json(params);
    if (!value || !value->is_object())
        return;
    const nlohmann::json context = value->value("context", nlohmann::json::object());
    const nlohmann::json aux = context.value("auxData", nlohmann::json::object());
    if (!aux.is_object() || !aux.value("isDefault", false) || !context.contains("id"))
        return;
    const std::string frameID = stringMember(aux, "frameId");
    auto frame = frames_.find(frameID);
    if (frame == frames_.end())
        frame = frames_.try_emplace(frameID).first;  // a frame whose commit came before Page.enable
    frame->second.contextID = context.value("id", 0);
    contextOrigins_[*frame->second.contextID] = QString::fromStdString(stringMember(context, "origin"));
    std::vector<QString> waiting = std::move(frame->second.waitingScripts);
    frame->second.waitingScripts.clear();
    for (const QString& code : waiting)
        evaluateInContext(code, *frame->second.contextID);
}

void VXClient::permissionRequested(const QUrl& origin, int feature)
{
    unsigned permissions = 0;
    switch (static_cast<QWebEnginePage::Feature>(feature)) {
    case QWebEnginePage::MediaAudioCapture:
        permissions = VXPermissionMicrophone;
        break;
    case QWebEnginePage::MediaVideoCapture:
        permissions = VXPermissionCamera;
        break;
    case QWebEnginePage::MediaAudioVideoCapture:
        permissions = VXPermissionCamera | VXPermissionMicrophone;
        break;
    case QWebEnginePage::Geolocation:
        permissions = VXPermissionGeolocation;
        break;
    case QWebEnginePage::Notifications:
        permissions = VXPermissionNotifications;
        break;
    default:
        break;
    }
    VXBrowserViewDelegate* delegate = view_ ? view_->delegate() : nullptr;
    if (permissions == 0 || delegate == nullptr) {
        page_->setFeaturePermission(origin, static_cast<QWebEnginePage::Feature>(feature),
                                    QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    const std::uint64_t promptID = engine_.nextPromptID();
    prompts_[promptID] = Prompt{origin, feature};
    QPointer<VXPage> page = page_.get();
    auto decision = [page, promptID](bool allow) {
        if (page && page->client())
            page->client()->decidePermission(promptID, allow);
    };
    if (!delegate->browserViewRequestsPermissions(*view_, permissions, origin.toString(), promptID, decision))
        decidePermission(promptID, false);
}

bool VXClient::decidePermission(std::uint64_t promptID, bool allow)
{
    const auto it = prompts_.find(promptID);
    if (it == prompts_.end() || !page_)
        return false;
    const Prompt prompt = it->second;
    prompts_.erase(it);
    const auto feature = static_cast<QWebEnginePage::Feature>(prompt.feature);
    if (allow && feature == QWebEnginePage::Geolocation && view_ && !locationServiceRuns()) {
        // With no location service the engine's provider never answers, and
        // the page would wait for ever: an emulated position that is not
        // available makes it fail as the Geolocation API says (code 2).
        QPointer<VXPage> page = page_.get();
        view_->sendDevToolsMessage("Emulation.setGeolocationOverride", std::nullopt,
                                   [page, origin = prompt.origin, feature](const VXResult<std::string>&) {
                                       if (page)
                                           page->setFeaturePermission(origin, feature,
                                                                      QWebEnginePage::PermissionGrantedByUser);
                                   });
        return true;
    }
    page_->setFeaturePermission(prompt.origin, feature,
                                allow ? QWebEnginePage::PermissionGrantedByUser
                                      : QWebEnginePage::PermissionDeniedByUser);
    return true;
}

void VXClient::permissionCanceled(const QUrl& origin, int feature)
{
    for (auto it = prompts_.begin(); it != prompts_.end(); ++it) {
        if (it->second.origin == origin && it->second.feature == feature) {
            const std::uint64_t promptID = it->first;
            prompts_.erase(it);
            if (view_ && view_->delegate())
                view_->delegate()->browserViewDidDismissPermissionPrompt(*view_, promptID);
            return;
        }
    }
}

}  // namespace tavelin::engine

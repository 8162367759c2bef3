#pragma once
// VXBrowserView: the widget that hosts one engine page. It loads and
// navigates, finds text, runs scripts in frames, carries DevTools messages
// both ways over a channel of its own, and reports what happens in the page
// to one delegate. Included through ui/engine/engine.h.
//
// Threads: main thread only, like every delegate call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QTimer>
#include <QWidget>

#include <tl/expected.hpp>

#include "ui/engine/resource_load.h"

namespace tavelin::engine {

class VXBrowserView;
class VXClient;
class VXEngine;

// An error of the engine bridge: its code and a description fit to show.
struct VXError {
    int code = 0;
    std::string description;

    friend bool operator==(const VXError&, const VXError&) = default;
};

template <class T>
using VXResult = tl::expected<T, VXError>;

// Site permissions in a request to the delegate (an option set).
enum VXPermission : unsigned {
    VXPermissionCamera = 1,
    VXPermissionMicrophone = 2,
    VXPermissionGeolocation = 4,
    VXPermissionNotifications = 8,
};

// The kind of a committed main-frame navigation.
enum class VXNavigationTransition : int {
    typed = 0,  // an explicit navigation, such as a typed address or loadURL
    reload = 1,
    link = 2,  // a link and every other kind, back and forward included
};

// A question a page's script asks (alert, confirm, prompt), or the one the
// engine asks before a page with a beforeunload handler is left.
enum class VXScriptDialogKind {
    alert,
    confirm,
    prompt,
    leave,
};

struct VXScriptDialog {
    VXScriptDialogKind kind = VXScriptDialogKind::alert;
    QString origin;       // the asking frame's origin as the engine gives it ("http://host:port/")
    QString message;      // the page's text as it wrote it; empty for leave
    QString defaultText;  // the prompt's field at first; empty for the others
};

// The answer to a script dialog: accepted (OK, Leave) or not (Cancel, Stay),
// and the prompt's text.
using VXScriptDialogAnswer = std::function<void(bool accepted, const QString& text)>;

// What a view tells its owner. Every method has a default; where answering
// changes the view's behaviour, the method says so in its result.
class VXBrowserViewDelegate {
public:
    virtual ~VXBrowserViewDelegate() = default;

    virtual void browserViewDidChangeURL(VXBrowserView&, const QString& /*url*/) {}
    virtual void browserViewDidChangeTitle(VXBrowserView&, const QString& /*title*/) {}
    virtual void browserViewDidChangeLoading(VXBrowserView&, bool /*loading*/, bool /*canGoBack*/,
                                             bool /*canGoForward*/)
    {
    }
    virtual void browserViewDidChangeFaviconURL(VXBrowserView&, const std::optional<QString>& /*url*/) {}
    // The page tried to open a window or tab; nothing was opened. `foreground`
    // is false only for a background tab.
    virtual void browserViewRequestsNewTab(VXBrowserView&, const QString& /*url*/, bool /*foreground*/) {}
    // Return true to own the prompt and call `decision` (its first call acts,
    // later ones do nothing); false denies the request.
    virtual bool browserViewRequestsPermissions(VXBrowserView&, unsigned /*VXPermission set*/,
                                                const QString& /*origin*/, std::uint64_t /*promptID*/,
                                                std::function<void(bool allow)> /*decision*/)
    {
        return false;
    }
    // The page withdrew a request it had made under `promptID`.
    virtual void browserViewDidDismissPermissionPrompt(VXBrowserView&, std::uint64_t /*promptID*/) {}
    // A document was committed in a frame, the main frame included.
    virtual void browserViewDidCommitDocument(VXBrowserView&, const QString& /*frameID*/, const QString& /*url*/) {}
    // The same for the main frame, right after its own document call.
    virtual void browserViewDidCommitNavigation(VXBrowserView&, const QString& /*url*/, VXNavigationTransition) {}
    virtual void browserViewDidFindMatches(VXBrowserView&, int /*count*/, int /*activeMatch*/, bool /*finalUpdate*/) {}
    // Asked once, after the page exists and before anything loads. Return
    // true to hold the first navigation until `ready` is called (its first
    // call acts); false loads at once.
    virtual bool browserViewPrepareBeforeFirstNavigation(VXBrowserView&, std::function<void()> /*ready*/)
    {
        return false;
    }
    // An observed DevTools event within the size limit; `params` is the raw
    // JSON the engine sent (empty when it sent none).
    virtual void browserViewDidReceiveDevToolsEvent(VXBrowserView&, const std::string& /*method*/,
                                                    const std::string& /*params*/)
    {
    }
    // Sent once, when the view has finished closing.
    virtual void browserViewDidClose(VXBrowserView&) {}
    // Return true to ask `dialog` and call `answer` (its first call acts);
    // the page waits for it. False answers at once: OK for an alert, Cancel
    // for a confirm or prompt, Leave for the leave question.
    virtual bool browserViewRunScriptDialog(VXBrowserView&, const VXScriptDialog& /*dialog*/,
                                            VXScriptDialogAnswer /*answer*/)
    {
        return false;
    }
    // The leave question of a close was answered Stay: the page stays and
    // the view is open again, as before the close was asked.
    virtual void browserViewDidCancelClose(VXBrowserView&) {}
    // A notification this page showed got the click passed on to it
    // (VXNotification::clicked); `origin` is that of the document that
    // showed it. The page can report this by itself too, so it means
    // something only right after such a click.
    virtual void browserViewDidReceiveNotificationClick(VXBrowserView&, const QString& /*origin*/) {}
};

// The Edit menu's commands, for a page that has the focus.
enum class VXEditCommand {
    cut,
    copy,
    paste,
    pasteAndMatchStyle,
    deleteSelection,
    selectAll,
    undo,
    redo,
};

// The answer to sendDevToolsMessage: the raw JSON of "result", or error 10 to 14.
using VXDevToolsCompletion = std::function<void(VXResult<std::string>)>;

class VXBrowserView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int errorNotReady = 10;
    static constexpr int errorParamsNotObject = 11;
    static constexpr int errorRejected = 12;
    static constexpr int errorMethodFailed = 13;
    static constexpr int errorClosed = 14;
    static constexpr std::uint64_t defaultMaxDevToolsEventBytes = 8'388'608;

    // A view that will load `initialURL` once it has a page. It makes its page
    // only when it first becomes part of a window (it gets a parent or is
    // shown), and registers with the engine at once; while the engine is
    // terminating it is asked to close with force at once.
    VXBrowserView(VXEngine& engine, const QString& initialURL, QWidget* parent = nullptr);
    // A view deleted before it finished closing leaves the engine's table.
    ~VXBrowserView() override;

    // A held view makes no page, even in a window, until released: its page
    // (and the renderer behind it) is then made at once if it is in a window,
    // else once it is. Holding a view that has its page changes nothing.
    void holdPage() { pageHeld_ = true; }
    void releasePage();

    // Borrowed, may be null; the delegate must outlive the view or be unset first.
    void setDelegate(VXBrowserViewDelegate* delegate) { delegate_ = delegate; }
    [[nodiscard]] VXBrowserViewDelegate* delegate() const { return delegate_; }

    // DevTools event methods passed to the delegate, and the largest raw
    // "params" passed (an event of exactly this size is passed).
    void setObservedDevToolsEvents(std::set<std::string> methods) { observedDevToolsEvents_ = std::move(methods); }
    void setMaxDevToolsEventBytes(std::uint64_t bytes) { maxDevToolsEventBytes_ = bytes; }

    // The last URL asked for or reported for the main frame.
    [[nodiscard]] const QString& currentURL() const { return currentURL_; }
    [[nodiscard]] const QString& title() const { return title_; }
    [[nodiscard]] const std::optional<QString>& faviconURL() const { return faviconURL_; }
    [[nodiscard]] bool isLoading() const { return loading_; }
    [[nodiscard]] bool canGoBack() const { return canGoBack_; }
    [[nodiscard]] bool canGoForward() const { return canGoForward_; }
    // True only when the visible page came over a secure connection whose
    // certificate has no fault; false without a page.
    [[nodiscard]] bool certificateValid() const;
    // Requests of this view's page that the request-block handler cancelled.
    [[nodiscard]] std::uint64_t blockedRequestCount() const;

    // Loads `url` in the main frame, or keeps it until the page exists and
    // any preparation is done (a later call replaces it).
    void loadURL(const QString& url);
    // These do nothing without a live page.
    void goBack();
    void goForward();
    void reload();
    void stopLoading();
    void focusPage();
    // Asks the engine to download `url`; the download delegate then decides
    // where it goes. Nothing happens without a page.
    void startDownloadWithURL(const QString& url);
    // Loads one http or https resource with a GET for this view's page. A
    // redirect is never followed: the 3xx comes back with its headers and
    // body. Header entries of two texts become headers (a repeated name goes
    // once, its values joined by ", "; a name that is no token or a value
    // with a line break is dropped); a "Referer" entry, in any case, is the
    // referrer, dropped when it is https and `url` is not; other entries are
    // skipped. With `credentials` the profile's cookies go with the request
    // and cookies the answer sets are saved, when `url` is same-site with
    // `firstPartyURL` (or a cookie being set says SameSite=None); without,
    // neither. A server asking for credentials gets none: its 401 or 407 is
    // the response. A body over `maxBytes` fails the load once it passes.
    // `completion` runs once on the main thread: at once with (0, nullopt,
    // nullopt) without a page, later otherwise. `frameURL` only chose the
    // frame an engine request ran in; these loads are bound to no frame.
    void loadResource(const QString& url, const std::optional<QString>& frameURL,
                      const std::vector<std::vector<QString>>& headers, bool credentials, const QString& firstPartyURL,
                      std::uint64_t maxBytes, VXResourceCompletion completion);
    // Empty text sends nothing. Results reach browserViewDidFindMatches;
    // those of a search replaced by a later one, or stopped, never do.
    void findText(const QString& text, bool forward, bool matchCase, bool findNext);
    // The active match stays selected unless `clearSelection`.
    void stopFinding(bool clearSelection);
    // Runs `command` where the page's focus is, as the page's own key for it
    // would; nothing without a page.
    void edit(VXEditCommand command);
    // Runs `code` in the default context of the frame with that DevTools
    // frame id, once the frame's current document has one; dropped for a frame
    // the page does not have. No result comes back.
    void executeJavaScript(const QString& code, const QString& frameID);

    // Runs one DevTools method. `paramsJSON` must be a JSON object; nullopt
    // and "" stand for {}. The completion runs once, on the main thread: at
    // once with 10 (no page yet, or closed), 11 (not an object) or 12 (the
    // channel failed); later with the raw "result", 13 (the engine's raw
    // "error" as the description) or 14 (closed while pending).
    void sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                             VXDevToolsCompletion completion);
    // Sends one complete DevTools command with its own "id" unchanged; empty
    // data is not sent and no result is routed back. Callers keep their ids
    // at 1,073,741,824 or above, clear of the view's own.
    void sendDevToolsMessageData(const std::string& message);

    // Whether another tab's view covers this one. A covered view's page is
    // hidden, as a background tab's: it paints nothing, and the engine keeps
    // none of the frame buffers it would paint into (several MiB a view). A
    // screenshot shows it for as long as the capture takes, still under its
    // cover, since the engine captures only a shown page; an Input. method
    // shows it until it has painted, sends the event and keeps it shown a
    // second more, since the engine routes input only to a painted page (a
    // shown page's first input after a load waits for its paint too).
    void setCovered(bool covered);
    [[nodiscard]] bool isCovered() const { return covered_; }

    // Closing: without force the page's unload handlers may run first; the
    // finish (pending DevTools calls fail with 14, the engine forgets the view,
    // browserViewDidClose) always comes on a later turn, once. A page that
    // asks whether to leave and is told to stay cancels the close instead
    // (browserViewDidCancelClose); a later close asks again.
    void closeBrowser() { closeBrowserForcing(false); }
    void closeBrowserForcing(bool force);

protected:
    bool event(QEvent* event) override;

private:
    friend class VXClient;
    friend class VXEngine;

    void createBrowser();
    [[nodiscard]] bool mayCreateBrowser() const;
    void loadPendingURL();
    void failPendingDevToolsCalls();
    void finishClose();
    void scheduleFinishClose();
    void showPageWhileNeeded();
    // The page is hidden, or shows a new document: input waits for a paint.
    void forgetPaint();
    void sendInput(const std::string& method, const std::string& params, VXDevToolsCompletion completion);
    // Sends with the page shown until the answer comes.
    void sendWhileShown(const std::string& method, const std::string& params, VXDevToolsCompletion completion);
    void sendCommand(const std::string& method, const std::string& params, VXDevToolsCompletion completion);

    // Entry points for the client.
    void vx_browserCreated();
    void vx_setURL(const QString& url);
    void vx_setTitle(const QString& title);
    void vx_setFaviconURL(const std::optional<QString>& url);
    void vx_setLoading(bool loading, bool canGoBack, bool canGoForward);
    void vx_findMatches(int count, int activeMatch, bool finalUpdate);
    void vx_didCommitDocument(const QString& frameID, const QString& url);
    void vx_didCommitNavigation(const QString& url, VXNavigationTransition transition);
    void vx_devToolsResult(int id, bool success, std::string json);
    void vx_devToolsEvent(const std::string& method, std::string_view params);
    void vx_closeCancelled();
    void vx_notificationClicked(const QString& origin);

    VXEngine& engine_;
    std::unique_ptr<VXClient> client_;
    bool hasBrowser_ = false;
    std::optional<QString> pendingURL_;
    bool creating_ = false;
    bool closeRequested_ = false;
    bool pageHeld_ = false;
    bool closed_ = false;
    bool finishScheduled_ = false;
    bool preparing_ = false;
    bool covered_ = false;
    int needed_ = 0;            // commands that need the page shown, not yet answered
    QTimer lingerTimer_;        // runs for a while after an input event
    bool painted_ = false;      // a capture was answered since the page was shown with its document
    std::uint64_t paints_ = 0;  // counts the times painted_ was forgotten
    std::map<int, VXDevToolsCompletion> devToolsCallbacks_;
    bool loading_ = false;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    VXBrowserViewDelegate* delegate_ = nullptr;
    std::set<std::string> observedDevToolsEvents_;
    std::uint64_t maxDevToolsEventBytes_ = defaultMaxDevToolsEventBytes;
    QString currentURL_;
    QString title_;
    std::optional<QString> faviconURL_;
};

}  // namespace tavelin::engine

#pragma once
// VXClient: the engine side of one VXBrowserView. It owns the view's page,
// the QWebEngineView showing it and the DevTools channel, and turns what the
// page and the channel report into the view's vx_ entry points and delegate
// calls. Every callback reaches the view through a weak reference and does
// nothing once the view is gone.
//
// Threads: main thread only. Internal to ui/engine.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "ui/engine/browser_view.h"

class QWebEngineView;

namespace tavelin::engine {

class DevToolsChannel;
class PageRequestInterceptor;
class VXPage;

class VXClient {
public:
    // The first id the view's own commands never reach: raw messages of
    // other callers use ids from here up.
    static constexpr int firstForeignMessageID = 1'073'741'824;

    VXClient(VXEngine& engine, VXBrowserView& view);
    ~VXClient();

    VXClient(const VXClient&) = delete;
    VXClient& operator=(const VXClient&) = delete;

    // Makes the page, its view inside `host` and the channel. The browser is
    // reported (vx_browserCreated) once the channel has answered its first
    // command, or after a deadline with the channel marked failed.
    void createBrowser(QWidget& host);
    // Deletes the page, its view and the channel; every call below is then a no-op.
    void releaseBrowser();
    // The same for a view that finished closing while it may still be read:
    // the page's view leaves the window's accessible tree at once (hidden)
    // and nothing of the page reports to the view any more, but the view and
    // the page are deleted only on a later turn, once the accessibility
    // bridge has been told and a reader's request already on its way has
    // been answered. The engine's shutdown deletes them first if they are
    // still there.
    void retireBrowser();
    // Shows or hides the page's view, now or once it is made.
    void setPageShown(bool shown);
    [[nodiscard]] bool pageShown() const { return pageShown_; }

    void load(const QString& url);
    void goBack();
    void goForward();
    void reload();
    void stopLoading();
    void focusPage();
    void findText(const QString& text, bool forward, bool matchCase);
    void stopFinding(bool clearSelection);
    void edit(VXEditCommand command);
    void executeJavaScript(const QString& code, const QString& frameID);
    // Asks the page to close; the page's close request finishes it.
    void requestClose();
    [[nodiscard]] bool certificateValid() const { return certificateValid_; }
    // Requests of this page the block hook cancelled; 0 without a page.
    [[nodiscard]] std::uint64_t blockedRequestCount() const;
    void startDownload(const QString& url);

    // Sends a command with a fresh id of ours; 0 when the channel failed.
    int sendCommand(const std::string& method, const std::string& paramsJSON);
    void sendRaw(const std::string& message);

    // Called by the page.
    void navigationRequested(int qtNavigationType, bool isMainFrame);
    // Asks the view's delegate and waits for the answer in an event loop of
    // its own, as the engine wants it before it returns; the default answer
    // without a delegate that asks. The client may be gone when it returns.
    struct ScriptDialogAnswer {
        bool accepted = false;
        QString text;
    };
    ScriptDialogAnswer runScriptDialog(const VXScriptDialog& dialog);
    // Answers an outstanding permission request; false once answered or
    // withdrawn. An allowed location without a location service here is
    // granted with an unavailable position emulated.
    bool decidePermission(std::uint64_t promptID, bool allow);

private:
    struct Frame {
        std::optional<int> contextID;         // the current document's default context
        std::vector<QString> waitingScripts;  // until that context exists
    };

    // Forgets what the page left in the client once it is gone or retired.
    void forgetBrowser();
    int nextMessageID();
    void channelAttached();
    void probeChannel();
    void channelMessage(std::string message);
    void reportBrowser(bool channelWorks);
    void handleEvent(std::string_view method, std::string_view params);
    void frameNavigated(std::string_view params);
    void contextCreated(std::string_view params);
    void evaluateInContext(const QString& code, int contextID);
    void permissionRequested(const QUrl& origin, int feature);
    // Ends the dialogs still asked with Cancel (Stay), innermost first.
    void endScriptDialogs();
    void permissionCanceled(const QUrl& origin, int feature);

    VXEngine& engine_;
    QPointer<VXBrowserView> view_;
    QPointer<QWebEngineView> webView_;
    std::unique_ptr<VXPage> page_;
    std::unique_ptr<PageRequestInterceptor> interceptor_;  // outlives page_
    std::unique_ptr<DevToolsChannel> channel_;
    QTimer readyDeadline_;
    bool reported_ = false;
    bool channelWorks_ = false;
    std::vector<int> probeIDs_;  // Page.enable, sent until one is answered
    bool enabling_ = false;      // answered; Runtime and Security being enabled
    int readyProbeID_ = 0;       // the last enable, whose answer makes the channel ready
    int lastMessageID_ = 0;
    // The search whose answers still count; shared with their callbacks,
    // which may outlive the client.
    std::shared_ptr<std::uint64_t> findSearch_ = std::make_shared<std::uint64_t>(0);
    VXNavigationTransition lastTransition_ = VXNavigationTransition::link;
    bool certificateValid_ = false;
    bool pageShown_ = true;
    std::map<std::string, Frame, std::less<>> frames_;
    // The origin of each frame's default context, by context id.
    std::map<int, QString> contextOrigins_;
    struct Prompt {
        QUrl origin;
        int feature = 0;
    };
    // Outstanding permission requests by prompt id.
    std::map<std::uint64_t, Prompt> prompts_;
    struct DialogRun;
    // The dialogs waiting for an answer, outermost first.
    std::vector<std::weak_ptr<DialogRun>> dialogs_;
};

}  // namespace tavelin::engine

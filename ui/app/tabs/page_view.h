#pragma once
// The seam between a tab and its page: the few things the tab model and its
// window use of an engine view, and the reports it gets back. The product makes
// them over VXBrowserView (makeEnginePageViews); tests script them.
//
// Threads: main thread only, like the view and every report.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "ui/engine/browser_view.h"

class QWidget;

namespace tavelin::tabs {

// What a page view reports to its tab, in the order of the engine view's
// delegate. The view argument is left out: a tab has one view.
class PageViewDelegate {
public:
    virtual ~PageViewDelegate() = default;

    virtual void pageDidChangeURL(const QString& url) = 0;
    virtual void pageDidChangeTitle(const QString& title) = 0;
    virtual void pageDidChangeLoading(bool loading, bool canGoBack, bool canGoForward) = 0;
    virtual void pageDidChangeFaviconURL(const std::optional<QString>& url) = 0;
    virtual void pageRequestsNewTab(const QString& url, bool foreground) = 0;
    // `decision` acts on its first call only.
    virtual void pageRequestsPermissions(unsigned permissions, const QString& origin, std::uint64_t promptID,
                                         std::function<void(bool allow)> decision) = 0;
    virtual void pageDidDismissPermissionPrompt(std::uint64_t promptID) = 0;
    virtual void pageDidCommitDocument(const QString& frameID, const QString& url) = 0;
    virtual void pageDidCommitNavigation(const QString& url, engine::VXNavigationTransition transition) = 0;
    virtual void pageDidFindMatches(int count, int activeMatch, bool finalUpdate) = 0;
    // Once, when the page exists and before it loads anything; nothing loads
    // until `ready` is called (its first call acts).
    virtual void pagePrepareBeforeFirstNavigation(std::function<void()> ready) = 0;
    virtual void pageDidReceiveDevToolsEvent(const std::string& method, const std::string& params) = 0;
    // Once, when the view has finished closing.
    virtual void pageDidClose() = 0;
    // A script dialog or the leave question; the page waits until `answer`
    // is called (its first call acts).
    virtual void pageRunsScriptDialog(const engine::VXScriptDialog& dialog, engine::VXScriptDialogAnswer answer) = 0;
    // The leave question of a close was answered Stay: the view is open again.
    virtual void pageDidCancelClose() = 0;
    // As VXBrowserViewDelegate's: a notification of the page's document of
    // `origin` got its click, or the page says so.
    virtual void pageDidReceiveNotificationClick(const QString& origin) = 0;
};

class PageView {
public:
    virtual ~PageView() = default;

    // What the window shows for the tab; owned by the view.
    virtual QWidget& widget() = 0;
    // Borrowed, may be null; the delegate unsets itself before it goes.
    virtual void setDelegate(PageViewDelegate* delegate) = 0;
    virtual void setObservedDevToolsEvents(std::set<std::string> methods) = 0;

    // The view has become part of a window, so its page is made or on its way.
    [[nodiscard]] virtual bool isInWindow() const = 0;
    [[nodiscard]] virtual bool certificateValid() const = 0;

    // The window's navigation commands; nothing without a live page.
    virtual void loadURL(const QString& url) = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual void stopLoading() = 0;
    virtual void reload() = 0;
    virtual void focusPage() = 0;
    // Asks the engine to download `url`; the download delegate decides where
    // it goes. Nothing without a live page.
    virtual void startDownload(const QString& url) = 0;
    // As VXBrowserView's: answers reach pageDidFindMatches, none for a search
    // replaced or stopped; empty text sends nothing.
    virtual void findText(const QString& text, bool forward, bool matchCase, bool findNext) = 0;
    virtual void stopFinding(bool clearSelection) = 0;
    // The Edit menu's command where the page's focus is.
    virtual void edit(engine::VXEditCommand command) = 0;
    // As VXBrowserView::sendDevToolsMessage: the completion runs once, on the
    // main thread, at once for errors found before sending.
    virtual void sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                                     engine::VXDevToolsCompletion completion) = 0;
    // As VXBrowserView::sendDevToolsMessageData: one whole command with its
    // own id, no answer routed back.
    virtual void sendDevToolsMessageData(const std::string& message) = 0;
    // As VXBrowserView::loadResource: one GET outside the page, the
    // completion once on the main thread.
    virtual void loadResource(const QString& url, const std::optional<QString>& frameURL,
                              const std::vector<std::vector<QString>>& headers, bool credentials,
                              const QString& firstPartyURL, std::uint64_t maxBytes,
                              engine::VXResourceCompletion completion) = 0;
    // Runs `code` in the frame with that identifier; a frame that has gone is skipped.
    virtual void executeJavaScript(const QString& code, const QString& frameID) = 0;
    // Starts closing; pageDidClose follows on a later turn.
    virtual void closeBrowser() = 0;
    // As VXBrowserView::setCovered: the window's page area shows another
    // tab over this one, so its page is hidden but for screenshots.
    virtual void setCovered(bool covered) = 0;
};

// Makes the view of a new page tab that will load `url`.
using PageViewFactory = std::function<std::unique_ptr<PageView>(const QString& url)>;

class FirstLoads;

// Views over VXBrowserView in `engine`, which must outlive every view, as
// must `loads` (may be null), which orders the first loads of a launch.
[[nodiscard]] PageViewFactory makeEnginePageViews(engine::VXEngine& engine, FirstLoads* loads = nullptr);

}  // namespace tavelin::tabs

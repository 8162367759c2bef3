/*
 * Adapts an engine browser view to the interface a tab uses for its page. Commands go down to the
 * view nearly unchanged, while the engine's reports come up through the private overrides, lose
 * their view argument and go to the tab's delegate if one is set. Given a FirstLoads, the
 * constructor may hold the engine page until that object's callback releases it; loading changes
 * and the end of this object are reported to it as well. Code outside gets instances only through
 * the factory at the end.
 */
#include "ui/app/tabs/page_view.h"

#include <QPointer>

#include "ui/app/tabs/first_loads.h"
#include "ui/engine/engine.h"

namespace tavelin::tabs {

namespace {

using engine::VXBrowserView;

// The engine delegate is a private base, so only this class can pass itself as one; holders of a
// PageView cannot call the report methods.
class EnginePageView final : public PageView, private engine::VXBrowserViewDelegate {
public:
    // The widget starts without a parent. Null `loads` means the page is never held back here.
    EnginePageView(engine::VXEngine& engine, const QString& url, FirstLoads* loads)
        : view_(new VXBrowserView(engine, url)), loads_(loads)
    {
        // From here the engine can report to this object, but delegate_ stays null until the tab
        // sets it. Until then plain reports are dropped and those that need an answer return
        // false.
        view_->setDelegate(this);
        // A launch's other tabs make their engine pages, renderers included,
        // only once the active page has loaded: made at once, they would
        // share the engine with it while it comes up.
        if (loads_ && loads_->made(*this)) {
            // The hold comes before the callback is handed over, so a callback run at once would
            // still find a held page to release.
            view_->holdPage();
            // The lambda keeps its own QPointer instead of `this`, so it may run after this object
            // has gone; once the widget is deleted as well, it does nothing.
            loads_->ready(*this, [view = view_] {
                if (view)
                    view->releasePage();
            });
        }
    }

    ~EnginePageView() override
    {
        // FirstLoads knows this view by reference, so it has to be told while the object still
        // exists.
        if (loads_)
            loads_->gone(*this);
        // The widget may be in the middle of one of its own calls to us.
        if (view_) {
            // The widget lives on until the event loop deletes it, so it must first forget this
            // object, or a late report would reach freed memory.
            view_->setDelegate(nullptr);
            view_->deleteLater();
        }
    }

    // This and the forwarding calls below use view_ directly, so they need the widget to exist
    // still.
    QWidget& widget() override { return *view_; }
    void setDelegate(PageViewDelegate* delegate) override { delegate_ = delegate; }
    void setObservedDevToolsEvents(std::set<std::string> methods) override
    {
        view_->setObservedDevToolsEvents(std::move(methods));
    }

    // A new view has no parent and is hidden, which gives false. A tab's view hidden inside its
    // window still has a parent and gives true; a view shown on its own without a parent counts
    // too.
    bool isInWindow() const override { return view_->parentWidget() != nullptr || view_->isVisible(); }
    bool certificateValid() const override { return view_->certificateValid(); }

    void loadURL(const QString& url) override { view_->loadURL(url); }
    void goBack() override { view_->goBack(); }
    void goForward() override { view_->goForward(); }
    void stopLoading() override { view_->stopLoading(); }
    void reload() override { view_->reload(); }
    void focusPage() override { view_->focusPage(); }
    void startDownload(const QString& url) override { view_->startDownloadWithURL(url); }
    void findText(const QString& text, bool forward, bool matchCase, bool findNext) override
    {
        view_->findText(text, forward, matchCase, findNext);
    }
    void stopFinding(bool clearSelection) override { view_->stopFinding(clearSelection); }
    void edit(engine::VXEditCommand command) override { view_->edit(command); }
    void sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                             engine::VXDevToolsCompletion completion) override
    {
        view_->sendDevToolsMessage(method, paramsJSON, std::move(completion));
    }
    void sendDevToolsMessageData(const std::string& message) override { view_->sendDevToolsMessageData(message); }
    void loadResource(const QString& url, const std::optional<QString>& frameURL,
                      const std::vector<std::vector<QString>>& headers, bool credentials, const QString& firstPartyURL,
                      std::uint64_t maxBytes, engine::VXResourceCompletion completion) override
    {
        view_->loadResource(url, frameURL, headers, credentials, firstPartyURL, maxBytes, std::move(completion));
    }
    void executeJavaScript(const QString& code, const QString& frameID) override
    {
        view_->executeJavaScript(code, frameID);
    }
    // The outcome comes later as a report: browserViewDidClose when the view has closed, or
    // browserViewDidCancelClose when the user chose to stay.
    void closeBrowser() override { view_->closeBrowser(); }
    void setCovered(bool covered) override { view_->setCovered(covered); }

private:
    void browserViewDidChangeURL(VXBrowserView&, const QString& url) override
    {
        if (delegate_)
            delegate_->pageDidChangeURL(url);
    }
    void browserViewDidChangeTitle(VXBrowserView&, const QString& title) override
    {
        if (delegate_)
            delegate_->pageDidChangeTitle(title);
    }
    void browserViewDidChangeLoading(VXBrowserView&, bool loading, bool canGoBack, bool canGoForward) override
    {
        // FirstLoads is told before the tab and even when no delegate is set, so the order of
        // first loads does not depend on a tab listening.
        if (loads_)
            loads_->loadingChanged(*this, loading);
        if (delegate_)
            delegate_->pageDidChangeLoading(loading, canGoBack, canGoForward);
    }
    void browserViewDidChangeFaviconURL(VXBrowserView&, const std::optional<QString>& url) override
    {
        if (delegate_)
            delegate_->pageDidChangeFaviconURL(url);
    }
    void browserViewRequestsNewTab(VXBrowserView&, const QString& url, bool foreground) override
    {
        if (delegate_)
            delegate_->pageRequestsNewTab(url, foreground);
    }
    bool browserViewRequestsPermissions(VXBrowserView&, unsigned permissions, const QString& origin,
                                        std::uint64_t promptID, std::function<void(bool)> decision) override
    {
        // False tells the engine that nobody took the request, and `decision` is left uncalled.
        // True means the delegate now holds `decision` and may answer later.
        if (!delegate_)
            return false;
        delegate_->pageRequestsPermissions(permissions, origin, promptID, std::move(decision));
        return true;
    }
    void browserViewDidDismissPermissionPrompt(VXBrowserView&, std::uint64_t promptID) override
    {
        if (delegate_)
            delegate_->pageDidDismissPermissionPrompt(promptID);
    }
    void browserViewDidCommitDocument(VXBrowserView&, const QString& frameID, const QString& url) override
    {
        if (delegate_)
            delegate_->pageDidCommitDocument(frameID, url);
    }
    void browserViewDidCommitNavigation(VXBrowserView&, const QString& url,
                                        engine::VXNavigationTransition transition) override
    {
        if (delegate_)
            delegate_->pageDidCommitNavigation(url, transition);
    }
    void browserViewDidFindMatches(VXBrowserView&, int count, int activeMatch, bool finalUpdate) override
    {
        if (delegate_)
            delegate_->pageDidFindMatches(count, activeMatch, finalUpdate);
    }
    bool browserViewPrepareBeforeFirstNavigation(VXBrowserView&, std::function<void()> ready) override
    {
        // With no delegate, `ready` is not kept and false is returned. After true, the first load
        // waits for the tab to call it.
        if (!delegate_)
            return false;
        delegate_->pagePrepareBeforeFirstNavigation(std::move(ready));
        return true;
    }
    void browserViewDidReceiveDevToolsEvent(VXBrowserView&, const std::string& method,
                                            const std::string& params) override
    {
        if (delegate_)
            delegate_->pageDidReceiveDevToolsEvent(method, params);
    }
    bool browserViewRunScriptDialog(VXBrowserView&, const engine::VXScriptDialog& dialog,
                                    engine::VXScriptDialogAnswer answer) override
    {
        // The same contract as for permissions: true only when `answer` has been handed to the
        // delegate, which the waiting page then depends on.
        if (!delegate_)
            return false;
        delegate_->pageRunsScriptDialog(dialog, std::move(answer));
        return true;
    }
    void browserViewDidCancelClose(VXBrowserView&) override
    {
        if (delegate_)
            delegate_->pageDidCancelClose();
    }
    void browserViewDidReceiveNotificationClick(VXBrowserView&, const QString& origin) override
    {
        if (delegate_)
            delegate_->pageDidReceiveNotificationClick(origin);
    }
    // FirstLoads is not told here; it hears of the end from the destructor.
    void browserViewDidClose(VXBrowserView&) override
    {
        // The tab may let go of this object in its report: nothing here runs after it.
        if (delegate_)
            delegate_->pageDidClose();
    }

    // Reads null once something else, such as a parent widget, has deleted the view; the
    // destructor then skips its own deletion.
    QPointer<VXBrowserView> view_;
    // Borrowed from the tab, and tested before each report.
    PageViewDelegate* delegate_ = nullptr;
    // Borrowed, and null when first loads are not ordered.
    FirstLoads* loads_;
};

}  // namespace

PageViewFactory makeEnginePageViews(engine::VXEngine& engine, FirstLoads* loads)
{
    // The engine is captured by reference and `loads` as a plain pointer, so both must outlive the
    // factory as well as its views. All views from one factory share the same FirstLoads.
    return [&engine, loads](const QString& url) { return std::make_unique<EnginePageView>(engine, url, loads); };
}

}  // namespace tavelin::tabs

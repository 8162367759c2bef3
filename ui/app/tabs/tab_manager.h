#pragma once
// TabManager: the model of one browser window (its strip of page and chat
// tabs, the active tab, the pinned sites), the browser driver through which
// agents act on its tabs, and the reading and capture of its pages.
// TabManagerDelegate: how it reports to its window.
//
// Threads: main thread only, asserted on entry, except the BrowserDriving
// operations, which may be called from any thread and hop to the main
// thread. A last release on another thread deletes it on the main thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/base/log.h"
#include "ui/app/tabs/browser_driving.h"
#include "ui/app/tabs/page_view.h"
#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::common {
class MainHop;
}

namespace tavelin::tabs {

class ContentBlocker;
class TypeScriptPages;

class ApprovalSheet;
class HistoryRecorder;
class NotificationHub;
class PermissionPrompter;

class TabManagerDelegate {
public:
    virtual ~TabManagerDelegate() = default;
    // The active tab changed; null when the strip emptied while a tab was active.
    virtual void tabManagerDidActivate(TabManager& manager, Tab* tab) = 0;
    // A tab opened, closed, moved or was adopted, or a pin was added, removed or moved.
    virtual void tabManagerDidChangeTabs(TabManager& manager) = 0;
    // One tab's own state changed.
    virtual void tabManagerDidUpdate(TabManager& manager, Tab& tab) = 0;
};

// The time-outs and delays of the driver and of page reading.
struct TabTimings {
    std::chrono::milliseconds devToolsTimeout{8000};
    std::chrono::milliseconds cdpTimeout{30000};
    std::chrono::milliseconds approvalTimeout{120000};
    std::chrono::milliseconds approveDelay{1200};  // a purchase's or sign-in's Approve button
    std::chrono::milliseconds themeColorAfterURL{300};
    std::chrono::milliseconds captureFirstWait{300};
    std::chrono::milliseconds captureLoadingCheck{200};
    std::chrono::milliseconds captureLimit{5000};
    std::chrono::milliseconds thumbnailHold{8000};        // a capture in flight holds back new ones this long
    std::chrono::milliseconds typeScriptFrameWait{2000};  // a TypeScript request's wait for its tab's frames
};

class TabManager final : public BrowserDriving,
                         public AgentChatWindow,
                         public std::enable_shared_from_this<TabManager> {
public:
    using Clock = std::chrono::steady_clock;

    struct Services {
        PageViewFactory makePageView;
        std::shared_ptr<HistoryRecorder> history;
        std::shared_ptr<NotificationHub> notifications;
        std::shared_ptr<base::Logger> logger;
        TabTimings timings{};
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    // An empty window model. Main thread.
    [[nodiscard]] static std::shared_ptr<TabManager> create(Services services);
    ~TabManager() override;

    // The process-wide tab id counter: the id the next tab takes. Every
    // tab-creating operation takes it and advances it by one.
    [[nodiscard]] static TabID nextID();
    [[nodiscard]] static TabID takeNextID();

    // Borrowed; the window unsets it before it goes.
    void setDelegate(TabManagerDelegate* delegate) { delegate_ = delegate; }
    [[nodiscard]] TabManagerDelegate* delegate() const { return delegate_; }
    // The window that shows the tabs; approval sheets attach to it.
    void setWindow(QWidget* window) { window_ = window; }
    [[nodiscard]] QWidget* window() const override { return window_; }
    // The window closed for good: it has none from now on, approvals answer
    // no at once and agents open no tab here.
    void windowDidClose();
    // Makes the chats of new chat tabs; the application installs it with the
    // window, and opening a chat tab without it is a programming error.
    TabChat::Factory makeAgentChat;
    // Makes the backend of a chat's session; unset, a chat gets none.
    std::function<std::shared_ptr<AgentBackend>(TabManager&)> makeAgentBackend;
    // Called when the window has no tab left and none closing.
    std::function<void()> onIdle;
    // Called when a page tab's page says a notification of its document of
    // `origin` got its click.
    std::function<void(Tab& tab, const QString& origin)> onNotificationClick;
    // The application's content blocker while blocking is on; page tabs give
    // it every document commit.
    std::shared_ptr<ContentBlocker> contentBlocker;
    // The window's TypeScript pages service, made with the manager; its page
    // tabs' sessions hold it too.
    [[nodiscard]] const std::shared_ptr<TypeScriptPages>& typeScript() const { return typeScript_; }
    // The window's site permission prompter, made with the manager.
    [[nodiscard]] PermissionPrompter& permissions() const { return *permissions_; }

    [[nodiscard]] const std::vector<std::shared_ptr<Tab>>& tabs() const { return tabs_; }
    [[nodiscard]] Tab* activeTab() const override { return activeTab_.get(); }
    [[nodiscard]] const std::vector<std::shared_ptr<Pin>>& pins() const { return pins_; }
    [[nodiscard]] const std::map<TabID, std::shared_ptr<Tab>>& closing() const { return closing_; }
    [[nodiscard]] const TabTimings& timings() const { return services_.timings; }

    // Lookup.
    [[nodiscard]] Tab* tab(TabID id) const override;
    [[nodiscard]] Tab* pageTab(TabID id) const;
    // The page tab activated last, while it is in the strip with an address.
    [[nodiscard]] Tab* lastPage() const override;
    // The first chat, in strip order, whose session owns the tab or that touched it.
    [[nodiscard]] std::shared_ptr<TabChat> chat(const Tab& showing) const;
    // For a chat tab with a session: the tabs that session owns, in strip order.
    [[nodiscard]] std::vector<Tab*> children(const Tab& chatTab) const;
    // The page tabs the chat shows as cards, in strip order.
    [[nodiscard]] std::vector<Tab*> cardTabs(const TabChat& chat) const override;

    // Opening.
    Tab& open(const QString& url, bool focus, const Tab* after, const std::optional<QString>& owner,
              FirstVisit firstVisit, bool userStarted);
    Tab& openAgentTab(bool activate);
    // Takes a page tab torn out of another window; chat tabs and tabs already
    // here are ignored.
    void adopt(const std::shared_ptr<Tab>& tab);

    // Activation.
    void activate(Tab& tab);
    void activate(int index);
    void activate(Pin& pin);

    // Closing: a page tab leaves the strip at once and `closing` once its
    // page has closed; a chat tab leaves at once and releases its agent's tabs.
    void close(Tab& tab) override;
    void removeFromStrip(Tab& tab, int index);
    void browserDidClose(Tab& tab);
    // The page asked whether to leave and was told to stay: a closing tab
    // goes back where it was in the strip, with the pins that showed it, and
    // becomes active.
    void closeDidCancel(Tab& tab);

    // Pins and order.
    void pin(Tab& tab, std::optional<int> at);
    void unpin(const Pin& pin);
    void move(std::shared_ptr<Pin> pin, int to);
    void move(Tab& tab, const Tab* before);

    // Tab state.
    void tabDidUpdate(Tab& tab) override;
    void setActivity(Tab& tab, const std::optional<QString>& session);
    // Records a committed address, without its user name and password.
    void recordVisit(Tab& tab, const QString& url, engine::VXNavigationTransition transition);
    void recordTitle(Tab& tab);

    // Page reading; the completions run once, on the main thread.
    void pageText(Tab& tab, std::function<void(std::optional<std::string>)> completion) override;
    void captureStep(Tab& tab, std::function<void(std::optional<QImage>)> completion) override;
    void refreshThumbnail(Tab& tab) override;
    void readThemeColor(Tab& tab, std::chrono::milliseconds after);

    // One DevTools command for a page tab, sent once its page exists, with
    // the devToolsTimeout limit: the completion gets the result JSON, or
    // nothing for an error or the limit, exactly once.
    void devTools(Tab& tab, const std::string& method, const std::string& params,
                  std::function<void(std::optional<std::string>)> completion);

    // Makes the view of a new page tab.
    [[nodiscard]] std::unique_ptr<PageView> makePageView(const QString& url) const;

    // BrowserDriving.
    std::vector<TabInfo> listTabs() override;
    DriverResult<TabID> openTab(const std::string& url, const OpenTabOptions& options) override;
    DriverResult<void> closeTab(TabID tab) override;
    DriverResult<void> focusTab(TabID tab) override;
    DriverResult<std::string> cdp(TabID tab, const std::string& method, const std::string& paramsJSON) override;
    bool requestApproval(const ApprovalRequest& request) override;
    void withdrawApproval(const std::string& id) override;
    void setAgentActivity(TabID tab, const std::optional<std::string>& session) override;

private:
    explicit TabManager(Services services);

    [[nodiscard]] int indexOf(const Tab& tab) const;
    [[nodiscard]] std::shared_ptr<Tab> shared(const Tab& tab) const;
    void insertTab(std::shared_ptr<Tab> tab, const Tab* after, const std::optional<QString>& owner);
    void changedTabs();
    // Runs `action` on the page tab with that id on the main thread; tabNotFound without one.
    DriverResult<void> actOnPageTab(TabID id, void (TabManager::*action)(Tab&));
    void evaluate(Tab& tab, const char* script, std::function<void(std::optional<std::string>)> completion);
    void scheduleCapture(std::chrono::milliseconds after, std::weak_ptr<Tab> tab, Clock::time_point deadline,
                         std::function<void(std::optional<QImage>)> completion);
    void continueCapture(std::weak_ptr<Tab> tab, Clock::time_point deadline,
                         std::function<void(std::optional<QImage>)> completion);
    // Runs `body` on the main thread for a driver call.
    template <class F>
    auto onMain(F&& body);
    // Ends the sheets still asking about the tab, as a withdrawn request's.
    void endApprovalsAbout(TabID tab);

    Services services_;
    std::shared_ptr<common::MainHop> hop_;
    std::vector<std::shared_ptr<Tab>> tabs_;
    std::shared_ptr<Tab> activeTab_;
    std::vector<std::shared_ptr<Pin>> pins_;
    TabManagerDelegate* delegate_ = nullptr;
    QPointer<QWidget> window_;
    bool windowClosed_ = false;
    std::map<TabID, std::shared_ptr<Tab>> closing_;
    // Where each closing page tab stood, for a close its page cancels.
    struct ClosedPlace {
        int index = 0;
        std::vector<std::weak_ptr<Pin>> pins;
    };
    std::map<TabID, ClosedPlace> closedPlaces_;
    // The sheets still asking about a tab, so that they end with it.
    std::multimap<TabID, std::weak_ptr<ApprovalSheet>> tabApprovals_;
    // The sheets shown by request id, and the ids withdrawn before their
    // sheet was shown; both hold a request only while requestApproval runs.
    std::map<std::string, std::weak_ptr<ApprovalSheet>> approvalSheets_;
    std::set<std::string> withdrawnApprovals_;
    std::weak_ptr<Tab> lastPageTab_;
    std::shared_ptr<PermissionPrompter> permissions_;
    std::shared_ptr<TypeScriptPages> typeScript_;
};

}  // namespace tavelin::tabs

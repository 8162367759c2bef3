#pragma once
// Tab: one entry of a window's strip, a page tab (it owns one page view and is
// its delegate) or a chat tab (it shows one agent conversation). Pin: a pinned
// site. FirstVisit: how a new tab's first committed navigation goes into
// history.
//
// Threads: main thread only. Tabs are held by shared pointers (the manager's
// strip and closing set, pins); everything else holds them weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;

#include "ui/app/tabs/browser_driving.h"
#include "ui/app/tabs/page_view.h"

namespace tavelin::tabs {

class TabChat;
class TabManager;
class TypeScriptSession;

enum class FirstVisit {
    record,  // recorded with the transition the engine reports
    skip,    // not recorded at all
    link,    // recorded as a link, whatever the engine reports
};

// Find-in-page state, shown by the window's find bar.
struct FindState {
    bool isVisible = false;
    QString query{};
    std::optional<int> matchCount{};  // absent until the engine answered
    int activeMatch = 0;
    bool isFinal = false;

    friend bool operator==(const FindState&, const FindState&) = default;
};

// Takes the engine's answer for the current query; an active match below 1
// keeps the one shown. False, with nothing changed, while no query is set:
// the answer is for a search already stopped.
bool applyFindAnswer(FindState& find, int count, int activeMatch, bool finalUpdate);

// The host of `url` as the address writes it: percent-encoded, an IPv6
// address in its brackets. Empty when `url` is no URL or has no host.
[[nodiscard]] QString addressHost(const QString& url);

// `address` without the user name and password before its host, the rest of
// the text as it was (a source view's inner address too); any other text
// unchanged. Every address the window keeps, shows or hands on goes through
// it; the engine keeps the credentials a page signed in with.
[[nodiscard]] QString withoutUserInfo(const QString& address);

class Tab final : private PageViewDelegate {
public:
    using Clock = std::chrono::steady_clock;

    // A page tab: its view is made with `url` by the manager's factory; the
    // view makes its page once it enters a window.
    [[nodiscard]] static std::shared_ptr<Tab> makePage(TabID id, const QString& url, std::optional<QString> owner,
                                                       TabManager& manager);
    // A chat tab showing `chat`; it has no page view.
    [[nodiscard]] static std::shared_ptr<Tab> makeChat(TabID id, std::shared_ptr<TabChat> chat, TabManager& manager);

    ~Tab() override;
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    [[nodiscard]] TabID id() const { return id_; }
    // Absent for a chat tab.
    [[nodiscard]] PageView* browser() const { return browser_.get(); }
    // Absent for a page tab.
    [[nodiscard]] const std::shared_ptr<TabChat>& chat() const { return chat_; }
    // Absent for a chat tab.
    [[nodiscard]] const std::shared_ptr<TypeScriptSession>& typeScriptSession() const { return typeScript_; }
    // What the window shows for the tab: the page view or the chat's view.
    [[nodiscard]] QWidget* contentView() const { return contentView_; }
    [[nodiscard]] std::shared_ptr<TabManager> manager() const { return manager_.lock(); }
    void setManager(const std::shared_ptr<TabManager>& manager) { manager_ = manager; }

    // The chat's first prompt or "New Chat"; for a page the title, else the
    // address's host, else the address, else "New Tab".
    [[nodiscard]] QString displayTitle() const;

    // A reload the user asked for: the user's own document stays the user's.
    void reloadForUser();

    // Asks the view to close; commands waiting for the page go to the view,
    // which answers them itself. The close is reported later (pageDidClose).
    void closeBrowser();

    // Sends a DevTools command once the page exists: at once when it does, or
    // when the view is closing or in no window (the view answers those
    // itself); otherwise when the page arrives or the view closes.
    void sendWhenReady(const std::string& method, const std::string& paramsJSON,
                       engine::VXDevToolsCompletion completion);

    QString url;
    QString title;
    QString titleURL;  // the address shown when the title came, whose page it names
    bool isLoading = false;
    bool canGoBack = false;
    bool canGoForward = false;
    std::optional<QString> faviconURL;
    std::optional<QString> owner;  // the agent session that opened the tab
    bool agentActive = false;
    std::optional<QImage> thumbnail;
    std::optional<QColor> themeColor;
    int themeColorRead = 0;  // generation of theme-colour reads
    std::optional<Clock::time_point> thumbnailStarted;
    bool thumbnailQueued = false;
    FindState find;
    FirstVisit firstVisit = FirstVisit::record;
    std::optional<QString> userURL;  // asked for by the user, until the next commit
    bool userDocument = false;       // the document shown is the one the user asked for

private:
    Tab(TabID id, TabManager& manager);

    void pageDidChangeURL(const QString& url) override;
    void pageDidChangeTitle(const QString& title) override;
    void pageDidChangeLoading(bool loading, bool canGoBack, bool canGoForward) override;
    void pageDidChangeFaviconURL(const std::optional<QString>& url) override;
    void pageRequestsNewTab(const QString& url, bool foreground) override;
    void pageRequestsPermissions(unsigned permissions, const QString& origin, std::uint64_t promptID,
                                 std::function<void(bool allow)> decision) override;
    void pageDidDismissPermissionPrompt(std::uint64_t promptID) override;
    void pageDidCommitDocument(const QString& frameID, const QString& url) override;
    void pageDidCommitNavigation(const QString& url, engine::VXNavigationTransition transition) override;
    void pageDidFindMatches(int count, int activeMatch, bool finalUpdate) override;
    void pagePrepareBeforeFirstNavigation(std::function<void()> ready) override;
    void pageDidReceiveDevToolsEvent(const std::string& method, const std::string& params) override;
    void pageDidClose() override;
    void pageRunsScriptDialog(const engine::VXScriptDialog& dialog, engine::VXScriptDialogAnswer answer) override;
    void pageDidCancelClose() override;
    void pageDidReceiveNotificationClick(const QString& origin) override;

    void sendWaitingCommands();
    // Reports the tab's change to its manager, when it still has one.
    void reportUpdate();

    const TabID id_;
    // Shared only so that the TypeScript loop can hold it weakly.
    std::shared_ptr<PageView> browser_;
    std::shared_ptr<TabChat> chat_;
    std::shared_ptr<TypeScriptSession> typeScript_;  // page tabs only
    QPointer<QWidget> contentView_;
    std::weak_ptr<TabManager> manager_;
    bool browserReady_ = false;
    bool closeRequested_ = false;
    std::vector<std::function<void()>> waitingForBrowser_;
    // The page's script dialogs still shown, ended with the page.
    std::vector<QPointer<QDialog>> scriptDialogs_;
};

class Pin {
public:
    QString url;
    QString title;
    std::optional<QString> faviconURL;
    std::shared_ptr<Tab> tab;  // the open tab showing the pin
};

}  // namespace tavelin::tabs

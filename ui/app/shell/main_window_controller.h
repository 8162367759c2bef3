#pragma once
// MainWindowController: one browser window. It owns the window's tab model
// and is its delegate, lays the window out as three panes in a splitter
// (sidebar, page pane, agent panel; both side panes start collapsed) and keeps
// every view in step with the model: the page container with its navigation
// and find bars, the window title and the agent panel's model. It carries
// out the window's commands for the command router. The primary window is
// made at launch and remembers its frame; chats from a secondary window open
// in the primary.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include "ui/app/panel/panel_records.h"
#include "ui/app/shell/address/omnibox.h"
#include "ui/app/shell/address/omnibox_suggestions.h"
#include "ui/app/shell/command_router.h"
#include "ui/app/tabs/tab_manager.h"

class QKeyEvent;
class QSettings;
class QSplitter;
class QVariantAnimation;

namespace tavelin::engine {
class VXEngine;
}  // namespace tavelin::engine

namespace tavelin::downloads {
class DownloadManager;
}

namespace tavelin::tabs {
}  // namespace tavelin::tabs

namespace tavelin::panel {
class AgentChat;
class AgentInspectorViewController;
class AgentPanelModel;
}  // namespace tavelin::panel

namespace tavelin::tabs {
class SessionKeeper;
}

namespace tavelin::updates {
class AppUpdater;
}

namespace tavelin::library {
class BookmarkEditor;
}

namespace tavelin::downloads {
class DownloadsButton;
}

namespace tavelin::shell {

class BrowserContainerViewController;
class FindBar;
class MainMenu;
class NavigationBar;
class SidebarViewController;

// The home page of the built-in web search engine.
inline constexpr char startTabURL[] = "https://duckduckgo.com/";

// What every browser window gets from the application.
struct WindowServices {
    tabs::TabManager::Services tabs;
    // Shown by the window's menu bar; may be null (no menu bar).
    const MainMenu* menu = nullptr;
    // Routes the menu's commands to the window while it is active; may be null.
    CommandRouter* router = nullptr;
    // New tabs open here; activating it puts the address field into editing.
    QString startURL = QString::fromLatin1(startTabURL);
    // Searches typed into the address field go here.
    QString searchPrefix = QString::fromLatin1(Omnibox::defaultSearchPrefix);
    // Where the primary window keeps its frame; null keeps none. Borrowed.
    QSettings* settings = nullptr;
    // The profile store of the process; may be null (searches then go under
    // searchPrefix).
    std::shared_ptr<tabs::Profile> profile{};
    // The engine the primary window's downloads go through; null: none.
    // Borrowed; outlives the window.
    engine::VXEngine* engine = nullptr;
    // Where the address field's remote suggestions run; null: Qt's global
    // pool. Borrowed; drained before the profile's store goes.
    QThreadPool* suggestionPool = nullptr;
    // Empty: the store's remote suggestions.
    OmniboxSuggestions::RemoteSource remoteSuggestions{};
    std::chrono::milliseconds remoteSuggestionDelay = OmniboxSuggestions::defaultRemoteDelay;
    // Its notice sits at the bottom of the sidebar; null: none. Borrowed;
    // outlives the window.
    updates::AppUpdater* updater = nullptr;
};

class MainWindowController final : public QMainWindow, public tabs::TabManagerDelegate, public WindowCommandTarget {
public:
    static constexpr int contentWidth = 1280;
    static constexpr int contentHeight = 820;
    static constexpr int sidebarMinimum = 210;
    static constexpr int sidebarMaximum = 320;
    static constexpr int pageMinimum = 320;
    static constexpr int panelMaximum = 480;
    // The settings key of the primary window's frame.
    static constexpr char frameKey[] = "frames/tavelin.main";

    enum class Pane { sidebar, panel };

    MainWindowController(bool primary, WindowServices services);
    ~MainWindowController() override;

    [[nodiscard]] tabs::TabManager& tabManager() const { return *manager_; }
    [[nodiscard]] const std::shared_ptr<tabs::TabManager>& sharedTabManager() const { return manager_; }

    // Set on secondary windows: opens a chat in the primary window.
    std::function<void()> openChat;
    // Makes a new secondary window (tear-off target).
    std::function<MainWindowController*()> openWindow;
    // Set on the primary window only: reads the routines (nothing when they
    // could not be read). Without it the panel's routines are unavailable.
    std::function<std::optional<panel::RoutineDigest>()> loadRoutines;
    // Where loadRoutines runs (it blocks): Qt's global pool when unset.
    QThreadPool* routinesPool = nullptr;
    // Told of every tab change, to save the session soon; may be null. Borrowed.
    tabs::SessionKeeper* session = nullptr;
    // The window has closed (it is never deleted on close).
    std::function<void(MainWindowController&)> didClose;
    // The window has become the active one.
    std::function<void(MainWindowController&)> didBecomeKey;

    // The panes.
    [[nodiscard]] QSplitter& splitView() const { return *split_; }
    // The sidebar's pane, holding the sidebar.
    [[nodiscard]] QWidget& sidebarPane() const { return *sidebarPane_; }
    [[nodiscard]] SidebarViewController& sidebar() const { return *sidebar_; }
    [[nodiscard]] BrowserContainerViewController& container() const { return *container_; }
    [[nodiscard]] NavigationBar& navigationBar() const;
    [[nodiscard]] FindBar& findBar() const;
    [[nodiscard]] panel::AgentInspectorViewController& inspector() const { return *inspector_; }
    [[nodiscard]] panel::AgentPanelModel& panelModel() const;
    [[nodiscard]] panel::AgentChat* sideChat() const;
    [[nodiscard]] bool sideChatOpen() const { return sideChatOpen_; }

    // Collapsed is size 0. Animated changes run a QVariantAnimation; the pane
    // has its final size once isAnimating() is false again.
    [[nodiscard]] bool isCollapsed(Pane pane) const;
    void setCollapsed(Pane pane, bool collapsed, bool animated = true);
    [[nodiscard]] bool isAnimating() const;

    // TabManagerDelegate.
    void tabManagerDidActivate(tabs::TabManager& manager, tabs::Tab* tab) override;
    void tabManagerDidChangeTabs(tabs::TabManager& manager) override;
    void tabManagerDidUpdate(tabs::TabManager& manager, tabs::Tab& tab) override;

    // The active tab in the navigation bar, the title and the find bar.
    void refreshChrome();
    // The agent panel's model from the window's tabs and chats.
    void refreshPanel();
    void reloadRoutines();
    // The keyboard focus to the active tab's page, or its chat's composer.
    void focusActiveContent();
    // Moves a page tab dropped outside every window at `point` (global
    // coordinates) into a new window whose top-left corner is there, kept on
    // the screen under the point. Chats, agents' tabs, tabs a chat or a pin
    // shows and a window's only tab stay.
    void tearOff(tabs::Tab& tab, QPoint point);

    // Side chat (primary window only).
    void showSideChat();
    void newSideChat();

    // The window's commands, as the menu and the bars send them.
    void newTab();
    void newAgentTab();
    void closeTab();
    void focusOmnibox();
    void toggleSidebar();
    void toggleAgentPane();
    void askAboutPage();
    void reloadPage();
    void reloadOrStop();
    void stopLoading();
    void goBack();
    void goForward();
    void cycleTab(int delta);
    void selectTabByNumber(int tag);
    void showFindBar();
    void findQueryChanged(const QString& query);
    void stepFind(bool forward);
    void closeFindBar();
    // Loads `url` in the active page tab, else in a new page tab.
    void load(const QString& url);

    // Downloads (main_window_downloads.cpp). Every window has a manager and a
    // button; only the primary registers its manager with the engine and
    // shows the button in its navigation bar.
    [[nodiscard]] downloads::DownloadManager& downloads() const { return *downloads_; }
    [[nodiscard]] downloads::DownloadsButton& downloadsButton() const { return *downloadsButton_; }
    // The downloads list's popup, made on first use; null before.
    [[nodiscard]] QWidget* downloadsPopover() const { return downloadsPopover_; }
    // The button follows the list: hidden while it is empty, its bar while a
    // download runs; a download just started opens the list on a shown window.
    void refreshDownloads(bool started);
    // Primary window only: shows the button, then the list on the next turn.
    void showDownloads();
    // The button's and "Show Downloads"' action: closes the list when shown,
    // else shows it.
    void toggleDownloads();
    // Return in the address field.
    void omniboxSubmitted();
    // The address field's suggestion list, made on first use.
    [[nodiscard]] OmniboxSuggestions& suggestions();
    // Null until first used.
    [[nodiscard]] OmniboxSuggestions* suggestionsIfMade() const { return suggestions_.get(); }

    // Bookmarks (main_window_bookmarks.cpp). An active page tab showing an
    // http, https or file address can be bookmarked.
    [[nodiscard]] bool canBookmarkCurrentPage() const;
    // Edits the page's first bookmark, else adds one at the top level (and
    // posts the change), in a popup under the address's right end.
    void bookmarkCurrentPage();
    // The bookmark popup while it is open.
    [[nodiscard]] library::BookmarkEditor* bookmarkPopover() const;

    // WindowCommandTarget.
    [[nodiscard]] WindowSnapshot snapshot() const override;
    void perform(MenuAction action, int tag) override;
    [[nodiscard]] bool pageHasFocus() const override;
    void editPage(MenuAction action) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    // Tab steps over what nobody sees: covered views, collapsed panes.
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The address field's keys: the arrows move in the suggestions, Return
    // loads the highlighted one, Escape closes the list first. True when used.
    bool fieldKeyPressed(const QKeyEvent& key);
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The find bar and its visibility from the active tab's find state.
    void reflectFind();
    void stateChanged();
    void saveFrame();
    // A torn-off window's frame, once the desktop has drawn it, pulled into
    // keepInside_ (once).
    void keepFrameInside();
    void installPanelActions();
    void setUpDownloads();
    void wireNavigationBar();
    [[nodiscard]] int paneIndex(Pane pane) const;
    [[nodiscard]] int paneMinimum(Pane pane) const;
    [[nodiscard]] tabs::Tab* activePageTab() const;

    const bool primary_;
    WindowServices services_;
    std::shared_ptr<tabs::TabManager> manager_;
    QSplitter* split_;
    QWidget* sidebarPane_;
    SidebarViewController* sidebar_;
    BrowserContainerViewController* container_;
    QWidget* panelPane_;
    panel::AgentInspectorViewController* inspector_;
    QPointer<QVariantAnimation> animation_;
    std::optional<Pane> animating_;
    // The width a side pane had when it was last open.
    int sidebarWidth_ = sidebarMinimum;
    int panelWidth_;
    QPointer<panel::AgentChat> sideChat_;
    bool sideChatOpen_ = false;
    bool panelChatRunning_ = false;
    // What the panel was last opened for: a chat, or nothing.
    QPointer<const QObject> panelShown_;
    // Bumped by every routines load; an older load's answer is dropped.
    int routinesLoad_ = 0;
    bool closed_ = false;
    // A torn-off window until its frame is known: the screen's available area.
    std::optional<QRect> keepInside_;
    std::unique_ptr<OmniboxSuggestions> suggestions_;
    std::shared_ptr<downloads::DownloadManager> downloads_;
    downloads::DownloadsButton* downloadsButton_ = nullptr;
    QPointer<QWidget> downloadsPopover_;
    QPointer<library::BookmarkEditor> bookmarkPopover_;
};

// Where a popup of `size` goes under a 40 wide rectangle at the right end of
// `anchor` (global coordinates): centred under it, its top at the anchor's
// bottom, moved into `screen` as far as it fits.
[[nodiscard]] QPoint bookmarkPopupOrigin(const QRect& anchor, QSize size, const QRect& screen);

}  // namespace tavelin::shell

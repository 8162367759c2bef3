#pragma once
// The application delegate: the menu built once, the launch steps (the
// primary window, the core over its tab manager, the first tabs, the window
// shown, the routine service made and its scheduler started), the browser windows (the primary and the secondary ones,
// which is current), and the quit order (sheets first, then the views; once the main loop has ended the core goes, and
// with it its socket, before the engine shuts down). Closing the last browser window quits. runApplication() is the
// whole run between the engine's start and its shut-down, shared by `tavelin` and its test host, so the tested path is
// the product's.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include "core/base/log.h"
#include "ui/app/core_link/agent_sinks.h"
#include "ui/app/core_link/core_launcher.h"
#include "ui/app/library/bookmarks_window_controller.h"
#include "ui/app/library/history_window_controller.h"
#include "ui/app/library/import_model.h"
#include "ui/app/library/library_window.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/settings/phone_sync_model.h"
#include "ui/app/settings/settings_model.h"
#include "ui/app/settings/settings_window_controller.h"
#include "ui/app/shell/about_window.h"
#include "ui/app/shell/bookmarks_menu.h"
#include "ui/app/shell/command_router.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/page_notifications.h"
#include "ui/app/tabs/content_blocker.h"
#include "ui/app/tabs/first_loads.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"
#include "ui/app/tabs/session_keeper.h"
#include "ui/app/updates/app_updater.h"
#include "ui/app/updates/desktop_notifications.h"
#include "ui/engine/engine.h"

class QAction;

namespace tavelin::shell {

// Every argument after the program's name that starts with "http://",
// "https://" or "data:", in order; the others are ignored.
[[nodiscard]] QStringList launchURLs(const QStringList& arguments);

// Mock mode (no core) is chosen by TAVELIN_MOCK_AGENT being exactly "1".
[[nodiscard]] bool isMockAgentMode(const char* variable);

// The updater's entries this build carries: its update key and feed
// (TAVELIN_UPDATE_KEY and TAVELIN_UPDATE_FEED, blank by default).
[[nodiscard]] QVariantMap buildUpdateEntries();

class AppDelegate;

struct LaunchOptions {
    // Where the core keeps its files and finds tavelin-mcp.
    core_link::CoreLocations core;
    // The page tabs to open, the first active.
    QStringList urls;
    // Without addresses, one start tab.
    bool startTab = true;
    bool mockAgent = false;
    // The start page and the search results prefix of every window.
    QString startURL = QString::fromLatin1(startTabURL);
    QString searchPrefix = QString::fromLatin1(Omnibox::defaultSearchPrefix);
    // The pages the demonstration agent opens in mock mode.
    panel::MockPages mockPages{};
    // What the core drives: the primary window's tab manager, or what this
    // makes of it.
    std::function<std::shared_ptr<tabs::BrowserDriving>(std::shared_ptr<tabs::TabManager>)> coreDriver;
    // The phone sync server's port when the iPhone pane switches it on.
    std::uint16_t syncPort = 8787;
    // The updater's entries, and what makes the update framework from them;
    // without a factory there is no framework and the updater never runs.
    QVariantMap updates = buildUpdateEntries();
    updates::UpdateFrameworkFactory updateFramework{};
    // The bus of the desktop's notification server; absent: the session bus.
    std::optional<QDBusConnection> notificationBus{};
    // Once the window is shown.
    std::function<void(AppDelegate&)> didLaunch;
    // Once the main loop has ended, before the core is released.
    std::function<void(AppDelegate&)> loopDidEnd;
};

class AppDelegate final : public QObject, public engine::VXApplicationDelegate, public ApplicationCommandTarget {
public:
    // How long the quit waits for the core's threads to stop once the main
    // loop has ended; its driver calls answer at once then, so only a stuck
    // thread takes this long.
    static constexpr std::chrono::seconds coreStopLimit{30};
    // A secondary window's offset from the primary, right and down.
    static constexpr int secondaryOffset = 30;

    // Builds the menu; the window comes once the message loop runs.
    AppDelegate(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    // Ends every window's sheets, the last attached first (an approval
    // waiting for the user answers no), and lets the engine close the views.
    engine::VXTerminateReply applicationShouldTerminate() override;
    // After the main loop: the core shuts down (its socket file goes, agent
    // starts still waiting fail) and goes, then the windows. Once.
    void finish();

    // The primary window; null until launched.
    [[nodiscard]] MainWindowController* windowController() const { return primary_.get(); }
    // In creation order, until their tab model is idle.
    [[nodiscard]] std::vector<MainWindowController*> secondaryWindows() const;
    // The primary (when it exists), then the secondary windows.
    [[nodiscard]] std::vector<MainWindowController*> browserWindows() const;
    // The browser window activated last that is still shown and not
    // minimised, else the primary (may be null).
    [[nodiscard]] MainWindowController* currentWindow() const;
    // Makes and registers a secondary window, 30 right and down of the
    // primary; the caller shows it.
    MainWindowController& makeSecondaryWindow();
    // Opens `url` as the user's page tab of the current window, activated,
    // and shows the window; nothing without a current window.
    void openInNewTab(const QString& url);
    // Content blocking for every window. Off removes the engine's handler and
    // takes the blocker from the windows, which keeps it and its service; on
    // makes the blocker the first time (cache: <data>/adblock), else
    // installs its handler again. Windows made later get it too.
    void setAdblock(bool enabled);
    // The content blocker; null until blocking was first switched on.
    [[nodiscard]] const std::shared_ptr<tabs::ContentBlocker>& contentBlocker() const { return blocker_; }

    // What a library window is made with: the profile, the one hub, the
    // settings and the actions its sheets carry.
    [[nodiscard]] library::LibraryServices libraryServices();
    // The History window, made on first use and kept; opens rows in new
    // tabs of the current window.
    void showHistory();
    // Null until first shown.
    [[nodiscard]] library::HistoryWindowController* historyWindow() const { return history_.get(); }
    // Gives a library window the application's menus and lets the router
    // send it the Edit menu's Delete while it is active.
    void adoptLibraryWindow(library::LibraryWindow& window);

    // The settings key that keeps the first-launch import offer to one launch.
    static constexpr char importOfferedKey[] = "tavelin.importOffered";
    // The Bookmarks menu, made before the menu bar.
    [[nodiscard]] BookmarksMenu& bookmarksMenu() const { return *bookmarksMenu_; }
    // The Bookmarks window; null until first shown.
    [[nodiscard]] library::BookmarksWindowController* bookmarksWindow() const { return bookmarksWindow_.get(); }
    // Makes the Bookmarks window the first time, reloads it and shows it.
    void showBookmarks();
    // Browser import's one model, for the offer and the settings' Import tab.
    [[nodiscard]] library::ImportModel& importer() const { return *importer_; }
    // Once per user: detects other browsers' profiles and, when one is
    // found, offers them in a sheet on `window`. Nothing when offered before.
    void offerImportOnFirstLaunch(QWidget& window);

    [[nodiscard]] const MainMenu& menu() const { return *menu_; }
    [[nodiscard]] CommandRouter& router() const { return *router_; }
    // The core or why it did not start; absent before launch and in mock mode.
    [[nodiscard]] const std::optional<core_link::CoreStart>& core() const { return core_; }
    // The core's routine service; null in mock mode, without a core, or when
    // it could not be made.
    [[nodiscard]] std::shared_ptr<bindings::RoutineService> routines() const;
    // The phone sync model: without a service in mock mode, without a core,
    // or when the services could not be made. Null once finished.
    [[nodiscard]] settings::PhoneSyncModel* phone() const { return phone_.get(); }
    // Made by the first "Settings…" and kept; null before.
    [[nodiscard]] settings::SettingsWindowController* settingsWindow() const { return settingsWindow_.get(); }
    // Shows the Settings window, made on first use.
    void showSettings();
    // Help > About tavelin: the one About window, made on first use.
    void showAbout();
    // A notification of `origin` was clicked: fronts the tab whose page
    // showed it once that page says so, or at once the site's only tab.
    void frontTabOf(const QString& origin);
    [[nodiscard]] AboutWindow* aboutWindow() const { return about_.get(); }
    // The one application updater, made with the delegate.
    [[nodiscard]] updates::AppUpdater& updater() const { return *updater_; }
    // "Check for Updates…", handed to the menu.
    [[nodiscard]] QAction& checkForUpdatesItem() const { return *checkForUpdates_; }

    // ApplicationCommandTarget.
    [[nodiscard]] bool canPerform(MenuAction action) const override;
    void perform(MenuAction action) override;

private:
    std::unique_ptr<MainWindowController> makeWindow(bool primary);
    void notificationClickReached(MainWindowController& window, tabs::Tab& tab, const QString& origin);
    static void frontTab(MainWindowController& window, tabs::Tab& tab);
    // The agent panel's chats in the window, their agents in the core when given.
    void installChats(tabs::TabManager& manager, const std::optional<core_link::CoreStart>& core);
    void windowDidClose(MainWindowController& window);
    void forget(MainWindowController& window);
    // Makes the routine and sync services of the core, starts the scheduler
    // on the routine pool, lets the primary window read the routines and
    // makes the phone model, which switches the server on when the stored
    // setting says so.
    void startRoutines(const core_link::CoreStart& core);
    void makePhone(std::shared_ptr<bindings::SyncService> service, QString unavailable);

    engine::VXEngine& engine_;
    // Before every window, so that it outlives their views.
    tabs::FirstLoads firstLoads_;
    std::shared_ptr<base::Logger> logger_;
    LaunchOptions options_;
    // The profile store and the one notification hub every window shares.
    std::shared_ptr<tabs::Profile> profile_;
    std::shared_ptr<tabs::NotificationHub> notifications_ = std::make_shared<tabs::NotificationHub>();
    std::shared_ptr<core_link::AgentSinks> sinks_ = std::make_shared<core_link::AgentSinks>();
    // The application's settings (the primary window's frame).
    QSettings settings_;
    // The agents' blocking starts and shut-downs; goes after every chat.
    QThreadPool agentPool_;
    // The address fields' remote suggestions, which block while the search
    // engine answers.
    QThreadPool suggestionPool_;
    // The updater's item, enabled while the updater runs.
    std::unique_ptr<QAction> checkForUpdates_;
    // Outlives every window, whose sidebars show its notice.
    std::unique_ptr<updates::DesktopNotifications> desktopNotifications_;
    // Pages' notifications: a client of their own, so clicks stay apart
    // from the updater's.
    std::unique_ptr<updates::DesktopNotifications> pageDesktopNotifications_;
    std::unique_ptr<PageNotifications> pageNotifications_;
    std::unique_ptr<updates::AppUpdater> updater_;
    // Before the menus, which show it.
    std::unique_ptr<BookmarksMenu> bookmarksMenu_;
    std::unique_ptr<MainMenu> menu_;
    std::unique_ptr<CommandRouter> router_;
    // Made at launch, after the primary window; finished at quit. Goes after
    // the windows, which tell it of their changes.
    std::unique_ptr<tabs::SessionKeeper> session_;
    std::unique_ptr<MainWindowController> primary_;
    std::vector<std::unique_ptr<MainWindowController>> secondary_;
    // Browser windows, the last activated first.
    // Held as widgets: a window being destroyed is no controller any more.
    std::vector<QPointer<QWidget>> activationOrder_;
    // The site of the notification clicked last, until its page says it got the click.
    std::optional<QString> clickedNotificationOrigin_;
    std::optional<core_link::CoreStart> core_;
    // Released before the core, once the calls on routinePool_ have returned.
    std::shared_ptr<bindings::RoutineService> routines_;
    // Goes before the routine service, and with it the sync service.
    std::unique_ptr<settings::PhoneSyncModel> phone_;
    std::unique_ptr<settings::SettingsModel> settingsModel_;
    // Goes before the models it shows.
    std::unique_ptr<settings::SettingsWindowController> settingsWindow_;
    std::unique_ptr<AboutWindow> about_;
    // The scheduler's start and the panel's routine reads.
    QThreadPool routinePool_;
    // The core's driver, until the core has let go of it.
    std::weak_ptr<bindings::FfiBrowserDriver> coreAdapter_;
    std::shared_ptr<tabs::ContentBlocker> blocker_;
    bool adblock_ = false;
    // Browser imports, which block on the store while they read; drained at
    // quit before the store goes.
    QThreadPool importPool_;
    std::unique_ptr<library::ImportModel> importer_;
    // Goes before the router it leaves.
    std::unique_ptr<library::BookmarksWindowController> bookmarksWindow_;
    // The library windows: made on first use, kept until the quit.
    std::unique_ptr<library::HistoryWindowController> history_;
};

// Runs the application on a started engine until it quits and everything
// above the engine is released; the caller then shuts the engine down.
void runApplication(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options);

}  // namespace tavelin::shell

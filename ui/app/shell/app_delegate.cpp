#include "ui/app/shell/app_delegate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/menu_alt_key.h"
#include "ui/app/common/menu_closing.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/import_offer_view.h"
#include "ui/app/panel/backend_factories.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/routine_steps.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/page_view.h"
#include "ui/app/tabs/script_dialog_sheet.h"
#include "ui/app/tabs/session_keeper.h"

namespace tavelin::shell {

QStringList launchURLs(const QStringList& arguments)
{
    QStringList urls;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.startsWith(QLatin1String("http://")) || argument.startsWith(QLatin1String("https://")) ||
            argument.startsWith(QLatin1String("data:")))
            urls << argument;
    }
    return urls;
}

bool isMockAgentMode(const char* variable)
{
    return variable != nullptr && std::strcmp(variable, "1") == 0;
}

QVariantMap buildUpdateEntries()
{
    return {{QString::fromLatin1(updates::updateKeyEntry), QStringLiteral(TAVELIN_UPDATE_KEY)},
            {QString::fromLatin1(updates::updateFeedEntry), QStringLiteral(TAVELIN_UPDATE_FEED)}};
}

AppDelegate::AppDelegate(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options)
    : engine_(engine),
      logger_(std::move(logger)),
      options_(std::move(options)),
      profile_(std::make_shared<tabs::Profile>(options_.core.dataDirectory, logger_)),
      checkForUpdates_(std::make_unique<QAction>(QStringLiteral("Check for Updates\u2026")))
{
    common::checkMainThread("AppDelegate");
    // Every window's, the About window's and the task switcher's icon.
    QApplication::setWindowIcon(common::applicationIcon());
    makePhone(nullptr, QString::fromLatin1(settings::PhoneSyncModel::mockText));
    settingsModel_ = std::make_unique<settings::SettingsModel>(profile_);
    QPointer<AppDelegate> self(this);
    settingsModel_->applyAdblock = [self](bool on) {
        if (self)
            self->setAdblock(on);
    };
    const QDBusConnection notificationBus = options_.notificationBus.value_or(QDBusConnection::sessionBus());
    desktopNotifications_ = std::make_unique<updates::DesktopNotifications>(notificationBus);
    pageDesktopNotifications_ = std::make_unique<updates::DesktopNotifications>(notificationBus);
    pageNotifications_ = std::make_unique<PageNotifications>(*pageDesktopNotifications_, [self](const QString& origin) {
        if (self)
            self->frontTabOf(origin);
    });
    engine_.setNotificationPresenter([self](std::unique_ptr<engine::VXNotification> notification) {
        if (self && self->pageNotifications_)
            self->pageNotifications_->present(std::move(notification));
    });
    updater_ = std::make_unique<updates::AppUpdater>(updates::AppUpdater::Services{
        .framework = options_.updateFramework ? options_.updateFramework(options_.updates) : nullptr,
        .entries = options_.updates,
        .notifications = desktopNotifications_.get(),
        .defaults = &settings_,
        .logger = logger_,
        .isActive = {},
        .activate =
            [self] {
                if (MainWindowController* window = self ? self->currentWindow() : nullptr) {
                    window->show();
                    window->raise();
                    window->activateWindow();
                }
            },
    });
    updates::bindCheckForUpdates(*checkForUpdates_, *updater_);
    bookmarksMenu_ = std::make_unique<BookmarksMenu>(profile_);
    // A chosen bookmark loads in the current window's page tab, else in a new tab.
    bookmarksMenu_->open = [self](const QString& url) {
        if (!self)
            return;
        MainWindowController* window = self->currentWindow();
        tabs::Tab* active = window ? window->tabManager().activeTab() : nullptr;
        if (!active || !active->browser()) {
            self->openInNewTab(url);
            return;
        }
        active->userURL = url;
        active->browser()->loadURL(url);
        window->show();
    };
    importer_ = std::make_unique<library::ImportModel>(profile_, notifications_, importPool_);
    menu_ = MainMenu::make(*checkForUpdates_, &bookmarksMenu_->menu());
    router_ = std::make_unique<CommandRouter>(*menu_, this);
}

AppDelegate::~AppDelegate()
{
    finish();
}

std::unique_ptr<MainWindowController> AppDelegate::makeWindow(bool primary)
{
    auto window = std::make_unique<MainWindowController>(
        primary, WindowServices{
                     .tabs =
                         tabs::TabManager::Services{
                             .makePageView = tabs::makeEnginePageViews(engine_, &firstLoads_),
                             .history = tabs::profileHistory(profile_),
                             .notifications = notifications_,
                             .logger = logger_,
                         },
                     .menu = menu_.get(),
                     .router = router_.get(),
                     .startURL = options_.startURL,
                     .searchPrefix = options_.searchPrefix,
                     .settings = &settings_,
                     .profile = profile_,
                     .engine = &engine_,
                     .suggestionPool = &suggestionPool_,
                     .remoteSuggestions = {},
                     .remoteSuggestionDelay = OmniboxSuggestions::defaultRemoteDelay,
                     .updater = updater_.get(),
                 });
    QPointer<AppDelegate> self(this);
    window->openWindow = [self]() -> MainWindowController* { return self ? &self->makeSecondaryWindow() : nullptr; };
    window->didClose = [self](MainWindowController& closed) {
        if (self)
            self->windowDidClose(closed);
    };
    window->didBecomeKey = [self](MainWindowController& active) {
        if (!self)
            return;
        std::erase_if(self->activationOrder_, [&](const auto& each) { return !each || each.data() == &active; });
        self->activationOrder_.insert(self->activationOrder_.begin(), &active);
    };
    window->tabManager().onNotificationClick =
        [self, weak = QPointer<MainWindowController>(window.get())](tabs::Tab& tab, const QString& origin) {
            if (self && weak)
                self->notificationClickReached(*weak, tab, origin);
        };
    if (adblock_)
        window->tabManager().contentBlocker = blocker_;
    return window;
}

void AppDelegate::installChats(tabs::TabManager& manager, const std::optional<core_link::CoreStart>& core)
{
    panel::installAgentChats(manager, {.mockMode = options_.mockAgent,
                                       .mockPages = options_.mockPages,
                                       .core = core,
                                       .sinks = sinks_,
                                       .pool = &agentPool_,
                                       .chatLog = base::Log(logger_, "chat")});
}

std::shared_ptr<bindings::RoutineService> AppDelegate::routines() const
{
    return routines_;
}

void AppDelegate::makePhone(std::shared_ptr<bindings::SyncService> service, QString unavailable)
{
    phone_ = std::make_unique<settings::PhoneSyncModel>(std::move(service), std::move(unavailable), profile_,
                                                        base::Log(logger_, "sync"),
                                                        settings::PhoneSyncOptions{options_.syncPort, {}});
}

void AppDelegate::startRoutines(const core_link::CoreStart& core)
{
    const base::Log log(logger_, "routines");
    CoreServices services = makeCoreServices(core, TAVELIN_VERSION, log);
    makePhone(services.sync, services.unavailable);
    if (!services.routines)
        return;
    routines_ = std::move(services.routines);
    phone_->restore();
    routinePool_.start([routines = routines_, log] { startScheduler(*routines, log); });
    primary_->routinesPool = &routinePool_;
    primary_->loadRoutines = [routines = routines_, log] { return readRoutines(*routines, log); };
}

void AppDelegate::applicationDidFinishLaunching()
{
    primary_ = makeWindow(true);
    tabs::TabManager& manager = primary_->tabManager();
    // The stored setting, read when the settings model was made.
    setAdblock(settingsModel_->adblock());

    if (options_.mockAgent) {
        primary_->loadRoutines = [] {
            return std::optional<panel::RoutineDigest>(panel::MockAgentBackend::routines());
        };
    } else {
        std::shared_ptr<tabs::BrowserDriving> driver =
            options_.coreDriver ? options_.coreDriver(primary_->sharedTabManager()) : primary_->sharedTabManager();
        core_ = core_link::CoreLauncher::start(std::move(driver), sinks_, options_.core, base::Log(logger_, "core"),
                                               &coreAdapter_);
        // The browser goes on without the core; agents then say why.
        if (!*core_)
            base::Log(logger_, "core").error("the core did not start: " + core_->error().message);
        startRoutines(*core_);
    }
    installChats(manager, core_);

    // Made before the restore, so that the windows it opens know it; the
    // primary window gets it last, so that the launch's own tabs save nothing.
    QPointer<AppDelegate> self(this);
    session_ = std::make_unique<tabs::SessionKeeper>(
        profile_,
        [self] {
            std::vector<tabs::TabManager*> managers;
            if (self)
                for (MainWindowController* window : self->browserWindows())
                    managers.push_back(&window->tabManager());
            return managers;
        },
        [self]() -> tabs::TabManager* {
            if (!self)
                return nullptr;
            MainWindowController& window = self->makeSecondaryWindow();
            window.show();
            return &window.tabManager();
        });
    // The launch's tabs all start loading, the active one's first.
    firstLoads_.hold();
    const bool restored = session_->restore();

    // After the restored tabs; the first is activated, a later one only when none is.
    for (qsizetype i = 0; i < options_.urls.size(); ++i)
        manager.open(options_.urls[i], i == 0, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    if (options_.urls.isEmpty() && !restored && options_.startTab)
        manager.open(options_.startURL, true, nullptr, std::nullopt, tabs::FirstVisit::skip, false);
    primary_->session = session_.get();
    const tabs::Tab* active = manager.activeTab();
    firstLoads_.release(active ? active->browser() : nullptr);

    primary_->show();
    offerImportOnFirstLaunch(*primary_);
    if (options_.didLaunch)
        options_.didLaunch(*this);
}

void AppDelegate::setAdblock(bool enabled)
{
    common::checkMainThread("AppDelegate::setAdblock");
    adblock_ = enabled;
    if (!enabled) {
        engine_.setShouldBlockHandler({});
    } else if (blocker_) {
        blocker_->install(engine_);
    } else {
        const std::string data = options_.core.dataDirectory.empty() ? engine_.dataDirectory().toStdString()
                                                                     : options_.core.dataDirectory;
        std::filesystem::path cache = std::filesystem::path(data) / "adblock";
        blocker_ = tabs::ContentBlocker::start(engine_, cache, base::Log(logger_, "adblock"));
    }
    for (MainWindowController* window : browserWindows())
        window->tabManager().contentBlocker = enabled ? blocker_ : nullptr;
}

std::vector<MainWindowController*> AppDelegate::secondaryWindows() const
{
    std::vector<MainWindowController*> windows;
    for (const auto& window : secondary_)
        windows.push_back(window.get());
    return windows;
}

std::vector<MainWindowController*> AppDelegate::browserWindows() const
{
    std::vector<MainWindowController*> windows;
    if (primary_)
        windows.push_back(primary_.get());
    for (const auto& window : secondary_)
        windows.push_back(window.get());
    return windows;
}

MainWindowController* AppDelegate::currentWindow() const
{
    // Qt keeps no front-to-back order; a minimised window still counts as
    // visible to Qt, not to the user.
    for (const auto& window : activationOrder_) {
        // The command router asks while windows are destroyed (their focus
        // moves): one half gone is a plain widget, and no candidate.
        auto* controller = dynamic_cast<MainWindowController*>(window.data());
        if (controller && controller->isVisible() && !controller->isMinimized())
            return controller;
    }
    return primary_.get();
}

MainWindowController& AppDelegate::makeSecondaryWindow()
{
    common::checkMainThread("AppDelegate::makeSecondaryWindow");
    std::unique_ptr<MainWindowController> window = makeWindow(false);
    MainWindowController& made = *window;
    QPointer<AppDelegate> self(this);
    made.openChat = [self] {
        if (!self || !self->primary_)
            return;
        MainWindowController& primary = *self->primary_;
        primary.show();
        primary.raise();
        primary.activateWindow();
        primary.newAgentTab();
    };
    // Chats from here open in the primary window, whose tabs the core drives.
    installChats(made.tabManager(), std::nullopt);
    made.session = session_.get();
    QPointer<MainWindowController> weak(&made);
    made.tabManager().onIdle = [self, weak] {
        if (self && weak)
            self->forget(*weak);
    };
    if (primary_) {
        made.resize(primary_->size());
        made.move(primary_->pos() + QPoint(secondaryOffset, secondaryOffset));
    }
    secondary_.push_back(std::move(window));
    return made;
}

void AppDelegate::forget(MainWindowController& window)
{
    const auto found =
        std::find_if(secondary_.begin(), secondary_.end(), [&](const auto& each) { return each.get() == &window; });
    if (found == secondary_.end())
        return;
    // Its tab model may be reporting right now: the window goes once that is over.
    found->release()->deleteLater();
    secondary_.erase(found);
}

void AppDelegate::openInNewTab(const QString& url)
{
    common::checkMainThread("AppDelegate::openInNewTab");
    MainWindowController* window = currentWindow();
    if (!window)
        return;
    window->tabManager().open(url, true, nullptr, std::nullopt, tabs::FirstVisit::record, true);
    window->show();
}

library::LibraryServices AppDelegate::libraryServices()
{
    return {.profile = profile_,
            .notifications = notifications_,
            .settings = &settings_,
            .applicationActions = menu_->applicationActions()};
}

void AppDelegate::adoptLibraryWindow(library::LibraryWindow& window)
{
    common::checkMainThread("AppDelegate::adoptLibraryWindow");
    menu_->attach(*window.menuBar());
    router_->registerLibraryWindow(window);
}

void AppDelegate::showBookmarks()
{
    common::checkMainThread("AppDelegate::showBookmarks");
    if (!bookmarksWindow_) {
        QPointer<AppDelegate> self(this);
        bookmarksWindow_ =
            std::make_unique<library::BookmarksWindowController>(libraryServices(), [self](const QString& url) {
                if (self)
                    self->openInNewTab(url);
            });
        adoptLibraryWindow(*bookmarksWindow_);
    }
    bookmarksWindow_->showWindow();
}

void AppDelegate::offerImportOnFirstLaunch(QWidget& window)
{
    common::checkMainThread("AppDelegate::offerImportOnFirstLaunch");
    const QString key = QString::fromLatin1(importOfferedKey);
    if (settings_.value(key).toBool())
        return;
    // Set first: the offer is made once, whether or not anything is found.
    settings_.setValue(key, true);
    importer_->detect();
    if (importer_->sources().empty())
        return;
    auto* offer = new library::ImportOfferView(
        *importer_, [](const QString& path) { panel::revealInFileManager(path); }, window);
    offer->show();
}

void AppDelegate::windowDidClose(MainWindowController&)
{
    const std::vector<MainWindowController*> windows = browserWindows();
    if (std::any_of(windows.begin(), windows.end(), [](const MainWindowController* each) { return each->isVisible(); }))
        return;
    // The last window closed: quit, once the close has run its course.
    QTimer::singleShot(0, &engine_.application(), [this] { engine_.application().terminate(); });
}

void AppDelegate::showHistory()
{
    common::checkMainThread("AppDelegate::showHistory");
    if (!history_) {
        QPointer<AppDelegate> self(this);
        history_ = std::make_unique<library::HistoryWindowController>(libraryServices(), [self](const QString& url) {
            if (self)
                self->openInNewTab(url);
        });
        adoptLibraryWindow(*history_);
    }
    history_->showWindow();
}

void AppDelegate::showSettings()
{
    common::checkMainThread("AppDelegate::showSettings");
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<settings::SettingsWindowController>(
            libraryServices(), *settingsModel_, *phone_, *importer_, QStringLiteral(TAVELIN_VERSION),
            QStringLiteral(TAVELIN_BUILD), updater_.get());
        adoptLibraryWindow(*settingsWindow_);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void AppDelegate::showAbout()
{
    common::checkMainThread("AppDelegate::showAbout");
    if (!about_) {
        const std::string data = options_.core.dataDirectory.empty() ? engine_.dataDirectory().toStdString()
                                                                     : options_.core.dataDirectory;
        about_ = std::make_unique<AboutWindow>(QStringLiteral(TAVELIN_VERSION), QStringLiteral(TAVELIN_BUILD),
                                               QString::fromStdString(data));
        // Its own window: the menu's application commands keep their keys there.
        for (QAction* action : menu_->applicationActions())
            about_->addAction(action);
    }
    about_->show();
    about_->raise();
    about_->activateWindow();
}

bool AppDelegate::canPerform(MenuAction action) const
{
    switch (action) {
    case MenuAction::orderFrontStandardAboutPanel:
    case MenuAction::terminate:
    case MenuAction::showHistory:
    case MenuAction::showBookmarks:
    case MenuAction::showSettings:
        return true;
    case MenuAction::bookmarkPage: {
        const MainWindowController* window = currentWindow();
        return window && window->canBookmarkCurrentPage();
    }
    default:
        return false;
    }
}

void AppDelegate::perform(MenuAction action)
{
    switch (action) {
    case MenuAction::terminate:
        engine_.application().terminate();
        break;
    case MenuAction::showHistory:
        showHistory();
        break;
    case MenuAction::showBookmarks:
        showBookmarks();
        break;
    case MenuAction::bookmarkPage:
        if (MainWindowController* window = currentWindow())
            window->bookmarkCurrentPage();
        break;
    case MenuAction::showSettings:
        showSettings();
        break;
    case MenuAction::orderFrontStandardAboutPanel:
        showAbout();
        break;
    default:
        break;
    }
}

engine::VXTerminateReply AppDelegate::applicationShouldTerminate()
{
    // Sheets are window-modal dialogs of their windows: end the last attached first.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        QList<QDialog*> sheets = window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly);
        std::reverse(sheets.begin(), sheets.end());
        for (QDialog* sheet : sheets)
            if (sheet->isVisible())
                sheet->done(tabs::abortResponse);
    }
    // Saved as the user left it, before the windows empty.
    if (session_)
        session_->finish();
    return engine::VXTerminateReply::now;
}

void AppDelegate::frontTabOf(const QString& origin)
{
    // The page that showed it says so once the click reaches it; until then
    // a tab of the site can stand for it only as the site's one tab.
    clickedNotificationOrigin_ = tabs::originDisplay(origin);
    MainWindowController* window = nullptr;
    tabs::Tab* site = nullptr;
    int tabsOfSite = 0;
    for (MainWindowController* each : browserWindows())
        for (const auto& tab : each->tabManager().tabs())
            if (tab->browser() && tabs::originDisplay(tab->url) == *clickedNotificationOrigin_) {
                ++tabsOfSite;
                window = each;
                site = tab.get();
            }
    if (tabsOfSite == 1)
        frontTab(*window, *site);
}

void AppDelegate::notificationClickReached(MainWindowController& window, tabs::Tab& tab, const QString& origin)
{
    // A page can say so by itself: only the click just passed on counts, once.
    if (!clickedNotificationOrigin_ || *clickedNotificationOrigin_ != tabs::originDisplay(origin))
        return;
    clickedNotificationOrigin_.reset();
    frontTab(window, tab);
}

void AppDelegate::frontTab(MainWindowController& window, tabs::Tab& tab)
{
    window.tabManager().activate(tab);
    // Out of the dock too, keeping a maximised window maximised.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void AppDelegate::finish()
{
    engine_.setNotificationPresenter({});
    pageNotifications_.reset();
    if (options_.loopDidEnd) {
        options_.loopDidEnd(*this);
        options_.loopDidEnd = nullptr;
    }
    // An agent start still waiting (for a sign-in, say) holds the core until
    // it returns: it fails at once instead.
    if (core_ && *core_)
        (**core_)->shutdown();
    // The phone server goes first: its release signals the server to stop
    // and saves a revocation the devices file still lacks.
    settingsWindow_.reset();
    phone_.reset();
    // No run outlives the core: the scheduler stops, the routine calls still
    // running return, and the service goes before the core does.
    if (routines_)
        routines_->stop();
    if (primary_)
        primary_->loadRoutines = nullptr;
    routinePool_.waitForDone();
    routines_.reset();
    // An import still reading another browser's files returns; its answer
    // goes nowhere.
    importPool_.waitForDone();
    // The chats' sessions hold the core's runtime, and the windows' backend
    // factories the core itself.
    for (MainWindowController* window : browserWindows())
        panel::releaseAgentChats(window->tabManager());
    core_.reset();
    // The core lets go of its driver once its runtime has stopped, on a
    // thread of its own; wait for that, so no core thread reaches the tab
    // manager while the windows and then the engine go.
    const auto until = std::chrono::steady_clock::now() + coreStopLimit;
    while (!coreAdapter_.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!coreAdapter_.expired())
        base::Log(logger_, "core").error("the core did not stop within its limit");
    // A remote suggestion still asking the search engine holds the store:
    // it returns (its answer goes nowhere) before the windows and the
    // profile go.
    suggestionPool_.waitForDone();
    // What the core's threads handed back to the main thread meanwhile (the
    // last release of an approval sheet, say) runs now: no loop runs it later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    secondary_.clear();
    primary_.reset();
    history_.reset();
    // Windows forgotten while the loop ran go too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void runApplication(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options)
{
    // The sheets and bars draw themed icons; a platform naming no theme gets Adwaita.
    common::prepareSymbolIcons();
    common::closeMenusOnTrigger();
    common::keepMenusOpenOnLateAlt();
    // Where the settings (the window's frame) are kept.
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("tavelin"));
    AppDelegate delegate(engine, std::move(logger), std::move(options));
    engine.application().setDelegate(&delegate);
    engine.runMessageLoop();
    engine.application().setDelegate(nullptr);
    delegate.finish();
}

}  // namespace tavelin::shell

#include "ui/app/shell/app_delegate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QDialog>

#include "ui/app/panel/backend_factories.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/page_view.h"
#include "ui/app/tabs/symbol_icons.h"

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

bool isMockAgentMode(const char* variable) { return variable != nullptr && std::strcmp(variable, "1") == 0; }

AppDelegate::AppDelegate(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options)
    : engine_(engine), logger_(std::move(logger)), options_(std::move(options))
{
}

AppDelegate::~AppDelegate() { finish(); }

void AppDelegate::applicationDidFinishLaunching()
{
    window_ = std::make_unique<app::PlainWindow>(tabs::TabManager::Services{
        .makePageView = tabs::makeEnginePageViews(engine_),
        .history = tabs::noHistory(),
        .notifications = std::make_shared<tabs::NotificationHub>(),
        .logger = logger_,
    });
    window_->setWindowTitle(QStringLiteral("Tavelin"));
    tabs::TabManager& manager = window_->tabManager();

    if (!options_.mockAgent) {
        std::shared_ptr<tabs::BrowserDriving> driver =
            options_.coreDriver ? options_.coreDriver(window_->sharedTabManager()) : window_->sharedTabManager();
        core_ = app::CoreLauncher::start(std::move(driver), sinks_, options_.core, base::Log(logger_, "core"),
                                         &coreAdapter_);
        // The browser goes on without the core; agents then say why.
        if (!*core_)
            base::Log(logger_, "core").error("the core did not start: " + core_->error().message);
    }
    panel::installAgentChats(manager, {.mockMode = options_.mockAgent,
                                       .core = core_,
                                       .sinks = sinks_,
                                       .pool = &agentPool_,
                                       .chatLog = base::Log(logger_, "chat")});

    for (qsizetype i = 0; i < options_.urls.size(); ++i)
        manager.open(options_.urls[i], i == 0, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    if (options_.urls.isEmpty() && options_.startTab)
        manager.open(QString::fromLatin1(startTabURL), true, nullptr, std::nullopt, tabs::FirstVisit::skip, false);

    window_->show();
    if (options_.didLaunch)
        options_.didLaunch(*this);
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
    return engine::VXTerminateReply::now;
}

void AppDelegate::finish()
{
    if (options_.loopDidEnd) {
        options_.loopDidEnd(*this);
        options_.loopDidEnd = nullptr;
    }
    core_.reset();
    // The core lets go of its driver once its runtime has stopped, on a
    // thread of its own; wait for that, so no core thread reaches the tab
    // manager while the window and then the engine go.
    const auto until = std::chrono::steady_clock::now() + coreStopLimit;
    while (!coreAdapter_.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!coreAdapter_.expired())
        base::Log(logger_, "core").error("the core did not stop within its limit");
    // What the core's threads handed back to the main thread meanwhile (the
    // last release of an approval sheet, say) runs now: no loop runs it later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    window_.reset();
}

void runApplication(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options)
{
    // The sheets and bars draw themed icons; a platform naming no theme gets Adwaita.
    tabs::prepareSymbolIcons();
    AppDelegate delegate(engine, std::move(logger), std::move(options));
    engine.application().setDelegate(&delegate);
    engine.runMessageLoop();
    engine.application().setDelegate(nullptr);
    delegate.finish();
}

}  // namespace tavelin::shell

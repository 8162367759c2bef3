// The process entry: starts the web engine, runs the application on it and
// shuts the engine down once everything above it is gone.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QGuiApplication>

#include "core/base/log.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/engine/engine.h"

int main(int argc, char** argv)
{
    using namespace tavelin;
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(), base::make_syslog_sink()});
    auto engine = engine::VXEngine::start(argc, argv, logger);
    if (!engine) {
        std::fprintf(stderr, "tavelin: could not start the web engine: %s\n", engine.error().description.c_str());
        return 1;
    }
    // Desktops match the window to its entry, tavelin.desktop, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("tavelin"));
    shell::runApplication(**engine, logger,
                          shell::LaunchOptions{
                              .core = app::CoreLocations::of((*engine)->dataDirectory(),
                                                             QCoreApplication::applicationDirPath()),
                              .urls = shell::launchURLs((*engine)->application().arguments()),
                              .startTab = true,
                              .mockAgent = shell::isMockAgentMode(std::getenv("TAVELIN_MOCK_AGENT")),
                              .coreDriver = {},
                              .didLaunch = {},
                              .loopDidEnd = {},
                          });
    // The window, its views and the core are gone; now the pages, the profile and the application.
    (*engine)->shutdown();
    return 0;
}

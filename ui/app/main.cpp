// The process entry: starts the web engine, runs the application on it and
// shuts the engine down once everything above it is gone.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>

#include "core/base/log.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/updates/feed_updater.h"
#include "ui/engine/engine.h"

namespace {

// Lets the "adblock" category's debug lines (a timing line per request
// decision) through to stderr, under TAVELIN_ADBLOCK_DEBUG=1.
class AdblockDebugSink final : public tavelin::base::LogSink {
public:
    void write(const tavelin::base::LogRecord& record) override
    {
        if (record.level == tavelin::base::LogLevel::debug && record.category == "adblock")
            stderr_->write(record);
    }

private:
    std::shared_ptr<tavelin::base::LogSink> stderr_ = tavelin::base::make_stderr_sink(tavelin::base::LogLevel::debug);
};

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavelin;
    const char* adblockDebug = std::getenv("TAVELIN_ADBLOCK_DEBUG");
    const bool debugAdblock = adblockDebug != nullptr && std::string_view(adblockDebug) == "1";
    std::vector<std::shared_ptr<base::LogSink>> sinks{base::make_stderr_sink(), base::make_syslog_sink()};
    if (debugAdblock)
        sinks.push_back(std::make_shared<AdblockDebugSink>());
    auto logger = std::make_shared<base::Logger>(std::move(sinks));
    auto engine = engine::VXEngine::start(argc, argv, logger);
    if (!engine) {
        std::fprintf(stderr, "tavelin: could not start the web engine: %s\n", engine.error().description.c_str());
        return 1;
    }
    (*engine)->setAdblockDebugLogging(debugAdblock);
    // Desktops match the window to its entry, tavelin.desktop, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("tavelin"));
    shell::runApplication(
        **engine, logger,
        shell::LaunchOptions{
            .core = core_link::CoreLocations::of((*engine)->dataDirectory(), QCoreApplication::applicationDirPath()),
            .urls = shell::launchURLs((*engine)->application().arguments()),
            .startTab = true,
            .mockAgent = shell::isMockAgentMode(std::getenv("TAVELIN_MOCK_AGENT")),
            .coreDriver = {},
            .updateFramework = updates::FeedUpdater::factory(QStringLiteral(TAVELIN_VERSION)),
            .didLaunch = {},
            .loopDidEnd = {},
        });
    // The window, its views and the core are gone; now the pages, the profile and the application.
    (*engine)->shutdown();
    return 0;
}

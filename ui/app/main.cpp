// The process entry: starts the web engine, hands the loop to the
// application delegate and shuts the engine down when the loop ends.

#include <cstdio>
#include <memory>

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
    {
        shell::AppDelegate delegate(**engine, shell::launchURL((*engine)->application().arguments()));
        (*engine)->application().setDelegate(&delegate);
        (*engine)->runMessageLoop();
        (*engine)->application().setDelegate(nullptr);
    }
    // The window and its views are gone; now the pages, the profile and the application.
    (*engine)->shutdown();
    return 0;
}

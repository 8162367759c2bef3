#pragma once
// What the engine benchmarks share: a fresh home for the engine, offscreen
// and without its sandbox, the start of the server and the engine, and a wait on the engine's event loop that ends
// the run when the engine does not answer.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QEventLoop>

#include "core/base/log.h"
#include "tests/support/fixture_server.h"
#include "ui/engine/engine.h"

namespace tavelin::bench {

inline void useEngineHome(const std::filesystem::path& home)
{
    const std::string folder = home.string();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("HOME", folder.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, folder.c_str(), 1);
}

// The run's loopback server; `program` reports why when there is none, and exits 1.
inline std::unique_ptr<test::FixtureServer> startServer(const char* program)
{
    auto server = test::FixtureServer::start();
    if (!server) {
        std::fprintf(stderr, "%s: %s\n", program, server.error().message.c_str());
        std::exit(1);
    }
    return std::move(*server);
}

// The run's engine, logging to `logger`; the same when it cannot start.
inline std::unique_ptr<engine::VXEngine> startEngine(const char* program, int& argc, char** argv,
                                                     std::shared_ptr<base::Logger> logger)
{
    auto started = engine::VXEngine::start(argc, argv, std::move(logger));
    if (!started) {
        std::fprintf(stderr, "%s: %s\n", program, started.error().description.c_str());
        std::exit(1);
    }
    return std::move(*started);
}

// Runs the loop until `done`; after `limit`, reports `program` as stuck and exits 1.
inline void runUntil(const char* program, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::minutes(1))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "%s: the engine did not answer in time\n", program);
            std::exit(1);
        }
        QEventLoop().processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

}  // namespace tavelin::bench

#pragma once
// CoreLauncher: starts the core once per process over the primary window's
// tab manager, wrapped in a CoreDriverAdapter. Nothing is retried and the
// launcher keeps nothing: the caller holds the result for the process.
//
// Threads: start() blocks the calling thread (the main thread at launch)
// until the core runs or has failed; the core calls the driver only later,
// from its own threads.

#include <memory>
#include <string>

#include <QString>

#include <tl/expected.hpp>

#include "core/base/log.h"
#include "ui/app/core_link/agent_sinks.h"
#include "ui/app/core_link/core_failure.h"
#include "ui/app/tabs/browser_driving.h"
#include "ui/bindings/bindings.h"

namespace tavelin::core_link {

// Where the core keeps its files and finds the bridge agents start, as plain
// file-system paths (never percent-encoded).
struct CoreLocations {
    std::string dataDirectory;  // holds mcp.sock, the audit log and the agents' folder
    std::string bridge;         // the tavelin-mcp program

    // The data folder (the engine's, which the launcher does not create) and
    // tavelin-mcp in `executableFolder`.
    [[nodiscard]] static CoreLocations of(const QString& dataDirectory, const QString& executableFolder);

    friend bool operator==(const CoreLocations&, const CoreLocations&) = default;
};

using CoreStart = tl::expected<std::shared_ptr<bindings::TavelinCore>, CoreFailure>;

namespace CoreLauncher {

// Makes the core over a CoreDriverAdapter of `driver`, telling `sinks` of
// the agents' tabs. A core that cannot start (another process serves the
// socket, a file cannot be made) gives its message as a CoreFailure; the core
// has then released the adapter and with it `driver`. `adapter`, when given,
// watches the adapter, which the core lets go of only once it has stopped.
[[nodiscard]] CoreStart start(std::shared_ptr<tabs::BrowserDriving> driver, std::shared_ptr<AgentSinks> sinks,
                              const CoreLocations& locations, base::Log log,
                              std::weak_ptr<bindings::FfiBrowserDriver>* adapter = nullptr);

}  // namespace CoreLauncher

}  // namespace tavelin::core_link

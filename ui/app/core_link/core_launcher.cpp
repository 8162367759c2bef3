/*
 * Builds the adapter over the driver and starts the core with it, turning an exception from the
 * start into a CoreFailure the caller can show. The paths come ready from CoreLocations::of.
 */
#include "ui/app/core_link/core_launcher.h"

#include <exception>
#include <utility>

#include <QFile>

#include "ui/app/core_link/core_driver_adapter.h"

namespace tavelin::core_link {

CoreLocations CoreLocations::of(const QString& dataDirectory, const QString& executableFolder)
{
    // The file system's own bytes, not a URL's encoding.
    return {
        .dataDirectory = QFile::encodeName(dataDirectory).toStdString(),
        .bridge = QFile::encodeName(executableFolder + QStringLiteral("/tavelin-mcp")).toStdString(),
    };
}

CoreStart CoreLauncher::start(std::shared_ptr<tabs::BrowserDriving> driver, std::shared_ptr<AgentSinks> sinks,
                              const CoreLocations& locations, base::Log log,
                              std::weak_ptr<bindings::FfiBrowserDriver>* watch)
{
    auto adapter = std::make_shared<CoreDriverAdapter>(std::move(driver), std::move(sinks), std::move(log));
    // Set before the core is created, so that after a failed start the caller can still see
    // whether the adapter was let go.
    if (watch)
        *watch = adapter;
    try {
        return bindings::TavelinCore::create(
            adapter, bindings::FfiCoreConfig{.dataDir = locations.dataDirectory, .mcpBinary = locations.bridge});
    } catch (const std::exception& error) {
        // The local reference to the adapter ends with this return.
        return tl::unexpected(CoreFailure::of(error));
    }
}

}  // namespace tavelin::core_link

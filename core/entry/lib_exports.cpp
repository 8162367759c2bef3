// The core entry, the features' services and the detections behind the
// generated exports: the user interface's callback objects go in through the
// core's adapters.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/acp/callback_bridges.h"
#include "core/adblock/service.h"
#include "core/entry/lib.h"
#include "core/entry/routines.h"
#include "core/ffi/runtime_guard.h"
#include "core/store/import/detect.h"
#include "core/store/records.h"
#include "core/store/service.h"
#include "core/sync/service.h"

namespace tavelin::ffi::impl {

// The user interface's driver goes into an acp::Driver, because create() takes a
// types::BrowserDriver. On failure the CoreError passes through unchanged.
tl::expected<ffi::Ref<ffi::TavelinCore>, ffi::CoreError> tavelincore_new(std::shared_ptr<ffi::FfiBrowserDriver> driver,
                                                                         ffi::FfiCoreConfig config)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    entry::CoreOptions options{.limits = {}, .log = base::Log(std::move(logger), "core")};
    auto core = entry::TavelinCoreObject::create(std::make_shared<acp::Driver>(std::move(driver)), std::move(config),
                                                 std::move(options));
    if (!core)
        return tl::unexpected(std::move(core.error()));
    // leak() gives up the reference that `core` holds and adopt() takes it over as the interface
    // type, so one reference changes hands and the object lives on.
    return ffi::Ref<ffi::TavelinCore>::adopt(core->leak());
}

ffi::Ref<ffi::AdblockService> adblockservice_new(std::string cache_dir)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    adblock::AdblockOptions options;
    // Set before the filter sources are read, since the warning about an unreadable file goes
    // through this log.
    options.log = base::Log(std::move(logger), "adblock");
    // Tests and `make run` name their own lists; an empty file downloads nothing.
    if (const char* file = std::getenv("TAVELIN_FILTER_SOURCES"); file != nullptr && *file != '\0') {
        auto sources = adblock::read_sources_file(file);
        if (!sources)
            options.log.warning(sources.error().message + "; no filter list is downloaded");
        // A file that can't be read gives an empty list and not the default sources, so a mistyped
        // path never leads to a download. With the variable unset or empty, `options.sources`
        // keeps its default.
        options.sources = sources.value_or(std::vector<adblock::ListSource>{});
    }
    return adblock::make_adblock_service(std::move(cache_dir), std::move(options));
}

std::vector<ffi::FfiAgentAvailability> detect_agents()
{
    std::vector<ffi::FfiAgentAvailability> records;
    for (const acp::AgentAvailability& found : acp::detect())
        records.push_back(entry::availability_record(found));
    return records;
}

tl::expected<ffi::Ref<ffi::TavelinStore>, ffi::StoreError> tavelinstore_new(std::string path)
{
    // map() runs the conversion only when the store opened; an error goes to the caller as it is.
    return store::TavelinStoreObject::open(path).map(
        [](ffi::Ref<store::TavelinStoreObject> store) { return ffi::Ref<ffi::TavelinStore>::adopt(store.leak()); });
}

tl::expected<ffi::Ref<ffi::TavelinStore>, ffi::StoreError> tavelinstore_in_memory()
{
    return store::TavelinStoreObject::in_memory().map(
        [](ffi::Ref<store::TavelinStoreObject> store) { return ffi::Ref<ffi::TavelinStore>::adopt(store.leak()); });
}

// The home folder is $HOME (nothing is found without it); the configuration
// folder $XDG_CONFIG_HOME, else "{home}/.config".
std::vector<ffi::FfiImportSource> detect_import_sources()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset: with HOME "/home/u" and an empty
    // XDG_CONFIG_HOME the folder is "/home/u/.config".
    std::filesystem::path config_dir = config != nullptr && *config != '\0' ? std::filesystem::path(config)
                                                                            : std::filesystem::path(home) / ".config";
    std::vector<ffi::FfiImportSource> sources;
    for (const store::import::ImportSource& found : store::import::detect_sources(home, config_dir))
        sources.push_back(store::to_ffi(found));
    return sources;
}

tl::expected<ffi::Ref<ffi::SyncService>, ffi::SyncError> syncservice_new(ffi::Ref<ffi::RoutineService> routines,
                                                                         std::string version)
{
    ffi::check_off_runtime("SyncService::new");
    // The interface type may have other implementations, and only RoutineServiceObject offers the
    // scheduler and the core that are needed below. For one of another type the cast gives null,
    // which is answered with Invalid.
    auto* entry = dynamic_cast<entry::RoutineServiceObject*>(routines.get());
    if (entry == nullptr)
        return tl::unexpected(
            ffi::SyncError{ffi::SyncError::Invalid{"the routine service was not made by this library"}});
    const ffi::Ref<entry::TavelinCoreObject>& core = entry->core();
    // The agents' folder lies directly in the data directory, so "/d/agent" gives "/d". A bare
    // "agent" has no parent and is refused below.
    std::filesystem::path data_dir = core->agent_dir().parent_path();
    if (data_dir.empty())
        return tl::unexpected(ffi::SyncError{ffi::SyncError::Invalid{"the agent directory has no parent"}});
    // Braces evaluate from left to right, so `routines` is already moved from when
    // entry->scheduler() and core->runtime() are read. `entry` and `core` stay valid because
    // `host` now holds the service they point into.
    sync::SyncHost host{std::move(routines), entry->scheduler(), core->runtime(), core->log(), std::move(data_dir)};
    auto made = sync::SyncServiceObject::create(std::move(host), std::move(version));
    if (!made)
        return tl::unexpected(std::move(made.error()));
    return ffi::Ref<ffi::SyncService>::adopt(made->leak());
}

}  // namespace tavelin::ffi::impl

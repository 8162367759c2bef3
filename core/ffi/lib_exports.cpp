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
#include "core/ffi/lib.h"
#include "core/ffi/routines.h"
#include "core/ffi/runtime_guard.h"
#include "core/store/import/detect.h"
#include "core/store/records.h"
#include "core/store/service.h"
#include "core/sync/service.h"

namespace tavelin::ffi::impl {

tl::expected<Ref<TavelinCore>, CoreError> tavelincore_new(std::shared_ptr<FfiBrowserDriver> driver,
                                                          FfiCoreConfig config)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    CoreOptions options{.limits = {}, .log = base::Log(std::move(logger), "core")};
    auto core = TavelinCoreObject::create(std::make_shared<acp::Driver>(std::move(driver)), std::move(config),
                                  std::move(options));
    if (!core)
        return tl::unexpected(std::move(core.error()));
    // The one reference moves from the concrete type to the exported one: `leak` gives it up and
    // `adopt` takes it over, so the two must stay paired.
    return Ref<TavelinCore>::adopt(core->leak());
}

// Has no error to return: a sources file that can't be read costs only a warning, and the service
// is still made.
Ref<AdblockService> adblockservice_new(std::string cache_dir)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    adblock::AdblockOptions options;
    options.log = base::Log(std::move(logger), "adblock");
    // Tests and `make run` name their own lists; an empty file downloads nothing.
    if (const char* file = std::getenv("TAVELIN_FILTER_SOURCES"); file != nullptr && *file != '\0') {
        auto sources = adblock::read_sources_file(file);
        if (!sources)
            options.log.warning(sources.error().message + "; no filter list is downloaded");
        options.sources = sources.value_or(std::vector<adblock::ListSource>{});
    }
    return adblock::make_adblock_service(std::move(cache_dir), std::move(options));
}

std::vector<FfiAgentAvailability> detect_agents()
{
    std::vector<FfiAgentAvailability> records;
    for (const acp::AgentAvailability& found : acp::detect())
        records.push_back(availability_record(found));
    return records;
}

tl::expected<Ref<TavelinStore>, StoreError> tavelinstore_new(std::string path)
{
    // `map` runs only on success; a StoreError passes through unchanged.
    return store::TavelinStoreObject::open(path).map([](Ref<store::TavelinStoreObject> store) { return Ref<TavelinStore>::adopt(store.leak()); });
}

tl::expected<Ref<TavelinStore>, StoreError> tavelinstore_in_memory()
{
    return store::TavelinStoreObject::in_memory().map([](Ref<store::TavelinStoreObject> store) { return Ref<TavelinStore>::adopt(store.leak()); });
}

// The home folder is $HOME (nothing is found without it); the configuration
// folder $XDG_CONFIG_HOME, else "{home}/.config".
std::vector<FfiImportSource> detect_import_sources()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset, so with HOME=/home/u the folder is
    // /home/u/.config.
    std::filesystem::path config_dir = config != nullptr && *config != '\0'
                                           ? std::filesystem::path(config)
                                           : std::filesystem::path(home) / ".config";
    std::vector<FfiImportSource> sources;
    for (const store::import::ImportSource& found : store::import::detect_sources(home, config_dir))
        sources.push_back(store::to_ffi(found));
    return sources;
}

tl::expected<Ref<SyncService>, SyncError> syncservice_new(Ref<RoutineService> routines, std::string version)
{
    check_off_runtime("SyncService::new");
    // The scheduler and the core are reached only through the concrete class, so another
    // implementation of RoutineService is refused with an error. A null pointer also ends up here,
    // since dynamic_cast keeps it null.
    auto* entry = dynamic_cast<RoutineServiceObject*>(routines.get());
    if (entry == nullptr)
        return tl::unexpected(SyncError{SyncError::Invalid{"the routine service was not made by this library"}});
    const Ref<TavelinCoreObject>& core = entry->core();
    // The data folder is the one that holds the agent directory: "/data/agent" gives "/data". A
    // bare relative "agent" has an empty parent and is refused below.
    std::filesystem::path data_dir = core->agent_dir().parent_path();
    if (data_dir.empty())
        return tl::unexpected(SyncError{SyncError::Invalid{"the agent directory has no parent"}});
    // `routines` is moved into the host first, as braces evaluate from left to right. `entry` is a
    // plain pointer and stays usable because the host now holds the reference that keeps its
    // object alive.
    sync::SyncHost host{std::move(routines), entry->scheduler(), core->runtime(), core->log(), std::move(data_dir)};
    auto made = sync::SyncServiceObject::create(std::move(host), std::move(version));
    if (!made)
        return tl::unexpected(std::move(made.error()));
    return Ref<SyncService>::adopt(made->leak());
}

}  // namespace tavelin::ffi::impl

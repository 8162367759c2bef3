// The core entry and agent detection behind the generated exports: the user
// interface's callback objects go in through the core's adapters.

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/acp/callback_bridges.h"
#include "core/ffi/adblock.h"
#include "core/ffi/lib.h"

namespace tavelin::ffi::impl {

tl::expected<Ref<TavelinCore>, CoreError> tavelincore_new(std::shared_ptr<FfiBrowserDriver> driver,
                                                          FfiCoreConfig config)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    CoreOptions options{.limits = {}, .log = base::Log(std::move(logger), "core")};
    auto core = CoreEntry::create(std::make_shared<acp::Driver>(std::move(driver)), std::move(config),
                                  std::move(options));
    if (!core)
        return tl::unexpected(std::move(core.error()));
    return Ref<TavelinCore>::adopt(core->leak());
}

Ref<AdblockService> adblockservice_new(std::string cache_dir)
{
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    AdblockOptions options;
    options.log = base::Log(std::move(logger), "adblock");
    // Tests and `make run` name their own lists; an empty file downloads nothing.
    if (const char* file = std::getenv("TAVELIN_FILTER_SOURCES"); file != nullptr && *file != '\0') {
        auto sources = read_sources_file(file);
        if (!sources)
            options.log.warning(sources.error().message + "; no filter list is downloaded");
        options.sources = sources.value_or(std::vector<adblock::ListSource>{});
    }
    return make_adblock_service(std::move(cache_dir), std::move(options));
}

std::vector<FfiAgentAvailability> detect_agents()
{
    std::vector<FfiAgentAvailability> records;
    for (const acp::AgentAvailability& found : acp::detect())
        records.push_back(availability_record(found));
    return records;
}

}  // namespace tavelin::ffi::impl

#include "core/mcp/credential_guard.h"

#include <nlohmann/json.hpp>

#include "core/mcp/service.h"

namespace tavelin::mcp {

base::Task<Outcome<std::int64_t>> isolated_world(const McpService& service, types::TabId tab, std::string frame_id)
{
    nlohmann::json params = nlohmann::json::object();
    params["frameId"] = std::move(frame_id);
    params["worldName"] = sign_in_world_name;
    auto answer = co_await service.cdp(tab, "Page.createIsolatedWorld", std::move(params));
    if (!answer)
        co_return tl::unexpected(std::move(answer.error()));
    auto found = answer->find("executionContextId");
    if (found == answer->end() || !found->is_number_integer())
        co_return tl::unexpected(Failure::Error("could not inspect the sign-in form"));
    co_return found->get<std::int64_t>();
}

base::Task<CredentialScan> scan_credentials(const McpService& service, types::TabId tab, WorldCache& cache)
{
    (void)cache;
    TabFills fills = service.recorded_fills(tab);
    if (fills.filled.empty() && fills.sign_in_documents.empty())
        co_return CredentialScan::NothingRecorded();
    // TODO: find the credential fields in the sign-in world once the sign-in
    // tool records fills. Until then a recorded fill cannot be checked, and
    // what cannot be checked is hidden.
    co_return CredentialScan::CannotTell();
}

base::Task<Outcome<void>> refuse_if_holding_credentials(const McpService& service, types::TabId tab,
                                                        std::string activity, WorldCache& cache)
{
    CredentialScan scan = co_await scan_credentials(service, tab, cache);
    if (scan.kind == CredentialScan::Kind::nothing_recorded ||
        (scan.kind == CredentialScan::Kind::fields && !scan.holds))
        co_return Outcome<void>{};
    co_return tl::unexpected(Failure::Denied("This page holds credentials tavelin filled, so " + activity +
                                             " is off. Submit the sign-in form or navigate away first."));
}

}  // namespace tavelin::mcp

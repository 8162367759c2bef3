// The tab tools.

#include <nlohmann/json.hpp>

#include "core/mcp/service.h"

namespace tavelin::mcp {

base::Task<ToolResult> McpService::tabs_list(RequestContext context) const
{
    Body body = [this]() -> base::Task<Outcome<Contents>> {
        auto all = co_await tabs();
        if (!all)
            co_return tl::unexpected(all.error());
        // A tab the session may not use is left out without saying why.
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const types::TabInfo& tab : *all)
            if (is_visible(tab) && check_policy(tab.url) && check_routine_site(tab.url))
                listed.push_back(tab);
        co_return Contents{
            ContentItem::of_text(listed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace))};
    };
    co_return co_await run(std::move(context), "tabs_list", nlohmann::ordered_json::object(), std::nullopt,
                           std::move(body));
}

}  // namespace tavelin::mcp

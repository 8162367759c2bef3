// The tab tools.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mcp/args.h"
#include "core/mcp/json_text.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"

// Closures are named before they are awaited: g++ 12 destroys one written
// inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

// Joins a blocking driver call and its driver error into one outcome.
template <class T>
Outcome<T> driver_outcome(Outcome<types::DriverResult<T>> answer)
{
    if (!answer)
        return tl::unexpected(std::move(answer.error()));
    if (!*answer)
        return tl::unexpected(Failure::from(answer->error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(**answer);
}

bool valid_utf8(const types::TabInfo& tab)
{
    return base::is_valid_utf8(tab.url) && base::is_valid_utf8(tab.title) &&
           (!tab.owner || base::is_valid_utf8(*tab.owner));
}

// The list as the JSON writer pretty-prints it with two spaces, written
// straight into the text: every agent's first call, and a frequent one.
std::string tab_list_text(const std::vector<const types::TabInfo*>& tabs)
{
    // The writer's own replacement of invalid UTF-8 differs from ours; such
    // a rare list goes through it.
    if (!std::ranges::all_of(tabs, [](const types::TabInfo* tab) { return valid_utf8(*tab); })) {
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const types::TabInfo* tab : tabs)
            listed.push_back(*tab);
        return listed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (tabs.empty())
        return "[]";
    std::string text = "[\n";
    for (const types::TabInfo* tab : tabs) {
        if (text.size() > 2)
            text += ",\n";
        text += "  {\n    \"id\": ";
        text += std::to_string(tab->id);
        text += ",\n    \"url\": ";
        append_json_string(text, tab->url);
        text += ",\n    \"title\": ";
        append_json_string(text, tab->title);
        text += tab->active ? ",\n    \"active\": true" : ",\n    \"active\": false";
        text += tab->loading ? ",\n    \"loading\": true" : ",\n    \"loading\": false";
        text += ",\n    \"owner\": ";
        if (tab->owner)
            append_json_string(text, *tab->owner);
        else
            text += "null";
        text += tab->agent_active ? ",\n    \"agent_active\": true" : ",\n    \"agent_active\": false";
        text += tab->certificate_valid ? ",\n    \"certificate_valid\": true\n  }"
                                       : ",\n    \"certificate_valid\": false\n  }";
    }
    text += "\n]";
    return text;
}

}  // namespace

base::Task<ToolResult> McpService::tabs_list(RequestContext context) const
{
    Body body = [this]() -> base::Task<Outcome<Contents>> {
        CO_TRY(auto all, co_await tabs());
        // A tab the session may not use is left out without saying why.
        std::vector<const types::TabInfo*> listed;
        for (const types::TabInfo& tab : all)
            if (is_visible(tab) && check_policy(tab.url) && check_routine_site(tab.url))
                listed.push_back(&tab);
        co_return contents_of(ContentItem::of_text(tab_list_text(listed)));
    };
    co_return co_await run(std::move(context), "tabs_list", nlohmann::ordered_json::object(), std::nullopt,
                           std::move(body));
}

base::Task<ToolResult> McpService::tab_open(RequestContext context, TabOpenArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(check_target(args.url));
        CO_TRY(co_await confirm_navigation(context, std::nullopt, args.url, std::nullopt));

        // A session's tab opens behind the user's unless the agent asks for
        // it to come to the front.
        types::OpenTabOptions options{
            .focus = args.focus,
            .owner = session_,
            .background = session_.has_value() && !args.focus,
        };
        auto driver = driver_handle();
        // The checks trim the URL; the browser gets it as the agent wrote it.
        auto open = [driver, url = args.url, options] { return driver->open_tab(url, options); };
        CO_TRY(auto opened, driver_outcome(co_await blocking(std::move(open))));
        co_return contents_of(ContentItem::of_text("{\"tab\":" + std::to_string(opened) + "}"));
    };
    co_return co_await run(std::move(context), "tab_open", to_json(args), std::nullopt, std::move(body));
}

base::Task<ToolResult> McpService::tab_close(RequestContext context, TabArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(auto tab, co_await visible_tab(args.tab));
        // An agent may always tidy up its own tabs wherever a routine went;
        // anyone else's tab must be on a site it may use.
        bool own_tab = session_ && tab.owner == session_;
        CO_TRY(own_tab ? check_policy(tab.url) : check_allowed(tab.url));

        if (session_ && !tab.owner) {
            std::string origin = origin_of(tab.url);
            CO_TRY(co_await approve_with_run_summary(context, args.tab, types::ApprovalKind::Other, tab.url,
                                                     "Close your tab \"" + label(tab.title) + "\" (" + origin + ")",
                                                     "Close your tab on " + origin));
        }

        auto driver = driver_handle();
        auto close = [driver, id = args.tab] { return driver->close_tab(id); };
        CO_TRY(driver_outcome(co_await blocking(std::move(close))));
        forget_tab(args.tab);
        co_return contents_of(ContentItem::of_text("closed tab " + std::to_string(args.tab)));
    };
    co_return co_await run(std::move(context), "tab_close", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::tab_focus(RequestContext context, TabArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        auto driver = driver_handle();
        auto focus = [driver, id = args.tab] { return driver->focus_tab(id); };
        CO_TRY(driver_outcome(co_await blocking(std::move(focus))));
        co_return contents_of(ContentItem::of_text("focused tab " + std::to_string(args.tab)));
    };
    co_return co_await run(std::move(context), "tab_focus", to_json(args), args.tab, std::move(body));
}

}  // namespace tavelin::mcp

// The navigation tools and the steps they share with tab_open.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/url.h"
#include "core/mcp/args.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"

// Closures are named before they are awaited: g++ 12 destroys one written
// inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

std::string navigating(TabId tab, std::string_view url)
{
    return "navigating tab " + std::to_string(tab) + " to " + std::string(url);
}

// Returns the signed value of `value` when it is an integer that fits.
std::optional<std::int64_t> signed_integer(const nlohmann::json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace

base::Task<Outcome<void>> McpService::confirm_navigation(RequestContext context, std::optional<TabId> tab,
                                                         std::string target, std::optional<std::string> current) const
{
    if (current && origin_of(*current) == origin_of(target))
        co_return Outcome<void>{};
    if (!policy().confirm_cross_site_navigation)
        co_return Outcome<void>{};
    std::string summary = "Open " + origin_of(target);
    co_return co_await approve(std::move(context), tab, types::ApprovalKind::Navigate, std::move(target),
                               std::move(summary));
}

base::Task<Outcome<void>> McpService::check_routine_landing(TabId tab) const
{
    if (routine_limit().state != RoutineLimit::State::limited)
        co_return Outcome<void>{};
    CO_TRY(auto tree, co_await cdp(tab, "Page.getFrameTree", nlohmann::ordered_json::object()));
    const nlohmann::json* url = nullptr;
    if (auto at = nlohmann::json::json_pointer("/frameTree/frame/url"); tree.contains(at))
        url = &tree[at];
    std::string landed = url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
    auto allowed = check_routine_site(landed);
    if (allowed)
        co_return Outcome<void>{};
    // The navigation has been sent and cannot be taken back; stopping the
    // load keeps the agent from acting on the other site.
    (void)co_await cdp(tab, "Page.stopLoading", nlohmann::ordered_json::object());
    co_return tl::unexpected(
        Failure::Denied("The page went on to another site and tavelin stopped there. " + allowed.error().text));
}

base::Task<Outcome<Contents>> McpService::history_step(RequestContext context, TabId tab, int step) const
{
    CO_TRY(auto info, co_await allowed_tab(tab));
    CO_TRY(auto history, co_await cdp(tab, "Page.getNavigationHistory", nlohmann::ordered_json::object()));

    std::int64_t current = 0;
    if (history.is_object())
        if (auto found = history.find("currentIndex"); found != history.end())
            current = signed_integer(*found).value_or(0);
    Failure no_entry =
        Failure::Error(std::string("no ") + (step < 0 ? "previous" : "next") + " page in this tab's history");
    // Indices near the ends of int64 cannot name an entry; refuse rather than wrap.
    if ((step < 0 && current < std::numeric_limits<std::int64_t>::min() - step) ||
        (step > 0 && current > std::numeric_limits<std::int64_t>::max() - step))
        co_return tl::unexpected(std::move(no_entry));
    std::int64_t index = current + step;
    if (index < 0)
        co_return tl::unexpected(std::move(no_entry));
    auto pointer = nlohmann::json::json_pointer("/entries/" + std::to_string(index));
    if (!history.contains(pointer))
        co_return tl::unexpected(std::move(no_entry));
    const nlohmann::json& entry = history[pointer];
    std::string url;
    nlohmann::json entry_id;  // null when the entry has no id
    if (entry.is_object()) {
        if (auto found = entry.find("url"); found != entry.end() && found->is_string())
            url = found->get<std::string>();
        if (auto found = entry.find("id"); found != entry.end())
            entry_id = *found;
    }

    // A history entry is held to the rules of a new URL, so the agent cannot
    // step back onto a page it could not open.
    CO_TRY(check_target(url));
    CO_TRY(co_await confirm_navigation(std::move(context), tab, url, info.url));
    nlohmann::ordered_json params = {{"entryId", std::move(entry_id)}};
    CO_TRY(co_await cdp(tab, "Page.navigateToHistoryEntry", std::move(params)));
    // The engine's entry keeps the user name and password the user typed.
    const auto parsed = base::parse_url(url);
    co_return contents_of(ContentItem::of_text(navigating(tab, parsed ? parsed->href_without_credentials() : url)));
}

base::Task<ToolResult> McpService::navigate(RequestContext context, NavigateArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(auto info, co_await allowed_tab(args.tab));
        CO_TRY(check_target(args.url));
        CO_TRY(co_await confirm_navigation(context, args.tab, args.url, info.url));
        // The checks trim the URL; the browser gets it as the agent wrote it.
        nlohmann::ordered_json params = {{"url", args.url}};
        CO_TRY(auto answer, co_await cdp(args.tab, "Page.navigate", std::move(params)));
        if (answer.is_object())
            if (auto error = answer.find("errorText"); error != answer.end() && error->is_string())
                co_return tl::unexpected(Failure::Error("navigation failed: " + error->get<std::string>()));
        CO_TRY(co_await check_routine_landing(args.tab));
        co_return contents_of(ContentItem::of_text(navigating(args.tab, args.url)));
    };
    co_return co_await run(std::move(context), "navigate", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::go_back(RequestContext context, TabArgs args) const
{
    Body body = [this, context, args]() { return history_step(context, args.tab, -1); };
    co_return co_await run(std::move(context), "go_back", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::go_forward(RequestContext context, TabArgs args) const
{
    Body body = [this, context, args]() { return history_step(context, args.tab, +1); };
    co_return co_await run(std::move(context), "go_forward", to_json(args), args.tab, std::move(body));
}

}  // namespace tavelin::mcp

// The click tool: one mouse move, press and release at an element's centre,
// after finding out what the click lands on, where it leads in a routine run
// and whether it needs the user's consent.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/mcp/args.h"
#include "core/mcp/element.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"

// Closures and parameters are named before they are awaited: g++ 12 destroys
// one written inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Moves, presses and releases the left button at the point, stopping at the
// first event that fails.
base::Task<Outcome<void>> mouse(const McpService& service, TabId tab, const ClickPoint& point)
{
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        ordered_json params = ordered_json::object();
        params["type"] = type;
        params["x"] = point.x;
        params["y"] = point.y;
        if (std::string_view(type) != "mouseMoved") {
            params["button"] = "left";
            params["clickCount"] = 1;
        }
        CO_TRY(co_await service.cdp(tab, "Input.dispatchMouseEvent", std::move(params)));
    }
    co_return Outcome<void>{};
}

}  // namespace

base::Task<ToolResult> McpService::click(RequestContext context, ClickArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        const TabId tab = args.tab;
        CO_TRY(auto info, co_await allowed_tab(tab));
        CO_TRY(auto target, element(*this, tab, args.ref));
        const std::int64_t node = target.backend_node_id;

        CO_TRY(auto first, co_await click_point(*this, tab, node));
        // The node on top is the one that really receives the click.
        CO_TRY(co_await check_click_destination(*this, tab, first.hit.value_or(node)));

        std::optional<types::ApprovalKind> kind = classify_click(target.role, target.name);
        if (!kind && co_await click_submits_form(*this, tab, node))
            kind = types::ApprovalKind::SubmitForm;
        std::string summary = "Click " + target.role + " \"" + label(target.name) + "\" on " + origin_of(info.url);
        // The target's own kind wins over what covers it.
        if (auto risk = co_await landing_risk(*this, tab, node, first)) {
            summary += "; " + risk->remark;
            if (!kind)
                kind = risk->kind;
        }

        ClickPoint point = first;
        if (kind) {
            CO_TRY(co_await approve(context, tab, *kind, info.url, summary));
            // The page may have changed while the user was asked.
            CO_TRY(auto again, co_await click_point(*this, tab, node));
            if (first.hit && again.hit != first.hit)
                co_return tl::unexpected(Failure::Error("the page changed while the user was asked, so tavelin did "
                                                        "not click; take a new snapshot and try again"));
            point = again;
        }

        CO_TRY(co_await mouse(*this, tab, point));
        co_return contents_of(ContentItem::of_text("clicked " + target.role + " \"" + target.name + "\""));
    };
    nlohmann::ordered_json audit_args = to_json(args);
    co_return co_await run(std::move(context), "click", std::move(audit_args), args.tab, std::move(body));
}

}  // namespace tavelin::mcp

// The snapshot tool: the tab's accessibility outline, with references that
// the element tools take.

#include <utility>

#include <nlohmann/json.hpp>

#include "core/mcp/args.h"
#include "core/mcp/credential_guard.h"
#include "core/mcp/service.h"
#include "core/mcp/snapshot.h"

namespace tavelin::mcp {

base::Task<ToolResult> McpService::snapshot(RequestContext context, TabArgs args) const
{
    TabId tab = args.tab;
    Body body = [this, tab]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(tab));

        // An outline must never show a credential field without its
        // redaction, so a page the guard cannot read is not described.
        WorldCache world;
        CredentialScan scan = co_await scan_credentials(*this, tab, world);
        if (scan.kind == CredentialScan::Kind::cannot_tell)
            co_return tl::unexpected(
                Failure::Denied("tavelin could not check which fields on this page hold filled credentials, so it "
                                "will not describe the page. Try again, or navigate away first."));

        // The answer can run to many megabytes, mostly members the outline
        // never shows: its text is rendered as it is read, on the blocking
        // pool with the command, rather than parsed whole by cdp() on a
        // worker. Failures read as cdp's do.
        auto fetch = [driver = driver_handle(), tab, filled = std::move(scan.fields)]() -> Outcome<AxOutline> {
            auto answer = driver->cdp(tab, "Accessibility.getFullAXTree", "{}");
            if (!answer)
                return tl::unexpected(Failure::from(answer.error()));
            auto outline = render_ax_tree_text(*answer, snapshot_limit, filled);
            if (!outline)
                return tl::unexpected(Failure::Error("bad CDP response: " + outline.error().message));
            return std::move(*outline);
        };
        CO_TRY(auto rendered, co_await blocking(std::move(fetch)));
        CO_TRY(AxOutline outline, std::move(rendered));
        set_element_refs(tab, std::move(outline.refs));
        co_return contents_of(ContentItem::of_text(std::move(outline.text)));
    };
    co_return co_await run(std::move(context), "snapshot", to_json(args), tab, std::move(body));
}

}  // namespace tavelin::mcp

#pragma once
// Element targeting and the page probes of the click machinery: a snapshot
// ref turned back into its element, page functions run on remote objects,
// short-lived handles in an isolated "tavelin-click" world, the point a click
// lands on, and the checks of what a click would submit, reach or open. The
// sign-in form check lives here too.
//
// Threads: `element` may be called from any thread. Every other function is
// a coroutine to be awaited on the core runtime; each sends its DevTools
// commands one at a time through `McpService::cdp`, so none blocks a worker.
// No lock is held across an await.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/runtime.h"
#include "core/mcp/element_ref.h"
#include "core/mcp/failure.h"
#include "core/mcp/service.h"
#include "core/types/types.h"

namespace tavelin::mcp {

// The object groups and the isolated world the probes use.
inline constexpr std::string_view click_group = "tavelin-click";
inline constexpr std::string_view login_group = "tavelin-login";

// The centre of an element's content box, in CSS pixels of the viewport.
struct ElementCenter {
    double x = 0;
    double y = 0;

    friend bool operator==(const ElementCenter&, const ElementCenter&) = default;
};

// Where a click on an element lands: its centre rounded down (whole numbers,
// viewport coordinates) and the backend node id on top at that point, none
// when the hit test could not find out.
struct ClickPoint {
    double x = 0;
    double y = 0;
    std::optional<std::int64_t> hit;

    friend bool operator==(const ClickPoint&, const ClickPoint&) = default;
};

// Returns a copy of what `ref` (compared byte for byte) stood for in the
// tab's latest snapshot, or Error "unknown element ref {quoted ref} for tab
// {tab}; call snapshot first". Any thread; holds the table's lock only while
// it copies.
[[nodiscard]] Outcome<ElementRef> element(const McpService& service, TabId tab, std::string_view ref);

// Runs `function` (a JavaScript function text) on the remote object, with
// each argument passed by value, awaiting a returned promise. Returns the
// function's value (null when there is none), Error "page script failed" when
// it threw or its promise was rejected, or the cdp failure unchanged. Text an
// agent supplies may enter only through `arguments`, never `function`.
base::Task<Outcome<nlohmann::json>> call_on(const McpService& service, TabId tab, std::string object_id,
                                            std::string function, std::vector<nlohmann::json> arguments);

// Creates a new isolated world "tavelin-click" in the tab's main frame and
// returns its execution context id; Error "no isolated world" when the
// answer has none, else the main_frame or cdp failure.
base::Task<Outcome<std::int64_t>> click_world(const McpService& service, TabId tab);

// Returns the remote object id of the node in `context`, in the group
// "tavelin-click"; Error "the element is no longer in the page" when the
// answer has none, else the cdp failure.
base::Task<Outcome<std::string>> click_object(const McpService& service, TabId tab, std::int64_t backend_node_id,
                                              std::int64_t context);

// Releases the group "tavelin-click"; the outcome is ignored.
base::Task<void> release_click_objects(const McpService& service, TabId tab);

// Scrolls the node into view (a failed scroll is ignored) and returns the
// centre of its content box; Error "element has no box (hidden or detached)"
// when it has no content quad, else the cdp failure.
base::Task<Outcome<ElementCenter>> element_center(const McpService& service, TabId tab, std::int64_t backend_node_id);

// Returns the rounded-down centre and the node on top there; only the
// failures of element_center come back (a failed hit test leaves `hit` none).
base::Task<Outcome<ClickPoint>> click_point(const McpService& service, TabId tab, std::int64_t backend_node_id);

// Returns true when clicking the node would submit a form, and also when
// that cannot be found out. Never fails.
base::Task<bool> click_submits_form(const McpService& service, TabId tab, std::int64_t backend_node_id);

// Returns true when a click landing on `hit_node` reaches `target_node`
// (the hit node is the target or lies inside it, shadow trees included);
// false also when that cannot be found out. Never fails.
base::Task<bool> click_reaches(const McpService& service, TabId tab, std::int64_t target_node, std::int64_t hit_node);

// Returns whether the remote object has a "submit" event listener, or Error
// "could not inspect the sign-in form".
base::Task<Outcome<bool>> has_submit_listener(const McpService& service, TabId tab, std::string object_id);

// The refusal of a sign-in form that would send the password in the page
// address; the sign-in tool's filler gives it too.
inline constexpr std::string_view sign_in_get_refusal =
    "This sign-in form would send the password in the page address. Wait for the page to finish loading and try "
    "again, or sign in manually.";

// Passes unless the password field's form would put the password into the
// page address: a GET form (or a submit control with formmethod get) that no
// "submit" listener on the form, its ancestors, the document or the window
// handles is Denied with the sign-in refusal; anything it cannot inspect is
// Error "could not inspect the sign-in form". `context` is the caller's
// isolated world; the objects made stay in the group "tavelin-login".
base::Task<Outcome<void>> check_submission(const McpService& service, TabId tab, std::int64_t context,
                                           std::int64_t password_node);

// In a routine run limited to sites, refuses a click on `node` that leads to
// a page outside them; passes at once in every other session. A destination
// it cannot read is Denied.
base::Task<Outcome<void>> check_click_destination(const McpService& service, TabId tab, std::int64_t node);

// What a click at `point` on the target lands on, when that is a risk: the
// remark for the summary and the kind of approval it needs.
struct LandingRisk {
    std::string remark;
    types::ApprovalKind kind = types::ApprovalKind::Other;

    friend bool operator==(const LandingRisk&, const LandingRisk&) = default;
};

// Returns none when the click reaches the target or lands on a harmless
// listed element; otherwise the remark and kind (the hit test failed, an
// unlisted element covers the target, or a listed risky one does).
base::Task<std::optional<LandingRisk>> landing_risk(const McpService& service, TabId tab, std::int64_t target_node,
                                                    const ClickPoint& point);

}  // namespace tavelin::mcp

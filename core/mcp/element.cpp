// Element targeting and the page probes of the click and sign-in checks.

#include "core/mcp/element.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/mcp/devtools_json.h"
#include "core/mcp/page_scripts_click.h"
#include "core/mcp/policy.h"
#include "core/mcp/snapshot.h"

// Command parameters are built in named variables before they are awaited:
// g++ 12 destroys a braced temporary inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view script_failed = "page script failed";
constexpr std::string_view no_box = "element has no box (hidden or detached)";
constexpr std::string_view sign_in_uninspectable = "could not inspect the sign-in form";

// Returns the array index a property name stands for: digits only, with an
// optional leading "+", within 64 bits.
std::optional<std::uint64_t> array_index(std::string_view name)
{
    if (!name.empty() && name.front() == '+')
        name.remove_prefix(1);
    if (name.empty())
        return std::nullopt;
    std::uint64_t index = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        index = index * 10 + digit;
    }
    return index;
}

// Sends "Runtime.callFunctionOn" and returns the value the function gave
// (null when the answer has none), or Error "page script failed" when it threw.
base::Task<Outcome<json>> call_function(const McpService& service, TabId tab, std::string object_id,
                                        std::string function, json arguments, bool await_promise)
{
    ordered_json params = ordered_json::object();
    params["objectId"] = std::move(object_id);
    params["functionDeclaration"] = std::move(function);
    params["arguments"] = std::move(arguments);
    params["returnByValue"] = true;
    if (await_promise)
        params["awaitPromise"] = true;
    CO_TRY(auto answer, co_await service.cdp(tab, "Runtime.callFunctionOn", std::move(params)));
    if (answer.contains("exceptionDetails"))
        co_return tl::unexpected(Failure::Error(std::string(script_failed)));
    const json::json_pointer at("/result/value");
    co_return answer.contains(at) ? answer.at(at) : json(nullptr);
}

// A new world, the nodes' objects in it (the argument's first) and one page
// function run on the receiver's object.
base::Task<Outcome<json>> click_unit(const McpService& service, TabId tab, std::int64_t receiver, std::string function,
                                     std::optional<std::int64_t> argument)
{
    CO_TRY(auto context, co_await click_world(service, tab));
    json arguments = json::array();
    if (argument) {
        CO_TRY(auto object, co_await click_object(service, tab, *argument, context));
        json passed = json::object();
        passed["objectId"] = std::move(object);
        arguments.push_back(std::move(passed));
    }
    CO_TRY(auto object, co_await click_object(service, tab, receiver, context));
    // A check without an argument node is an ordinary call_on; the reach
    // check passes its target as an object and needs no promise.
    co_return co_await call_function(service, tab, std::move(object), std::move(function), std::move(arguments),
                                     !argument.has_value());
}

// Runs one check's page function on `receiver` in a new "tavelin-click"
// world, passing `argument`'s object when given, and releases the group
// whatever the outcome.
base::Task<Outcome<json>> click_check(const McpService& service, TabId tab, std::int64_t receiver, std::string function,
                                      std::optional<std::int64_t> argument = std::nullopt)
{
    auto value = co_await click_unit(service, tab, receiver, std::move(function), argument);
    co_await release_click_objects(service, tab);
    co_return value;
}

// Resolves a node in the page's main world and asks for its submit listeners.
base::Task<Outcome<bool>> node_has_submit_listener(const McpService& service, TabId tab, std::int64_t backend_node_id)
{
    ordered_json params = ordered_json::object();
    params["backendNodeId"] = backend_node_id;
    params["objectGroup"] = login_group;
    auto resolved = co_await service.cdp(tab, "DOM.resolveNode", std::move(params));
    if (!resolved)
        co_return tl::unexpected(Failure::Error(std::string(sign_in_uninspectable)));
    auto object = text_at(*resolved, "/object/objectId");
    if (!object)
        co_return tl::unexpected(Failure::Error(std::string(sign_in_uninspectable)));
    co_return co_await has_submit_listener(service, tab, std::move(*object));
}

}  // namespace

Outcome<ElementRef> element(const McpService& service, TabId tab, std::string_view ref)
{
    if (auto found = service.element_ref(tab, ref))
        return std::move(*found);
    return tl::unexpected(Failure::Error("unknown element ref " + quoted(ref) + " for tab " + std::to_string(tab) +
                                         "; call snapshot first"));
}

base::Task<Outcome<json>> call_on(const McpService& service, TabId tab, std::string object_id, std::string function,
                                  std::vector<json> arguments)
{
    json passed = json::array();
    for (json& argument : arguments)
        passed.push_back(json{{"value", std::move(argument)}});
    co_return co_await call_function(service, tab, std::move(object_id), std::move(function), std::move(passed), true);
}

base::Task<Outcome<std::int64_t>> click_world(const McpService& service, TabId tab)
{
    CO_TRY(auto frame, co_await service.main_frame(tab));
    ordered_json params = ordered_json::object();
    params["frameId"] = frame.id;
    params["worldName"] = click_group;
    CO_TRY(auto answer, co_await service.cdp(tab, "Page.createIsolatedWorld", std::move(params)));
    auto context = integer_at(answer, "/executionContextId");
    if (!context)
        co_return tl::unexpected(Failure::Error("no isolated world"));
    co_return *context;
}

base::Task<Outcome<std::string>> click_object(const McpService& service, TabId tab, std::int64_t backend_node_id,
                                              std::int64_t context)
{
    ordered_json params = ordered_json::object();
    params["backendNodeId"] = backend_node_id;
    params["executionContextId"] = context;
    params["objectGroup"] = click_group;
    CO_TRY(auto answer, co_await service.cdp(tab, "DOM.resolveNode", std::move(params)));
    auto object = text_at(answer, "/object/objectId");
    if (!object)
        co_return tl::unexpected(Failure::Error("the element is no longer in the page"));
    co_return std::move(*object);
}

base::Task<void> release_click_objects(const McpService& service, TabId tab)
{
    ordered_json params = ordered_json::object();
    params["objectGroup"] = click_group;
    // A failed release leaves the objects to the page's next navigation.
    (void)co_await service.cdp(tab, "Runtime.releaseObjectGroup", std::move(params));
}

base::Task<Outcome<ElementCenter>> element_center(const McpService& service, TabId tab, std::int64_t backend_node_id)
{
    ordered_json scroll = ordered_json::object();
    scroll["backendNodeId"] = backend_node_id;
    // The box model and the hit test still decide when the scroll fails.
    (void)co_await service.cdp(tab, "DOM.scrollIntoViewIfNeeded", std::move(scroll));

    ordered_json params = ordered_json::object();
    params["backendNodeId"] = backend_node_id;
    auto answer = co_await service.cdp(tab, "DOM.getBoxModel", std::move(params));
    // Chromium answers an element that is not rendered with an error, not an
    // empty quad.
    if (!answer && answer.error().text.find("Could not compute box model") != std::string::npos)
        co_return tl::unexpected(Failure::Error(std::string(no_box)));
    CO_TRY(json box, std::move(answer));
    std::vector<double> quad;
    const json::json_pointer at("/model/content");
    if (box.contains(at) && box.at(at).is_array())
        for (const json& value : box.at(at))
            if (value.is_number())
                quad.push_back(value.get<double>());
    if (quad.size() < 8)
        co_return tl::unexpected(Failure::Error(std::string(no_box)));
    co_return ElementCenter{
        .x = (quad[0] + quad[2] + quad[4] + quad[6]) * 0.25,
        .y = (quad[1] + quad[3] + quad[5] + quad[7]) * 0.25,
    };
}

base::Task<Outcome<ClickPoint>> click_point(const McpService& service, TabId tab, std::int64_t backend_node_id)
{
    CO_TRY(auto center, co_await element_center(service, tab, backend_node_id));
    ClickPoint point{.x = std::floor(center.x), .y = std::floor(center.y), .hit = std::nullopt};

    // The hit test works in page coordinates; the mouse events later use the
    // viewport's. Anything missing leaves `hit` none, which makes a click ask.
    auto metrics = co_await service.cdp(tab, "Page.getLayoutMetrics", ordered_json::object());
    if (!metrics)
        co_return point;
    auto page_x = number_at(*metrics, "/cssVisualViewport/pageX");
    auto page_y = number_at(*metrics, "/cssVisualViewport/pageY");
    if (!page_x || !page_y)
        co_return point;
    const double x = std::floor(*page_x + point.x);
    const double y = std::floor(*page_y + point.y);
    constexpr double limit = 9.2e18;
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > limit || std::abs(y) > limit)
        co_return point;
    ordered_json params = ordered_json::object();
    params["x"] = static_cast<std::int64_t>(x);
    params["y"] = static_cast<std::int64_t>(y);
    auto located = co_await service.cdp(tab, "DOM.getNodeForLocation", std::move(params));
    if (located)
        point.hit = integer_at(*located, "/backendNodeId");
    co_return point;
}

base::Task<bool> click_submits_form(const McpService& service, TabId tab, std::int64_t backend_node_id)
{
    auto value = co_await click_check(service, tab, backend_node_id, page_scripts::submitter());
    // A click whose effect cannot be checked counts as a form submission.
    if (value && value->is_boolean())
        co_return value->get<bool>();
    co_return true;
}

base::Task<bool> click_reaches(const McpService& service, TabId tab, std::int64_t target_node, std::int64_t hit_node)
{
    auto reaches = co_await click_check(service, tab, hit_node, page_scripts::reach(), target_node);
    co_return reaches&&* reaches == json(true);
}

base::Task<Outcome<bool>> has_submit_listener(const McpService& service, TabId tab, std::string object_id)
{
    ordered_json params = ordered_json::object();
    params["objectId"] = std::move(object_id);
    auto answer = co_await service.cdp(tab, "DOMDebugger.getEventListeners", std::move(params));
    // The DevTools text is dropped: the sign-in tool words this for the agent.
    if (!answer || !answer->contains("listeners") || !(*answer)["listeners"].is_array())
        co_return tl::unexpected(Failure::Error(std::string(sign_in_uninspectable)));
    for (const json& listener : (*answer)["listeners"])
        if (listener.is_object() && listener.contains("type") && listener["type"] == "submit")
            co_return true;
    co_return false;
}

base::Task<Outcome<void>> check_submission(const McpService& service, TabId tab, std::int64_t context,
                                           std::int64_t password_node)
{
    const auto uninspectable = [] { return tl::unexpected(Failure::Error(std::string(sign_in_uninspectable))); };

    ordered_json resolve = ordered_json::object();
    resolve["backendNodeId"] = password_node;
    resolve["executionContextId"] = context;
    resolve["objectGroup"] = login_group;
    auto resolved = co_await service.cdp(tab, "DOM.resolveNode", std::move(resolve));
    if (!resolved)
        co_return uninspectable();
    auto field = text_at(*resolved, "/object/objectId");
    if (!field)
        co_return uninspectable();

    ordered_json path_call = ordered_json::object();
    path_call["objectId"] = *field;
    path_call["functionDeclaration"] = page_scripts::get_form_path();
    path_call["returnByValue"] = false;
    path_call["objectGroup"] = login_group;
    auto path_answer = co_await service.cdp(tab, "Runtime.callFunctionOn", std::move(path_call));
    if (!path_answer || path_answer->contains("exceptionDetails"))
        co_return uninspectable();
    // No form, or one that does not submit with GET.
    if (text_at(*path_answer, "/result/subtype") == "null")
        co_return Outcome<void>{};
    auto path_object = text_at(*path_answer, "/result/objectId");
    if (!path_object)
        co_return uninspectable();

    ordered_json properties_params = ordered_json::object();
    properties_params["objectId"] = *path_object;
    properties_params["ownProperties"] = true;
    auto properties = co_await service.cdp(tab, "Runtime.getProperties", std::move(properties_params));
    if (!properties || !properties->contains("result") || !(*properties)["result"].is_array())
        co_return uninspectable();
    std::vector<std::pair<std::uint64_t, std::string>> nodes;
    for (const json& entry : (*properties)["result"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            continue;
        auto index = array_index(entry["name"].get<std::string>());
        if (!index)
            continue;
        auto object = text_at(entry, "/value/objectId");
        if (!object)
            co_return uninspectable();
        nodes.emplace_back(*index, std::move(*object));
    }
    std::sort(nodes.begin(), nodes.end());

    bool ends_at_document = false;
    for (auto& [index, object] : nodes) {
        ordered_json describe = ordered_json::object();
        describe["objectId"] = std::move(object);
        auto described = co_await service.cdp(tab, "DOM.describeNode", std::move(describe));
        if (!described)
            co_return uninspectable();
        auto backend = integer_at(*described, "/node/backendNodeId");
        if (!backend)
            co_return uninspectable();
        ends_at_document = integer_at(*described, "/node/nodeType") == 9;
        CO_TRY(auto listens, co_await node_has_submit_listener(service, tab, *backend));
        if (listens)
            co_return Outcome<void>{};
    }

    // A form in a shadow root never reaches the document, so the window's
    // listeners are not asked about it.
    if (ends_at_document) {
        ordered_json window = ordered_json::object();
        window["expression"] = "window";
        window["objectGroup"] = login_group;
        window["returnByValue"] = false;
        auto evaluated = co_await service.cdp(tab, "Runtime.evaluate", std::move(window));
        if (!evaluated)
            co_return uninspectable();
        auto object = text_at(*evaluated, "/result/objectId");
        if (!object)
            co_return uninspectable();
        CO_TRY(auto listens, co_await has_submit_listener(service, tab, std::move(*object)));
        if (listens)
            co_return Outcome<void>{};
    }
    co_return tl::unexpected(Failure::Denied(std::string(sign_in_get_refusal)));
}

base::Task<Outcome<void>> check_click_destination(const McpService& service, TabId tab, std::int64_t node)
{
    if (service.routine_limit().state != RoutineLimit::State::limited)
        co_return Outcome<void>{};
    auto destination = co_await click_check(service, tab, node, page_scripts::destination());
    if (!destination || !(destination->is_null() || destination->is_string()))
        co_return tl::unexpected(Failure::Denied(
            "tavelin could not check where this click leads, and this routine may only use some sites"));
    if (destination->is_null())
        co_return Outcome<void>{};
    const std::string url = destination->get<std::string>();
    // A script URL or a blank page keeps the routine where it is.
    if (!is_openable(url) || url == "about:blank")
        co_return Outcome<void>{};
    co_return service.check_routine_site(url);
}

base::Task<std::optional<LandingRisk>> landing_risk(const McpService& service, TabId tab, std::int64_t target_node,
                                                    const ClickPoint& point)
{
    using types::ApprovalKind;
    if (!point.hit)
        co_return LandingRisk{"tavelin could not tell what the click lands on", ApprovalKind::Other};
    const std::int64_t hit = *point.hit;
    if (hit == target_node)
        co_return std::nullopt;
    if (co_await click_reaches(service, tab, target_node, hit))
        co_return std::nullopt;

    // A ref is "e" and the backend node id, so the covering element's ref
    // is known from the id alone.
    // Appended, not "e" + a temporary: g++ 12 takes that for an overlapping copy (-Wrestrict).
    std::string ref = "e";
    ref += std::to_string(hit);
    auto covering = service.element_ref(tab, ref);
    if (!covering || covering->backend_node_id != hit)
        co_return LandingRisk{"the click lands on another element that covers it", ApprovalKind::Other};
    std::string remark = "the click lands on " + covering->role + " \"" + label(covering->name) + "\", which covers it";
    if (auto kind = classify_click(covering->role, covering->name))
        co_return LandingRisk{std::move(remark), *kind};
    if (co_await click_submits_form(service, tab, hit))
        co_return LandingRisk{std::move(remark), ApprovalKind::SubmitForm};
    co_return std::nullopt;
}

}  // namespace tavelin::mcp

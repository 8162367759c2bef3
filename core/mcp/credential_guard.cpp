/*
 * Decides whether a tab's page may still show credentials that were filled in, and refuses an
 * activity if so. refuse_if_holding_credentials asks scan_credentials, which reads the tab's
 * record, finds or creates a script world for the current document, and has
 * collect_credential_fields run a page script there and turn its results into backend node ids.
 * The caller's WorldCache carries the world from one scan to the next, and remote objects share
 * one named group that is released after collection. A step that fails or answers in an unexpected
 * shape ends as CannotTell, which refuses just as a held credential does.
 */
#include "core/mcp/credential_guard.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/mcp/devtools_json.h"
#include "core/mcp/page_scripts_click.h"
#include "core/mcp/service.h"

// Command parameters and results are named before they are awaited or
// returned: g++ 12 destroys a braced temporary inside a co_await expression
// twice.

namespace tavelin::mcp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Called in the sign-in world with its global object as receiver: an array
// of `holds` and then every input that may hold a credential, each once in
// the order first found. Only the main document is searched, so inputs in
// frames and shadow trees are found only when the sign-in tool recorded them.
constexpr std::string_view field_collector_body = R"js(
  const input = HTMLInputElement.prototype;
  const textTypes = ['text', 'email', 'tel', 'number', 'password', 'search', 'url'];
  const isInput = (el) => el instanceof HTMLInputElement;
  const isTextField = (el) => isInput(el) && textTypes.includes(get(input, 'type', el));
  const found = [];
  const seen = new Set();
  const add = (el) => {
    if (seen.has(el)) return;
    seen.add(el);
    found.push(el);
  };
  const addEach = (list, proto, keep) => {
    const count = get(proto, 'length', list);
    for (let i = 0; i < count; i++) {
      const el = call(proto, 'item', list, i);
      if (keep(el)) add(el);
    }
  };
  const inDocument = (node) =>
    get(Node.prototype, 'ownerDocument', node) === document && get(Node.prototype, 'isConnected', node);
  let holds = false;
  for (const node of nodes) {
    if (!(node instanceof Node) || !inDocument(node)) continue;
    if (isInput(node)) {
      // A filled input still in the page may show its value however it was
      // changed since, so its presence alone holds.
      holds = true;
      add(node);
    } else if (node instanceof HTMLFormElement) {
      addEach(get(HTMLFormElement.prototype, 'elements', node), HTMLCollection.prototype, isInput);
    }
  }
  addEach(call(Document.prototype, 'querySelectorAll', document, 'input[type=password]'), NodeList.prototype, isInput);
  if (signInDocument === true)
    addEach(call(Document.prototype, 'querySelectorAll', document, 'input'), NodeList.prototype, isTextField);
  for (const el of found)
    if (isTextField(el) && get(input, 'value', el) !== '') holds = true;
  return [holds, ...found];
})js";

// Joins three texts into one function declaration: the brace opened here is closed at the end of
// the body. The helpers go in between because the body uses get and call without defining them.
// The parameter names must match those the body reads.
std::string field_collector()
{
    std::string script = "function (signInDocument, ...nodes) {";
    script += page_scripts::helpers;
    script += field_collector_body;
    return script;
}

// DevTools words a recorded node of an earlier document with these.
constexpr std::string_view gone_messages[] = {"No node with given id", "does not belong to the document"};

// True for the name of an array element: digits only, optionally after a
// "+", within 64 bits.
bool is_element_name(std::string_view name)
{
    // Examples: "7" and "+007" pass, "length" and "+" do not, and neither does
    // "18446744073709551616", which is one above the largest value.
    if (name.starts_with('+'))
        name.remove_prefix(1);
    // The check for an empty name is needed because all_of is true for an empty range.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Leading zeros would distort the length comparison below. For "0" nothing but zeros is found,
    // find_first_not_of returns npos, and min cuts that to the size, leaving an empty name that
    // still counts as a number.
    name.remove_prefix(std::min(name.find_first_not_of('0'), name.size()));
    constexpr std::string_view largest = "18446744073709551615";
    // Digit strings of equal length sort as text in the same order as their numbers, so no
    // conversion that could overflow is needed.
    return name.size() < largest.size() || (name.size() == largest.size() && name <= largest);
}

// A recorded node looked up in the sign-in world.
struct ResolvedNode {
    // The difference decides the scan: a gone node is skipped, while an unknown one makes the
    // whole collection give up.
    enum class State { found, gone, unknown };

    // Starting at unknown means that an early return counts as a doubt unless a line below has
    // proved otherwise.
    State state = State::unknown;
    std::string object_id;  // for found
};

// Resolves the node straight through the driver, since only the DevTools
// message tells a node of an earlier document from a failure.
base::Task<ResolvedNode> resolve_recorded(const McpService& service, TabId tab, std::int64_t node,
                                          std::int64_t context_id)
{
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["backendNodeId"] = node;
    params["executionContextId"] = context_id;
    // Putting the handle in the group lets release_sign_in_objects drop it together with the
    // collector's objects.
    params["objectGroup"] = sign_in_world_name;
    // The closure owns copies of the driver handle, tab and text, so the blocking call does not
    // reach into this coroutine's locals.
    auto resolve = [driver = service.browser_driver(), tab, text = base::to_json_text(params)] {
        return driver->cdp(tab, "DOM.resolveNode", text);
    };
    auto answer = co_await McpService::blocking(std::move(resolve));
    ResolvedNode resolved;
    // The answer has two layers: this one fails when the blocking call itself gave no result, the
    // next when the driver reported an error.
    if (!answer)
        co_return resolved;
    if (!*answer) {
        const types::DriverError& error = answer->error();
        const auto names_gone = [&error](std::string_view message) {
            return error.message.find(message) != std::string::npos;
        };
        // The wording counts only for a DevTools error. "No node with given id found" contains the
        // first phrase and means gone; "Cannot find context with specified id" matches neither and
        // stays unknown, as does a timeout.
        if (error.kind == types::DriverError::Kind::Cdp && std::ranges::any_of(gone_messages, names_gone))
            resolved.state = ResolvedNode::State::gone;
        co_return resolved;
    }
    auto parsed = base::parse_json(**answer, base::DuplicateKeys::keep_last);
    if (!parsed)
        co_return resolved;
    if (auto object = text_at(*parsed, "/object/objectId")) {
        resolved.state = ResolvedNode::State::found;
        resolved.object_id = std::move(*object);
    } else if (text_at(*parsed, "/object/subtype") == "null") {
        // A node of the document being unloaded, not yet collected, is still
        // found but has no object in the new document's world.
        resolved.state = ResolvedNode::State::gone;
    }
    co_return resolved;
}

base::Task<void> release_sign_in_objects(const McpService& service, TabId tab)
{
    ordered_json params = ordered_json::object();
    params["objectGroup"] = sign_in_world_name;
    // A failed release leaves the objects to the document's end.
    (void)co_await service.cdp(tab, "Runtime.releaseObjectGroup", std::move(params));
}

}  // namespace

// The result needs two checks: the command may fail, or it may succeed without a usable id. The
// object id is taken by value so that it lives in the coroutine frame across the await.
base::Task<Outcome<std::optional<std::int64_t>>> backend_node_of(const McpService& service, TabId tab,
                                                                 std::string object_id)
{
    ordered_json describe = ordered_json::object();
    describe["objectId"] = std::move(object_id);
    CO_TRY(auto described, co_await service.cdp(tab, "DOM.describeNode", std::move(describe)));
    co_return integer_at(described, "/node/backendNodeId");
}

// Makes a world at each call and knows nothing of the cache; scan_credentials decides when a new
// one is needed.
base::Task<Outcome<std::int64_t>> isolated_world(const McpService& service, types::TabId tab, std::string frame_id)
{
    ordered_json params = ordered_json::object();
    params["frameId"] = std::move(frame_id);
    params["worldName"] = sign_in_world_name;
    CO_TRY(auto answer, co_await service.cdp(tab, "Page.createIsolatedWorld", std::move(params)));
    auto context = integer_at(answer, "/executionContextId");
    if (!context)
        co_return tl::unexpected(Failure::Error("could not inspect the sign-in form"));
    co_return *context;
}

// Works in three rounds: resolve the recorded nodes to handles, call the page script with them,
// then list the returned array and ask for the backend id of each element. An empty result stands
// for a doubt, whereas an empty field list with holds false is a real answer.
base::Task<std::optional<CredentialFields>> collect_credential_fields(const McpService& service, types::TabId tab,
                                                                      std::int64_t context_id,
                                                                      std::vector<std::int64_t> filled,
                                                                      SignInDocument document)
{
    // The order matches the script's parameters: the flag first, then the nodes as the rest
    // arguments.
    json arguments = json::array();
    json flag = json::object();
    flag["value"] = document == SignInDocument::yes;
    arguments.push_back(std::move(flag));
    for (std::int64_t node : filled) {
        // The handles are made in the same world the script runs in, because DevTools does not
        // accept arguments that belong to another one.
        ResolvedNode resolved = co_await resolve_recorded(service, tab, node, context_id);
        // A node that could not be looked up may still show a value, so going on without it could
        // report a page as empty of credentials.
        if (resolved.state == ResolvedNode::State::unknown)
            co_return std::nullopt;
        if (resolved.state == ResolvedNode::State::gone)
            continue;
        json object = json::object();
        object["objectId"] = std::move(resolved.object_id);
        arguments.push_back(std::move(object));
    }

    ordered_json call = ordered_json::object();
    call["executionContextId"] = context_id;
    call["functionDeclaration"] = field_collector();
    call["arguments"] = std::move(arguments);
    // Returned by value, the elements would lose their identity; a handle to the array lets its
    // items be described one by one.
    call["returnByValue"] = false;
    call["objectGroup"] = sign_in_world_name;
    auto called = co_await service.cdp(tab, "Runtime.callFunctionOn", std::move(call));
    // A script that throws still gives a successful command, marked by exceptionDetails.
    if (!called || called->contains("exceptionDetails"))
        co_return std::nullopt;
    auto array = text_at(*called, "/result/objectId");
    if (!array)
        co_return std::nullopt;

    ordered_json listing = ordered_json::object();
    listing["objectId"] = std::move(*array);
    listing["ownProperties"] = true;
    auto properties = co_await service.cdp(tab, "Runtime.getProperties", std::move(listing));
    if (!properties || !properties->contains("result") || !properties->at("result").is_array())
        co_return std::nullopt;

    // Optional, so that a missing or malformed flag is told apart from a false one.
    std::optional<bool> holds;
    std::vector<std::int64_t> found;
    for (const json& descriptor : properties->at("result")) {
        const std::string name = text_at(descriptor, "/name").value_or("");
        if (name.empty())
            continue;
        // The script returns [holds, ...found], so index 0 is the flag and the fields start at 1.
        if (name == "0") {
            const json::json_pointer at("/value/value");
            if (descriptor.contains(at) && descriptor.at(at).is_boolean())
                holds = descriptor.at(at).get<bool>();
            continue;
        }
        // Drops the array's own "length", which is listed next to the elements.
        if (!is_element_name(name))
            continue;
        auto object = text_at(descriptor, "/value/objectId");
        // Skipping the element instead would leave a field out of the redaction list unnoticed.
        if (!object)
            co_return std::nullopt;
        auto described = co_await backend_node_of(service, tab, std::move(*object));
        if (!described || !*described)
            co_return std::nullopt;
        std::int64_t backend = **described;
        // Two handles can stand for the same node, so repeats are recognised by backend id: 21,
        // 22, 21 becomes {21, 22}.
        if (std::ranges::find(found, backend) == found.end())
            found.push_back(backend);
    }
    if (!holds)
        co_return std::nullopt;
    CredentialFields fields{std::move(found), *holds};
    co_return fields;
}

base::Task<CredentialScan> scan_credentials(const McpService& service, types::TabId tab, WorldCache& cache)
{
    TabFills fills = service.recorded_fills(tab);
    // Either list alone is enough to go on: a recorded sign-in document is scanned even when no
    // filled node is recorded.
    if (fills.filled.empty() && fills.sign_in_documents.empty())
        co_return CredentialScan::NothingRecorded();

    auto frame = co_await service.main_frame(tab);
    if (!frame)
        co_return CredentialScan::CannotTell();
    // A new loader id means a new document, for which the old execution context is no use.
    if (!cache || cache->loader_id != frame->loader_id) {
        auto world = co_await isolated_world(service, tab, frame->id);
        if (!world)
            co_return CredentialScan::CannotTell();
        // Stored only once the world exists. After a failure the cache keeps its old value, whose
        // loader id does not match, so a later scan of this document tries again.
        cache = SignInWorld{frame->loader_id, *world};
    }
    const std::int64_t context_id = cache->context_id;
    // Judged by the document shown now, not by the tab: after navigation to an unrecorded document
    // the script no longer lists every text input, just password inputs and what the recorded
    // nodes lead to.
    const SignInDocument document = std::ranges::find(fills.sign_in_documents, frame->loader_id) !=
                                            fills.sign_in_documents.end()
                                        ? SignInDocument::yes
                                        : SignInDocument::no;

    auto found = co_await collect_credential_fields(service, tab, context_id, std::move(fills.filled), document);
    // Comes before the result is checked, so that handles made by a collection that gave up
    // halfway are released too.
    co_await release_sign_in_objects(service, tab);
    if (!found)
        co_return CredentialScan::CannotTell();
    co_return CredentialScan::Fields(std::move(found->fields), found->holds);
}

base::Task<Outcome<void>> refuse_if_holding_credentials(const McpService& service, types::TabId tab,
                                                        std::string activity, WorldCache& cache)
{
    CredentialScan scan = co_await scan_credentials(service, tab, cache);
    // The kind must be tested along with the flag, because CannotTell also carries holds = false
    // and would otherwise pass.
    if (scan.kind == CredentialScan::Kind::nothing_recorded ||
        (scan.kind == CredentialScan::Kind::fields && !scan.holds))
        co_return Outcome<void>{};
    co_return tl::unexpected(Failure::Denied("This page holds credentials tavelin filled, so " + activity +
                                             " is off. Submit the sign-in form or navigate away first."));
}

}  // namespace tavelin::mcp

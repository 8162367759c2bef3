/*
 * Reads permission requests from an agent and builds the answers. to_prompt() turns a request into
 * a PermissionPrompt, and permission_answer() turns the decision on it into the reply. Apart from
 * that path, allows_tavelin_tools() judges a list of servers, and tavelin_tool_allow_once() finds
 * the option that allows one call to a tool of the "tavelin" server. Fields of the wrong shape
 * give an empty result, not an exception.
 */
#include "core/acp/permissions.h"

#include "core/acp/json_fields.h"

namespace tavelin::acp {

using nlohmann::json;

namespace {

json selected_answer(const std::string& id)
{
    return json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
}

}  // namespace

bool allows_tavelin_tools(std::optional<AgentKind> kind, const std::vector<McpServerSpec>& servers)
{
    if (kind != AgentKind::Claude)
        return false;
    bool named = false;
    for (const McpServerSpec& server : servers) {
        if (server.name != "tavelin")
            continue;
        // One entry that only bears the name refuses the whole list, even beside a genuine one. A
        // list without the name is refused too, through `named`.
        if (!server.is_tavelin())
            return false;
        named = true;
    }
    return named;
}

json cancelled_answer()
{
    return json{{"outcome", {{"outcome", "cancelled"}}}};
}

std::optional<std::string> tavelin_tool_allow_once(const json& request)
{
    const json* server = nullptr;
    if (const json* call = member(request, "toolCall"))
        if (const json* meta = member(*call, "_meta"))
            if (const json* claude = member(*meta, "claudeCode"))
                server = member(*claude, "mcpServer");
    // value() throws on anything but an object, hence the check before it. A missing field becomes
    // null, which equals neither string.
    if (server == nullptr || !server->is_object() || server->value("name", json()) != "tavelin" ||
        server->value("source", json()) != "dynamic")
        return std::nullopt;
    const json* options = member(request, "options");
    if (options == nullptr || !options->is_array() || options->empty())
        return std::nullopt;
    auto kind_of = [](const json& option) { return option.is_object() ? option.value("kind", json()) : json(); };
    // The request has to offer an allowing option first, otherwise nothing is chosen.
    json first = kind_of(options->front());
    if (first != "allow_once" && first != "allow_always")
        return std::nullopt;
    bool always = false;
    std::optional<std::string> once;
    // allow_always must be on offer but is never the one returned. With allow_always "a" and
    // allow_once "b" the result is "b"; with "b" alone it is empty.
    for (const json& option : *options) {
        json kind = kind_of(option);
        always = always || kind == "allow_always";
        if (!once && kind == "allow_once" && option.value("optionId", json()).is_string())
            once = option["optionId"].get<std::string>();
    }
    if (!always)
        return std::nullopt;
    return once;
}

std::optional<PermissionPrompt> to_prompt(const json& request)
{
    const json* call = member(request, "toolCall");
    const json* options = member(request, "options");
    if (call == nullptr || options == nullptr || !options->is_array())
        return std::nullopt;
    const json* id = member(*call, "toolCallId");
    if (id == nullptr || !id->is_string())
        return std::nullopt;
    PermissionPrompt prompt;
    prompt.tool_call_id = id->get<std::string>();
    if (const json* title = member(*call, "title"); title != nullptr && title->is_string())
        prompt.title = title->get<std::string>();
    // One malformed option or unknown kind rejects the whole request, so a prompt never shows just
    // part of the choices. An empty array still gives a prompt, with no options.
    for (const json& option : *options) {
        const json* option_id = member(option, "optionId");
        const json* name = member(option, "name");
        const json* kind = member(option, "kind");
        if (option_id == nullptr || !option_id->is_string() || name == nullptr || !name->is_string() ||
            kind == nullptr || !kind->is_string())
            return std::nullopt;
        auto permission = permission_kind_from_wire(kind->get<std::string>());
        if (!permission)
            return std::nullopt;
        prompt.options.push_back(
            PermissionChoice{option_id->get<std::string>(), name->get<std::string>(), *permission});
    }
    return prompt;
}

json permission_answer(const PermissionPrompt& prompt, const PermissionDecision& decision)
{
    const auto* selected = std::get_if<PermissionDecision::Selected>(&decision.value);
    if (selected == nullptr)
        return cancelled_answer();
    // Only an id that the prompt offered is sent back; a selection of any other id is answered as
    // cancelled.
    for (const PermissionChoice& choice : prompt.options)
        if (choice.id == selected->option_id)
            return selected_answer(choice.id);
    return cancelled_answer();
}

}  // namespace tavelin::acp

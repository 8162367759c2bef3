/*
 * Turns the agent's JSON list of configuration options into plain structs and answers questions
 * about the model and effort choices among them. Parsing is strict within an item and lenient
 * across the list: one bad field drops its whole option, while the other options survive. The
 * later functions all look up their option through `find_option`, so listing, current value and
 * validation agree on which one serves a selector. Nothing here holds state; the caller keeps the
 * parsed list and passes it in each time.
 */
#include "core/acp/config_options.h"

#include "core/acp/rpc_error.h"

namespace tavelin::acp {

using nlohmann::json;

namespace {

// A missing key and a value of another type give the same none, so callers treat both as a misfit
// of a required field.
std::optional<std::string> text_field(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Absent and null read as none; any other non-text makes the item unfit.
bool optional_text(const json& object, const char* key, std::optional<std::string>& out)
{
    // `out` is written only when text is found, so absent or null leaves the caller's freshly made
    // empty optional as it is.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

std::optional<ConfigValue> read_value(const json& item)
{
    if (!item.is_object())
        return std::nullopt;
    ConfigValue value;
    auto id = text_field(item, "value");
    auto name = text_field(item, "name");
    if (!id || !name || !optional_text(item, "description", value.description))
        return std::nullopt;
    value.value = *id;
    value.name = *name;
    return value;
}

// Checks the fields common to both types first, then branches on `type`; a type other than
// "boolean" or "select" yields none.
std::optional<ConfigOption> read_option(const json& item)
{
    if (!item.is_object())
        return std::nullopt;
    ConfigOption option;
    auto id = text_field(item, "id");
    auto name = text_field(item, "name");
    auto type = text_field(item, "type");
    if (!id || !name || !type || !optional_text(item, "description", option.description) ||
        !optional_text(item, "category", option.category))
        return std::nullopt;
    option.id = *id;
    option.name = *name;
    auto current = item.find("currentValue");
    // The boolean must be present, but its value is not kept: `select` stays false and
    // `current_value` empty.
    if (*type == "boolean")
        return current != item.end() && current->is_boolean() ? std::optional(option) : std::nullopt;
    if (*type != "select" || current == item.end() || !current->is_string())
        return std::nullopt;
    option.select = true;
    option.current_value = current->get<std::string>();
    auto values = item.find("options");
    if (values == item.end() || !values->is_array())
        return std::nullopt;
    for (const json& entry : *values) {
        // The "group" key alone marks a group, so flat values and groups may be mixed in one list.
        // The group's own id is checked but not stored.
        if (entry.is_object() && entry.contains("group")) {
            auto group = entry.find("options");
            if (!text_field(entry, "group") || group == entry.end() || !group->is_array())
                return std::nullopt;
            std::vector<ConfigValue> members;
            for (const json& member : *group) {
                auto value = read_value(member);
                // One unfit member rejects the entire option rather than offering a shortened
                // list.
                if (!value)
                    return std::nullopt;
                members.push_back(std::move(*value));
            }
            option.groups.push_back(std::move(members));
        } else {
            auto value = read_value(entry);
            if (!value)
                return std::nullopt;
            option.values.push_back(std::move(*value));
        }
    }
    return option;
}

std::string_view category_of(Selector selector)
{
    return selector == Selector::Model ? "model" : "thought_level";
}

}  // namespace

std::optional<std::vector<ConfigOption>> read_config_options(const json& list)
{
    if (!list.is_array())
        return std::nullopt;
    std::vector<ConfigOption> options;
    // List order is kept because `find_option` takes the first match. An empty array gives an
    // empty vector, not none.
    for (const json& item : list)
        if (auto option = read_option(item))
            options.push_back(std::move(*option));
    return options;
}

std::string selector_name(Selector selector)
{
    return selector == Selector::Model ? "model" : "effort";
}

// The pointer refers into `options`, so it holds only while that vector lives unchanged.
const ConfigOption* find_option(Selector selector, const std::vector<ConfigOption>& options)
{
    // Category wins over id: a select with category "thought_level" is chosen for Effort even if
    // an earlier option has the id "effort".
    for (const ConfigOption& option : options)
        if (option.select && option.category == category_of(selector))
            return &option;
    for (const ConfigOption& option : options)
        if (option.id == selector_name(selector))
            return option.select ? &option : nullptr;
    return nullptr;
}

std::vector<ConfigValue> select_values(const ConfigOption& option)
{
    std::vector<ConfigValue> values = option.values;
    for (const auto& group : option.groups)
        values.insert(values.end(), group.begin(), group.end());
    return values;
}

std::optional<std::string> current_value(Selector selector, const std::vector<ConfigOption>& options)
{
    const ConfigOption* option = find_option(selector, options);
    if (option == nullptr)
        return std::nullopt;
    // Passed on as the agent reported it, without checking that it is among the offered values.
    return option->current_value;
}

std::vector<ModelChoice> available_models(const std::vector<ConfigOption>& options)
{
    std::vector<ModelChoice> models;
    if (const ConfigOption* option = find_option(Selector::Model, options))
        for (ConfigValue& value : select_values(*option))
            models.push_back(ModelChoice{std::move(value.value), std::move(value.name), std::move(value.description)});
    return models;
}

std::vector<std::string> available_efforts(const std::vector<ConfigOption>& options)
{
    std::vector<std::string> efforts;
    if (const ConfigOption* option = find_option(Selector::Effort, options))
        for (ConfigValue& value : select_values(*option))
            efforts.push_back(std::move(value.value));
    return efforts;
}

tl::expected<std::string, AcpError> option_for(Selector selector, const std::vector<ConfigOption>& options,
                                               const std::string& value)
{
    const ConfigOption* option = find_option(selector, options);
    if (option == nullptr)
        return tl::unexpected(
            AcpError::unsupported("this agent does not offer a " + selector_name(selector) + " choice"));
    std::string offered;
    for (const ConfigValue& candidate : select_values(*option)) {
        // Matches the value, not its display name, and exactly. What is returned is the option's
        // id, not the value.
        if (candidate.value == value)
            return option->id;
        // Builds the list for the error message as it searches: values "low" and "high" give "low,
        // high".
        offered += (offered.empty() ? "" : ", ") + candidate.value;
    }
    return tl::unexpected(AcpError::unsupported(selector_name(selector) + " " + debug_quoted(value) +
                                                " is not offered; choose one of: " + offered));
}

}  // namespace tavelin::acp

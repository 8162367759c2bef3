#pragma once
// Internal: the agent's session configuration options, read from ACP, and
// the model and effort choices made through them. Values only; any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/acp/acp.h"
#include "core/acp/session_error.h"

namespace tavelin::acp {

struct ConfigValue {
    std::string value;
    std::string name;
    std::optional<std::string> description;
};

struct ConfigOption {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> category;
    bool select = false;                           // else a boolean option
    std::string current_value;                     // of a select option
    std::vector<ConfigValue> values;               // a flat select
    std::vector<std::vector<ConfigValue>> groups;  // a grouped select, in group order
};

// The options of an ACP `configOptions` list; an item that does not fit ACP
// is skipped. None when `list` is not an array.
std::optional<std::vector<ConfigOption>> read_config_options(const nlohmann::json& list);

enum class Selector { Model, Effort };

// "model" or "effort".
std::string selector_name(Selector selector);

// The first select option of the selector's category ("model",
// "thought_level"), else the option whose id is the selector's name when it
// is a select; none otherwise.
const ConfigOption* find_option(Selector selector, const std::vector<ConfigOption>& options);

// The flat values, then those of the groups in group order.
std::vector<ConfigValue> select_values(const ConfigOption& option);

std::optional<std::string> current_value(Selector selector, const std::vector<ConfigOption>& options);
std::vector<ModelChoice> available_models(const std::vector<ConfigOption>& options);
std::vector<std::string> available_efforts(const std::vector<ConfigOption>& options);

// The id of the option through which `value` is chosen, or Unsupported
// "this agent does not offer a {} choice" / "{} {:?} is not offered; choose one of: {}".
tl::expected<std::string, AcpError> option_for(Selector selector, const std::vector<ConfigOption>& options,
                                               const std::string& value);

}  // namespace tavelin::acp

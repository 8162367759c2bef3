#pragma once
// The seventeen browser tools as an agent learns them from tools/list: name,
// description and input schema. The catalogue is built once per process and
// never changes, so any thread may read it without a lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavelin::mcp {

struct ToolEntry {
    std::string name;
    std::string description;
    // Tools taking the same argument record share one schema object.
    std::shared_ptr<const nlohmann::ordered_json> input_schema;
};

// Returns all seventeen entries in registration order (tabs_list, tab_open,
// tab_close, tab_focus, navigate, read_page, snapshot, click, type_text,
// scroll, wait_for, screenshot, press_key, select_option, go_back,
// go_forward, login). The reference stays valid for the whole process.
[[nodiscard]] const std::vector<ToolEntry>& tool_catalogue();

// Returns the entries in ascending byte order of their names, the order of
// the tool list.
[[nodiscard]] std::vector<const ToolEntry*> tools_sorted_by_name();

// Returns the entry whose name equals `name` exactly, or null when no tool
// has that name.
[[nodiscard]] const ToolEntry* find_tool(std::string_view name);

// Returns the "tools" member of a tools/list result: an array of
// {"name", "description", "inputSchema"} objects sorted by name. Every
// connection gets the same list.
[[nodiscard]] nlohmann::ordered_json tool_list_json();

}  // namespace tavelin::mcp

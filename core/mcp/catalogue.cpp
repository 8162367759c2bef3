/*
 * Builds the table of tool entries on first use and hands it out in stored order, sorted by name,
 * looked up by one name, or written as JSON. build_catalogue fills the table, and tool_catalogue
 * keeps it in a static that the other functions read through. The lookup and the sorted list
 * return pointers into that static vector, so those pointers hold only because the vector is not
 * changed or rebuilt.
 */
#include "core/mcp/catalogue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/mcp/args.h"

namespace tavelin::mcp {
namespace {

using Schema = std::shared_ptr<const nlohmann::ordered_json>;

// Allocates a new schema object at each call, even for the same record. Entries that are to share
// one must copy a single returned pointer.
template <ArgumentRecord R>
Schema schema_for()
{
    return std::make_shared<const nlohmann::ordered_json>(input_schema<R>());
}

std::vector<ToolEntry> build_catalogue()
{
    // tabs_list reads no arguments, so its schema is a bare object without
    // $schema or required.
    const auto none = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"type", "object"}, {"properties", nlohmann::ordered_json::object()}});
    // This one pointer is copied into six entries: tab_close, tab_focus, snapshot, screenshot,
    // go_back and go_forward. Calling schema_for again in those rows would break the sharing.
    const auto tab = schema_for<TabArgs>();

    // Row order is the order tool_catalogue exposes, while tool_list_json sorts by name, so moving
    // a row leaves the tool list unchanged.
    return {
        {"tabs_list", "List open browser tabs with their ids, URLs and titles.", none},
        {"tab_open",
         "Open a URL in a new tab and return its id. In an agent chat the tab opens in the background unless focus "
         "is true.",
         schema_for<TabOpenArgs>()},
        {"tab_close", "Close a tab.", tab},
        {"tab_focus", "Bring a tab to the front.", tab},
        {"navigate", "Navigate a tab to a URL.", schema_for<NavigateArgs>()},
        {"read_page", "Read the visible text of a page, with its title and URL.", schema_for<ReadPageArgs>()},
        {"snapshot",
         "Accessibility snapshot of a page: one line per element with a ref (e.g. e12) to pass to click and "
         "type_text.",
         tab},
        {"click",
         "Click an element by its snapshot ref. Clicks that buy, pay, send, submit or delete ask the user first.",
         schema_for<ClickArgs>()},
        {"type_text",
         "Type text into an element by its snapshot ref. With submit=true, presses Enter afterwards; that asks the "
         "user first.",
         schema_for<TypeTextArgs>()},
        {"scroll", "Scroll the page vertically by dy pixels (negative scrolls up).", schema_for<ScrollArgs>()},
        {"wait_for", "Wait until the page contains some text or matches a CSS selector.", schema_for<WaitForArgs>()},
        {"screenshot", "Take a PNG screenshot of the visible part of a tab.", tab},
        {"press_key",
         "Press one key in a tab: Enter, Tab, Escape, Backspace or an arrow key, with optional modifiers (Alt, "
         "Control, Meta, Shift). Enter asks the user first, since it usually submits.",
         schema_for<PressKeyArgs>()},
        {"select_option",
         "Choose an option of a <select> element by its snapshot ref, matching the option's value or visible "
         "label.",
         schema_for<SelectOptionArgs>()},
        {"go_back", "Go back one page in a tab's history.", tab},
        {"go_forward", "Go forward one page in a tab's history.", tab},
        {"login",
         "Sign in on the tab's current page with the user's 1Password login for this site. Fills the username, "
         "password and one-time code fields that are present; you never see the values, and snapshots show them as "
         "<redacted>. Submit the form yourself afterwards. If several logins match, the error gives their count; "
         "call again with choice set to a number in that range.",
         schema_for<LoginArgs>()},
    };
}

}  // namespace

const std::vector<ToolEntry>& tool_catalogue()
{
    // Immutable once built; the function-local static makes the first build
    // thread-safe and shares the schemas for the whole process.
    static const std::vector<ToolEntry> catalogue = build_catalogue();
    return catalogue;
}

std::vector<const ToolEntry*> tools_sorted_by_name()
{
    std::vector<const ToolEntry*> sorted;
    // The loop variable must stay a reference: with a copy, the stored pointers would dangle after
    // each pass.
    for (const auto& entry : tool_catalogue())
        sorted.push_back(&entry);
    // std::string compares by char_traits<char>, which orders bytes as
    // unsigned char: byte order.
    std::ranges::sort(sorted, {}, &ToolEntry::name);
    return sorted;
}

const ToolEntry* find_tool(std::string_view name)
{
    const auto& catalogue = tool_catalogue();
    // A linear scan over whole names, so case and blanks count, and an empty name finds nothing
    // because no entry has one.
    const auto found = std::ranges::find(catalogue, name, &ToolEntry::name);
    // The end iterator must become null before it is dereferenced; otherwise &*found turns the
    // iterator into a pointer to the stored entry.
    return found == catalogue.end() ? nullptr : &*found;
}

nlohmann::ordered_json tool_list_json()
{
    // Starting from an explicit array makes an empty catalogue come out as [] rather than null.
    auto tools = nlohmann::ordered_json::array();
    // Each entry becomes a JSON object because its three pairs start with strings. The schema is
    // copied in by value, so a caller may change the result without touching the shared one.
    for (const ToolEntry* entry : tools_sorted_by_name())
        tools.push_back(
            {{"name", entry->name}, {"description", entry->description}, {"inputSchema", *entry->input_schema}});
    return tools;
}

}  // namespace tavelin::mcp

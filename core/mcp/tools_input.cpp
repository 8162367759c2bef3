// The input tools: typing into an element, pressing keys, picking an option
// and scrolling the window, with the key press they share.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mcp/args.h"
#include "core/mcp/element.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"
#include "core/mcp/snapshot.h"

// Closures and parameter objects are named before they are awaited: g++ 12
// destroys one written inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

constexpr int alt_bit = 1;
constexpr int control_bit = 2;
constexpr int meta_bit = 4;
constexpr int shift_bit = 8;

// The only keys press_key accepts; for each, the DOM key and code are the name.
constexpr KeySpec keys[] = {
    {.key = "Enter", .code = "Enter", .key_code = 13, .text = "\r"},
    {.key = "Tab", .code = "Tab", .key_code = 9},
    {.key = "Escape", .code = "Escape", .key_code = 27},
    {.key = "Backspace", .code = "Backspace", .key_code = 8},
    {.key = "ArrowUp", .code = "ArrowUp", .key_code = 38},
    {.key = "ArrowDown", .code = "ArrowDown", .key_code = 40},
    {.key = "ArrowLeft", .code = "ArrowLeft", .key_code = 37},
    {.key = "ArrowRight", .code = "ArrowRight", .key_code = 39},
};
constexpr const KeySpec& enter_key = keys[0];

struct ModifierWord {
    std::string_view word;
    int bit;
};

constexpr ModifierWord modifier_words[] = {
    {"alt", alt_bit},   {"option", alt_bit}, {"ctrl", control_bit}, {"control", control_bit},
    {"meta", meta_bit}, {"cmd", meta_bit},   {"command", meta_bit}, {"shift", shift_bit},
};

// Matched exactly: "enter" is not Enter, so an agent learns the real names.
const KeySpec* find_key(std::string_view name)
{
    for (const KeySpec& key : keys)
        if (key.key == name)
            return &key;
    return nullptr;
}

// Returns the combined bits of `words`; the first empty or unknown word
// decides the failure.
Outcome<int> modifier_bits(const std::vector<std::string>& words)
{
    int bits = 0;
    for (const std::string& word : words) {
        std::string lowered = base::ascii_lowercase(word);
        const ModifierWord* found = nullptr;
        for (const ModifierWord& candidate : modifier_words)
            if (candidate.word == lowered)
                found = &candidate;
        if (found == nullptr)
            return tl::unexpected(
                Failure::Error("unknown modifier " + mcp::quoted(word) + "; use Alt, Control, Meta or Shift"));
        bits |= found->bit;
    }
    return bits;
}

nlohmann::ordered_json key_event(const KeySpec& key, const char* type, int modifiers,
                                 std::optional<std::string_view> text)
{
    nlohmann::ordered_json event = {
        {"type", type},
        {"key", key.key},
        {"code", key.code},
        {"modifiers", modifiers},
        {"windowsVirtualKeyCode", key.key_code},
        {"nativeVirtualKeyCode", key.key_code},
    };
    if (text)
        event["text"] = *text;
    return event;
}

// Run on the select element in the page's main world, so that the page's
// own listeners see the input and change events as from a user.
constexpr std::string_view pick_option_function = R"js(function (wanted, byLabel) {
  if (!(this instanceof HTMLSelectElement)) return {error: "the element is not a <select>"};
  const options = Array.from(this.options);
  const match = options.find(o => byLabel
      ? o.label.trim() === wanted || o.text.trim() === wanted
      : o.value === wanted);
  if (!match) {
    return {error: "no option matches",
            options: options.slice(0, 50).map(o => ({value: o.value, label: o.label}))};
  }
  this.focus();
  match.selected = true;
  this.dispatchEvent(new Event("input", {bubbles: true}));
  this.dispatchEvent(new Event("change", {bubbles: true}));
  return {value: match.value, label: match.label};
})js";

constexpr auto replace_invalid = nlohmann::json::error_handler_t::replace;

// Returns the compact JSON text of `value` with the members named in `order`
// first, in that order. Parsed JSON sorts its keys; the page built them in
// this order.
std::string ordered_text(const nlohmann::json& value, std::initializer_list<const char*> order)
{
    if (!value.is_object())
        return value.dump(-1, ' ', false, replace_invalid);
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    for (const char* key : order)
        if (auto found = value.find(key); found != value.end())
            ordered[key] = *found;
    for (const auto& [key, member] : value.items())
        if (!ordered.contains(key))
            ordered[key] = member;
    return ordered.dump(-1, ' ', false, replace_invalid);
}

// Returns the compact JSON text of the options a failed pick listed, each
// with "value" before "label".
std::string options_text(const nlohmann::json& options)
{
    if (!options.is_array())
        return ordered_text(options, {});
    std::string text = "[";
    for (const nlohmann::json& option : options) {
        if (text.size() > 1)
            text += ',';
        text += ordered_text(option, {"value", "label"});
    }
    return text + "]";
}

std::string position_text(const nlohmann::json& value)
{
    return ordered_text(value, {"y", "height"});
}

}  // namespace

base::Task<Outcome<void>> McpService::press(TabId tab, KeySpec key, int modifiers) const
{
    // A chord with Alt, Control or Meta is a shortcut, not typing: the page
    // must not see Enter's carriage return inserted.
    std::optional<std::string_view> text = key.text;
    if ((modifiers & (alt_bit | control_bit | meta_bit)) != 0)
        text.reset();
    nlohmann::ordered_json down = key_event(key, text ? "keyDown" : "rawKeyDown", modifiers, text);
    CO_TRY(co_await cdp(tab, "Input.dispatchKeyEvent", std::move(down)));
    nlohmann::ordered_json up = key_event(key, "keyUp", modifiers, std::nullopt);
    CO_TRY(co_await cdp(tab, "Input.dispatchKeyEvent", std::move(up)));
    co_return Outcome<void>{};
}

base::Task<ToolResult> McpService::type_text(RequestContext context, TypeTextArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(auto tab, co_await allowed_tab(args.tab));
        CO_TRY(auto target, element(*this, args.tab, args.ref));
        if (args.submit) {
            std::string summary = "Fill " + target.role + " \"" + label(target.name) + "\" and submit on " +
                                  origin_of(tab.url);
            CO_TRY(co_await approve(context, args.tab, types::ApprovalKind::SubmitForm, tab.url, std::move(summary)));
        }
        nlohmann::ordered_json focus = {{"backendNodeId", target.backend_node_id}};
        CO_TRY(co_await cdp(args.tab, "DOM.focus", std::move(focus)));
        // Inserted at the caret; what the field already holds stays.
        nlohmann::ordered_json insert = {{"text", args.text}};
        CO_TRY(co_await cdp(args.tab, "Input.insertText", std::move(insert)));
        if (args.submit)
            CO_TRY(co_await press(args.tab, enter_key, 0));
        std::string answer = "typed " + std::to_string(base::count_scalar_values(args.text)) + " characters into " +
                             target.role + " \"" + target.name + "\"";
        if (args.submit)
            answer += " and pressed Enter";
        co_return contents_of(ContentItem::of_text(std::move(answer)));
    };
    co_return co_await run(std::move(context), "type_text", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::press_key(RequestContext context, PressKeyArgs args) const
{
    Body body = [this, context, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(auto tab, co_await allowed_tab(args.tab));
        // Both arguments are checked before any approval, so a bad one never
        // reaches the user.
        const KeySpec* key = find_key(args.key);
        if (key == nullptr)
            co_return tl::unexpected(Failure::Error("unsupported key " + mcp::quoted(args.key) +
                                                    "; use Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, "
                                                    "ArrowLeft or ArrowRight"));
        CO_TRY(auto bits, modifier_bits(args.modifiers));
        // Enter usually submits a form, whatever modifiers come with it.
        if (key->key == enter_key.key) {
            std::string summary = "Press Enter on " + origin_of(tab.url);
            CO_TRY(co_await approve(context, args.tab, types::ApprovalKind::SubmitForm, tab.url, std::move(summary)));
        }
        CO_TRY(co_await press(args.tab, *key, bits));
        co_return contents_of(ContentItem::of_text("pressed " + args.key));
    };
    co_return co_await run(std::move(context), "press_key", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::select_option(RequestContext context, SelectOptionArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        // An empty text counts as given: it picks an option whose value is empty.
        if (args.value.has_value() == args.label.has_value())
            co_return tl::unexpected(Failure::Error("pass exactly one of value or label"));
        bool by_label = args.label.has_value();
        std::string wanted = by_label ? *args.label : *args.value;
        CO_TRY(auto target, element(*this, args.tab, args.ref));
        nlohmann::ordered_json resolve = {{"backendNodeId", target.backend_node_id}};
        CO_TRY(auto resolved, co_await cdp(args.tab, "DOM.resolveNode", std::move(resolve)));
        nlohmann::json::json_pointer object_id_at("/object/objectId");
        if (!resolved.contains(object_id_at) || !resolved[object_id_at].is_string())
            co_return tl::unexpected(Failure::Error("the element is no longer in the page"));
        std::string object_id = resolved[object_id_at].get<std::string>();
        // The wanted text travels as an argument value, never as code.
        std::vector<nlohmann::json> arguments{nlohmann::json(std::move(wanted)), nlohmann::json(by_label)};
        CO_TRY(auto picked, co_await call_on(*this, args.tab, std::move(object_id), std::string(pick_option_function),
                                             std::move(arguments)));
        if (picked.is_object()) {
            if (auto error = picked.find("error"); error != picked.end() && error->is_string()) {
                auto options = picked.find("options");
                std::string listed = options != picked.end() ? options_text(*options) : std::string();
                co_return tl::unexpected(Failure::Error(error->get<std::string>() + "; options: " + listed));
            }
        }
        std::string chosen;
        if (picked.is_object())
            if (auto found = picked.find("label"); found != picked.end())
                chosen = found->dump(-1, ' ', false, replace_invalid);
        co_return contents_of(
            ContentItem::of_text("selected " + chosen + " in " + target.role + " \"" + target.name + "\""));
    };
    co_return co_await run(std::move(context), "select_option", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::scroll(RequestContext context, ScrollArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        // dy is an integer written in decimal, so nothing the agent sends
        // becomes code.
        std::string expression = "(window.scrollBy(0, " + std::to_string(args.dy) +
                                 "), {y: Math.round(window.scrollY), height: "
                                 "document.documentElement.scrollHeight})";
        CO_TRY(auto position, co_await evaluate(args.tab, std::move(expression)));
        co_return contents_of(ContentItem::of_text("scrolled; position " + position_text(position)));
    };
    co_return co_await run(std::move(context), "scroll", to_json(args), args.tab, std::move(body));
}

}  // namespace tavelin::mcp

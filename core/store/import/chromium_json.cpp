/*
 * Turns the text of Chromium's two JSON files into profile names and bookmark nodes, without
 * touching the disk. For bookmarks, convert and convert_children call each other down the tree,
 * and an element that cannot be used is dropped without losing its siblings. Unusable profile
 * names just give an empty map, but bookmark text that does not parse or has no roots object is an
 * error.
 */
#include "core/store/import/chromium_json.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/store/import/times.h"

namespace tavelin::store::import::chromium {
namespace {

using nlohmann::json;

// A missing member and one that is no string both give an empty string, so a bookmark without a
// name is kept with an empty title.
std::string string_member(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// "date_added" is text holding Chromium's microseconds; anything that is no
// decimal 64-bit integer, or lies at or before 1970, is unknown.
std::int64_t added_time(const json& element, std::int64_t now)
{
    auto it = element.find("date_added");
    if (it == element.end() || !it->is_string())
        return now;
    const std::string& text = it->get_ref<const std::string&>();
    std::string_view digits = text;
    // from_chars takes a leading "-" but not "+"; a sign takes one of them.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-'))
            return now;
    }
    std::int64_t microseconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), microseconds);
    // The whole text must be a number: "12x" stops at the x, and a value beyond 64 bits sets the
    // error; both give now.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return now;
    return chromium_time_ms(microseconds).value_or(now);
}

std::vector<Node> convert_children(const json& element, std::int64_t now);

// The JSON reader bounds nesting at 512 levels, which bounds this recursion.
std::optional<Node> convert(const json& element, std::int64_t now)
{
    if (!element.is_object())
        return std::nullopt;
    std::string title = string_member(element, "name");
    auto type = element.find("type");
    if (type == element.end() || !type->is_string())
        return std::nullopt;
    // A folder stays even when its children are missing or all dropped; it is then empty.
    if (*type == "folder")
        return Node{Node::Folder{std::move(title), convert_children(element, now)}};
    if (*type == "url") {
        auto url = element.find("url");
        // The order of the checks matters, as get_ref throws on a value that is no string.
        if (url == element.end() || !url->is_string() || !importable(url->get_ref<const std::string&>()))
            return std::nullopt;
        return Node{Node::Link{std::move(title), url->get<std::string>(), added_time(element, now)}};
    }
    return std::nullopt;
}

std::vector<Node> convert_children(const json& element, std::int64_t now)
{
    std::vector<Node> nodes;
    auto children = element.find("children");
    if (children == element.end() || !children->is_array())
        return nodes;
    for (const json& child : *children) {
        if (auto node = convert(child, now))
            nodes.push_back(std::move(*node));
    }
    return nodes;
}

}  // namespace

std::map<std::string, std::string> profile_names(std::string_view local_state)
{
    std::map<std::string, std::string> names;
    auto value = base::parse_json(local_state);
    if (!value)
        return names;
    const json* info_cache = nullptr;
    // On a value that is no object, find returns end(), so calling it ahead of the is_object check
    // does no harm.
    if (auto profile = value->find("profile"); value->is_object() && profile != value->end() && profile->is_object()) {
        if (auto cache = profile->find("info_cache"); cache != profile->end() && cache->is_object())
            info_cache = &*cache;
    }
    if (info_cache == nullptr)
        return names;
    // For example, {"profile": {"info_cache": {"Profile 1": {"name": "Work"}}}} gives "Profile 1"
    // mapped to "Work".
    for (const auto& [folder, entry] : info_cache->items()) {
        if (!entry.is_object())
            continue;
        // raw needs a variable of its own because name is a view of its characters.
        const std::string raw = string_member(entry, "name");
        std::string_view name = base::trim_white_space(raw);
        // A blank name gets no entry, so that profiles falls back to the folder's name.
        if (!name.empty())
            names.emplace(folder, std::string(name));
    }
    return names;
}

base::Result<std::vector<Node>> bookmarks_from_json(std::string_view text, std::int64_t now)
{
    auto value = TRY(base::parse_json(text));
    auto roots = value.is_object() ? value.find("roots") : value.end();
    if (!value.is_object() || roots == value.end() || !roots->is_object())
        return base::make_error(base::ErrorCode::invalid_input, "no bookmark roots");
    // The array sets both the order of the top folders and their titles; a root's own "name" is
    // not read, and roots under other keys are ignored.
    constexpr std::array<std::pair<const char*, const char*>, 3> fixed_titles{{
        {"bookmark_bar", "Bookmarks Bar"},
        {"other", "Other Bookmarks"},
        {"synced", "Mobile Bookmarks"},
    }};
    std::vector<Node> top;
    for (const auto& [key, title] : fixed_titles) {
        auto root = roots->find(key);
        if (root == roots->end() || !root->is_object())
            continue;
        std::vector<Node> nodes = convert_children(*root, now);
        // A root left with no nodes gives no top folder, but one holding just an empty folder
        // does, since that folder is itself a node.
        if (!nodes.empty())
            top.push_back(Node{Node::Folder{title, std::move(nodes)}});
    }
    return top;
}

}  // namespace tavelin::store::import::chromium

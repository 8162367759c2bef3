/*
 * Decodes a property list with libplist and converts its dictionaries to bookmark nodes. decode
 * checks size and nesting, then returns a root that owns the whole tree; the plist_t handles below
 * it are borrowed and valid only while it lives. bookmarks_from_plist applies its own title and
 * emptiness rules to the top level and leaves deeper levels to node, which recurses through
 * for_each_child. Entries that do not convert are dropped without an error.
 */
#include "core/store/import/safari_plist.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <plist/plist.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/store/import/plist_depth.h"

namespace tavelin::store::import::safari {
namespace {

// plist_free releases a node with its whole subtree, so only a root may be held this way.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The text may be any bytes from the file, NUL bytes among them (which
// plist_get_string_val asserts against), so it is taken with its length and
// repaired to UTF-8 like all text the store keeps.
std::optional<std::string> string_value(plist_t node)
{
    // A null node is what libplist returns for a missing key, so absent and wrongly typed values
    // end alike.
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    // The pointer refers to memory of the node and must not be freed here.
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr)
        return std::nullopt;
    return base::repair_utf8(std::string_view(text, length));
}

std::optional<std::string> string_member(plist_t dict, const char* key)
{
    return string_value(plist_dict_get_item(dict, key));
}

bool is_dict(plist_t node)
{
    return node != nullptr && plist_get_node_type(node) == PLIST_DICT;
}

// Calls `each` with every dictionary of the array at `key`.
template <class Each>
void for_each_child(plist_t dict, Each each)
{
    plist_t children = plist_dict_get_item(dict, "Children");
    // A missing or mistyped "Children" counts as no children rather than as an error.
    if (children == nullptr || plist_get_node_type(children) != PLIST_ARRAY)
        return;
    const std::uint32_t size = plist_array_get_size(children);
    for (std::uint32_t i = 0; i < size; ++i) {
        plist_t child = plist_array_get_item(children, i);
        if (is_dict(child))
            each(child);
    }
}

// The depth check before decoding bounds this recursion.
std::optional<Node> node(plist_t dict, std::int64_t now)
{
    // A missing type becomes "", which matches neither case below, so the entry is dropped.
    const std::string type = string_member(dict, "WebBookmarkType").value_or("");
    if (type == "WebBookmarkTypeLeaf") {
        auto url = string_member(dict, "URLString");
        if (!url || !importable(*url))
            return std::nullopt;
        std::string title;
        // A link without this dictionary or its title is kept, with an empty title.
        if (plist_t uri = plist_dict_get_item(dict, "URIDictionary"); is_dict(uri))
            title = string_member(uri, "title").value_or("");
        return Node{Node::Link{std::move(title), std::move(*url), now}};
    }
    if (type == "WebBookmarkTypeList") {
        Node::Folder folder{string_member(dict, "Title").value_or(""), {}};
        for_each_child(dict, [&](plist_t child) {
            if (auto converted = node(child, now))
                folder.children.push_back(std::move(*converted));
        });
        return Node{std::move(folder)};
    }
    return std::nullopt;
}

base::Result<PlistPtr> decode(std::string_view bytes)
{
    // Tested first, so that an oversized input is never scanned for depth.
    if (bytes.size() > base::max_json_bytes) {
        std::string message = "property list longer than ";
        message += std::to_string(base::max_json_bytes);
        message += " bytes";
        return base::make_error(base::ErrorCode::invalid_input, std::move(message));
    }
    TRY(check_plist_depth(bytes, base::max_json_depth));
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The calls' return codes are not looked at: a root still null afterwards is the sign of
    // failure.
    plist_t root = nullptr;
    // plist_from_memory would tell the encodings apart too, but says nothing
    // about which one failed.
    const bool compact = plist_is_binary(bytes.data(), size) != 0;
    if (compact)
        plist_from_bin(bytes.data(), size, &root);
    else
        plist_from_xml(bytes.data(), size, &root);
    if (root == nullptr)
        return base::make_error(base::ErrorCode::invalid_input,
                                compact ? "not a valid binary property list" : "not a valid XML property list");
    return PlistPtr(root);
}

}  // namespace

base::Result<std::vector<Node>> bookmarks_from_plist(std::string_view bytes, std::int64_t now)
{
    PlistPtr root = TRY(decode(bytes));
    if (!is_dict(root.get()))
        return base::make_error(base::ErrorCode::invalid_input, "the root is not a dictionary");
    std::vector<Node> top;
    for_each_child(root.get(), [&](plist_t child) {
        const std::string type = string_member(child, "WebBookmarkType").value_or("");
        // Links directly under the root are kept as they are, outside any folder.
        if (type != "WebBookmarkTypeList") {
            if (auto converted = node(child, now))
                top.push_back(std::move(*converted));
            return;
        }
        std::string title = string_member(child, "Title").value_or("");
        // Compared before the renaming below, and only here: an inner list with this title is
        // kept.
        if (title == "com.apple.ReadingList")
            return;
        if (title == "BookmarksBar")
            title = "Favorites";
        else if (title == "BookmarksMenu")
            title = "Bookmarks Menu";
        // Filled here rather than by node, since emptiness counts after conversion: a list holding
        // only a "javascript:" link ends with no children and is left out.
        Node::Folder folder{std::move(title), {}};
        for_each_child(child, [&](plist_t grandchild) {
            if (auto converted = node(grandchild, now))
                folder.children.push_back(std::move(*converted));
        });
        if (!folder.children.empty())
            top.push_back(Node{std::move(folder)});
    });
    return top;
}

}  // namespace tavelin::store::import::safari

// Safari's "Bookmarks.plist" reader on any bytes in either encoding, read as
// given and, for XML that libplist decodes, again after writing the value in
// the compact encoding: both encodings give equal nodes, every link's url is importable,
// no more nodes come out than the file has dictionaries, a second read gives
// equal nodes, and a root that is no dictionary gives exactly that error.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <plist/plist.h>

#include "core/base/text.h"
#include "core/store/import/plist_depth.h"
#include "core/store/import/safari_plist.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;
using store::import::Node;

constexpr std::int64_t now = 1700000000000;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::size_t dicts_in(plist_t node)
{
    std::size_t count = 0;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        ++count;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            // Keys are left alone: reading one holding a NUL byte asserts.
            plist_t value = nullptr;
            plist_dict_next_item(node, it, nullptr, &value);
            if (value == nullptr)
                break;
            count += dicts_in(value);
        }
        std::free(it);
        break;
    }
    case PLIST_ARRAY:
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
            count += dicts_in(plist_array_get_item(node, i));
        break;
    default:
        break;
    }
    return count;
}

std::size_t check_nodes(const std::vector<Node>& nodes)
{
    std::size_t count = 0;
    for (const Node& node : nodes) {
        ++count;
        if (const auto* link = std::get_if<Node::Link>(&node.value)) {
            FUZZ_CHECK(store::import::importable(link->url), "every link's url is importable");
            FUZZ_CHECK(link->added == now, "Safari links are added at the read time");
        } else {
            count += check_nodes(std::get<Node::Folder>(node.value).children);
        }
    }
    return count;
}

std::string written(plist_t root, bool compact)
{
    char* bytes = nullptr;
    std::uint32_t size = 0;
    if (compact)
        plist_to_bin(root, &bytes, &size);
    else
        plist_to_xml(root, &bytes, &size);
    std::string out = bytes == nullptr ? std::string() : std::string(bytes, size);
    std::free(bytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto nodes = store::import::safari::bookmarks_from_plist(bytes, now);
    if (nodes) {
        auto again = store::import::safari::bookmarks_from_plist(bytes, now);
        FUZZ_CHECK(again.has_value() && *again == *nodes, "a second read gives equal nodes");
    }
    // Only bytes within the nesting bound may reach libplist here too.
    if (!store::import::safari::check_plist_depth(bytes, 512))
        return 0;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (root == nullptr) {
        FUZZ_CHECK(!nodes.has_value(), "what libplist cannot decode gives no nodes");
        return 0;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        FUZZ_CHECK(!nodes && nodes.error().message == "the root is not a dictionary",
                   "a root that is no dictionary gives exactly that error");
        return 0;
    }
    FUZZ_CHECK(nodes.has_value(), "a decoded dictionary root always reads");
    FUZZ_CHECK(check_nodes(*nodes) <= dicts_in(root.get()), "nodes never outnumber the file's dictionaries");
    // libplist carries text from one encoding into the other faithfully only
    // when it is valid UTF-8 without NUL bytes (keys included, which cannot
    // be read here without its assertions), so XML text of that kind alone
    // is written again in the compact encoding.
    const bool compact = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0;
    if (compact || !base::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos)
        return 0;
    const std::string other = written(root.get(), true);
    auto converted = store::import::safari::bookmarks_from_plist(other, now);
    FUZZ_CHECK(converted.has_value() && *converted == *nodes, "the other encoding gives equal nodes");
    return 0;
}

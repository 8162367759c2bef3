// The Chromium family's "Bookmarks" and "Local State" readers on any bytes:
// every link's url is importable, no more nodes come out than the text has
// objects, a second read of the same bytes gives equal nodes, and only text
// the strict JSON reader takes gives any.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/store/import/chromium_json.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;
using store::import::Node;

constexpr std::int64_t now = 1700000000000;

// Objects nested at most 512 deep, which bounds the recursion.
std::size_t objects_in(const nlohmann::json& value)
{
    std::size_t count = value.is_object() ? 1 : 0;
    if (value.is_structured()) {
        for (const auto& child : value)
            count += objects_in(child);
    }
    return count;
}

// Returns the number of nodes, checking each link.
std::size_t check_nodes(const std::vector<Node>& nodes)
{
    std::size_t count = 0;
    for (const Node& node : nodes) {
        ++count;
        if (const auto* link = std::get_if<Node::Link>(&node.value)) {
            FUZZ_CHECK(store::import::importable(link->url), "every link's url is importable");
        } else {
            count += check_nodes(std::get<Node::Folder>(node.value).children);
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = base::parse_json(text);

    auto bookmarks = store::import::chromium::bookmarks_from_json(text, now);
    if (bookmarks) {
        FUZZ_CHECK(parsed.has_value(), "bookmarks come only from text the strict reader takes");
        FUZZ_CHECK(check_nodes(*bookmarks) <= objects_in(*parsed), "nodes never outnumber the text's objects");
        auto again = store::import::chromium::bookmarks_from_json(text, now);
        FUZZ_CHECK(again.has_value() && *again == *bookmarks, "a second read gives equal nodes");
    } else if (parsed) {
        FUZZ_CHECK(bookmarks.error().message == "no bookmark roots", "readable JSON fails only for its roots");
    } else {
        FUZZ_CHECK(bookmarks.error().message == parsed.error().message, "bad JSON fails with the reader's text");
    }

    const auto names = store::import::chromium::profile_names(text);
    FUZZ_CHECK(names.empty() || parsed.has_value(), "names come only from text the strict reader takes");
    for (const auto& [folder, name] : names) {
        FUZZ_CHECK(!name.empty(), "a display name is never blank");
        FUZZ_CHECK(name.front() != ' ' && name.back() != ' ', "a display name is trimmed");
        FUZZ_CHECK(parsed->at("profile").at("info_cache").contains(folder), "every name belongs to a member");
    }
    FUZZ_CHECK(store::import::chromium::profile_names(text) == names, "a second read gives equal names");
    return 0;
}

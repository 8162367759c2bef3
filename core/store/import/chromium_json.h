#pragma once
// The two JSON files of the Chromium family, read from their text: the
// profiles' display names in "Local State" and the bookmark tree of a
// profile's "Bookmarks". The file handling lives in chromium.h.
//
// Threads: pure functions, callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/store/import/types.h"

namespace tavelin::store::import::chromium {

// Maps each profile folder name under "/profile/info_cache" to its "name",
// trimmed of white space; members without a name that is a non-blank string
// are left out. Text that is no JSON, or holds no such object, gives an
// empty map: a profile is then shown by its folder name. Never fails.
[[nodiscard]] std::map<std::string, std::string> profile_names(std::string_view local_state);

// Returns the top folders of a "Bookmarks" text: "Bookmarks Bar", "Other
// Bookmarks" and "Mobile Bookmarks" for the roots "bookmark_bar", "other" and
// "synced", each only when it holds at least one node. Links keep importable
// urls only; a link without a usable "date_added" gets `now`. Inner folders
// stay even when empty; a malformed node is dropped and the rest read.
// Fails (invalid_input) with the strict JSON reader's message, or "no
// bookmark roots" when the text holds no "roots" object.
[[nodiscard]] base::Result<std::vector<Node>> bookmarks_from_json(std::string_view text, std::int64_t now);

}  // namespace tavelin::store::import::chromium

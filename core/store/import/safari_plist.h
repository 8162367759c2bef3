#pragma once
// Safari's "Bookmarks.plist", read from its bytes. The file handling lives in
// safari.h.
//
// Threads: pure functions, callable from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/store/import/types.h"

namespace tavelin::store::import::safari {

// Returns the top nodes of a property list in either encoding, told apart by
// its content: the compact one starts with "bplist00", anything else is read
// as XML. Top-level lists become folders when they hold at least one node:
// the reading list is left out, "BookmarksBar" is titled "Favorites" and
// "BookmarksMenu" "Bookmarks Menu". Inner lists stay even when empty; links
// keep importable urls only, all added at `now` (the file holds no dates).
// Fails (invalid_input) with the decoder's reason, "the root is not a
// dictionary", or "property list nested deeper than 512 levels" (nesting is
// bounded as the JSON reader bounds it, before the decoder sees the bytes).
[[nodiscard]] base::Result<std::vector<Node>> bookmarks_from_plist(std::string_view bytes, std::int64_t now);

}  // namespace tavelin::store::import::safari

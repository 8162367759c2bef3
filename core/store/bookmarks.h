#pragma once
// The bookmark tree: folders and bookmarks ordered by position under their
// parent folder, the top level having no parent. The Store methods are in
// store.h; these are the pieces the suggestions and the import reuse.
//
// Threads: every function runs under the store's lock (Store::lock()).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/error.h"

namespace tavelin::store {

enum class BookmarkKind { Folder, Url };

struct Bookmark {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;  // absent at the top level
    BookmarkKind kind = BookmarkKind::Url;
    std::string title;
    std::optional<std::string> url;  // absent for folders
    std::int64_t position = 0;
    std::int64_t created_at = 0;

    friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

namespace bookmarks {

// The item, or NotFound "bookmark {id}".
[[nodiscard]] Result<Bookmark> get(sqlite::Connection& db, std::int64_t id);
// get(), then InvalidInput "bookmark {id} is not a folder" for a bookmark.
[[nodiscard]] Result<void> check_folder(sqlite::Connection& db, std::int64_t id);
// Appends a bookmark (a folder when `url` is absent) after the parent's last
// child; returns its id. Checks that the parent is a folder.
[[nodiscard]] Result<std::int64_t> insert(sqlite::Connection& db, std::optional<std::int64_t> parent_id,
                                          const std::optional<std::string>& url, const std::string& title,
                                          std::int64_t created_at);
// Gives the items the positions 0, 1, … in list order.
[[nodiscard]] Result<void> write_positions(sqlite::Connection& db, const std::vector<std::int64_t>& ids);
// Renumbers the children of `parent_id` 0, 1, … in their present order.
[[nodiscard]] Result<void> renumber(sqlite::Connection& db, std::optional<std::int64_t> parent_id);
// Bookmarks (never folders) holding every term in their URL or title, newest first.
[[nodiscard]] Result<std::vector<Bookmark>> search(sqlite::Connection& db, const std::vector<std::string>& terms,
                                                   std::uint32_t limit);
// One row of "id, parent_id, folder, title, url, position, created_at".
Bookmark bookmark(const sqlite::Statement& row);

}  // namespace bookmarks
}  // namespace tavelin::store

#pragma once
// Reading Safari's history and bookmarks from a Safari folder (one copied
// over from a Mac). A refusal to read its files is told apart, since the
// user can grant the permission; databases are read from a copy in a
// temporary folder that goes when the read ends.
//
// Threads: any thread; these never touch the profile database.

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/store/error.h"
#include "core/store/import/types.h"

namespace tavelin::store::import::safari {

// FullDiskAccess naming `path` when the system refused access (permission
// denied), else Io.
[[nodiscard]] Error read_error(const std::filesystem::path& path, std::error_code error);

// Whether opening "History.db" or, failing that otherwise, "Bookmarks.plist"
// is refused with permission denied.
[[nodiscard]] bool blocked(const std::filesystem::path& folder);

// The pages and visits of "History.db", oldest visit first: each url once,
// titled by its newest non-empty title; every visit a link. No file: empty.
// FullDiskAccess or Io when it cannot be read, Read naming "History.db" when
// it is no Safari history.
[[nodiscard]] Result<ImportedHistory> read_history(const std::filesystem::path& folder);

// The top nodes of "Bookmarks.plist" (see bookmarks_from_plist). No file:
// none. FullDiskAccess or Io when it cannot be read, Read naming the file
// with the reason when it is no bookmark file.
[[nodiscard]] Result<std::vector<Node>> read_bookmarks(const std::filesystem::path& folder);

}  // namespace tavelin::store::import::safari

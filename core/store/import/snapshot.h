#pragma once
// A consistent copy of another browser's SQLite database, which that browser
// may hold open and be writing to.
//
// Threads: any thread; opens connections of its own.

#include <filesystem>
#include <optional>

#include "core/store/error.h"
#include "core/store/import/files.h"

namespace tavelin::store::import {

// Copies the database `source` into `folder` under its own file name through
// SQLite's online backup (read-only, 100 ms busy timeout, all pages in one
// step), up to 5 attempts while the source stays busy or locked; then falls
// back to copying the file and its "-journal" and "-wal" companions (missing
// ones skipped). Returns the copy's path, or nothing when `source` has no
// file name or does not exist. A source that cannot be opened or copied as
// a file fails through `error` (Io by default), any other database failure
// with Read naming `source`. The caller owns `folder`
// and removes it with the copy.
[[nodiscard]] Result<std::optional<std::filesystem::path>> snapshot_database(const std::filesystem::path& source,
                                                                             const std::filesystem::path& folder,
                                                                             const FileError& error = io_error);

}  // namespace tavelin::store::import

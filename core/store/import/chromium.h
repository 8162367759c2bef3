#pragma once
// Reading the Chromium family's profiles (Chrome, Arc, Helium): the profile
// folders of a user-data folder and each profile's history and bookmarks.
// Nothing is written to the other browser's files; databases are read from
// a copy in a temporary folder that goes when the read ends.
//
// Threads: any thread; these never touch the profile database.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/import/types.h"

namespace tavelin::store::import::chromium {

struct Profile {
    std::string name;  // the name the browser shows ("Local State"), else the folder's
    std::filesystem::path path;

    friend bool operator==(const Profile&, const Profile&) = default;
};

// The profile folders of a user-data folder that hold a "History" or
// "Bookmarks" file, "Guest Profile" and "System Profile" left out: Default
// first, then "Profile N" by N, then the rest by folder name. A folder that
// cannot be listed gives none. Never fails.
[[nodiscard]] std::vector<Profile> profiles(const std::filesystem::path& user_data);

// The pages and visits of the profile's "History": importable urls only,
// visits inside frames and at unknown times left out. No file: empty. Io
// when the file or a temporary folder cannot be had; Read naming the
// profile's "History" (never the copy) when the copy is no history database.
[[nodiscard]] Result<ImportedHistory> read_history(const std::filesystem::path& profile);

// The top folders of the profile's "Bookmarks" (see bookmarks_from_json). No
// file: none. Io when it cannot be read or is not UTF-8; Read naming the file
// with the reason when it is no bookmark file.
[[nodiscard]] Result<std::vector<Node>> read_bookmarks(const std::filesystem::path& profile);

}  // namespace tavelin::store::import::chromium

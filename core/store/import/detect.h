#pragma once
// Finding the profiles of other browsers that can be imported.
//
// Threads: any thread; reads folder listings and metadata only.

#include <filesystem>
#include <vector>

#include "core/store/import/types.h"

namespace tavelin::store::import {

// The importable profiles: Chrome's (under `config`, the user's configuration
// folder, $XDG_CONFIG_HOME or ~/.config: "google-chrome", "google-chrome-beta",
// "google-chrome-unstable"; under `home`, its Flatpak's folder), then
// Chromium's ("chromium" under `config`; its Flatpak's and Snap's folders
// under `home`), Arc's ("Arc/User Data") and Helium's ("net.imput.helium")
// under `config`, each folder's profiles in chromium::profiles' order, each
// with its install named where the browser has several (Chrome's "Beta",
// "Dev" and "Flatpak", Chromium's "Flatpak" and "Snap"); then
// Safari's folder "Library/Safari" under `home` when its metadata can be
// read, marked when its files may not be read. An empty path finds nothing
// under it (an unset HOME). Never fails.
[[nodiscard]] std::vector<ImportSource> detect_sources(const std::filesystem::path& home,
                                                       const std::filesystem::path& config);

}  // namespace tavelin::store::import

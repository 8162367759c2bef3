/*
 * Lists the profiles an import can start from: the Chromium family under `config` in the table's
 * order, then Safari under `home`. An empty path leaves out its part of the search.
 */
#include "core/store/import_detect.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "core/store/import_chromium.h"
#include "core/store/import_safari.h"

namespace tavelin::store::import {

std::vector<ImportSource> detect_sources(const std::filesystem::path& home, const std::filesystem::path& config)
{
    std::vector<ImportSource> sources;
    if (!config.empty()) {
        const std::array<std::pair<Browser, const char*>, 3> user_data{{
            {Browser::Chrome, "google-chrome"},
            {Browser::Arc, "Arc/User Data"},
            {Browser::Helium, "net.imput.helium"},
        }};
        for (const auto& [browser, folder] : user_data) {
            for (chromium::Profile& profile : chromium::profiles(config / folder))
                sources.push_back(ImportSource{browser, std::move(profile.name), std::move(profile.path), false});
        }
    }
    if (!home.empty()) {
        const std::filesystem::path safari = home / "Library" / "Safari";
        // stat() needs no right to read the folder itself, so a Safari folder with refused
        // contents can still be listed, flagged by safari::blocked. If stat() fails, Safari is
        // left out.
        struct stat metadata {};
        if (::stat(safari.c_str(), &metadata) == 0)
            sources.push_back(ImportSource{Browser::Safari, "", safari, safari::blocked(safari)});
    }
    return sources;
}

}  // namespace tavelin::store::import

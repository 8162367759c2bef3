/*
 * Walks a fixed table of user-data folders, joins each to the configuration folder or home, and
 * turns the profiles chromium::profiles finds there into ImportSource entries; Safari's one folder
 * comes last. The table's order is the result's order, so moving a row changes what callers see
 * listed first.
 */
#include "core/store/import/detect.h"

#include <sys/stat.h>

#include <array>

#include "core/store/import/chromium.h"
#include "core/store/import/safari.h"

namespace tavelin::store::import {

namespace {

// Where a user-data folder is found: under the configuration folder, or
// under home (a Flatpak's or a Snap's own folder).
enum class Under { config, home };

// `folder` is joined to the base that `under` picks, so it must stay relative: an absolute one
// would replace the base.
struct UserData {
    Browser browser;
    Under under;
    const char* folder;
    const char* install;  // ImportSource::install
};

// In the order detection lists them: each browser's folders together.
constexpr std::array<UserData, 9> user_data_folders{{
    {Browser::Chrome, Under::config, "google-chrome", ""},
    {Browser::Chrome, Under::config, "google-chrome-beta", "Beta"},
    {Browser::Chrome, Under::config, "google-chrome-unstable", "Dev"},
    {Browser::Chrome, Under::home, ".var/app/com.google.Chrome/config/google-chrome", "Flatpak"},
    {Browser::Chromium, Under::config, "chromium", ""},
    {Browser::Chromium, Under::home, ".var/app/org.chromium.Chromium/config/chromium", "Flatpak"},
    {Browser::Chromium, Under::home, "snap/chromium/common/chromium", "Snap"},
    {Browser::Arc, Under::config, "Arc/User Data", ""},
    {Browser::Helium, Under::config, "net.imput.helium", ""},
}};

}  // namespace

std::vector<ImportSource> detect_sources(const std::filesystem::path& home, const std::filesystem::path& config)
{
    std::vector<ImportSource> sources;
    for (const UserData& user_data : user_data_folders) {
        // An empty base is skipped because joining it would give a relative path such as
        // "chromium", looked up in the working directory.
        const std::filesystem::path& base = user_data.under == Under::config ? config : home;
        if (base.empty())
            continue;
        for (chromium::Profile& profile : chromium::profiles(base / user_data.folder))
            sources.push_back(ImportSource{user_data.browser, std::move(profile.name), std::move(profile.path), false,
                                           user_data.install});
    }
    if (!home.empty()) {
        const std::filesystem::path safari = home / "Library" / "Safari";
        struct stat metadata {};
        // Only the metadata is needed to list the folder, so one whose files are refused still
        // appears, with safari::blocked setting its mark.
        if (::stat(safari.c_str(), &metadata) == 0)
            sources.push_back(ImportSource{Browser::Safari, "", safari, safari::blocked(safari), ""});
    }
    return sources;
}

}  // namespace tavelin::store::import

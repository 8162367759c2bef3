/*
 * Finds the profile folders below a user-data folder and turns one profile's bookmark file into
 * nodes. The path of a listed profile is what read_bookmarks takes; the two functions share no
 * state, and each call reads the disk anew. Listing swallows failures and gives what it has, while
 * reading bookmarks reports them, except that an absent file counts as no bookmarks.
 */
#include "core/store/import/chromium.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

#include "core/base/text.h"
#include "core/store/import/chromium_json.h"
#include "core/store/import/files.h"
#include "core/store/store.h"

namespace tavelin::store::import::chromium {
namespace {

// "Profile " and a decimal unsigned 32-bit number, with an optional "+".
std::optional<std::uint32_t> profile_number(std::string_view folder)
{
    constexpr std::string_view prefix = "Profile ";
    if (!folder.starts_with(prefix))
        return std::nullopt;
    std::string_view digits = folder.substr(prefix.size());
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Trailing text and overflow are refused too: "Profile 2 old" stops at the space and "Profile
    // 4294967296" is out of range, so both sort with the rest.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

// Default, then numbered profiles by number, then the rest; ties by bytes.
bool profile_before(const std::string& a, const std::string& b)
{
    // Pairs compare by group, then number: "Profile 2" is {1, 2} and "Profile 10" is {1, 10}, so 2
    // comes first although its bytes sort later.
    auto rank = [](const std::string& folder) -> std::pair<int, std::uint32_t> {
        if (folder == "Default")
            return {0, 0};
        if (auto number = profile_number(folder))
            return {1, *number};
        return {2, 0};
    };
    const auto ra = rank(a);
    const auto rb = rank(b);
    if (ra != rb)
        return ra < rb;
    return a < b;
}

bool regular_file(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::vector<Profile> profiles(const std::filesystem::path& user_data)
{
    std::error_code failure;
    std::filesystem::directory_iterator entries(user_data, failure);
    if (failure)
        return {};
    std::map<std::string, std::string> names;
    // The outer check is for a failed read, the inner for an absent file; either leaves names
    // empty, and the folder names are shown.
    if (auto local_state = read_whole_file(user_data / "Local State"); local_state && *local_state)
        names = profile_names(**local_state);

    std::vector<std::pair<std::string, std::filesystem::path>> found;  // folder name, path
    for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
        if (failure)
            break;
        const std::filesystem::path& path = entry->path();
        std::string folder = path.filename().string();
        if (folder == "Guest Profile" || folder == "System Profile")
            continue;
        if (!regular_file(path / "History") && !regular_file(path / "Bookmarks"))
            continue;
        found.emplace_back(std::move(folder), path);
    }
    // The order depends on folder names, so sorting comes before the shown names replace them.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return profile_before(a.first, b.first); });

    std::vector<Profile> listed;
    for (auto& [folder, path] : found) {
        // Only the shown name and lookup key are repaired; path keeps the folder's own bytes, so
        // that it still leads there.
        std::string name = base::repair_utf8(folder);
        if (auto mapped = names.find(name); mapped != names.end())
            name = mapped->second;
        listed.push_back(Profile{std::move(name), std::move(path)});
    }
    return listed;
}

Result<std::vector<Node>> read_bookmarks(const std::filesystem::path& profile)
{
    const std::filesystem::path file = profile / "Bookmarks";
    auto text = TRY(read_whole_file(file));
    if (!text)
        return std::vector<Node>{};
    if (!base::is_valid_utf8(*text))
        return tl::unexpected(Error::io(file.string() + ": the file is not valid UTF-8"));
    // The time is taken once, so bookmarks without a usable date all get the same one.
    auto nodes = chromium::bookmarks_from_json(*text, now_ms());
    if (!nodes)
        return tl::unexpected(Error::read(file.string(), std::move(nodes.error().message)));
    return std::move(*nodes);
}

}  // namespace tavelin::store::import::chromium

/*
 * Opens the profile database on first use and keeps the outcome for good. The first call to
 * store() makes the folder, then the store; racing callers wait for it and then get the same
 * pointer, null if a step failed.
 */
#include "ui/app/tabs/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavelin::tabs {
namespace {

// Makes `dir` and the folders above it that are missing, each 0700.
std::string makePrivateDirs(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> missing;
    // Collected deepest first and made in reverse: with only /a present, /a/b/c gives c, b, and b
    // is made first.
    for (std::filesystem::path at = dir; !at.empty() && !std::filesystem::exists(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    // EEXIST passes, as another process may have been quicker; the check below catches a plain
    // file in its place.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + it->string() + ": " + std::strerror(errno);
    if (!std::filesystem::is_directory(dir))
        return "cannot create " + dir.string() + ": " + std::strerror(ENOTDIR);
    return {};
}

}  // namespace

Profile::Profile(std::filesystem::path dataDir, std::shared_ptr<base::Logger> logger)
    : dataDir_(std::move(dataDir)), databasePath_(dataDir_ / "profile.db"), log_(std::move(logger), "profile")
{
}

std::shared_ptr<bindings::TavelinStore> Profile::store()
{
    // A logged failure returns normally and so uses up the flag: no later call tries again.
    std::call_once(opening_, [this] {
        if (std::string error = makePrivateDirs(dataDir_); !error.empty()) {
            log_.error("could not open the profile database: " + error);
            return;
        }
        try {
            store_ = bindings::TavelinStore::create(databasePath_.string());
        } catch (const std::exception& error) {
            log_.error(std::string("could not open the profile database: ") + error.what());
        }
    });
    return store_;
}

void Profile::failed(std::string_view what, const std::exception& error) const
{
    log_.error(std::string(what) + " failed: " + error.what());
}

}  // namespace tavelin::tabs

/*
 * Probes and reads the files of a Safari folder, turning a system refusal into its own kind of
 * error; read_bookmarks hands read_error to the file reader for this, then passes the bytes to the
 * plist decoder.
 */
#include "core/store/import/safari.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/store/import/files.h"
#include "core/store/import/safari_plist.h"
#include "core/store/store.h"

namespace tavelin::store::import::safari {
namespace {

bool refused(std::error_code error)
{
    // EACCES and EPERM map to two separate conditions, so both are tested.
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool open_refused(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // errno is taken at once, before another call can overwrite it.
    return refused(std::error_code(errno, std::system_category()));
}

}  // namespace

Error read_error(const std::filesystem::path& path, std::error_code error)
{
    if (refused(error))
        return Error::full_disk_access(path.string());
    return io_error(path, error);
}

bool blocked(const std::filesystem::path& folder)
{
    // A missing "History.db" is no refusal, so the second file is then probed as well.
    return open_refused(folder / "History.db") || open_refused(folder / "Bookmarks.plist");
}

Result<std::vector<Node>> read_bookmarks(const std::filesystem::path& folder)
{
    const std::filesystem::path file = folder / "Bookmarks.plist";
    auto bytes = TRY(read_whole_file(file, read_error));
    if (!bytes)
        return std::vector<Node>{};
    auto nodes = bookmarks_from_plist(*bytes, now_ms());
    // The decoder sees only bytes, so the path joins its message here.
    if (!nodes)
        return tl::unexpected(Error::read(file.string(), std::move(nodes.error().message)));
    return std::move(*nodes);
}

}  // namespace tavelin::store::import::safari

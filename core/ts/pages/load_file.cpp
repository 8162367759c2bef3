// Local files for paused file: requests, which the shell's network loader
// cannot read. Only regular files are opened, never through a final link and
// never in a way that blocks (a FIFO or device named by a page).

#include "core/ts/pages/ts_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"

namespace tavelin::ts_pages {

TsResult<std::optional<ffi::FfiTsLoaded>> ts_load_file(std::string_view url, std::uint64_t max_bytes)
{
    auto parsed = base::parse_url(url);
    if (!parsed || parsed->scheme != "file")
        return std::nullopt;
    auto path = local_path(*parsed);
    if (!path)
        return std::nullopt;
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto bytes = base::read_all<std::vector<std::uint8_t>>(fd, static_cast<std::size_t>(max_bytes));
    ::close(fd);
    if (!bytes || bytes->size() > max_bytes)
        return std::nullopt;
    return ffi::FfiTsLoaded{200, {}, std::move(*bytes)};
}

}  // namespace tavelin::ts_pages

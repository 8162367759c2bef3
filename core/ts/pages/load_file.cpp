// Local files for paused file: requests, which the shell's network loader
// cannot read. Only regular files are opened, never through a final link and
// never in a way that blocks (a FIFO or device named by a page).

#include "core/ts/pages/ts_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavelin::ffi::ts {

std::optional<std::string> read_capped(std::FILE* file, std::uint64_t cap)
{
    std::string bytes;
    char chunk[65536];
    bool failed = false;
    while (true) {
        std::uint64_t room = cap == UINT64_MAX ? sizeof chunk : std::min<std::uint64_t>(sizeof chunk, cap + 1 - bytes.size());
        if (room == 0)
            break;
        std::size_t got = std::fread(chunk, 1, static_cast<std::size_t>(room), file);
        bytes.append(chunk, got);
        if (got < room) {
            failed = std::ferror(file) != 0;
            break;
        }
    }
    std::fclose(file);
    if (failed)
        return std::nullopt;
    return bytes;
}

TsResult<std::optional<FfiTsLoaded>> ts_load_file(std::string_view url, std::uint64_t max_bytes)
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
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return std::nullopt;
    }
    auto bytes = read_capped(file, max_bytes);
    if (!bytes || bytes->size() > max_bytes)
        return std::nullopt;
    return FfiTsLoaded{200, {}, std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

}  // namespace tavelin::ffi::ts

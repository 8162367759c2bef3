/*
 * Reads a descriptor into one buffer, writes a buffer out in full and swaps a file's content by
 * rename. The reader and the writer retry after EINTR and leave the descriptor open. replace_file
 * builds on write_all and must keep its order: create a temporary, write, flush, close, rename,
 * then flush the folder if asked, so that the target's name never leads to content that is only
 * partly written. Temporaries are numbered from one atomic counter shared by all threads.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace tavelin::base {
namespace {

std::atomic<std::uint64_t> temp_sequence{0};

}  // namespace

template <class Bytes>
tl::expected<Bytes, int> read_all(int fd, std::size_t cap)
{
    // One byte past the expected end (or past the cap), so that the read
    // which finds the end, or shows the file too long, needs no more room.
    const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
    Bytes bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        // A position past the end leaves nothing to read, and a failed lseek (-1) counts as the
        // start: at 12 in a 10-byte file, left is 0.
        auto left = static_cast<std::size_t>(status.st_size - std::clamp<off_t>(at, 0, status.st_size));
        // Ten bytes with a cap of 3 get a buffer of 4; with a cap of 10 they get 11, and the spare
        // byte serves the read that returns 0.
        bytes.resize(std::min(left, limit - 1) + 1);
    }
    std::size_t have = 0;
    while (have < limit) {
        // Without a known size the buffer grows by half each time it fills: 65536, 98305, 147458,
        // never past limit.
        if (have == bytes.size())
            bytes.resize(std::min(limit, have + (have == 0 ? 65536 : have / 2 + 1)));
        ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return tl::unexpected(errno);
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

template tl::expected<std::string, int> read_all<std::string>(int, std::size_t);
template tl::expected<std::vector<std::uint8_t>, int> read_all<std::vector<std::uint8_t>>(int, std::size_t);

bool write_all(int fd, std::string_view bytes, std::size_t* written)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // A write of 0 sets no errno, so one is supplied for the caller.
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        if (written != nullptr)
            *written += static_cast<std::size_t>(wrote);
    }
    return true;
}

tl::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const ReplaceOptions& options)
{
    using Step = ReplaceError::Step;
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    int fd = -1;
    std::filesystem::path temporary;
    while (fd < 0) {
        temporary = folder / (std::string(options.temp_prefix) + std::to_string(::getpid()) + "-" +
                              std::to_string(temp_sequence.fetch_add(1)) + ".tmp");
        // O_EXCL refuses a name already there, perhaps left by an earlier process with the same
        // pid; the loop then tries the next number.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST)
            return tl::unexpected(ReplaceError{Step::create, temporary, errno});
    }
    auto fail = [&](Step step, int error) {
        ::unlink(temporary.c_str());
        return tl::unexpected(ReplaceError{step, temporary, error});
    };
    if (!write_all(fd, bytes)) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(Step::write, error);
    }
    // Flushed before the rename, so that a crash can't leave the new name on data that never
    // reached the disk.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(Step::flush, error);
    }
    if (::close(fd) != 0)
        return fail(Step::close, errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(Step::rename, errno);
    if (!options.flush_folder)
        return {};
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return tl::unexpected(ReplaceError{Step::open_folder, folder, errno});
    const int synced = ::fsync(folder_fd);
    const int error = errno;
    ::close(folder_fd);
    if (synced != 0)
        return tl::unexpected(ReplaceError{Step::flush_folder, folder, error});
    return {};
}

}  // namespace tavelin::base

/*
 * Makes and removes the temporary folder of a read, and reads files whole, reporting failures as
 * values: TempFolder owns its path from create() to the destructor, and system error codes go
 * through io_error or the caller's FileError.
 */
#include "core/store/import/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/files.h"
#include "core/base/json.h"

namespace tavelin::store::import {

Result<TempFolder> TempFolder::create()
{
    std::error_code failure;
    const std::filesystem::path base = std::filesystem::temp_directory_path(failure);
    if (failure)
        return tl::unexpected(io_error("the temporary directory", failure));
    // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
    // string; that string is then the folder's path.
    std::string pattern = (base / "tavelin-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return tl::unexpected(io_error(base, std::error_code(errno, std::system_category())));
    return TempFolder(std::filesystem::path(pattern));
}

// Empties the source's path, so only the new owner's destructor removes the folder.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Error io_error(const std::filesystem::path& path, std::error_code error)
{
    std::string message = path.string();
    message += ": ";
    message += error.message();
    return Error::io(std::move(message));
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, const FileError& error)
{
    auto failure = [&](int code) { return tl::unexpected(error(path, std::error_code(code, std::system_category()))); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return failure(errno);
    }
    // The error travels in `bytes`, so close() may change errno without harm to the report.
    auto bytes = base::read_all<std::string>(fd, base::max_json_bytes);
    ::close(fd);
    if (!bytes)
        return failure(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tavelin::store::import

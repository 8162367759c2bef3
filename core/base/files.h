#pragma once
// Whole-file writes: every byte to a descriptor, and a file replaced
// atomically through a temporary beside it, so that a reader sees the old
// content or the new, never a part. Plain functions, any thread; two calls
// replacing the same target at once leave one of the two contents.

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

namespace tavelin::base {

// Writes all of `bytes` to `fd`, carrying on after short writes and EINTR.
// False with errno set on any other failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

struct ReplaceOptions {
    // The temporary's name beside the target: "{prefix}{pid}-{n}.tmp".
    std::string_view temp_prefix = ".tavelin-";
    // The new file's mode before the umask.
    unsigned mode = 0666;
    // Also flushes the folder after the rename, so that the new name survives
    // a crash.
    bool flush_folder = false;
};

// The step of replace_file that failed, the file or folder it acted on (the
// temporary, or the folder for open_folder and flush_folder) and errno.
struct ReplaceError {
    enum class Step { create, write, flush, close, rename, open_folder, flush_folder };
    Step step = Step::create;
    std::filesystem::path path;
    int error = 0;
};

// Writes `bytes` to a fresh temporary in `target`'s folder (the current one
// for a bare name), flushes and closes it and renames it over `target`. On a
// failure before the rename the temporary is removed and `target` is as it
// was; a failed folder flush comes after the rename, with the new content in
// place.
[[nodiscard]] tl::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                                            std::string_view bytes, const ReplaceOptions& options = {});

}  // namespace tavelin::base

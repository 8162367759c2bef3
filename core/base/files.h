#pragma once
// Whole-file reads and writes: a descriptor read to its end in one buffer,
// every byte written to a descriptor, and a file replaced atomically through
// a temporary beside it, so that a reader sees the old content or the new,
// never a part. Plain functions, any thread; two calls replacing the same
// target at once leave one of the two contents.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tavelin::base {

// Reads `fd` from where it stands to its end. A regular file goes into one
// buffer of its size, so the load touches each byte once; a file that grows
// meanwhile, a pipe or a /proc file is read on as far as it goes. Stops once
// more than `cap` bytes are in, so a caller sees an over-long file by its
// size. The errno value on failure. Carries on after EINTR; leaves `fd` open.
// Bytes: std::string or std::vector<std::uint8_t>.
template <class Bytes>
[[nodiscard]] tl::expected<Bytes, int> read_all(int fd, std::size_t cap = std::numeric_limits<std::size_t>::max());

extern template tl::expected<std::string, int> read_all<std::string>(int, std::size_t);
extern template tl::expected<std::vector<std::uint8_t>, int> read_all<std::vector<std::uint8_t>>(int, std::size_t);

// Writes all of `bytes` to `fd`, carrying on after short writes and EINTR.
// False with errno set on any other failure. `written` (null: not counted)
// gains the bytes that went out, also when a later write fails.
[[nodiscard]] bool write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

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
[[nodiscard]] tl::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                            const ReplaceOptions& options = {});

}  // namespace tavelin::base

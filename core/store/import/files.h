#pragma once
// The file handling the import's readers share: a fresh temporary folder per
// read, removed on every path, and reading a file whole.
//
// Threads: a TempFolder belongs to the thread that made it; the functions
// run on any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "core/store/error.h"

namespace tavelin::store::import {

// A fresh folder under the temporary directory (TMPDIR, else /tmp), removed
// with everything in it when the owner goes.
class TempFolder {
public:
    // Io when the folder cannot be made.
    [[nodiscard]] static Result<TempFolder> create();

    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// Turns a failure to read `path` into the reader's error. The Chromium family
// reports every one as Io; Safari tells a refusal apart.
using FileError = std::function<Error(const std::filesystem::path& path, std::error_code error)>;

// Io with the path and the system's description.
[[nodiscard]] Error io_error(const std::filesystem::path& path, std::error_code error);

// The bytes of `path`; nothing when it does not exist. Any other failure,
// opening a folder included, goes through `error`. Reading stops one byte
// past base::max_json_bytes, the bound of every file reader here, so that a
// huge file is refused by its reader without being held whole.
[[nodiscard]] Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                                 const FileError& error = io_error);

}  // namespace tavelin::store::import

#pragma once
// Installing a downloaded update: the archive (a tar, compressed or not) is
// unpacked with `tar` into a folder beside the program's folder, and the two
// folders are swapped by one rename. The archive holds the program folder's
// contents at its top. Blocking (it waits for `tar`): call it off the main
// thread; every function may run on any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavelin::updates {

// One entry of `tar --list --verbose --quoting-style=c`.
struct ArchiveEntry {
    char type = '-';         // the mode's first letter: '-' file, 'd', 'l' symbolic link, 'h' hard link, ...
    std::string name;        // as stored, unquoted
    std::string linkTarget;  // for 'l' and 'h'
};

// Reads that listing, line by line; invalid_input for a line it cannot read.
[[nodiscard]] base::Result<std::vector<ArchiveEntry>> readArchiveListing(std::string_view listing);

// Refuses (invalid_input, naming the entry) absolute names, names with a ".."
// part, hard links to such names, and symbolic links that lead out of the
// archive's top folder.
[[nodiscard]] base::Result<void> checkArchiveEntries(const std::vector<ArchiveEntry>& entries);

// The folder an update is unpacked into: "{programFolder}.update" beside it.
[[nodiscard]] std::filesystem::path stagingFolderFor(const std::filesystem::path& programFolder);
// Where the replaced program folder is kept: "{programFolder}.previous".
[[nodiscard]] std::filesystem::path previousFolderFor(const std::filesystem::path& programFolder);

// The file that marks a folder as tavelin's own, made to be replaced whole by
// an update. A folder without it (a shared prefix such as /usr or ~/.local,
// where `make install` puts the program) is never swapped: that would move
// everything else in it aside.
inline constexpr char programFolderMarker[] = ".tavelin-program";

// True when `programFolder` has the marker and this user may create and
// rename folders beside it.
[[nodiscard]] bool canReplaceProgramFolder(const std::filesystem::path& programFolder);

// Lists `archive`, checks its entries, and unpacks it into a fresh `staging`
// (what was there goes first). After unpacking, a symbolic link that leads
// out of `staging` through other links, or a missing `programFile` (relative
// to the top) or marker, fails it, and `staging` is removed: nothing half-unpacked stays.
[[nodiscard]] base::Result<void> unpackUpdate(const std::filesystem::path& archive,
                                              const std::filesystem::path& staging,
                                              const std::filesystem::path& programFile);

// Puts `staging` in the place of `programFolder` with one atomic exchange of
// the two names; the old program then moves to previousFolderFor() (an older
// one there goes). io when the exchange fails; then nothing moved.
[[nodiscard]] base::Result<void> swapProgramFolder(const std::filesystem::path& programFolder,
                                                   const std::filesystem::path& staging);

}  // namespace tavelin::updates

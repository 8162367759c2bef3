/*
 * Turns a downloaded tar archive into a program folder and puts it in the place of the current
 * one. `unpackUpdate` lists the archive first, parses and checks that listing, and only then
 * extracts into the staging folder, where links are checked again on disk and the program file and
 * marker are looked for. `swapProgramFolder` then exchanges staging with the program folder and
 * moves the old one aside. The functions share no state but the folders on disk, so the order
 * matters: unpack first, then swap.
 */
#include "ui/app/updates/update_install.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace tavelin::updates {
namespace {

namespace fs = std::filesystem;

tl::unexpected<base::Error> invalid(std::string message)
{
    return base::make_error(base::ErrorCode::invalid_input, std::move(message));
}

// Used for failures of running tar or of the file system; `invalid` is for an archive whose
// contents are refused.
tl::unexpected<base::Error> ioError(std::string message)
{
    return base::make_error(base::ErrorCode::io, std::move(message));
}

std::string inQuotes(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

// Reads one C-quoted string at `at` (which holds the opening quote) and
// moves `at` past its closing quote.
std::optional<std::string> readQuoted(std::string_view line, std::size_t& at)
{
    if (at >= line.size() || line[at] != '"')
        return std::nullopt;
    std::string text;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return text;
        }
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++at >= line.size())
            return std::nullopt;
        const char escaped = line[at];
        // One to three octal digits make one byte, so "\303" is 3*64 + 0*8 + 3 = 195, the byte
        // 0xC3. Stopping at three digits leaves a digit that follows the escape as ordinary text.
        if (escaped >= '0' && escaped <= '7') {
            int value = 0;
            int digits = 0;
            while (digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7') {
                value = value * 8 + (line[at] - '0');
                ++at;
                ++digits;
            }
            // The digit loop stops one past the last digit and the outer loop advances once more;
            // without this step back the next character would be lost.
            --at;
            text.push_back(static_cast<char>(value));
            continue;
        }
        switch (escaped) {
        case 'a':
            text.push_back('\a');
            break;
        case 'b':
            text.push_back('\b');
            break;
        case 'f':
            text.push_back('\f');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'v':
            text.push_back('\v');
            break;
        case '\\':
        case '"':
        case '?':
        case '\'':
            text.push_back(escaped);
            break;
        default:
            return std::nullopt;
        }
    }
    // The line ended before a closing quote, so the text read so far is dropped.
    return std::nullopt;
}

// The parts of a relative name, "." and empty parts left out.
std::vector<std::string_view> nameParts(std::string_view name)
{
    // The parts are views into `name`, which must outlive them. "./bin/tavelin" gives "bin" and
    // "tavelin".
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// Compares whole parts, so "bin/../x" has one but "bin/..x" does not.
bool hasParentPart(std::string_view name)
{
    for (const std::string_view part : nameParts(name))
        if (part == "..")
            return true;
    return false;
}

// True when `target`, read from the folder holding `linkName`, stays inside
// the top folder by its names alone.
bool staysInside(std::string_view linkName, std::string_view target)
{
    // `folder` works as a stack of the folders below the top. For "lib/sub/x" to
    // "../../bin/tavelin" it goes from {lib, sub} to empty and then to {bin, tavelin}, which is
    // inside. For "lib/x" to "../../outside" the second ".." finds it empty, which is outside.
    std::vector<std::string_view> folder = nameParts(linkName);
    if (!folder.empty())
        folder.pop_back();
    for (const std::string_view part : nameParts(target)) {
        if (part != "..") {
            folder.push_back(part);
        } else if (folder.empty()) {
            return false;
        } else {
            folder.pop_back();
        }
    }
    return true;
}

struct TarRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// An error here means that tar did not start or did not exit normally. A nonzero exit code is
// still returned as a result, so each caller must look at `exitCode` and word its own error.
base::Result<TarRun> runTar(const QStringList& arguments)
{
    QProcess tar;
    // The listing's words ("link to") and dates are the C locale's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    tar.start(QStringLiteral("tar"), arguments);
    if (!tar.waitForStarted())
        return ioError("could not run tar: " + tar.errorString().toStdString());
    // Tar gets no input from here; closing the channel lets it see the end of input instead of
    // waiting for some.
    tar.closeWriteChannel();
    // -1 turns off the default time limit, since a large archive may take long.
    if (!tar.waitForFinished(-1) || tar.exitStatus() != QProcess::NormalExit)
        return ioError("tar did not finish: " + tar.errorString().toStdString());
    return TarRun{tar.exitCode(), tar.readAllStandardOutput().toStdString(),
                  tar.readAllStandardError().trimmed().toStdString()};
}

std::string pathText(const fs::path& path)
{
    return path.string();
}

// Every symbolic link under `top` must resolve, through any other links,
// to a place inside it.
base::Result<void> checkUnpackedLinks(const fs::path& top)
{
    std::error_code error;
    // Both sides of the later comparison must be resolved: if `top` itself were reached through a
    // link, its unresolved path would not match the resolved targets.
    const fs::path root = fs::canonical(top, error);
    if (error)
        return ioError("could not read the unpacked update: " + error.message());
    // With no options set the walk does not enter linked folders, so it stays within the unpacked
    // tree. An error ends the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error))
            continue;
        const fs::path resolved = fs::weakly_canonical(it->path(), error);
        if (error)
            return invalid("the update archive has a link that cannot be followed: " +
                           inQuotes(pathText(it->path().lexically_relative(root))));
        // Compares part by part, not as text, so "/x/tavelin.update2" does not count as inside
        // "/x/tavelin.update". A link to the top folder itself passes.
        const auto [rootEnd, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (rootEnd != root.end())
            return invalid("the update archive has a link that points out of it: " +
                           inQuotes(pathText(it->path().lexically_relative(root))));
    }
    if (error)
        return ioError("could not read the unpacked update: " + error.message());
    return {};
}

}  // namespace

base::Result<std::vector<ArchiveEntry>> readArchiveListing(std::string_view listing)
{
    std::vector<ArchiveEntry> entries;
    std::size_t start = 0;
    while (start < listing.size()) {
        // Splitting at raw newlines works because C quoting writes a newline within a name as the
        // two characters "\n".
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        const std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // The first quote on the line has to be the one that opens the name; `unpackUpdate` asks
        // for numeric owners, which keeps owner names out of the columns before it.
        std::size_t at = line.find('"');
        ArchiveEntry entry;
        entry.type = line.front();
        auto name = at == std::string_view::npos ? std::nullopt : readQuoted(line, at);
        if (!name)
            return invalid("could not read the update archive's listing");
        entry.name = std::move(*name);
        const std::string_view rest = line.substr(at);
        // The entry type decides whether a target is expected, not the text, so a plain file named
        // "a -> b" is not taken for a link.
        const std::string_view linkWord = entry.type == 'l' ? " -> " : entry.type == 'h' ? " link to " : "";
        if (!linkWord.empty()) {
            if (!rest.starts_with(linkWord))
                return invalid("could not read the update archive's listing");
            at += linkWord.size();
            auto target = readQuoted(line, at);
            if (!target)
                return invalid("could not read the update archive's listing");
            entry.linkTarget = std::move(*target);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

base::Result<void> checkArchiveEntries(const std::vector<ArchiveEntry>& entries)
{
    for (const ArchiveEntry& entry : entries) {
        if (entry.name.starts_with('/'))
            return invalid("the update archive has an absolute entry: " + inQuotes(entry.name));
        if (hasParentPart(entry.name))
            return invalid("the update archive has an entry with \"..\": " + inQuotes(entry.name));
        // A hard link's target is a name counted from the archive's top, so it follows the rules
        // for entry names and any ".." is refused. A symbolic link's target is read from the
        // link's own folder, where ".." is fine as long as it does not climb past the top.
        const bool pointsOut =
            (entry.type == 'h' && (entry.linkTarget.starts_with('/') || hasParentPart(entry.linkTarget))) ||
            (entry.type == 'l' && (entry.linkTarget.starts_with('/') || !staysInside(entry.name, entry.linkTarget)));
        if (pointsOut)
            return invalid("the update archive has a link that points out of it: " + inQuotes(entry.name));
    }
    return {};
}

fs::path stagingFolderFor(const fs::path& programFolder)
{
    fs::path folder = programFolder.lexically_normal();
    // A trailing slash leaves an empty last part: "/opt/tavelin/" would otherwise give
    // "/opt/tavelin/.update", inside the program folder, instead of "/opt/tavelin.update".
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".update");
}

fs::path previousFolderFor(const fs::path& programFolder)
{
    fs::path folder = programFolder.lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".previous");
}

bool canReplaceProgramFolder(const fs::path& programFolder)
{
    // Renaming changes the parent folder's entries, so the parent is what needs write and search
    // permission.
    const fs::path parent = stagingFolderFor(programFolder).parent_path();
    std::error_code error;
    return fs::is_regular_file(programFolder / programFolderMarker, error) &&
           ::access(parent.c_str(), W_OK | X_OK) == 0;
}

base::Result<void> unpackUpdate(const fs::path& archive, const fs::path& staging, const fs::path& programFile)
{
    // The verbose form supplies the type letter and the link targets, and `--absolute-names` keeps
    // leading slashes for `checkArchiveEntries` to see. The extraction below leaves that option
    // out.
    const TarRun listing =
        TRY(runTar({QStringLiteral("--list"), QStringLiteral("--verbose"), QStringLiteral("--quoting-style=c"),
                    QStringLiteral("--numeric-owner"), QStringLiteral("--absolute-names"), QStringLiteral("--file"),
                    QString::fromStdString(archive.string())}));
    if (listing.exitCode != 0)
        return invalid("the update archive is not a tar archive: " + listing.errors);
    // Has to come before the extraction: a check made afterwards would find files already written
    // outside staging.
    TRY(checkArchiveEntries(TRY(readArchiveListing(listing.output))));

    std::error_code error;
    fs::remove_all(staging, error);
    // `create_directory` returns false without an error when the folder already exists, so both
    // are tested; files from an earlier update must not mix with this one.
    if (error || !fs::create_directory(staging, error))
        return ioError("could not make " + inQuotes(pathText(staging)) + ": " + error.message());
    auto failed = [&](tl::unexpected<base::Error> why) -> base::Result<void> {
        // The cleanup has its own error code, so a failed removal does not replace the reason
        // given to the caller.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return why;
    };
    // `--no-same-owner` makes the files belong to the user running the update, even when that is
    // root.
    const TarRun unpacked = TRY(runTar({QStringLiteral("--extract"), QStringLiteral("--no-same-owner"),
                                        QStringLiteral("--file"), QString::fromStdString(archive.string()),
                                        QStringLiteral("--directory"), QString::fromStdString(staging.string())}));
    if (unpacked.exitCode != 0)
        return failed(ioError("could not unpack the update: " + unpacked.errors));
    // Runs on the unpacked files because links that pass one by one can still lead out when
    // followed through each other.
    if (auto links = checkUnpackedLinks(staging); !links)
        return failed(tl::unexpected(links.error()));
    if (!fs::is_regular_file(staging / programFile, error))
        return failed(invalid("the update archive holds no " + inQuotes(pathText(programFile))));
    // Without the marker in the new folder, `canReplaceProgramFolder` would refuse the next update
    // after this one was swapped in.
    if (!fs::is_regular_file(staging / programFolderMarker, error))
        return failed(invalid("the update archive holds no " + inQuotes(programFolderMarker)));
    return {};
}

base::Result<void> swapProgramFolder(const fs::path& programFolder, const fs::path& staging)
{
    // The exchange needs both names to exist and to be on one file system, which is why staging
    // sits beside the program folder. At no moment is the program's name missing. The marker is
    // not looked at here; that is `canReplaceProgramFolder`'s part, before this call.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, programFolder.c_str(), RENAME_EXCHANGE) != 0)
        return ioError("could not put the update in place: " + std::string(std::strerror(errno)));
    // The old program now sits at `staging`; kept once as the previous one.
    std::error_code error;
    const fs::path previous = previousFolderFor(programFolder);
    // A folder cannot be renamed onto one that still has contents, so the older copy goes first.
    // Failures from here on are not reported, since the update is already in place; an old program
    // left at staging is cleared by the next `unpackUpdate`.
    fs::remove_all(previous, error);
    fs::rename(staging, previous, error);
    return {};
}

}  // namespace tavelin::updates

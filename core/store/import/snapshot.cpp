#include "core/store/import/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <sqlite3.h>

#include "core/base/sqlite.h"

namespace tavelin::store::import {
namespace {

constexpr int attempts = 5;
constexpr int busy_timeout_ms = 100;

// unfinished: a writer ended in the middle of a transaction and left a hot
// journal, which a reader without write access cannot roll back.
enum class Outcome { copied, busy, unfinished };

bool busy_or_locked(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Error read_failure(const std::filesystem::path& source, std::string message)
{
    return Error::read(source.string(), std::move(message));
}

// One backup attempt. SQLite failures that only say the source is busy ask
// for another attempt, a hot journal for the files themselves; every other
// one ends the snapshot.
Result<Outcome> backup_once(const std::filesystem::path& source, const std::filesystem::path& copy)
{
    auto failed = [&](const sqlite::Error& error) -> Result<Outcome> {
        if (busy_or_locked(error.code))
            return Outcome::busy;
        return tl::unexpected(read_failure(source, error.message));
    };
    auto from = sqlite::Connection::open(source.string(), {.access = sqlite::Access::read_only});
    if (!from)
        return failed(from.error());
    if (auto set = from->set_busy_timeout(busy_timeout_ms); !set)
        return failed(set.error());
    auto to = sqlite::Connection::open(copy.string(), {.access = sqlite::Access::read_write_create});
    if (!to)
        return failed(to.error());
    sqlite3_backup* backup = sqlite3_backup_init(to->handle(), "main", from->handle(), "main");
    if (backup == nullptr)
        return failed(sqlite::Error{sqlite3_extended_errcode(to->handle()), sqlite3_errmsg(to->handle())});
    const int stepped = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (stepped == SQLITE_DONE)
        return Outcome::copied;
    if (stepped == SQLITE_OK || busy_or_locked(stepped))
        return Outcome::busy;
    if (stepped == SQLITE_READONLY_ROLLBACK)
        return Outcome::unfinished;
    return tl::unexpected(read_failure(source, sqlite3_errstr(stepped)));
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, bool optional,
                       const FileError& error)
{
    std::error_code failure;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, failure);
    if (failure && !(optional && failure == std::errc::no_such_file_or_directory))
        return tl::unexpected(error(from, failure));
    return {};
}

}  // namespace

Result<std::optional<std::filesystem::path>> snapshot_database(const std::filesystem::path& source,
                                                               const std::filesystem::path& folder,
                                                               const FileError& error)
{
    if (!source.has_filename())
        return std::nullopt;
    // Only proves the file can be read, so that a missing database is no
    // error and a refused one reports the system's reason.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return tl::unexpected(error(source, std::error_code(errno, std::system_category())));
    }
    ::close(fd);

    const std::filesystem::path copy = folder / source.filename();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const Outcome outcome = TRY(backup_once(source, copy));
        if (outcome == Outcome::copied)
            return copy;
        if (outcome == Outcome::unfinished)
            break;
    }
    // Still busy, or left unfinished: the file as it lies, with the journal
    // that lets SQLite roll back in the copy what an unfinished transaction
    // wrote into it.
    TRY(copy_file(source, copy, false, error));
    for (const char* companion : {"-journal", "-wal"}) {
        std::filesystem::path from = source;
        from += companion;
        std::filesystem::path to = copy;
        to += companion;
        TRY(copy_file(from, to, true, error));
    }
    return copy;
}

}  // namespace tavelin::store::import

#include "core/mcp/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/mcp/snapshot.h"

namespace tavelin::mcp {

namespace {

base::Error io_error(std::string_view what, int error_number)
{
    return base::Error{base::ErrorCode::io,
                       std::string(what) + ": " + std::generic_category().message(error_number)};
}

// Writes all of `bytes`, resuming after interrupted and partial writes.
base::Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(io_error("cannot write the audit log", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Calls `f` with each top-level member of `args` that the log redacts.
template <class F>
void for_each_redacted(const nlohmann::ordered_json& args, F f)
{
    if (!args.is_object())
        return;
    for (const char* key : {"text", "selector"}) {
        auto member = args.find(key);
        if (member != args.end() && member->is_string())
            f(key, member->get_ref<const std::string&>());
    }
}

std::string redaction_of(const std::string& value)
{
    return "<redacted: " + std::to_string(base::count_scalar_values(value)) + " chars>";
}

}  // namespace

base::Result<AuditLog> AuditLog::open(const std::filesystem::path& path)
{
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return base::make_error(base::ErrorCode::io, "cannot create the folder of the audit log " +
                                                             path.parent_path().string() + ": " +
                                                             error.message());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(io_error("cannot open the audit log " + path.string(), errno));
    return AuditLog(path, fd);
}

AuditLog::AuditLog(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), lock_(std::make_unique<std::mutex>())
{
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), lock_(std::move(other.lock_))
{
}

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        lock_ = std::move(other.lock_);
    }
    return *this;
}

AuditLog::~AuditLog()
{
    if (fd_ >= 0)
        ::close(fd_);
}

base::Result<void> AuditLog::record_detail(std::string_view client, std::string_view tool,
                                           const nlohmann::ordered_json& args, std::string_view outcome,
                                           const nlohmann::ordered_json* detail)
{
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["ts"] = base::rfc3339_utc_millis(std::chrono::system_clock::now());
    entry["client"] = client;
    entry["tool"] = tool;
    entry["args"] = args;
    entry["outcome"] = outcome;
    if (detail != nullptr && !detail->is_null())
        entry["detail"] = *detail;

    std::string line;
    line.reserve(128);
    // Client names and page texts may carry broken UTF-8; the line is repaired
    // rather than lost.
    line += base::to_json_text(entry);
    line += '\n';

    if (fd_ < 0)
        return base::make_error(base::ErrorCode::io, "the audit log is closed");
    std::lock_guard guard(*lock_);
    struct stat before {};
    if (::fstat(fd_, &before) != 0)
        return tl::unexpected(io_error("cannot write the audit log", errno));
    auto written = write_all(fd_, line);
    // A line cut short (a full disk) would glue the next line onto its
    // remains, so the file goes back to its last whole line.
    struct stat after {};
    if (!written && ::fstat(fd_, &after) == 0 && after.st_size > before.st_size &&
        ::ftruncate(fd_, before.st_size) != 0)
        return tl::unexpected(io_error(written.error().message + "; cannot remove the cut line", errno));
    return written;
}

base::Result<void> AuditLog::record(std::string_view client, std::string_view tool,
                                    const nlohmann::ordered_json& args, std::string_view outcome)
{
    return record_detail(client, tool, args, outcome, nullptr);
}

nlohmann::ordered_json redact_args(const nlohmann::ordered_json& args)
{
    nlohmann::ordered_json copy = args;
    for_each_redacted(args, [&](const char* key, const std::string& value) { copy[key] = redaction_of(value); });
    return copy;
}

std::string redact_outcome(std::string_view outcome, const nlohmann::ordered_json& args)
{
    std::string redacted(outcome);
    for_each_redacted(args, [&](const char*, const std::string& value) {
        const std::string quoted_value = mcp::quoted(value);
        const std::string redaction = redaction_of(value);
        for (std::size_t at = redacted.find(quoted_value); at != std::string::npos;
             at = redacted.find(quoted_value, at + redaction.size()))
            redacted.replace(at, quoted_value.size(), redaction);
    });
    return redacted;
}

}  // namespace tavelin::mcp

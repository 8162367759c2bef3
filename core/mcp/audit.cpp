/*
 * Turns each tool call into one line of JSON and appends it to a file whose descriptor the
 * AuditLog object owns. The line is built before the lock is taken; the write, and the removal of
 * a line that was cut short, happen under it. Masking is a separate step that the log does not do
 * itself, so callers pass arguments and outcome through the two functions at the end first. Both
 * of these pick members and word the mask through the same helpers, so a value looks the same
 * wherever it was replaced.
 */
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

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/mcp/json_text.h"
#include "core/mcp/snapshot.h"

namespace tavelin::mcp {

namespace {

base::Error io_error(std::string_view what, int error_number)
{
    return base::Error{base::ErrorCode::io, std::string(what) + ": " + std::generic_category().message(error_number)};
}

// Calls `f` with each top-level member of `args` that the log redacts.
template <class F>
void for_each_redacted(const nlohmann::ordered_json& args, F f)
{
    if (!args.is_object())
        return;
    // Values that are not strings are passed over, so a null or a number under these keys stays as
    // it is.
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
    // A bare file name has no parent folder, so there is nothing to create.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return base::make_error(base::ErrorCode::io, "cannot create the folder of the audit log " +
                                                             path.parent_path().string() + ": " + error.message());
    }
    // O_APPEND makes each write start at the current end of the file. After a cut line is
    // truncated away, the next write therefore lands on the new end without a seek.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(io_error("cannot open the audit log " + path.string(), errno));
    return AuditLog(path, fd);
}

AuditLog::AuditLog(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), lock_(std::make_unique<std::mutex>())
{
}

// The -1 left behind keeps the destructor of `other` from closing the descriptor that now belongs
// here. The mutex moves too, so `other` has a null lock_ afterwards.
AuditLog::AuditLog(AuditLog&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), lock_(std::move(other.lock_))
{
}

// Takes no lock, so neither log may be in use by another thread during the move.
AuditLog& AuditLog::operator=(AuditLog&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its stale number.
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
    // Written straight as the JSON writer would write the entry: every call
    // writes one. Client names and page texts may carry broken UTF-8; the
    // line is repaired rather than lost.
    std::string line = R"({"ts":")";
    line += base::rfc3339_utc_millis(std::chrono::system_clock::now());
    line += R"(","client":)";
    append_json_string(line, client);
    line += R"(,"tool":)";
    append_json_string(line, tool);
    line += R"(,"args":)";
    line += base::to_json_text(args);
    line += R"(,"outcome":)";
    append_json_string(line, outcome);
    if (detail != nullptr && !detail->is_null()) {
        line += R"(,"detail":)";
        line += base::to_json_text(*detail);
    }
    line += "}\n";

    // Must come before the lock: a moved-from log has no mutex to dereference.
    if (fd_ < 0)
        return base::make_error(base::ErrorCode::io, "the audit log is closed");
    std::lock_guard guard(*lock_);
    std::size_t written = 0;
    // Starts out as success and holds an error only if the write fails.
    base::Result<void> appended;
    if (!base::write_all(fd_, line, &written))
        appended = tl::unexpected(io_error("cannot write the audit log", errno));
    // A line cut short (a full disk) would glue the next line onto its
    // remains, so the file goes back to its last whole line. Only this log
    // appends to the file, under the lock, so its size before the write is
    // its size now less what the write took.
    if (appended || written == 0)
        return appended;
    // With 300 bytes of a line written and a file of 1000 bytes now, the file is cut back to 700.
    struct stat after {};
    if (::fstat(fd_, &after) != 0 || ::ftruncate(fd_, after.st_size - static_cast<off_t>(written)) != 0)
        return tl::unexpected(io_error(appended.error().message + "; cannot remove the cut line", errno));
    return appended;
}

base::Result<void> AuditLog::record(std::string_view client, std::string_view tool, const nlohmann::ordered_json& args,
                                    std::string_view outcome)
{
    return record_detail(client, tool, args, outcome, nullptr);
}

nlohmann::ordered_json redact_args(const nlohmann::ordered_json& args)
{
    nlohmann::ordered_json copy = args;
    // Walks `args` while changing `copy`, so the references handed to the lambda stay valid.
    for_each_redacted(args, [&](const char* key, const std::string& value) { copy[key] = redaction_of(value); });
    return copy;
}

std::string redact_outcome(std::string_view outcome, const nlohmann::ordered_json& args)
{
    std::string redacted(outcome);
    for_each_redacted(args, [&](const char*, const std::string& value) {
        const std::string quoted_value = mcp::quoted(value);
        const std::string redaction = redaction_of(value);
        // The search goes on behind the inserted mask, so replaced text is not scanned again for
        // the same value.
        for (std::size_t at = redacted.find(quoted_value); at != std::string::npos;
             at = redacted.find(quoted_value, at + redaction.size()))
            redacted.replace(at, quoted_value.size(), redaction);
    });
    return redacted;
}

}  // namespace tavelin::mcp

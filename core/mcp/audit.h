#pragma once
// The append-only audit log of tool calls (`mcp-audit.jsonl`): one compact JSON
// line per call. Nothing in the system reads it back.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace tavelin::mcp {

class AuditLog {
public:
    // Opens the log at `path` for appending, creating the file (mode 0600)
    // and its missing parent folders. An existing file keeps its mode and
    // content. Returns the input/output error when any step fails.
    [[nodiscard]] static base::Result<AuditLog> open(const std::filesystem::path& path);

    AuditLog(AuditLog&& other) noexcept;
    AuditLog& operator=(AuditLog&& other) noexcept;
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;
    ~AuditLog();

    // Appends one line {"ts","client","tool","args","outcome","detail"} with
    // `detail` left out when it is null. `args` should already have passed
    // `redact_args`. The line is written whole with one write under the
    // file's lock, so lines of concurrent calls never interleave. Returns the
    // input/output error of a failed write; a failed line is not retried and
    // leaves nothing behind (a write cut short, as on a full disk, is cut
    // back off the file). Callable from any thread.
    [[nodiscard]] base::Result<void> record_detail(std::string_view client, std::string_view tool,
                                                   const nlohmann::ordered_json& args, std::string_view outcome,
                                                   const nlohmann::ordered_json* detail);

    // The same as `record_detail` without a detail.
    [[nodiscard]] base::Result<void> record(std::string_view client, std::string_view tool,
                                            const nlohmann::ordered_json& args, std::string_view outcome);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    AuditLog(std::filesystem::path path, int fd);

    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<std::mutex> lock_;  // guards writes to fd_
};

// Returns a copy of `args` in which the top-level members "text" and
// "selector", when they are strings, read "<redacted: {n} chars>", n counting
// Unicode scalar values. Everything else, and any value that is not an
// object, is returned unchanged.
[[nodiscard]] nlohmann::ordered_json redact_args(const nlohmann::ordered_json& args);

// Returns the audit outcome `outcome` with each quoted form (as `quoted`
// writes it) of a member that `redact_args` replaces written as that
// member's redaction, so a failure that quotes the text waited for does not
// put it in the log.
[[nodiscard]] std::string redact_outcome(std::string_view outcome, const nlohmann::ordered_json& args);

}  // namespace tavelin::mcp

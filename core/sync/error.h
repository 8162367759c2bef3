#pragma once
// The one error of the phone interface: every route, check and device-store
// operation fails with an ApiError, which reaches the phone as
// {"error":{"code","message"}}. Its detail is logged, never sent. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/log.h"

namespace tavelin::sync {

struct ApiError {
    std::string code;
    std::string message;
    std::optional<std::string> detail;
    std::uint16_t status = 500;

    static ApiError make(std::uint16_t status, std::string code, std::string message);
    // Status 500 with `detail` as the logged-only cause.
    static ApiError internal(std::string code, std::string message, std::string detail);

    // "{code}: {message}".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// The compact body {"error":{"code":...,"message":...}}.
[[nodiscard]] std::string error_body(const ApiError& error);

// When the error has a detail, writes one error record
// "tavelin-sync: {detail}" followed by a tab and "code={code}".
void log_api_error(const base::Log& log, const ApiError& error);

// Why a JSON request body could not be read.
enum class BodyRejection {
    missing_content_type,  // no JSON content type declared
    syntax,                // not JSON
    shape,                 // JSON, but not the record's shape
    buffer,                // the body could not be read whole (too large)
};

// 400 "bad_input" with the rejection's text followed by `reason`.
[[nodiscard]] ApiError bad_json(BodyRejection rejection, std::string_view reason = {});

}  // namespace tavelin::sync

/*
 * Builds ApiError values and turns them into a JSON body and a log record. The body carries the
 * code and message; the record carries the detail and the code.
 */
#include "core/sync/error.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::sync {

ApiError ApiError::make(std::uint16_t status, std::string code, std::string message)
{
    return ApiError{std::move(code), std::move(message), std::nullopt, status};
}

ApiError ApiError::internal(std::string code, std::string message, std::string detail)
{
    return ApiError{std::move(code), std::move(message), std::move(detail), 500};
}

std::string ApiError::display() const
{
    return code + ": " + message;
}

std::string error_body(const ApiError& error)
{
    // ordered_json keeps insertion order, so code is written before message.
    nlohmann::ordered_json inner;
    inner["code"] = error.code;
    inner["message"] = error.message;
    nlohmann::ordered_json body;
    body["error"] = std::move(inner);
    return base::to_json_text(body);
}

void log_api_error(const base::Log& log, const ApiError& error)
{
    // An error from make() has no detail and so writes no record.
    if (error.detail)
        log.error("tavelin-sync: " + *error.detail + "\tcode=" + error.code);
}

ApiError bad_json(BodyRejection rejection, std::string_view reason)
{
    std::string text;
    switch (rejection) {
    case BodyRejection::missing_content_type:
        text = "Expected request with `Content-Type: application/json`";
        break;
    case BodyRejection::syntax:
        text = "Failed to parse the request body as JSON: ";
        break;
    case BodyRejection::shape:
        text = "Failed to deserialize the JSON body into the target type: ";
        break;
    case BodyRejection::buffer:
        text = "Failed to buffer the request body: ";
        break;
    }
    // The texts that end in a colon are completed by the reason: a syntax rejection with
    // "unexpected end" gives "Failed to parse the request body as JSON: unexpected end".
    text += reason;
    return ApiError::make(400, "bad_input", std::move(text));
}

}  // namespace tavelin::sync

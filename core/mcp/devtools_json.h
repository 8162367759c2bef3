#pragma once
// Readers of DevTools answers for the tool bodies: each returns the value at a
// JSON pointer when it is there and of the wanted type, else none. Pointers
// are constants of the callers.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavelin::mcp {

// The JSON integer at `pointer` when it fits a signed 64-bit integer
// (DevTools ids are read as signed).
inline std::optional<std::int64_t> integer_at(const nlohmann::json& value, const char* pointer)
{
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at))
        return std::nullopt;
    const nlohmann::json& found = value.at(at);
    if (found.is_number_unsigned())
        return found.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                   ? std::optional(static_cast<std::int64_t>(found.get<std::uint64_t>()))
                   : std::nullopt;
    if (found.is_number_integer())
        return found.get<std::int64_t>();
    return std::nullopt;
}

inline std::optional<std::string> text_at(const nlohmann::json& value, const char* pointer)
{
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_string())
        return std::nullopt;
    return value.at(at).get<std::string>();
}

inline std::optional<double> number_at(const nlohmann::json& value, const char* pointer)
{
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_number())
        return std::nullopt;
    return value.at(at).get<double>();
}

}  // namespace tavelin::mcp

#pragma once
// Internal: reading fields of JSON the agent sent, which may have any shape.

#include <nlohmann/json.hpp>

namespace tavelin::acp {

// The value under `key` when `object` is an object holding it, else null.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace tavelin::acp

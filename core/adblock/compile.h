#pragma once
// Parsed rules into the engine's tables. Internal to core/adblock.

#include <memory>

#include "core/adblock/rules.h"
#include "core/adblock/tables.h"

namespace tavelin::adblock::detail {

[[nodiscard]] std::unique_ptr<Tables> compile(ParsedLists parsed);

}  // namespace tavelin::adblock::detail

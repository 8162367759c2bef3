#pragma once
// Internal: the reading of what an agent program prints for "--version".

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::acp::detail {

// The first line of `output` (lines end at "\n") that is not blank, without
// the White_Space characters at either end; none when every line is blank or
// `output` is not UTF-8. Pure; any thread.
std::optional<std::string> version_line(std::string_view output);

}  // namespace tavelin::acp::detail

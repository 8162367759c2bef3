#pragma once
// The hosts' --routines protocol: each input line {"op":NAME,...} calls the
// routine service method of that name with its arguments by name (bytes as
// base64, agents and catch-up as the store writes them), answered by one line
// {"event":"routine","op","result"} or {"event":"routine_error","op",
// "variant","message"}; a line that names no method, or whose arguments do not
// fit it, is answered {"event":"refused","message"}. Records come out as the
// routine store writes them, times to the nanosecond. Any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "bindings_generated.h"

namespace tavelin::test {

[[nodiscard]] nlohmann::ordered_json routine_line(bindings::RoutineServiceProtocol& service, std::string_view line);

}  // namespace tavelin::test

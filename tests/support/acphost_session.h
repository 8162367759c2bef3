#pragma once
// The "session" command of tavelin-acphost.

#include <optional>
#include <string_view>

#include "core/acp/acp.h"

namespace tavelin::test::acphost {

using KindByName = std::optional<acp::AgentKind> (*)(std::string_view name);

// Runs `tavelin-acphost session` with the arguments after "session"; returns
// the exit status.
int run_session(int argc, char** argv, KindByName kind_named);

}  // namespace tavelin::test::acphost

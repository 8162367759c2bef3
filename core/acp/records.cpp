/*
 * Maps the protocol's enumerations to and from their wire strings through constant tables, so one
 * table serves both directions. Encoding indexes the table by the enumerator's value; decoding
 * scans it and yields nothing for an unknown name. Two optional event callbacks also get their
 * empty bodies here.
 */
#include "core/acp/acp.h"

#include <array>
#include <cstddef>

namespace tavelin::acp {

namespace {

// Reordering entries in any of these tables still compiles but silently exchanges meanings, so a
// change must follow the enumerators' order.
constexpr std::array<std::string_view, 2> phase_names = {"tool_call", "tool_call_update"};
constexpr std::array<std::string_view, 4> permission_kind_names = {"allow_once", "allow_always", "reject_once",
                                                                   "reject_always"};
constexpr std::array<std::string_view, 5> stop_reason_names = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                               "cancelled"};
// Parallel to stop_reason_names: position 2 is "max_turn_requests" there and "MaxTurnRequests"
// here, so a new reason needs an entry in both.
constexpr std::array<std::string_view, 5> stop_reason_debug_names = {"EndTurn", "MaxTokens", "MaxTurnRequests",
                                                                     "Refusal", "Cancelled"};

// The enumerations' values are their positions in these tables.
template <class Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i) {
        // Exact comparison, with no trimming or case folding: "tool_call_update" gives position 1,
        // while "Tool_Call" runs off the end and gives nullopt.
        if (names[i] == name)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view wire_name(ToolCallPhase phase)
{
    // A value outside the table makes at() throw std::out_of_range instead of reading past the
    // end.
    return phase_names.at(static_cast<std::size_t>(phase));
}

std::string_view wire_name(PermissionKind kind)
{
    return permission_kind_names.at(static_cast<std::size_t>(kind));
}

std::string_view wire_name(StopReason reason)
{
    return stop_reason_names.at(static_cast<std::size_t>(reason));
}

std::optional<ToolCallPhase> tool_call_phase_from_wire(std::string_view name)
{
    return from_name<ToolCallPhase>(phase_names, name);
}

std::optional<PermissionKind> permission_kind_from_wire(std::string_view name)
{
    return from_name<PermissionKind>(permission_kind_names, name);
}

std::optional<StopReason> stop_reason_from_wire(std::string_view name)
{
    return from_name<StopReason>(stop_reason_names, name);
}

std::string_view debug_name(StopReason reason)
{
    return stop_reason_debug_names.at(static_cast<std::size_t>(reason));
}

// Most owners have no use for these two, so they need not implement them.
void AgentEvents::on_tool_call_image(const std::string&, const std::string&) {}

void AgentEvents::on_file_written(const std::filesystem::path&) {}

}  // namespace tavelin::acp

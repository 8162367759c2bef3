#pragma once
// Coding agents: the records and the event interface an agent session reports
// through, finding the agent programs installed on this machine, and the
// pieces with which an agent is started with the browser's MCP server.
//
// Everything here is a value or a pure function that may be called from any
// thread, except where a comment says that it starts a process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <filesystem>

namespace tavelin::acp {

// ---------------------------------------------------------------------------
// Agent session records

enum class ToolCallPhase { Start, Update };

// One tool call as the agent reported it. `kind` and `status` hold ACP's wire
// names ("read" ... "other"; "pending" ... "failed"). On Start, title, kind and
// status are always present; on Update, only what the update changes.
struct ToolCallEvent {
    ToolCallPhase phase = ToolCallPhase::Start;
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> kind;
    std::optional<std::string> status;

    friend bool operator==(const ToolCallEvent&, const ToolCallEvent&) = default;
};

enum class PermissionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

struct PermissionChoice {
    std::string id;    // the option id
    std::string name;  // its label
    PermissionKind kind = PermissionKind::AllowOnce;

    friend bool operator==(const PermissionChoice&, const PermissionChoice&) = default;
};

// An agent's permission question as shown to the user.
struct PermissionPrompt {
    std::string tool_call_id;
    std::optional<std::string> title;       // the tool call's title when the request carries one
    std::vector<PermissionChoice> options;  // in the agent's order

    friend bool operator==(const PermissionPrompt&, const PermissionPrompt&) = default;
};

// The answer to a permission question: one option chosen, or none.
struct PermissionDecision {
    struct Selected {
        std::string option_id;
        friend bool operator==(const Selected&, const Selected&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    std::variant<Selected, Cancelled> value;

    friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };

// The page the user is looking at, sent with a chat prompt.
struct TabContext {
    std::string url;
    std::string title;
    std::optional<std::string> selection;
    std::optional<std::string> page_excerpt;
    std::optional<std::uint64_t> tab_id;

    friend bool operator==(const TabContext&, const TabContext&) = default;
};

// One value an agent offers for its model.
struct ModelChoice {
    std::string id;  // the value id to select
    std::string name;
    std::optional<std::string> description;

    friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// ACP's wire names: "tool_call" / "tool_call_update"; "allow_once" ...
// "reject_always"; "end_turn" ... "cancelled".
std::string_view wire_name(ToolCallPhase phase);
std::string_view wire_name(PermissionKind kind);
std::string_view wire_name(StopReason reason);
// The value with that wire name; none for any other text (case counts).
std::optional<ToolCallPhase> tool_call_phase_from_wire(std::string_view name);
std::optional<PermissionKind> permission_kind_from_wire(std::string_view name);
std::optional<StopReason> stop_reason_from_wire(std::string_view name);

// The diagnostic name of a stop reason: "EndTurn", "MaxTokens",
// "MaxTurnRequests", "Refusal", "Cancelled".
std::string_view debug_name(StopReason reason);

// How an agent session reports to its owner. Implementations are shared
// (std::shared_ptr) and must accept calls from several threads at once:
// streamed updates come one at a time from the session's connection task,
// permission questions from blocking worker threads, turn ends and prompt
// errors from the task that runs the prompt. on_permission_request may block
// its caller until it has an answer.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;

    virtual void on_message_chunk(const std::string& text) = 0;
    virtual void on_thought_chunk(const std::string& text) = 0;
    virtual void on_tool_call(const ToolCallEvent& event) = 0;
    virtual PermissionDecision on_permission_request(const PermissionPrompt& prompt) = 0;
    virtual void on_turn_end(StopReason reason) = 0;
    virtual void on_error(const std::string& message) = 0;
    // `png_base64`: a PNG image as base64 text.
    virtual void on_tool_call_image(const std::string& tool_call_id, const std::string& png_base64);
    virtual void on_file_written(const std::filesystem::path& path);
};

}  // namespace tavelin::acp

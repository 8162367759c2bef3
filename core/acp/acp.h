#pragma once
// Coding agents: the records and the event interface an agent session reports
// through, finding the agent programs installed on this machine, and the
// pieces with which an agent is started with the browser's MCP server.
//
// Everything here may be called from any thread. Only detect_kind_in and
// detect start processes (the version probes); they block their caller and
// need no runtime. Paths and environment values are bytes, not necessarily
// UTF-8. Nothing here logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/secret.h"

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

// ---------------------------------------------------------------------------
// Agent detection

enum class AgentKind { Claude, Codex, Copilot, Grok };

inline constexpr std::array<AgentKind, 4> agent_kinds = {AgentKind::Claude, AgentKind::Codex, AgentKind::Copilot,
                                                         AgentKind::Grok};

// "Claude Code", "Codex", "GitHub Copilot", "Grok Build".
std::string_view display_name(AgentKind kind);
// The program searched for: "claude-agent-acp", "codex-acp", "copilot", "grok".
std::string_view program_name(AgentKind kind);
// The line that tells the user how to install the kind's program.
std::string_view install_hint(AgentKind kind);

// What was found for one kind.
struct AgentAvailability {
    // "found at {path}", or "not installed: {install hint}".
    std::string detail;
    // The program that will be run; none when the kind is not installed.
    std::optional<std::filesystem::path> path;
    // The first non-blank line the program printed for "--version", trimmed;
    // none when not found or when the probe gave nothing in time.
    std::optional<std::string> version;
    AgentKind kind = AgentKind::Claude;

    friend bool operator==(const AgentAvailability&, const AgentAvailability&) = default;
};

// What detection reads of its surroundings, so that tests can supply their
// own instead of changing the process's.
struct Environment {
    // "NAME=value" entries, as in environ.
    std::vector<std::string> variables;
    // Relative search folders are taken against this; empty when unknown, and
    // then they are dropped.
    std::filesystem::path current_dir;

    // The value of the first entry named `name`; none when there is none.
    std::optional<std::string_view> get(std::string_view name) const;

    // A copy of the process's environment and current folder.
    static Environment of_process();
};

// How long a version probe may take.
inline constexpr std::chrono::seconds version_probe_limit{3};

// The folders agents are looked for in, in order: every entry of PATH, then
// "/opt/homebrew/bin" and "/usr/local/bin", then ".local/bin", ".bun/bin",
// ".grok/bin", ".npm-global/bin" and ".volta/bin" under HOME, then "bin" under
// NPM_CONFIG_PREFIX. Empty entries are dropped, relative ones made absolute
// against the current folder (links not resolved), and entries that are not an
// existing folder (links followed) or that repeat an earlier one (compared
// component by component) are dropped. The plain form reads the process's.
std::vector<std::filesystem::path> search_dirs();
std::vector<std::filesystem::path> search_dirs(const Environment& environment);

// The folders joined with ":", bytes unchanged: the PATH agents get.
std::string search_path(std::span<const std::filesystem::path> folders);

// The first `folder/name` that is a regular file (links followed) with at
// least one execute bit, made absolute; the path keeps a link's own name.
std::optional<std::filesystem::path> find_in(std::span<const std::filesystem::path> folders, std::string_view name);

// Looks for the kind's program in `folders` and, when found, probes its
// version: the program is run with "--version" and PATH set to
// search_path(folders), the rest of `environment` inherited, for at most
// `probe_limit`. Once the probe is over, what is left of its process group is
// killed and the program reaped. Blocks; never fails. The plain form uses the
// process's environment.
AgentAvailability detect_kind_in(AgentKind kind, std::span<const std::filesystem::path> folders);
AgentAvailability detect_kind_in(AgentKind kind, std::span<const std::filesystem::path> folders,
                                 const Environment& environment,
                                 std::chrono::steady_clock::duration probe_limit = version_probe_limit);

// The four kinds over one search_dirs(), probed at the same time; results in
// kind order. Takes a little over the longest probe.
std::vector<AgentAvailability> detect();
std::vector<AgentAvailability> detect(const Environment& environment,
                                      std::chrono::steady_clock::duration probe_limit = version_probe_limit);

// One change a launch command makes to the environment it inherits.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none: the variable is removed

    friend bool operator==(const EnvChange&, const EnvChange&) = default;
};

// A prepared program invocation: program, arguments and environment changes,
// in order.
struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<EnvChange> env;

    friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// The command that starts the kind's agent in ACP mode: the program found in
// `folders` with the kind's arguments (Copilot "--acp" "--stdio", Grok
// "--no-auto-update" "agent" "stdio"), or the bare program name when it is not
// installed, so that starting it fails; PATH is set to search_path(folders).
// Nothing is ever downloaded to stand in for a missing program.
LaunchCommand launch_spec_in(AgentKind kind, std::span<const std::filesystem::path> folders);
// Over search_dirs() (of the process, or of `environment`).
LaunchCommand launch_spec(AgentKind kind);
LaunchCommand launch_spec(AgentKind kind, const Environment& environment);

// ---------------------------------------------------------------------------
// Agent launch and the MCP server entry

// How one agent start is set up.
struct LaunchOptions {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // When set, the session never answers the agent's permission requests for
    // the browser's tools by itself.
    bool prompt_for_tools = false;

    // Claude gets the model "opus"; every other kind no model.
    static LaunchOptions for_agent(AgentKind kind);

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

using EnvPair = std::pair<std::string, std::string>;

// A snapshot of an entry's command, arguments and variables.
struct Launch {
    std::filesystem::path command;
    std::vector<std::string> args;
    std::vector<EnvPair> env;
};

inline constexpr std::string_view session_secret_variable = "TAVELIN_MCP_SESSION_SECRET";

// One MCP server handed to an agent in "session/new". The browser's own entry
// is made by tavelin() and changed only through the with_* builders, which
// keep its snapshot current; a direct change to a field, or a builder applied
// after one, leaves it no longer the browser's own, for good.
struct McpServerSpec {
    std::string name;
    std::filesystem::path command;
    std::vector<std::string> args;
    std::vector<EnvPair> env;  // in the order added; a repeated name is listed twice
    std::optional<Launch> tavelin_launch;

    // The entry "tavelin" that starts `bridge` with no arguments or variables.
    static McpServerSpec tavelin(std::filesystem::path bridge);

    // Appends "--socket" and the path as text (invalid UTF-8 as U+FFFD).
    McpServerSpec with_socket(const std::filesystem::path& socket) &&;
    // Appends "--session" and the id.
    McpServerSpec with_session(std::string_view session_id) &&;
    McpServerSpec with_env(std::string_view variable, std::string_view value) &&;
    // Adds TAVELIN_MCP_SESSION_SECRET with `secret`.
    McpServerSpec with_session_secret(std::string_view secret) &&;
    McpServerSpec with_args(std::initializer_list<std::string_view> more) &&;

    // True only for the browser's own, unaltered entry: named "tavelin", with a
    // snapshot whose command equals `command` component by component and whose
    // arguments and variables equal the current ones, in order.
    bool is_tavelin() const;
    // A snapshot of the current command, arguments and variables.
    Launch launch() const;

private:
    template <class Change>
    McpServerSpec rebuilt(Change change) &&;
};

// The debug rendering: name, command and arguments, the variables by name
// only, and whether a snapshot is present. Never a variable's value.
std::ostream& operator<<(std::ostream& out, const McpServerSpec& spec);

// The entry as ACP's stdio MCP server object: {"name", "command", "args",
// "env": [{"name", "value"}]}, every text repaired to valid UTF-8.
nlohmann::ordered_json to_acp_server(McpServerSpec spec);

// The variables an agent gets beyond its launch command: for Claude,
// ANTHROPIC_MODEL with `model` (when given and the command does not itself set
// or remove it), then MCP_CONNECTION_NONBLOCKING "0"; nothing for any other
// kind or no kind.
std::vector<EnvPair> launch_env(const LaunchCommand& command, std::optional<AgentKind> kind,
                                std::optional<std::string_view> model);

// The ACP client's input for starting an agent: the program, the arguments as
// text, and the variables set over the inherited environment.
struct AgentConfig {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// Texts repaired to valid UTF-8; the command's changes are applied in order, so
// a later one for the same name wins (a removal takes the name out).
AgentConfig agent_config(const LaunchCommand& command);

// 64 lower-case hexadecimal digits from 32 fresh random bytes.
base::Secret new_session_secret();

// "agent-" and a fresh version 4 UUID's 32 hexadecimal digits.
std::string new_chat_session_id();

}  // namespace tavelin::acp

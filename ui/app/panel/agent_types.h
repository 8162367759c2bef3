#pragma once
// The values a chat, its views, the panel, the approval sheet and both agent
// backends share: agent kinds and efforts, stop reasons, plan entries, the
// page context of a prompt and the events of an agent session.
//
// Threads: plain values; an ApprovalReply may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::panel {

using tabs::ApprovalKind;
using tabs::ApprovalRequest;
using tabs::TabID;

// Which coding agent a chat runs, in the agent picker's order; the core's
// kinds come in the same order.
enum class AgentKind { claude, codex, copilot, grok };
inline constexpr AgentKind allAgentKinds[] = {AgentKind::claude, AgentKind::codex, AgentKind::copilot, AgentKind::grok};

// "claude", "codex", "copilot", "grok".
[[nodiscard]] QString agentKindRawValue(AgentKind kind);
// "Claude Code", "Codex", "GitHub Copilot", "Grok Build".
[[nodiscard]] QString agentKindDisplayName(AgentKind kind);
// The kind with exactly that raw value; nothing for any other text.
[[nodiscard]] std::optional<AgentKind> agentKindFromRawValue(const QString& text);

// How hard Claude Code thinks.
enum class AgentEffort { low, medium, high, max };
inline constexpr AgentEffort allAgentEfforts[] = {AgentEffort::low, AgentEffort::medium, AgentEffort::high,
                                                  AgentEffort::max};
// "low", "medium", "high", "max".
[[nodiscard]] QString agentEffortRawValue(AgentEffort effort);
// The raw value with its first letter upper-cased ("High").
[[nodiscard]] QString agentEffortDisplayName(AgentEffort effort);

// Why a turn ended; the core's stop reasons come in the same order. `failed`
// follows an error event that already explained it.
enum class StopReason { endTurn, maxTokens, maxTurnRequests, refusal, cancelled, failed };

struct PlanEntry {
    enum class Status { pending, inProgress, completed };

    QString content;
    Status status = Status::pending;

    friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

// The page that goes with a prompt.
struct TabContext {
    QString url;
    QString title;                       // the page's own title
    std::optional<QString> selection;    // the chat always leaves it empty
    std::optional<QString> pageExcerpt;  // the page's visible text
    std::optional<TabID> tabID;

    friend bool operator==(const TabContext&, const TabContext&) = default;
};

// The answer path of one approval: the first call is passed on, later ones
// are dropped. Copies share the one answer; safe from any thread. A default
// one answers nothing.
class ApprovalReply {
public:
    ApprovalReply() = default;
    explicit ApprovalReply(std::function<void(bool approved)> answer);

    void operator()(bool approved) const;
    // True once a call was passed on.
    [[nodiscard]] bool answered() const;

private:
    struct State {
        std::atomic<bool> used{false};
        std::function<void(bool)> answer;
    };
    std::shared_ptr<State> state_;
};

// What the titles of the agent's browser tools start with.
inline const QString toolPrefix = QStringLiteral("mcp__tavelin__");

// What happened in an agent session; one alternative per event.
namespace event {
// Next piece of the reply text.
struct MessageChunk {
    QString text;
    friend bool operator==(const MessageChunk&, const MessageChunk&) = default;
};
// The agent's browser tools are titled toolPrefix and the tool's name.
struct ToolCallStarted {
    QString id;
    QString title;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
// `title` only when the agent changed it.
struct ToolCallFinished {
    QString id;
    std::optional<QString> title;
    bool failed = false;
    friend bool operator==(const ToolCallFinished&, const ToolCallFinished&) = default;
};
struct ToolCallImage {
    QString id;
    QByteArray png;
    friend bool operator==(const ToolCallImage&, const ToolCallImage&) = default;
};
// The agent works in the tab whose id is this decimal number now.
struct TabActive {
    QString tabID;
    friend bool operator==(const TabActive&, const TabActive&) = default;
};
struct OutputFile {
    QUrl url;
    friend bool operator==(const OutputFile&, const OutputFile&) = default;
};
// The whole plan, replacing the previous one.
struct PlanUpdated {
    std::vector<PlanEntry> entries;
    friend bool operator==(const PlanUpdated&, const PlanUpdated&) = default;
};
// Equal when the requests are: the reply is an answer path, not a value.
struct ApprovalRequested {
    ApprovalRequest request;
    ApprovalReply reply;
    friend bool operator==(const ApprovalRequested& a, const ApprovalRequested& b) { return a.request == b.request; }
};
struct TurnEnded {
    StopReason reason = StopReason::endTurn;
    friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
// Shown to the user unchanged.
struct Error {
    QString message;
    friend bool operator==(const Error&, const Error&) = default;
};
// The last event of a session.
struct SessionEnded {
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
}  // namespace event

using AgentEvent = std::variant<event::MessageChunk, event::ToolCallStarted, event::ToolCallFinished,
                                event::ToolCallImage, event::TabActive, event::OutputFile, event::PlanUpdated,
                                event::ApprovalRequested, event::TurnEnded, event::Error, event::SessionEnded>;

// One line per event, for test failure messages and golden lists: the case
// name and its payload (image bytes by size only).
[[nodiscard]] QString describeEvent(const AgentEvent& event);

}  // namespace tavelin::panel

/*
 * Turns agent kinds, efforts and session events into text and carries out the answer-once rule of
 * an approval. The raw-value functions are the base of the rest: parsing a kind and showing an
 * effort both go through them, so a changed raw value changes those results too. An event takes a
 * path of its own, from describeEvent through std::visit into the matching Describer overload,
 * which uses the local helpers for quoting and enum names. Only ApprovalReply holds state, shared
 * by its copies.
 */
#include "ui/app/panel/agent_types.h"

#include <QStringList>

namespace tavelin::panel {

QString agentKindRawValue(AgentKind kind)
{
    // There is no default case, so a compiler that checks enum coverage can point out a kind added
    // without a text here. A value outside the enum reaches the end and gives a null QString.
    switch (kind) {
    case AgentKind::claude:
        return QStringLiteral("claude");
    case AgentKind::codex:
        return QStringLiteral("codex");
    case AgentKind::copilot:
        return QStringLiteral("copilot");
    case AgentKind::grok:
        return QStringLiteral("grok");
    }
    return {};
}

QString agentKindDisplayName(AgentKind kind)
{
    switch (kind) {
    case AgentKind::claude:
        return QStringLiteral("Claude Code");
    case AgentKind::codex:
        return QStringLiteral("Codex");
    case AgentKind::copilot:
        return QStringLiteral("GitHub Copilot");
    case AgentKind::grok:
        return QStringLiteral("Grok Build");
    }
    return {};
}

// Compares the text with the raw value of each kind in allAgentKinds, so there is no second table
// to keep in step, but a kind left out of that array can't be parsed. The match is case-sensitive:
// "Claude" gives nullopt.
std::optional<AgentKind> agentKindFromRawValue(const QString& text)
{
    for (AgentKind kind : allAgentKinds) {
        if (agentKindRawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QString agentEffortRawValue(AgentEffort effort)
{
    switch (effort) {
    case AgentEffort::low:
        return QStringLiteral("low");
    case AgentEffort::medium:
        return QStringLiteral("medium");
    case AgentEffort::high:
        return QStringLiteral("high");
    case AgentEffort::max:
        return QStringLiteral("max");
    }
    return {};
}

QString agentEffortDisplayName(AgentEffort effort)
{
    QString raw = agentEffortRawValue(effort);
    // An effort outside the enum has an empty raw value, and indexing its first character would be
    // out of range.
    if (!raw.isEmpty())
        raw[0] = raw[0].toUpper();
    return raw;
}

ApprovalReply::ApprovalReply(std::function<void(bool)> answer) : state_(std::make_shared<State>())
{
    state_->answer = std::move(answer);
}

void ApprovalReply::operator()(bool approved) const
{
    // The exchange sets the flag and reads its old value in one step, so of two racing threads
    // just one sees false and goes on. The flag is set before the answer runs, so a call made from
    // inside the answer is dropped as well.
    if (!state_ || state_->used.exchange(true))
        return;
    // Calling an empty std::function would throw; such a reply still counts as answered.
    if (state_->answer)
        state_->answer(approved);
}

bool ApprovalReply::answered() const
{
    return state_ && state_->used.load();
}

namespace {

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString planStatusName(PlanEntry::Status status)
{
    switch (status) {
    case PlanEntry::Status::pending:
        return QStringLiteral("pending");
    case PlanEntry::Status::inProgress:
        return QStringLiteral("inProgress");
    case PlanEntry::Status::completed:
        return QStringLiteral("completed");
    }
    return {};
}

QString stopReasonName(StopReason reason)
{
    switch (reason) {
    case StopReason::endTurn:
        return QStringLiteral("endTurn");
    case StopReason::maxTokens:
        return QStringLiteral("maxTokens");
    case StopReason::maxTurnRequests:
        return QStringLiteral("maxTurnRequests");
    case StopReason::refusal:
        return QStringLiteral("refusal");
    case StopReason::cancelled:
        return QStringLiteral("cancelled");
    case StopReason::failed:
        return QStringLiteral("failed");
    }
    return {};
}

// std::visit compiles only if every alternative of AgentEvent is accepted, so a new event needs an
// overload here.
struct Describer {
    QString operator()(const event::MessageChunk& e) const { return "messageChunk " + quoted(e.text); }
    QString operator()(const event::ToolCallStarted& e) const
    {
        return "toolCallStarted " + e.id + " " + quoted(e.title);
    }
    QString operator()(const event::ToolCallFinished& e) const
    {
        // A bare dash marks a title that was not set, while an empty one prints as two quotes. Id
        // "7" without a title, succeeding, gives: toolCallFinished 7 - ok
        return "toolCallFinished " + e.id + " " + (e.title ? quoted(*e.title) : QStringLiteral("-")) +
               (e.failed ? " failed" : " ok");
    }
    QString operator()(const event::ToolCallImage& e) const
    {
        return "toolCallImage " + e.id + " " + QString::number(e.png.size()) + " bytes";
    }
    QString operator()(const event::TabActive& e) const { return "tabActive " + e.tabID; }
    QString operator()(const event::OutputFile& e) const { return "outputFile " + e.url.toString(); }
    QString operator()(const event::PlanUpdated& e) const
    {
        // Only the statuses are listed, not the contents: a completed and a pending entry give
        // "planUpdated completed,pending".
        QStringList entries;
        for (const PlanEntry& entry : e.entries)
            entries << planStatusName(entry.status);
        return "planUpdated " + entries.join(QLatin1Char(','));
    }
    QString operator()(const event::ApprovalRequested& e) const
    {
        return "approvalRequested " + QString::fromStdString(std::string(tabs::approvalKindText(e.request.kind))) +
               " " + quoted(QString::fromStdString(e.request.summary)) + " " +
               QString::fromStdString(e.request.requestedBy);
    }
    QString operator()(const event::TurnEnded& e) const { return "turnEnded " + stopReasonName(e.reason); }
    QString operator()(const event::Error& e) const { return "error " + quoted(e.message); }
    QString operator()(const event::SessionEnded&) const { return QStringLiteral("sessionEnded"); }
};

}  // namespace

QString describeEvent(const AgentEvent& event)
{
    return std::visit(Describer{}, event);
}

}  // namespace tavelin::panel

/*
 * Turns chat state into the words, symbols and flags that widgets display, with each result
 * computed from the arguments alone. Two conditions recur: whether the chat sits in a tab or the
 * side panel, and whether it has started, which freezes the agent and effort choices. Fallbacks
 * are resolved here, so a missing title, host or plan still gives a caller something to show.
 */
#include "ui/app/panel/chat_presenters.h"

#include <algorithm>

#include "ui/app/tabs/tab.h"

namespace tavelin::panel {

QString chatTitle(const std::optional<QString>& firstPrompt)
{
    // The fallback covers an absent prompt; a prompt that is present but empty is returned as it
    // is.
    return firstPrompt.value_or(QStringLiteral("New Chat"));
}

QString chatOptionsTooltip(bool started)
{
    return started ? QStringLiteral("Chat options. The agent is fixed once the chat starts.")
                   : QStringLiteral("Chat options and agent");
}

QString composerPlaceholder(ChatPlacement placement, AgentKind kind, bool started)
{
    // The agent's name appears just in a tab before the start; the other three cases ignore
    // `kind`.
    if (placement == ChatPlacement::tab)
        return started ? QStringLiteral("Reply, @ for context")
                       : QStringLiteral("Ask ") + agentKindDisplayName(kind) + QStringLiteral(" to do something");
    return started ? QStringLiteral("Reply") : QStringLiteral("Ask about this page or give a task");
}

QString emptyChatText(AgentKind kind, ChatPlacement placement)
{
    const QString rest =
        placement == ChatPlacement::tab
            ? QStringLiteral(" to do something. It opens the pages it needs as background tabs: they show on the "
                             "right and in Tabs.")
            : QStringLiteral(" about this page or give it a task. Pages it opens show in Tabs.");
    return QStringLiteral("Ask ") + agentKindDisplayName(kind) + rest;
}

ModelPickerLook modelPickerLook(AgentKind kind, AgentEffort effort, bool started)
{
    // The remaining fields keep their defaults: no menu, disabled, and empty tooltip and
    // accessible name.
    if (kind != AgentKind::claude)
        return {.label = agentKindDisplayName(kind)};
    // The same label is used for the visible text and, with a prefix, for the accessible name, so
    // the two can't drift apart.
    const QString label = QStringLiteral("Opus 5.5 ") + agentEffortDisplayName(effort);
    return {
        .effortMenu = true,
        .label = label,
        .accessibleName = QStringLiteral("Model and effort: ") + label,
        .tooltip = started ? QStringLiteral("Effort is fixed once the chat starts")
                           : QStringLiteral("Choose how hard the model thinks"),
        .enabled = !started,
    };
}

SendButtonLook sendButtonLook(bool isRunning, const QString& draft)
{
    // A running turn decides first, so Stop stays enabled whatever the draft holds.
    if (isRunning)
        return {.symbol = QStringLiteral("stop.circle.fill"),
                .accessibleName = QStringLiteral("Stop"),
                .tooltip = QStringLiteral("Stop the agent"),
                .enabled = true,
                .accent = false};
    // Whitespace alone doesn't count: a draft of two spaces and a newline trims to nothing, which
    // leaves the button disabled and without the accent.
    const bool sendable = !draft.trimmed().isEmpty();
    return {.symbol = QStringLiteral("arrow.up.circle.fill"),
            .accessibleName = QStringLiteral("Send"),
            .tooltip = QStringLiteral("Send"),
            .enabled = sendable,
            .accent = sendable};
}

std::optional<ComposerChip> composerChip(const PageAttachment& attachment)
{
    // `following` without a page fails this test and the next one, and so ends at nullopt like
    // `removed`. The flag in the result tells a pinned page from a followed one.
    if (const auto* following = std::get_if<attachment::Following>(&attachment); following && following->chip)
        return ComposerChip{*following->chip, false};
    if (const auto* pinned = std::get_if<attachment::Pinned>(&attachment))
        return ComposerChip{pinned->chip, true};
    return std::nullopt;
}

PageChipLook pageChipLook(const PageChip& chip, bool pinned)
{
    // The fallbacks chain: an address without a host stands in for the host, and that result
    // stands in for a missing title. The remove button's name uses the resolved title, so it names
    // the same thing the chip shows.
    const QString host = tabs::addressHost(chip.url);
    const QString shownHost = host.isEmpty() ? chip.url : host;
    const QString title = chip.title.isEmpty() ? shownHost : chip.title;
    return {
        .title = title,
        .host = shownHost,
        .tooltip = pinned ? QStringLiteral("This page goes with every message until you remove it")
                          : QStringLiteral("This page goes with your message"),
        .removeAccessibleName = QStringLiteral("Remove ") + title,
        .removeTooltip = QStringLiteral("Send nothing from this page"),
    };
}

TaskPillLook taskPillLook(const std::vector<PlanEntry>& entries, bool expanded)
{
    // Entries in progress count as not done. One completed, one in progress and one pending give
    // done 1, all 3, a fraction of about 0.33 and "1/3 tasks".
    const int done = int(std::count_if(entries.begin(), entries.end(),
                                       [](const PlanEntry& e) { return e.status == PlanEntry::Status::completed; }));
    const int all = int(entries.size());
    // An empty plan takes the 0.0 branch, since 0.0 / 0 would give NaN; its text reads "0/0
    // tasks".
    return {
        .done = done,
        .fraction = all == 0 ? 0.0 : double(done) / all,
        .text = QStringLiteral("%1/%2 tasks").arg(done).arg(all),
        .accessibleName = QStringLiteral("%1 of %2 tasks done").arg(done).arg(all),
        .accessibleHint = expanded ? QStringLiteral("Hides the plan") : QStringLiteral("Shows the plan"),
        .tooltip = expanded ? QStringLiteral("Hide the plan") : QStringLiteral("Show the plan"),
    };
}

PlanLineLook planLineLook(const PlanEntry& entry)
{
    // Each case fills symbol, struck, accentSymbol and accessibleName in declaration order, so
    // reordering the struct's fields changes the meaning here. Completed is the one status that is
    // struck through and loses the accent.
    switch (entry.status) {
    case PlanEntry::Status::pending:
        return {QStringLiteral("circle"), false, true, entry.content + QStringLiteral(", to do")};
    case PlanEntry::Status::inProgress:
        return {QStringLiteral("circle.dotted"), false, true, entry.content + QStringLiteral(", in progress")};
    case PlanEntry::Status::completed:
        return {QStringLiteral("checkmark.circle.fill"), true, false, entry.content + QStringLiteral(", done")};
    }
    return {};
}

QString toolStepAccessibleName(const QString& title, ToolState state)
{
    // Done adds no suffix: a finished step is read out as its bare title.
    switch (state) {
    case ToolState::running:
        return title + QStringLiteral(", in progress");
    case ToolState::failed:
        return title + QStringLiteral(", failed");
    case ToolState::done:
        return title;
    }
    return title;
}

QString screenshotAccessibleName(const QString& title)
{
    return QStringLiteral("Screenshot of ") + title;
}

QString userRowAccessibleName(const QString& text)
{
    return QStringLiteral("You: ") + text;
}

bool focusesComposerOnShow(ChatPlacement placement, bool isSelectedTab)
{
    // The side chat ignores `isSelectedTab`. For a tab, the check keeps a view in the background
    // from pulling the focus away from the active one.
    return placement == ChatPlacement::panel || isSelectedTab;
}

}  // namespace tavelin::panel

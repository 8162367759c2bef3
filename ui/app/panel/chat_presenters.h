#pragma once
// What the chat view and its rows show, as pure functions of the chat's
// values: texts, tooltips, accessible names, symbols and enabled or shown
// states. The widgets only apply them, so tests read them without pixels.
//
// Threads: pure, any thread.

#include <optional>
#include <vector>

#include <QString>

#include "ui/app/panel/agent_types.h"
#include "ui/app/panel/chat_types.h"

namespace tavelin::panel {

// The header's title: the first prompt, "New Chat" before it.
[[nodiscard]] QString chatTitle(const std::optional<QString>& firstPrompt);
// The header's options button.
[[nodiscard]] QString chatOptionsTooltip(bool started);
// The composer's placeholder.
[[nodiscard]] QString composerPlaceholder(ChatPlacement placement, AgentKind kind, bool started);
// The empty chat's sentence.
[[nodiscard]] QString emptyChatText(AgentKind kind, ChatPlacement placement);

// The model picker: a menu of efforts for Claude Code, the kind's name as
// plain text for the others.
struct ModelPickerLook {
    bool effortMenu = false;
    QString label{};           // the model label, or the kind's name
    QString accessibleName{};  // empty without the menu
    QString tooltip{};         // empty without the menu
    bool enabled = false;
};
[[nodiscard]] ModelPickerLook modelPickerLook(AgentKind kind, AgentEffort effort, bool started);

// Send while idle (enabled once the draft holds more than whitespace), Stop
// while a turn runs.
struct SendButtonLook {
    QString symbol{};
    QString accessibleName{};
    QString tooltip{};
    bool enabled = false;
    bool accent = false;  // drawn in the accent colour, else the secondary
};
[[nodiscard]] SendButtonLook sendButtonLook(bool isRunning, const QString& draft);

// The composer's chip: the page a `following` or `pinned` attachment names;
// nothing for `following` without a page and for `removed` (the attach
// button shows instead).
struct ComposerChip {
    PageChip chip;
    bool pinned = false;
};
[[nodiscard]] std::optional<ComposerChip> composerChip(const PageAttachment& attachment);

struct PageChipLook {
    QString title{};  // the page title, else its host, else the address
    QString host{};   // the host, else the address
    QString tooltip{};
    QString removeAccessibleName{};
    QString removeTooltip{};
};
[[nodiscard]] PageChipLook pageChipLook(const PageChip& chip, bool pinned);

// The task pill over a plan.
struct TaskPillLook {
    int done = 0;
    double fraction = 0;       // done over all, 0 for an empty plan
    QString text{};            // "1/3 tasks"
    QString accessibleName{};  // "1 of 3 tasks done"
    QString accessibleHint{};
    QString tooltip{};
};
[[nodiscard]] TaskPillLook taskPillLook(const std::vector<PlanEntry>& entries, bool expanded);

// One line of the plan list.
struct PlanLineLook {
    QString symbol{};
    bool struck = false;  // done: secondary and struck through
    bool accentSymbol = false;
    QString accessibleName{};  // "{content}, to do"
};
[[nodiscard]] PlanLineLook planLineLook(const PlanEntry& entry);

// A tool step's line: its title with ", in progress" or ", failed".
[[nodiscard]] QString toolStepAccessibleName(const QString& title, ToolState state);
[[nodiscard]] QString screenshotAccessibleName(const QString& title);
[[nodiscard]] QString userRowAccessibleName(const QString& text);

// Whether a chat view takes the focus as it comes on screen: the side chat
// always, a chat tab's view only while its tab is the active one.
[[nodiscard]] bool focusesComposerOnShow(ChatPlacement placement, bool isSelectedTab);

}  // namespace tavelin::panel

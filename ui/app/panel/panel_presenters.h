#pragma once
// The agent panel's texts, tooltips, accessible names and shown states, as
// pure functions of the panel's records, so tests read them without pixels.
//
// Threads: pure; any thread (the key hint reads Qt's key names).

#include <optional>
#include <vector>

#include <QString>
#include <QUrl>

#include "ui/app/panel/panel_records.h"

namespace tavelin::panel {

// What the panel shows: a selected chat's cards win over the side chat,
// which wins over the invitation to start a chat.
enum class PanelDisplay { cards, sideChat, empty };
[[nodiscard]] PanelDisplay panelDisplay(bool hasChat, bool hasSideChat);

// The empty state.
inline constexpr char emptyStateTitle[] = "Chats";
inline constexpr char emptyStateMessage[] =
    "A chat opens the pages it needs as background tabs. They show here while the chat is selected.";
inline constexpr char newChatText[] = "New Chat";
// "New Chat (Ctrl+Shift+T)", the key as Qt writes it.
[[nodiscard]] QString newChatToolTip();

// A chat's name in the side chat's menu: its first prompt, else "New Chat".
[[nodiscard]] QString chatMenuTitle(const std::optional<QString>& firstPrompt);
[[nodiscard]] QString chatMenuAccessibleName(const std::optional<QString>& firstPrompt);
inline constexpr char chatMenuToolTip[] = "Switch chats, or open this one as a tab";
inline constexpr char chatMenuSection[] = "Chats";
inline constexpr char openAsTabText[] = "Open as Tab";
inline constexpr char closeChatText[] = "Close Chat";
inline constexpr char closePanelText[] = "Close Panel";

// The "N waiting" badge of the Routines section: only for a loaded list
// with at least one approval waiting.
struct RoutinesBadge {
    QString text;
    QString accessibleName;
    QString toolTip;
    friend bool operator==(const RoutinesBadge&, const RoutinesBadge&) = default;
};
[[nodiscard]] std::optional<RoutinesBadge> routinesBadge(const RoutinePanelState& state);

// What the Routines section holds under its title: a note, the rows, or
// nothing (while loading).
struct RoutinesContent {
    std::optional<QString> note;
    std::vector<AgentRoutine> rows;
};
[[nodiscard]] RoutinesContent routinesContent(const RoutinePanelState& state);

// The Outputs section.
inline constexpr char outputsEmptyNote[] = "Files the agent makes show here";
inline constexpr char outputsFolderAccessibleName[] = "Show outputs folder in the file manager";
inline constexpr char outputsFolderToolTip[] = "Show in File Manager";
// The folder button shows only with files; it reveals the last file's folder.
[[nodiscard]] std::optional<QString> outputsFolder(const std::vector<QUrl>& files);
[[nodiscard]] QString outputName(const QUrl& file);
[[nodiscard]] QString outputTileAccessibleName(const QUrl& file);
[[nodiscard]] QString outputTileToolTip(const QUrl& file);

// A tab card: the header shows the address, or the title while there is
// none; the title names the card everywhere else.
[[nodiscard]] QString cardHeaderText(const AgentTabCard& card);
[[nodiscard]] QString cardPictureAccessibleName(const AgentTabCard& card);
[[nodiscard]] QString cardCloseAccessibleName(const AgentTabCard& card);
inline constexpr char cardCloseToolTip[] = "Close Tab";
inline constexpr char cardLiveAccessibleName[] = "Agent working here";
inline constexpr char cardLiveToolTip[] = "The agent is working in this tab";

}  // namespace tavelin::panel

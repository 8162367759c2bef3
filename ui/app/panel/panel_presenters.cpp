/*
 * Turns the panel's records into the texts and choices its widgets show. Each function works from
 * its arguments alone and keeps nothing between calls. The routine functions branch on which state
 * the variant holds, and the accessible names build on the same titles and file names that are
 * shown, so the two cannot drift apart.
 */
#include "ui/app/panel/panel_presenters.h"

#include <QFileInfo>
#include <QKeySequence>

namespace tavelin::panel {

PanelDisplay panelDisplay(bool hasChat, bool hasSideChat)
{
    if (hasChat)
        return PanelDisplay::cards;
    return hasSideChat ? PanelDisplay::sideChat : PanelDisplay::empty;
}

QString newChatToolTip()
{
    const QKeySequence keys(Qt::CTRL | Qt::SHIFT | Qt::Key_T);
    return QStringLiteral("%1 (%2)").arg(QLatin1String(newChatText), keys.toString(QKeySequence::NativeText));
}

QString chatMenuTitle(const std::optional<QString>& firstPrompt)
{
    // Only an absent prompt falls back to the default text.
    return firstPrompt ? *firstPrompt : QString::fromLatin1(newChatText);
}

QString chatMenuAccessibleName(const std::optional<QString>& firstPrompt)
{
    return QStringLiteral("Chat: ") + chatMenuTitle(firstPrompt);
}

std::optional<RoutinesBadge> routinesBadge(const RoutinePanelState& state)
{
    // Null for the loading and unavailable states, which therefore never show a badge, just as a
    // count below 1 does not.
    const auto* loaded = std::get_if<routine_state::Loaded>(&state);
    if (!loaded || loaded->digest.pendingApprovals < 1)
        return std::nullopt;
    const int count = loaded->digest.pendingApprovals;
    // One approval needs singular wording in all three texts; 3 gives "3 waiting" and "3 routine
    // approvals waiting".
    if (count == 1)
        return RoutinesBadge{QStringLiteral("1 waiting"), QStringLiteral("1 routine approval waiting"),
                             QStringLiteral("1 routine approval is waiting for an answer")};
    const QString n = QString::number(count);
    return RoutinesBadge{n + QStringLiteral(" waiting"), n + QStringLiteral(" routine approvals waiting"),
                         n + QStringLiteral(" routine approvals are waiting for an answer")};
}

RoutinesContent routinesContent(const RoutinePanelState& state)
{
    if (std::holds_alternative<routine_state::Unavailable>(state))
        return {QStringLiteral("Routines are not available"), {}};
    const auto* loaded = std::get_if<routine_state::Loaded>(&state);
    // While loading there is neither note nor row, so the panel does not claim an empty list
    // before it knows.
    if (!loaded)
        return {};
    if (loaded->digest.routines.empty())
        return {QStringLiteral("No routines yet"), {}};
    return {std::nullopt, loaded->digest.routines};
}

std::optional<QString> outputsFolder(const std::vector<QUrl>& files)
{
    // Needed before back(), which is undefined on an empty vector. For /out/a/x.md and then
    // /out/b/y.md the result is /out/b.
    if (files.empty())
        return std::nullopt;
    return QFileInfo(files.back().toLocalFile()).absolutePath();
}

QString outputName(const QUrl& file)
{
    // QUrl decodes the name, so "a%20b.md" reads "a b.md".
    return file.fileName();
}

QString outputTileAccessibleName(const QUrl& file)
{
    return outputName(file) + QStringLiteral(", show in the file manager");
}

QString outputTileToolTip(const QUrl& file)
{
    return QStringLiteral("Show %1 in the file manager").arg(outputName(file));
}

QString cardHeaderText(const AgentTabCard& card)
{
    return card.url.isEmpty() ? card.title : card.url;
}

QString cardPictureAccessibleName(const AgentTabCard& card)
{
    return QStringLiteral("Show tab ") + card.title;
}

QString cardCloseAccessibleName(const AgentTabCard& card)
{
    return QStringLiteral("Close tab ") + card.title;
}

}  // namespace tavelin::panel

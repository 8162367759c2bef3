/*
 * Shows the routines' state as a note or rows, with a badge in the section header. A new state
 * goes through the presenter functions, which decide the texts, and the badge and body are then
 * rebuilt from scratch instead of being patched. The last state is kept so that an equal one costs
 * nothing.
 */
#include "ui/app/panel/routines_section.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/panel_presenters.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

namespace {

QLabel* makeBadge(const RoutinesBadge& texts, QWidget* parent)
{
    auto* badge = new QLabel(texts.text, parent);
    badge->setObjectName(QStringLiteral("routinesBadge"));
    // Fixed to plain text so that Qt does not detect markup in the text and render it.
    badge->setTextFormat(Qt::PlainText);
    badge->setAccessibleName(texts.accessibleName);
    badge->setToolTip(texts.toolTip);
    applyPanelRoles(*badge, FontRole::caption2, ColorRole::primary, QFont::Medium);
    // No palette role is orange: the badge keeps one orange in light and dark.
    const QColor orange(0xff, 0x95, 0x00);
    // HexArgb writes the alpha into the colour, which the default name format would drop, leaving
    // the background solid. The sheet's colour overrides the primary role set above; the font from
    // that call stays.
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 6px; }")
                             .arg(withOpacity(orange, 0.16).name(QColor::HexArgb), orange.name(QColor::HexArgb)));
    return badge;
}

// One routine: its name and schedule, read as one element.
QWidget* makeRow(const AgentRoutine& routine, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("routineRow"));
    // Gives a screen reader one phrase for the row, such as "Digest, Every day at 08:00".
    row->setAccessibleName(routine.name + QStringLiteral(", ") + routine.schedule);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(symbolLabel(QStringLiteral("repeat"), panelColor(*row, ColorRole::secondary), 14, row), 0,
                    Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    QLabel* name = plainLabel(routine.name, FontRole::callout, ColorRole::primary, row);
    name->setObjectName(QStringLiteral("routineName"));
    name->setWordWrap(false);
    QLabel* schedule = plainLabel(routine.schedule, FontRole::caption, ColorRole::secondary, row);
    schedule->setObjectName(QStringLiteral("routineSchedule"));
    schedule->setWordWrap(false);
    texts->addWidget(name);
    texts->addWidget(schedule);
    line->addLayout(texts, 1);
    return row;
}

}  // namespace

RoutinesSection::RoutinesSection(QWidget* parent) : PanelSection(QStringLiteral("Routines"), parent)
{
    common::checkMainThread("RoutinesSection");
    setObjectName(QStringLiteral("routinesSection"));
    // state_ is still empty here, so this first call differs from it and builds the loading
    // content.
    setState(routine_state::Loading{});
}

void RoutinesSection::setState(const RoutinePanelState& state)
{
    common::checkMainThread("RoutinesSection::setState");
    if (state_ == state)
        return;
    state_ = state;
    const auto badgeTexts = routinesBadge(state);
    // setAccessory deletes the badge before it, and null leaves the header without one.
    setAccessory(badgeTexts ? makeBadge(*badgeTexts, this) : nullptr);

    delete body_;
    // Cleared before the early return below; otherwise the next call would delete the same widget
    // twice.
    body_ = nullptr;
    const RoutinesContent shown = routinesContent(state);
    // With neither note nor rows no body is made, so the content column stays empty.
    if (!shown.note && shown.rows.empty())
        return;
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (shown.note)
        column->addWidget(makeSectionNote(*shown.note, body_));
    for (const AgentRoutine& routine : shown.rows)
        column->addWidget(makeRow(routine, body_));
    content().addWidget(body_);
}

QLabel* RoutinesSection::badge() const
{
    // The cast gives null when there is no accessory, which is how callers learn that no badge is
    // shown.
    return qobject_cast<QLabel*>(accessory());
}

}  // namespace tavelin::panel

/*
 * Builds the widgets of one chat and keeps its header and plan in step with it. The constructor
 * stacks an optional header, the transcript and a bottom bar, connects the chat's signals, and
 * refreshes once by hand because signals report just later changes. User actions call into the
 * chat, whose signals then bring the new state back to the widgets; opening the plan is the
 * exception and stays local. The chat is held through a QPointer, so a callback that comes after
 * its end does nothing.
 */
#include "ui/app/panel/chat_view.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_presenters.h"
#include "ui/app/panel/composer.h"
#include "ui/app/panel/plan_views.h"
#include "ui/app/panel/transcript.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

AgentChatView::AgentChatView(AgentChat& chat, ChatPlacement placement, tabs::FaviconLoader* favicons,
                             std::optional<Motion> motion, QWidget* parent)
    : QWidget(parent), chat_(&chat), placement_(placement), motion_(motion.value_or(Motion::fromDesktop()))
{
    common::checkMainThread("AgentChatView");
    const bool tab = placement == ChatPlacement::tab;
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (tab)
        layout->addWidget(makeHeader(chat));
    transcript_ = new Transcript(chat, placement, motion_);
    // The stretch of 1 gives the transcript the height that the header and bottom bar leave over.
    layout->addWidget(transcript_, 1);

    // The bottom bar: plan, pill and composer in a column centred like the
    // transcript's.
    auto* bottom = new QWidget;
    auto* centring = new CentredColumnLayout(bottom, Transcript::columnWidth);
    centring->setContentsMargins(tab ? 16 : 10, 4, tab ? 16 : 10, tab ? 12 : 10);
    auto* column = new QWidget;
    centring->addWidget(column);
    auto* bar = new QVBoxLayout(column);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(6);
    plan_ = new PlanView(motion_);
    bar->addWidget(plan_);
    pill_ = new TaskPill(motion_);
    bar->addWidget(pill_, 0, Qt::AlignLeading);
    composer_ = new Composer(chat, placement, favicons);
    bar->addWidget(composer_);
    layout->addWidget(bottom);

    // The flag is flipped before the refresh, which passes it to both the pill and the list.
    connect(pill_, &TaskPill::clicked, this, [this] {
        planExpanded_ = !planExpanded_;
        refreshPlan();
    });
    connect(&chat, &AgentChat::planChanged, this, &AgentChatView::refreshPlan);
    // One signal serves both placements, so the view compares the request with its own. Without
    // that, a tab view and a side view of the same chat would compete for the focus.
    connect(&chat, &AgentChat::focusRequestChanged, this, [this] {
        if (chat_ && chat_->focusRequest().placement == placement_)
            focusComposer();
    });
    refreshPlan();
}

QWidget* AgentChatView::makeHeader(AgentChat& chat)
{
    header_ = new QWidget;
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(6);
    const QFont headline = roleFont(FontRole::headline);
    row->addWidget(symbolLabel(QStringLiteral("bubble.left.and.text.bubble.right"),
                               roleColor(ColorRole::secondary, palette()), QFontMetrics(headline).height()));
    title_ = new common::ElidedLabel;
    title_->setFont(headline);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(title_);

    options_ = new QToolButton;
    options_->setAutoRaise(true);
    options_->setIcon(common::tintedIcon(common::applySymbol(*options_, QStringLiteral("ellipsis")),
                                         roleColor(ColorRole::secondary, palette()), 16));
    options_->setFixedSize(28, 28);
    options_->setAccessibleName(QStringLiteral("Chat options"));
    optionsMenu_ = new QMenu(options_);
    // Agent kinds travel through the menu as ints: the same value is cast back in the handler
    // below and passed to checkChoice() in refreshHeader().
    std::vector<std::pair<QString, int>> kinds;
    for (const AgentKind kind : allAgentKinds)
        kinds.emplace_back(agentKindDisplayName(kind), int(kind));
    agents_ = addChoices(*optionsMenu_, QStringLiteral("Agent"), kinds, [this](int kind) {
        if (chat_)
            chat_->setKind(AgentKind(kind));
    });
    optionsMenu_->addSeparator();
    close_ = optionsMenu_->addAction(QStringLiteral("Close Chat"));
    connect(close_, &QAction::triggered, this, [this] {
        if (chat_)
            chat_->close();
    });
    // The menu opens under the button; no menu arrow is drawn beside it.
    connect(options_, &QToolButton::clicked, this,
            [this] { optionsMenu_->popup(options_->mapToGlobal(QPoint(0, options_->height()))); });
    row->addWidget(options_);
    row->addStretch(1);

    // The braced list needs a single element type, so a signal with other parameters cannot join
    // this loop and needs its own connect().
    for (const auto signal : {&AgentChat::firstPromptChanged, &AgentChat::kindChanged})
        connect(&chat, signal, this, &AgentChatView::refreshHeader);
    // Comes last because it writes to the title, button and agent actions created above.
    refreshHeader();
    return header_;
}

void AgentChatView::refreshHeader()
{
    // The side chat has no header, and then title_, options_ and agents_ are null as well.
    if (!chat_ || !header_)
        return;
    const bool started = chat_->firstPrompt().has_value();
    title_->setFullText(chatTitle(chat_->firstPrompt()));
    options_->setToolTip(plainTooltip(chatOptionsTooltip(started)));
    // The first prompt fixes the agent: from then on the choices are disabled but still show which
    // one is checked.
    agents_->setEnabled(!started);
    checkChoice(*agents_, int(chat_->kind()));
}

void AgentChatView::refreshPlan()
{
    if (!chat_)
        return;
    const std::vector<PlanEntry>& entries = chat_->plan();
    // An empty plan takes pill and list away; whether the list is open is
    // kept for the next plan.
    pill_->setVisible(!entries.empty());
    pill_->setPlan(entries, planExpanded_);
    plan_->setEntries(entries);
    // With an empty plan the list is closed while planExpanded_ stays true, so the next plan with
    // entries appears already open.
    plan_->setExpanded(planExpanded_ && !entries.empty());
}

void AgentChatView::focusComposer()
{
    composer_->message().setFocus(Qt::OtherFocusReason);
}

void AgentChatView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; the focus then stays where the user left it.
    if (event->spontaneous() || !chat_)
        return;
    if (focusesComposerOnShow(placement_, chat_->isSelectedTab()))
        focusComposer();
}

}  // namespace tavelin::panel

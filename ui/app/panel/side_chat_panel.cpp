/*
 * Puts a header with a chat menu and two buttons above the view of one chat. User actions are
 * passed to the panel model, and this widget does not switch chats itself: the chat it was built
 * with stays its chat. The model's and the chat's signals come back to refresh the menu and the
 * title. The chat is held through a QPointer, so the panel can outlive it.
 */
#include "ui/app/panel/side_chat_panel.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/menu_text.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_view.h"
#include "ui/app/panel/menu_button.h"
#include "ui/app/panel/panel_presenters.h"
#include "ui/app/panel/panel_sections.h"

namespace tavelin::panel {

namespace {

// A borderless 26 x 26 symbol button whose label is its accessible name and
// its tooltip.
QToolButton* iconButton(const QString& symbol, const QString& label, QWidget* parent)
{
    QToolButton* button = symbolButton(symbol, label, label, 16, panelColor(*parent, ColorRole::secondary), parent);
    button->setFixedSize(26, 26);
    return button;
}

}  // namespace

// Entries keep the order of `chats`, whose pointers must not be null. The shown chat is matched by
// address, so chats with equal titles stay distinct, and a null `shown` marks none.
std::vector<ChatMenuEntry> chatMenuEntries(const std::vector<AgentChat*>& chats, const AgentChat* shown)
{
    std::vector<ChatMenuEntry> entries;
    for (AgentChat* chat : chats)
        entries.push_back({chat, chatMenuTitle(chat->firstPrompt()), chat == shown});
    return entries;
}

SideChatPanel::SideChatPanel(AgentPanelModel& model, AgentChat& chat, tabs::FaviconLoader& favicons,
                             const Motion& motion, QWidget* parent)
    : QWidget(parent), model_(model), chat_(&chat)
{
    common::checkMainThread("SideChatPanel");
    setObjectName(QStringLiteral("sideChatPanel"));
    // A plain child widget paints no background by default, so whatever lies beneath would show
    // through.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 6, 6, 6);
    header->setSpacing(2);
    menuButton_ = new MenuButton(this);
    menuButton_->setObjectName(QStringLiteral("sideChatMenu"));
    menuButton_->setAutoRaise(true);
    menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    menuButton_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    menuButton_->setToolTip(QString::fromLatin1(chatMenuToolTip));
    applyPanelRoles(*menuButton_, FontRole::headline, ColorRole::primary);
    // The title is a label inside the button, fitted to the room the button
    // is given whenever it changes; the menu's arrow keeps its corner.
    auto* titleRow = new QHBoxLayout(menuButton_);
    // The right margin is as wide as the menu arrow, so a long title is cut short before it
    // reaches the arrow.
    titleRow->setContentsMargins(6, 0, menuButton_->style()->pixelMetric(QStyle::PM_MenuButtonIndicator), 0);
    menuTitle_ = new common::ElidedLabel(menuButton_);
    menuTitle_->setObjectName(QStringLiteral("sideChatTitle"));
    // Mouse events over the title go to the button beneath it, so the whole header title works as
    // one button.
    menuTitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(menuTitle_);
    menu_ = new QMenu(menuButton_);
    menuButton_->setMenu(menu_);
    // aboutToShow fires before the menu appears, so titles that changed since the last build are
    // up to date when it opens.
    connect(menu_, &QMenu::aboutToShow, this, &SideChatPanel::rebuildMenu);
    header->addWidget(menuButton_, 1);
    header->addSpacing(4);
    auto* newChat = iconButton(QStringLiteral("square.and.pencil"), QString::fromLatin1(newChatText), this);
    newChat->setObjectName(QStringLiteral("sideChatNew"));
    auto* closePanel = iconButton(QStringLiteral("xmark"), QString::fromLatin1(closePanelText), this);
    closePanel->setObjectName(QStringLiteral("sideChatClose"));
    header->addWidget(newChat);
    header->addWidget(closePanel);
    column->addLayout(header);

    // Each action reads the model's closure when it runs: the window may
    // install its closures after the panel exists.
    connect(newChat, &QToolButton::clicked, this, [this] { model_.newSideChat(); });
    connect(closePanel, &QToolButton::clicked, this, [this] { model_.closePanel(); });

    column->addWidget(new AgentChatView(chat, ChatPlacement::panel, &favicons, motion, this), 1);

    // A new first prompt refreshes only the header title here; the menu picks it up on opening.
    // With `this` as context, the connections end with the panel.
    connect(&chat, &AgentChat::firstPromptChanged, this, [this] { showTitle(); });
    connect(&model_, &AgentPanelModel::chatsChanged, this, [this] { rebuildMenu(); });
    // Both run once by hand, since the signals report only later changes.
    rebuildMenu();
    showTitle();
}

void SideChatPanel::rebuildMenu()
{
    // clear() deletes the actions the menu owns, and their connections go with them, so repeated
    // rebuilds do not pile up handlers.
    menu_->clear();
    menu_->addSection(QString::fromLatin1(chatMenuSection));
    // Once the shown chat is destroyed chat_ reads as null, and no entry is marked.
    for (const ChatMenuEntry& entry : chatMenuEntries(model_.chats(), chat_)) {
        QAction* action = menu_->addAction(common::menuItemText(entry.title));
        action->setCheckable(true);
        action->setChecked(entry.on);
        // The chat may be destroyed between this build and the click. The captured QPointer is
        // then null and the click does nothing, where a raw pointer would dangle.
        connect(action, &QAction::triggered, this, [this, chat = QPointer<AgentChat>(entry.chat)] {
            if (chat)
                model_.showSideChat(*chat);
        });
    }
    menu_->addSeparator();
    connect(menu_->addAction(QString::fromLatin1(openAsTabText)), &QAction::triggered, this,
            [this] { model_.openSideChatAsTab(); });
    connect(menu_->addAction(QString::fromLatin1(closeChatText)), &QAction::triggered, this,
            [this] { model_.closeSideChat(); });
}

void SideChatPanel::showTitle()
{
    // Without its chat the header keeps the last title it showed.
    if (!chat_)
        return;
    // The accessible name goes on the button, which is what takes focus and opens the menu, while
    // the visible text goes to the label inside it.
    menuButton_->setAccessibleName(chatMenuAccessibleName(chat_->firstPrompt()));
    menuTitle_->setFullText(chatMenuTitle(chat_->firstPrompt()));
}

}  // namespace tavelin::panel

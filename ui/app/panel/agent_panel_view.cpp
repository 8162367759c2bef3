/*
 * Keeps a stack of three pages in step with an AgentPanelModel. The constructor builds the pages,
 * wires the model's signals to small refresh methods, then runs those methods once by hand, so the
 * starting state shows without a signal. Changes flow from a model signal to the page's content
 * and, for the two chats, on to showDisplay(), which stores display_ for sideChatPanel() to read.
 * Input flows back from the cards and the empty state's button into the model's actions.
 */
#include "ui/app/panel/agent_panel_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/agent_panel_cards.h"
#include "ui/app/panel/panel_sections.h"
#include "ui/app/panel/side_chat_panel.h"

namespace tavelin::panel {

namespace {

QWidget* makeEmptyState(AgentPanelModel& model, QWidget* parent)
{
    auto* empty = new QWidget(parent);
    empty->setObjectName(QStringLiteral("panelEmptyState"));
    auto* column = new QVBoxLayout(empty);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);

    column->addWidget(symbolLabel(QStringLiteral("bubble.left.and.text.bubble.right"),
                                  panelColor(*empty, ColorRole::secondary), 40, empty),
                      0, Qt::AlignHCenter);

    auto* title = new QLabel(QString::fromLatin1(emptyStateTitle), empty);
    title->setTextFormat(Qt::PlainText);
    applyPanelRoles(*title, FontRole::title2, ColorRole::primary, QFont::DemiBold);
    column->addWidget(title, 0, Qt::AlignHCenter);

    QLabel* message = plainLabel(QString::fromLatin1(emptyStateMessage), FontRole::body, ColorRole::secondary, empty);
    message->setAlignment(Qt::AlignHCenter);
    message->setMaximumWidth(240);
    // Centred in a row of its own: aligned in the column, a wrapping label
    // would get only its narrow size hint.
    auto* messageRow = new QHBoxLayout;
    messageRow->addStretch(1);
    // The stretch of 100 against 1 on each side gives the label nearly the whole row until it
    // reaches its 240 pixel maximum; what is left over goes to the two sides and centres it.
    messageRow->addWidget(message, 100);
    messageRow->addStretch(1);
    column->addLayout(messageRow);

    auto* button = new QPushButton(QString::fromLatin1(newChatText), empty);
    button->setObjectName(QStringLiteral("panelNewChat"));
    button->setToolTip(newChatToolTip());
    button->setAutoDefault(false);
    // The lambda holds a reference, so the model must outlive the button. With `empty` as context
    // the connection ends with the page.
    QObject::connect(button, &QPushButton::clicked, empty, [&model] { model.newChat(); });
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return empty;
}

}  // namespace

AgentPanelView::AgentPanelView(AgentPanelModel& model, tabs::FaviconLoader& favicons, RevealFile reveal,
                               const Motion& motion, QWidget* parent)
    : QStackedWidget(parent), model_(model), favicons_(favicons), motion_(motion)
{
    common::checkMainThread("AgentPanelView");
    // One page per display, in the order of PanelDisplay.
    cards_ = new AgentPanelCards(favicons, std::move(reveal), motion, this);
    addWidget(cards_);
    // The side chat's panel comes and goes, so this lasting host keeps its place in the stack.
    sideChatHost_ = new QWidget(this);
    auto* host = new QVBoxLayout(sideChatHost_);
    host->setContentsMargins(0, 0, 0, 0);
    addWidget(sideChatHost_);
    empty_ = makeEmptyState(model_, this);
    addWidget(empty_);

    // Each action reads the model's closure when it runs: the window installs
    // its closures after the panel exists.
    connect(cards_, &AgentPanelCards::selectRequested, this, [this](tabs::TabID tab) { model_.select(tab); });
    connect(cards_, &AgentPanelCards::closeRequested, this, [this](tabs::TabID tab) { model_.close(tab); });
    connect(&model_, &AgentPanelModel::chatChanged, this, [this] {
        showChat();
        showDisplay();
    });
    connect(&model_, &AgentPanelModel::sideChatChanged, this, [this] {
        showSideChat();
        showDisplay();
    });
    connect(&model_, &AgentPanelModel::cardsChanged, this, [this] { cards_->setCards(model_.cards()); });
    connect(&model_, &AgentPanelModel::routinesChanged, this, [this] { cards_->setRoutines(model_.routines()); });
    cards_->setRoutines(model_.routines());
    cards_->setCards(model_.cards());
    showChat();
    showSideChat();
    showDisplay();
}

SideChatPanel* AgentPanelView::sideChatPanel() const
{
    return display_ == PanelDisplay::sideChat ? sideChat_.data() : nullptr;
}

void AgentPanelView::refreshFavicons()
{
    cards_->refreshFavicons();
}

void AgentPanelView::showDisplay()
{
    display_ = panelDisplay(model_.chat() != nullptr, model_.sideChat() != nullptr);
    setCurrentIndex(static_cast<int>(display_));
}

// The outputs follow the selected chat's.
void AgentPanelView::showChat()
{
    // Ends the link to the previous chat, whose later outputs would otherwise overwrite this
    // one's. On the first call the handle is still empty and nothing happens.
    disconnect(outputs_);
    AgentChat* chat = model_.chat();
    cards_->setOutputs(chat ? chat->outputs() : std::vector<QUrl>{});
    if (chat)
        outputs_ =
            connect(chat, &AgentChat::outputsChanged, this, [this, chat] { cards_->setOutputs(chat->outputs()); });
}

void AgentPanelView::showSideChat()
{
    AgentChat* chat = model_.sideChat();
    // A signal for the chat already on show keeps its panel, along with the state its widgets
    // hold.
    if (sideChat_ && sideChat_->chat() == chat)
        return;
    // Deleting also clears the QPointer and takes the widget out of the host's layout, so without
    // a side chat sideChat_ stays null.
    delete sideChat_;
    if (chat)
        sideChatHost_->layout()->addWidget(
            sideChat_ = new SideChatPanel(model_, *chat, favicons_, motion_, sideChatHost_));
}

}  // namespace tavelin::panel

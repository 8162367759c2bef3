/*
 * Builds the box in which a user writes to an agent, and keeps it in step with an AgentChat.
 * Control runs in a circle: typing and clicks call setters or actions on the chat, the chat's
 * change signals run the refresh methods, and those read the chat back into the widgets. The chat
 * therefore holds the state, and the widgets are a view of it. Handlers and refresh methods test
 * chat_ before using it and leave the widgets as they are when it is null. Programmatic updates
 * must not count as user input, which is why the code chooses its signals carefully and blocks one
 * of them.
 */
#include "ui/app/panel/composer.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_presenters.h"
#include "ui/app/panel/menu_button.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/tabs/favicon_loader.h"

namespace tavelin::panel {

namespace {

// A chat counts as started once it has a first prompt. The answer feeds both the model picker and
// the placeholder, so firstPromptChanged has to refresh the two of them.
bool started(const AgentChat& chat)
{
    return chat.firstPrompt().has_value();
}

// Recolours a button without being told its symbol: the name is read from the button's
// symbolProperty, which must already be set. ButtonText gets the same colour so that text beside
// the icon matches it.
void tint(QToolButton& button, const QColor& color, int side)
{
    const QString symbol = button.property(common::symbolProperty).toString();
    button.setIcon(common::tintedIcon(common::symbolIcon(symbol), color, side));
    QPalette palette = button.palette();
    palette.setColor(QPalette::ButtonText, color);
    button.setPalette(palette);
}

}  // namespace

// Adds a titled set of exclusive choices to the menu and returns the group for checkChoice. The
// menu owns both the group and the actions, so the pointer is good only as long as the menu lives.
// Each action carries its value as data for checkChoice to compare, and passes the same value to
// chosen when the user picks it.
QActionGroup* addChoices(QMenu& menu, const QString& title, const std::vector<std::pair<QString, int>>& choices,
                         std::function<void(int)> chosen)
{
    menu.addSection(title);
    auto* group = new QActionGroup(&menu);
    group->setExclusive(true);
    for (const auto& [text, value] : choices) {
        QAction* action = menu.addAction(text);
        action->setCheckable(true);
        action->setData(value);
        group->addAction(action);
        // The init capture copies the value, because C++17 does not let a lambda capture a
        // structured binding by plain name. Listening to triggered rather than toggled means only
        // a user's pick calls chosen.
        QObject::connect(action, &QAction::triggered, group, [chosen, value = value] { chosen(value); });
    }
    return group;
}

// Checks the action whose data equals value and unchecks the others; a value with no action leaves
// the group with nothing checked. setChecked emits toggled but not triggered, so showing the
// chat's value does not send it back to the chat.
void checkChoice(QActionGroup& group, int value)
{
    for (QAction* action : group.actions())
        action->setChecked(action->data().toInt() == value);
}

ComposerEdit::ComposerEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    common::checkMainThread("ComposerEdit");
    setFrameShape(QFrame::NoFrame);
    setFont(roleFont(FontRole::body));
    setAccessibleName(QStringLiteral("Message"));
    // Tab moves on to the next control instead of putting a tab character in the message.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Past eight lines the text scrolls under the cursor and the wheel; a bar
    // appearing would narrow the text and could change its line count.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Leaves the viewport unfilled so that the rounded box painted by the composer shows through.
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(2);
    // The connection is to the layout of the present document. Giving the editor another document
    // would need a new connection, or the height would stop following the text.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitHeight(); });
    fitHeight();
}

// Counts lines as wrapped on screen, not paragraphs: one paragraph wrapped over three lines counts
// as three. A block that has not been laid out yet reports zero lines and is counted as one, so
// the height never collapses.
int ComposerEdit::shownLines() const
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    return std::max(1, lines);
}

// Fixes the height to the shown lines, up to maximumLines. With no frame, a document margin of 2
// and a line spacing of 16, three lines give 3 * 16 + 4 = 52 pixels.
void ComposerEdit::fitHeight()
{
    const int lines = std::min(shownLines(), maximumLines);
    const int margins = int(std::ceil(2 * document()->documentMargin())) + 2 * frameWidth();
    setFixedHeight(lines * fontMetrics().lineSpacing() + margins);
}

void ComposerEdit::keyPressEvent(QKeyEvent* event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, so it is masked out to let that key
    // submit like Return.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (isReturn && modifiers == Qt::ShiftModifier) {
        // Shift+Return is handled here so that it starts a new text block; the base class would
        // insert a line separator character instead. Return with other modifiers, such as Ctrl,
        // goes on to the base class.
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    if (isReturn && modifiers == Qt::NoModifier) {
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// A new width can wrap the text into a different number of lines, so the height is worked out
// again after the base class has laid the text out. This settles, because the height does not
// affect wrapping and setting the same fixed height again changes nothing.
void ComposerEdit::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

PageChipView::PageChipView(QWidget* parent) : QWidget(parent)
{
    common::checkMainThread("PageChipView");
    setAccessibleName(QStringLiteral("Attached page"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 4, 3);
    layout->setSpacing(6);
    favicon_ = symbolLabel(QStringLiteral("globe"), roleColor(ColorRole::secondary, palette()), 14);
    layout->addWidget(favicon_);
    title_ = new common::ElidedLabel;
    title_->setObjectName(QStringLiteral("chipTitle"));
    QFont titleFont = roleFont(FontRole::caption);
    titleFont.setWeight(QFont::Medium);
    title_->setFont(titleFont);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(title_, 1);
    host_ = plainLabel({}, FontRole::caption, ColorRole::secondary);
    host_->setWordWrap(false);
    // The host keeps its width; the title is cut first.
    host_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addWidget(host_);
    remove_ = symbolButton(QStringLiteral("xmark"), {}, QStringLiteral("Send nothing from this page"), 10,
                           roleColor(ColorRole::secondary, palette()));
    remove_->setFixedSize(16, 16);
    layout->addWidget(remove_);
    connect(remove_, &QToolButton::clicked, this, &PageChipView::removeClicked);
    // Maximum makes the preferred width the upper limit: the chip hugs a short title instead of
    // spanning the composer, and can still shrink when space is tight.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// Fills the chip from its look and picks an icon. A null loader, a missing address or an icon not
// yet loaded all end in the globe. In the last case a load is started, and the icon appears on a
// later call that finds it.
void PageChipView::setChip(const PageChip& chip, bool pinned, tabs::FaviconLoader* favicons)
{
    const PageChipLook look = pageChipLook(chip, pinned);
    title_->setFullText(look.title);
    host_->setText(look.host);
    setToolTip(plainTooltip(look.tooltip));
    remove_->setAccessibleName(look.removeAccessibleName);
    std::optional<QImage> icon;
    if (favicons && chip.faviconURL) {
        const QString address = chip.faviconURL->toString(QUrl::FullyEncoded);
        icon = favicons->favicon(address);
        if (!icon)
            favicons->load(address);
    }
    if (icon) {
        // The label now shows a picture, so its property must no longer name a symbol. Scaling
        // keeps the proportions: a 32 by 16 icon becomes 14 by 7.
        favicon_->setProperty(common::symbolProperty, QString());
        favicon_->setPixmap(QPixmap::fromImage(icon->scaled(14, 14, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else {
        setSymbol(*favicon_, QStringLiteral("globe"), roleColor(ColorRole::secondary, palette()));
    }
}

QString PageChipView::title() const
{
    return title_->fullText();
}

QString PageChipView::host() const
{
    return host_->text();
}

void PageChipView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(roleColor(ColorRole::secondary, palette()), 0.10));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

Composer::Composer(AgentChat& chat, ChatPlacement placement, tabs::FaviconLoader* favicons, QWidget* parent)
    : QWidget(parent), chat_(&chat), placement_(placement), favicons_(favicons)
{
    common::checkMainThread("Composer");
    const bool tab = placement == ChatPlacement::tab;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(tab ? 14 : 10, tab ? 12 : 10, tab ? 14 : 10, 8);
    layout->setSpacing(8);

    chip_ = new PageChipView;
    layout->addWidget(chip_, 0, Qt::AlignLeading);
    connect(chip_, &PageChipView::removeClicked, this, [this] {
        if (chat_)
            chat_->setAttachment(attachment::Removed{});
    });

    message_ = new ComposerEdit;
    layout->addWidget(message_);
    connect(message_, &ComposerEdit::submitted, this, [this] {
        if (chat_)
            chat_->send();
    });
    // Each edit goes straight to the chat, so its draft matches the text by the time send() runs.
    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        if (chat_)
            chat_->setDraft(message_->toPlainText());
    });

    auto* controls = new QHBoxLayout;
    controls->setSpacing(tab ? 10 : 6);
    const QColor secondary = roleColor(ColorRole::secondary, palette());
    attach_ = symbolButton(QStringLiteral("plus"), QStringLiteral("Attach the current page"),
                           QStringLiteral("Attach the page you are looking at"), 14, secondary);
    attach_->setFixedSize(22, 22);
    controls->addWidget(attach_);
    connect(attach_, &QToolButton::clicked, this, [this] {
        if (!chat_)
            return;
        // Following replaces a Removed left by the chip's own button. It is set before the
        // refresh, so the refresh runs under the new choice.
        chat_->setAttachment(attachment::Following{});
        chat_->refreshAttachment();
    });

    skip_ = symbolButton(QStringLiteral("forward.end"), QStringLiteral("Skip confirmation"),
                         QStringLiteral("Approve clicks, forms and messages without asking. Logins and purchases "
                                        "still ask."),
                         14, secondary);
    skip_->setText(QStringLiteral("Skip confirmation"));
    skip_->setCheckable(true);
    skip_->setToolButtonStyle(tab ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    skip_->setFont(roleFont(FontRole::callout));
    controls->addWidget(skip_);
    // The toggle asks the chat, which stores the value and tells its
    // backend; the button then shows what the chat holds.
    connect(skip_, &QToolButton::clicked, this, [this](bool on) {
        if (chat_)
            chat_->setSkipConfirmation(on);
        refreshSkip();
    });
    controls->addStretch(1);

    model_ = new MenuButton;
    setSymbolButton(*model_, QStringLiteral("sparkle"), {}, {}, 12, secondary);
    model_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    model_->setFont(roleFont(FontRole::callout));
    // setMenu does not take ownership, so the button is made the menu's parent to have it deleted
    // with the button.
    effortMenu_ = new QMenu(model_);
    std::vector<std::pair<QString, int>> efforts;
    for (const AgentEffort effort : allAgentEfforts)
        efforts.emplace_back(agentEffortDisplayName(effort), int(effort));
    // Efforts travel through the menu as ints and are cast back here; refreshModel makes the same
    // cast to find the action to check.
    efforts_ = addChoices(*effortMenu_, QStringLiteral("Effort"), efforts, [this](int effort) {
        if (chat_)
            chat_->setEffort(AgentEffort(effort));
    });
    model_->setMenu(effortMenu_);
    controls->addWidget(model_);
    agentName_ = plainLabel({}, FontRole::callout, ColorRole::secondary);
    agentName_->setWordWrap(false);
    controls->addWidget(agentName_);

    const int sendSide = QFontMetrics(roleFont(FontRole::title2)).height();
    send_ = symbolButton(QStringLiteral("arrow.up.circle.fill"), QStringLiteral("Send"), QStringLiteral("Send"),
                         sendSide, secondary);
    stop_ = symbolButton(QStringLiteral("stop.circle.fill"), QStringLiteral("Stop"), QStringLiteral("Stop the agent"),
                         sendSide, roleColor(ColorRole::primary, palette()));
    for (QToolButton* button : {send_, stop_}) {
        button->setFixedSize(30, 30);
        controls->addWidget(button);
    }
    connect(send_, &QToolButton::clicked, this, [this] {
        if (chat_)
            chat_->send();
    });
    connect(stop_, &QToolButton::clicked, this, [this] {
        if (chat_)
            chat_->stop();
    });
    // The row's widgets get their parent only here. The refresh calls below show some of them, and
    // a widget shown without a parent would open as a window of its own, so this must come first.
    layout->addLayout(controls);

    connect(&chat, &AgentChat::draftChanged, this, [this] {
        refreshDraft();
        refreshSendOrStop();
    });
    connect(&chat, &AgentChat::attachmentChanged, this, &Composer::refreshChip);
    connect(&chat, &AgentChat::skipConfirmationChanged, this, &Composer::refreshSkip);
    // The list compiles only while the three signals share one type; a signal with other
    // parameters needs its own connect.
    for (const auto signal : {&AgentChat::kindChanged, &AgentChat::effortChanged, &AgentChat::firstPromptChanged})
        connect(&chat, signal, this, [this] {
            refreshModel();
            refreshPlaceholder();
        });
    connect(&chat, &AgentChat::isRunningChanged, this, &Composer::refreshSendOrStop);
    // The signals report later changes only, so each part is filled once from the chat's present
    // state.
    refreshDraft();
    refreshChip();
    refreshSkip();
    refreshModel();
    refreshSendOrStop();
    refreshPlaceholder();
}

// Copies the chat's draft into the editor when the two differ. After typing they are already
// equal, and returning early matters: setPlainText would move the cursor and clear the undo
// history on each keystroke.
void Composer::refreshDraft()
{
    if (!chat_ || message_->toPlainText() == chat_->draft())
        return;
    // Keeps textChanged from writing the draft back to the chat. The height still adjusts, since
    // that signal comes from the document's layout and not from the editor.
    const QSignalBlocker blocker(message_);
    message_->setPlainText(chat_->draft());
    message_->moveCursor(QTextCursor::End);
}

// Shows either the chip or the attach button, never both: an attachment that yields no chip brings
// the button back.
void Composer::refreshChip()
{
    if (!chat_)
        return;
    const std::optional<ComposerChip> shown = composerChip(chat_->attachment());
    chip_->setVisible(shown.has_value());
    attach_->setVisible(!shown);
    if (shown)
        chip_->setChip(shown->chip, shown->pinned, favicons_);
}

void Composer::refreshSkip()
{
    if (!chat_)
        return;
    const bool on = chat_->skipConfirmation();
    // setChecked does not emit clicked, so this cannot call the chat again. It also undoes the
    // button's own flip on a click if the chat kept its old value.
    skip_->setChecked(on);
    tint(*skip_, roleColor(on ? ColorRole::accent : ColorRole::secondary, palette()), 14);
}

// Both widgets get the label, but one is shown: the button when there is an effort menu to offer,
// otherwise the plain name.
void Composer::refreshModel()
{
    if (!chat_)
        return;
    const ModelPickerLook look = modelPickerLook(chat_->kind(), chat_->effort(), started(*chat_));
    model_->setVisible(look.effortMenu);
    agentName_->setVisible(!look.effortMenu);
    agentName_->setText(look.label);
    model_->setText(look.label);
    model_->setAccessibleName(look.accessibleName);
    model_->setToolTip(plainTooltip(look.tooltip));
    model_->setEnabled(look.enabled);
    checkChoice(*efforts_, int(chat_->effort()));
}

// Swaps send and stop, which have the same fixed size, so the row does not shift. It runs on draft
// changes as well as on running changes, because the draft decides whether send is enabled. While
// the agent runs, send is hidden and left untouched until the next call after it stops.
void Composer::refreshSendOrStop()
{
    if (!chat_)
        return;
    const SendButtonLook look = sendButtonLook(chat_->isRunning(), chat_->draft());
    send_->setVisible(!chat_->isRunning());
    stop_->setVisible(chat_->isRunning());
    if (!chat_->isRunning()) {
        send_->setEnabled(look.enabled);
        tint(*send_, roleColor(look.accent ? ColorRole::accent : ColorRole::secondary, palette()),
             send_->iconSize().width());
    }
}

void Composer::refreshPlaceholder()
{
    if (chat_)
        message_->setPlaceholderText(composerPlaceholder(placement_, chat_->kind(), started(*chat_)));
}

void Composer::paintEvent(QPaintEvent*)
{
    // A rounded box with a hairline border and a faint shadow under it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Leaves one pixel at the top and sides and three below for the shadow: a 300 by 80 widget
    // gets a 298 by 76 box.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -3);
    // Three nearly transparent shapes, largest first and shifted down by 2, add up to a shadow
    // that is darkest near the box. In the 300 by 80 case the smallest ends at y = 80, the
    // widget's edge, and the larger ones are clipped there. The radius grows with the ring to keep
    // the corners parallel.
    for (int ring = 3; ring >= 1; --ring) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 5));
        painter.drawRoundedRect(box.translated(0, 2).adjusted(-ring, -ring, ring, ring), 16 + ring, 16 + ring);
    }
    // The box is painted last so that it covers the shadow inside its outline.
    painter.setBrush(roleColor(ColorRole::controlBackground, palette()));
    painter.setPen(QPen(roleColor(ColorRole::separator, palette()), 1));
    painter.drawRoundedRect(box, 16, 16);
}

}  // namespace tavelin::panel

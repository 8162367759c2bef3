/*
 * Shows the strip for searching in a page and hands what the user does in it to onQueryChange,
 * onPrevious, onNext and onClose. It does no searching itself. The state comes back through
 * show(), which fills the field, the step buttons and the status text. The two directions do not
 * feed each other, because only edits made by the user are reported.
 */
#include "ui/app/shell/find_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"

namespace tavelin::shell {

namespace {

// The button shows only an icon, so `label` is what a screen reader has to go by. `parent` owns
// the button.
QToolButton* stepButton(QWidget& parent, const QString& symbol, const QString& label, const QString& toolTip)
{
    auto* button = new QToolButton(&parent);
    button->setIcon(common::applySymbol(*button, symbol));
    button->setAutoRaise(true);
    button->setAccessibleName(label);
    button->setToolTip(toolTip);
    return button;
}

}  // namespace

FindBar::FindBar(QWidget* parent) : QWidget(parent)
{
    common::checkMainThread("FindBar");
    setFixedHeight(barHeight);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = status_->font();
    // Scales the platform's own size instead of fixing one: 13 points become 11.
    small.setPointSizeF(small.pointSizeF() * 11.0 / 13.0);
    status_->setFont(small);
    status_->setMinimumWidth(80);
    status_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);

    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("Find in Page"));
    field_->setAccessibleName(QStringLiteral("Find in page"));
    field_->setFixedWidth(260);
    // Lets eventFilter() see Return and Escape before the field handles them.
    field_->installEventFilter(this);
    // textEdited, unlike textChanged, is not sent for setText(), so a query set by show() does not
    // come back as a new one.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { onQueryChange(text); });

    previous_ = stepButton(*this, QStringLiteral("chevron.left"), QStringLiteral("Previous match"),
                           QStringLiteral("Previous match (Ctrl+Shift+G)"));
    next_ = stepButton(*this, QStringLiteral("chevron.right"), QStringLiteral("Next match"),
                       QStringLiteral("Next match (Ctrl+G)"));
    connect(previous_, &QToolButton::clicked, this, [this] { onPrevious(); });
    connect(next_, &QToolButton::clicked, this, [this] { onNext(); });
    // There is nothing to step through until show() brings a query that is not empty.
    previous_->setEnabled(false);
    next_->setEnabled(false);

    done_ = new QPushButton(QStringLiteral("Done"), this);
    // Keeps Return from pressing Done if the bar sits in a dialog.
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, [this] { onClose(); });

    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(status_);
    row->addWidget(field_);
    auto* steps = new QHBoxLayout;
    steps->setSpacing(0);
    steps->addWidget(previous_);
    steps->addWidget(next_);
    row->addLayout(steps);
    row->addWidget(done_);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setForegroundRole(QPalette::Mid);
    separator->setFixedHeight(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(row, 1);
    column->addWidget(separator);
}

FindBar::~FindBar() = default;

void FindBar::show(const FindState& state)
{
    common::checkMainThread("FindBar::show");
    // setText() moves the cursor to the end and drops the undo history, so text that already
    // matches is left alone while the user types.
    if (field_->text() != state.query)
        field_->setText(state.query);
    previous_->setEnabled(!state.query.isEmpty());
    next_->setEnabled(!state.query.isEmpty());
    status_->setText(findStatus(state));
}

bool FindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift turns the step backwards, for Return and for the keypad's Enter.
            key->modifiers().testFlag(Qt::ShiftModifier) ? onPrevious() : onNext();
            // The key is used up here and does not reach the field as well.
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            onClose();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tavelin::shell

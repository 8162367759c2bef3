/*
 * Keeps a column of row widgets in step with a chat's item model inside a scroll area. Model
 * signals drive insertRows, changeRows and removeAllRows, while chat signals drive
 * refreshThinking. The column's layout has a fixed order that the index arithmetic depends on: the
 * empty view, the rows, the thinking label if present, then a stretch. A custom layout caps and
 * centres that column, and two scroll bar handlers hold the distance from the bottom.
 */
#include "ui/app/panel/transcript.h"

#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/chat_row.h"
#include "ui/app/panel/thinking_label.h"

namespace tavelin::panel {

CentredColumnLayout::CentredColumnLayout(QWidget* parent, int maximumWidth)
    : QLayout(parent), maximumWidth_(maximumWidth)
{
}

CentredColumnLayout::~CentredColumnLayout()
{
    // The layout owns the item but not the widget in it, which belongs to its parent widget.
    delete item_;
}

void CentredColumnLayout::addItem(QLayoutItem* item)
{
    delete std::exchange(item_, item);
    invalidate();
}

QLayoutItem* CentredColumnLayout::takeAt(int index)
{
    if (index != 0)
        return nullptr;
    invalidate();
    // Ownership of the item passes to the caller; the result is null if there was none.
    return std::exchange(item_, nullptr);
}

int CentredColumnLayout::columnWidth(int width) const
{
    const QMargins margins = contentsMargins();
    // With margins of 16, a width of 1000 gives 720 and a width of 500 gives 468; a width smaller
    // than the margins gives 0.
    return std::max(0, std::min(maximumWidth_, width - margins.left() - margins.right()));
}

QSize CentredColumnLayout::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const QSize inner = item_ ? item_->sizeHint() : QSize();
    return {std::min(inner.width(), maximumWidth_) + margins.left() + margins.right(),
            inner.height() + margins.top() + margins.bottom()};
}

QSize CentredColumnLayout::minimumSize() const
{
    const QMargins margins = contentsMargins();
    const QSize inner = item_ ? item_->minimumSize() : QSize();
    return {std::min(inner.width(), maximumWidth_) + margins.left() + margins.right(),
            inner.height() + margins.top() + margins.bottom()};
}

Qt::Orientations CentredColumnLayout::expandingDirections() const
{
    return item_ ? item_->expandingDirections() : Qt::Orientations();
}

bool CentredColumnLayout::hasHeightForWidth() const
{
    return item_ && item_->hasHeightForWidth();
}

int CentredColumnLayout::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    // Call only when hasHeightForWidth() is true, as item_ is used here without a check.
    return item_->heightForWidth(columnWidth(width)) + margins.top() + margins.bottom();
}

void CentredColumnLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    if (!item_)
        return;
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const int width = columnWidth(rect.width());
    // For a rect 1000 wide at x 0 with margins of 16, the inner width is 968 and the column 720,
    // so it starts at 16 + 124 = 140.
    item_->setGeometry(QRect(inner.x() + (inner.width() - width) / 2, inner.y(), width, inner.height()));
}

Transcript::Transcript(AgentChat& chat, ChatPlacement placement, const Motion& motion, QWidget* parent)
    : QScrollArea(parent), chat_(&chat), placement_(placement), motion_(motion), model_(chat)
{
    common::checkMainThread("Transcript");
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    // It takes Tab focus (the keys scroll it), so it reads by a name.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Transcript"));
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);

    auto* content = new QWidget;
    content->setBackgroundRole(QPalette::Base);
    auto* centring = new CentredColumnLayout(content, columnWidth);
    const int padding = placement == ChatPlacement::tab ? 16 : 12;
    centring->setContentsMargins(padding, padding, padding, padding);
    column_ = new QWidget;
    centring->addWidget(column_);
    layout_ = new QVBoxLayout(column_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
    empty_ = new EmptyChatView(chat.kind(), placement);
    layout_->addWidget(empty_);
    layout_->addStretch(1);
    setWidget(content);

    // Follow the end: the distance from the bottom is what the user chose;
    // growth of the content keeps it.
    QScrollBar* bar = verticalScrollBar();
    // Only scrolling from outside the range handler may set distance_. When the content shrinks,
    // that handler can clamp the value to 0, and recording this would lose the distance the user
    // chose.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!following_)
            distance_ = bar->maximum() - value;
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        following_ = true;
        // Scrolled to 900 of 1000, the distance is 100; when the maximum grows to 1400 the value
        // becomes 1300.
        bar->setValue(std::max(0, maximum - distance_));
        following_ = false;
    });

    connect(&model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { insertRows(first, last); });
    connect(&model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) { changeRows(top.row(), bottom.row()); });
    connect(&model_, &QAbstractItemModel::modelReset, this, &Transcript::removeAllRows);
    connect(&chat, &AgentChat::kindChanged, this, [this] {
        if (chat_)
            empty_->setKind(chat_->kind());
    });
    for (const auto signal : {&AgentChat::isRunningChanged, &AgentChat::streamingItemChanged})
        connect(&chat, signal, this, &Transcript::refreshThinking);
    for (const auto signal : {&AgentChat::itemAppended, &AgentChat::itemChanged})
        connect(&chat, signal, this, &Transcript::refreshThinking);
    // Items already in the model gave no rowsInserted signal to this view, so their rows are made
    // here.
    if (model_.rowCount() > 0)
        insertRows(0, model_.rowCount() - 1);
    refreshThinking();
}

void Transcript::insertRows(int first, int last)
{
    if (!chat_)
        return;
    for (int index = first; index <= last; ++index) {
        const ChatItem& item = chat_->items().at(std::size_t(index));
        ChatRow* row = ChatRow::make(item.content, placement_ == ChatPlacement::panel, motion_).release();
        // After the empty view, which stays first.
        layout_->insertWidget(1 + index, row);
        // rows_ has to match the chat's items index for index, since changeRows looks up both with
        // the same number.
        rows_.insert(rows_.begin() + index, row);
    }
    empty_->setVisible(rows_.empty());
}

void Transcript::changeRows(int first, int last)
{
    if (!chat_)
        return;
    for (int index = first; index <= last && index < rowCount(); ++index) {
        const ChatItem& item = chat_->items().at(std::size_t(index));
        // A reference into rows_, so assigning the replacement below updates the list itself.
        ChatRow*& row = rows_[std::size_t(index)];
        // Content of the same variant alternative goes into the existing widget; a different
        // alternative needs another kind of row.
        if (row->contentCase() == item.content.index()) {
            row->setContent(item.content);
            continue;
        }
        ChatRow* replacement = ChatRow::make(item.content, placement_ == ChatPlacement::panel, motion_).release();
        layout_->replaceWidget(row, replacement);
        delete row;
        row = replacement;
    }
}

// Does not read the chat's items, so it also works once chat_ has become null.
void Transcript::removeAllRows()
{
    for (ChatRow* row : rows_)
        delete row;
    rows_.clear();
    empty_->setVisible(true);
    refreshThinking();
}

void Transcript::refreshThinking()
{
    const bool thinking = chat_ && chat_->isThinking();
    // Several signals lead here, often without a change. Returning when the label already matches
    // the state keeps a running sweep from starting over.
    if (thinking == !thinking_.isNull())
        return;
    if (!thinking) {
        delete thinking_;
        return;
    }
    // A new label for each thinking phase, so each starts its own sweep.
    thinking_ = new ThinkingLabel(motion_);
    // The last layout entry is the stretch, so this index is just before it: with two rows the
    // count is 4 and the label goes in at 3, after both.
    layout_->insertWidget(layout_->count() - 1, thinking_);
}

}  // namespace tavelin::panel

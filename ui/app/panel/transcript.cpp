#include "ui/app/panel/transcript.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/app/panel/chat_row.h"
#include "ui/app/panel/thinking_label.h"
#include "ui/app/tabs/main_thread.h"

namespace tavelin::panel {

Transcript::Transcript(AgentChat& chat, ChatPlacement placement, const Motion& motion, QWidget* parent)
    : QScrollArea(parent), chat_(&chat), placement_(placement), motion_(motion), model_(chat)
{
    tabs::checkMainThread("Transcript");
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFocusPolicy(Qt::StrongFocus);
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);

    auto* content = new QWidget;
    content->setBackgroundRole(QPalette::Base);
    auto* centring = new QHBoxLayout(content);
    const int padding = placement == ChatPlacement::tab ? 16 : 12;
    centring->setContentsMargins(padding, padding, padding, padding);
    centring->setSpacing(0);
    column_ = new QWidget;
    column_->setMaximumWidth(columnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes the width up to its limit; the spacers share the rest.
    centring->addStretch(1);
    centring->addWidget(column_, 1000);
    centring->addStretch(1);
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
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!following_)
            distance_ = bar->maximum() - value;
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        following_ = true;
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
        ChatRow*& row = rows_[std::size_t(index)];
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
    if (thinking == !thinking_.isNull())
        return;
    if (!thinking) {
        delete thinking_;
        return;
    }
    // A new label for each thinking phase, so each starts its own sweep.
    thinking_ = new ThinkingLabel(motion_);
    layout_->insertWidget(layout_->count() - 1, thinking_);
}

}  // namespace tavelin::panel

#include "ui/app/library/keyed_outline_view.h"

#include <algorithm>
#include <vector>

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/selectable_rows.h"

namespace tavelin::library {

namespace {

// The rows from the top level down to `index`: outlines list in this order.
std::vector<int> path(QModelIndex index)
{
    std::vector<int> rows;
    for (; index.isValid(); index = index.parent())
        rows.push_back(index.row());
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// Clears a value when the scope ends, however it ends.
class ClickedScope {
public:
    ClickedScope(QPersistentModelIndex& clicked, const QModelIndex& index) : clicked_(clicked) { clicked_ = index; }
    ~ClickedScope() { clicked_ = QPersistentModelIndex(); }
    ClickedScope(const ClickedScope&) = delete;
    ClickedScope& operator=(const ClickedScope&) = delete;

private:
    QPersistentModelIndex& clicked_;
};

}  // namespace

KeyedOutlineView::KeyedOutlineView(QWidget* parent) : QTreeView(parent)
{
    common::checkMainThread("KeyedOutlineView");
}

QModelIndexList KeyedOutlineView::selectedRowsInOrder() const
{
    QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows(0) : QModelIndexList();
    std::vector<std::pair<std::vector<int>, QModelIndex>> keyed;
    keyed.reserve(rows.size());
    for (const QModelIndex& row : rows)
        keyed.emplace_back(path(row), row);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (const auto& [key, row] : keyed)
        rows << row;
    return rows;
}

QModelIndexList KeyedOutlineView::applicableRows() const
{
    if (clicked_.isValid() && !(selectionModel() && selectionModel()->isRowSelected(clicked_.row(), clicked_.parent())))
        return {QModelIndex(clicked_)};
    return selectedRowsInOrder();
}

void KeyedOutlineView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The Return that ends a rename comes on from its field: it only ends it.
        if (state() == QAbstractItemView::EditingState) {
            event->accept();
            return;
        }
        if (onOpen)
            onOpen();
        return;
    case Qt::Key_Down:
        // With nothing selected, Down starts at the first row that can be
        // selected (the current one may be there already, where Down alone
        // would select nothing).
        if (selectionModel() && !selectionModel()->hasSelection() && event->modifiers() == Qt::NoModifier) {
            if (const QModelIndex first = common::firstSelectableRow(*this); first.isValid()) {
                setCurrentIndex(first);
                return;
            }
        }
        QTreeView::keyPressEvent(event);
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        if (onDelete)
            onDelete();
        return;
    default:
        QTreeView::keyPressEvent(event);
    }
}

QModelIndex KeyedOutlineView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex next = QTreeView::moveCursor(action, modifiers);
    // Folding and unfolding (Left, Right) move to folders, which can be selected.
    if (action == MoveLeft || action == MoveRight)
        return next;
    // Headings cannot be selected: step on past them, and stay put when no
    // row that way can be. Home lands at the top, so it looks on down.
    const bool down = action == MoveDown || action == MoveNext || action == MovePageDown || action == MoveHome;
    const QModelIndex found = common::selectableRowFrom(*this, next, down);
    return found.isValid() ? found : currentIndex();
}

void KeyedOutlineView::focusInEvent(QFocusEvent* event)
{
    // Tabbed into with nothing selected, the focus mark goes on a row the
    // keys can act on, not on a heading.
    const bool tabbed = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (tabbed && selectionModel() && !selectionModel()->hasSelection() &&
        !(currentIndex().flags() & Qt::ItemIsSelectable)) {
        if (const QModelIndex first = common::firstSelectableRow(*this); first.isValid())
            selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    }
    QTreeView::focusInEvent(event);
}

void KeyedOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    if (!rowMenu_)
        return QTreeView::contextMenuEvent(event);
    const QModelIndex index = indexAt(event->pos());
    const ClickedScope scope(clicked_, index.siblingAtColumn(0));
    // Modal while shown, so the clicked row holds until an item has run.
    rowMenu_->exec(event->globalPos());
}

void KeyedOutlineView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTreeView::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton || !onDoubleClick)
        return;
    const QModelIndex index = indexAt(event->position().toPoint());
    const ClickedScope scope(clicked_, index.siblingAtColumn(0));
    onDoubleClick();
}

}  // namespace tavelin::library

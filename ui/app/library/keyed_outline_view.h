#pragma once
// KeyedOutlineView: the library windows' list (a flat table or an outline).
// Return and Enter call onOpen, Backspace and Delete call onDelete; other
// keys move and select as usual, over the rows that can be selected only
// (never onto a heading). Down with nothing selected, or a focus by Tab,
// starts at the first such row. While its context menu or a double click
// is handled, the row under the pointer is the clicked row, so an action
// can apply to that row alone when it is not part of the selection.
//
// Threads: main thread only.

#include <functional>

#include <QMenu>
#include <QModelIndex>
#include <QModelIndexList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>

namespace tavelin::library {

class KeyedOutlineView : public QTreeView {
public:
    explicit KeyedOutlineView(QWidget* parent = nullptr);

    // Set by the window; each does nothing at first.
    std::function<void()> onOpen;
    std::function<void()> onDelete;
    std::function<void()> onDoubleClick;

    // Shown on a right click (borrowed; may be null: no menu). Its
    // aboutToShow runs with the clicked row set, so the window can enable
    // its items from applicableRows().
    void setRowMenu(QMenu* menu) { rowMenu_ = menu; }
    [[nodiscard]] QMenu* rowMenu() const { return rowMenu_; }

    // The row (column 0) under the pointer while its context menu or double
    // click is handled; invalid otherwise.
    [[nodiscard]] QModelIndex clickedRow() const { return clicked_; }

    // What an action applies to, in display order (column 0): the clicked
    // row alone when it is not selected, else the selected rows.
    [[nodiscard]] QModelIndexList applicableRows() const;
    // The selected rows (column 0) in display order; Qt lists them in the
    // order they were selected.
    [[nodiscard]] QModelIndexList selectedRowsInOrder() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QPersistentModelIndex clicked_;
    QPointer<QMenu> rowMenu_;
};

}  // namespace tavelin::library

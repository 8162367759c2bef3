#pragma once
// The sidebar's outline: a tree view over the sidebar's model whose rows
// paint themselves (a raised card while selected, a faint fill under the
// pointer), with a close button on tab rows shown only while the row is
// selected or under the pointer. A middle click that presses and releases
// on the same row closes it; a right click (or the Menu key, for the
// current row) asks the owner for the row's menu and leaves the selection
// as it is; a click on a section row folds it; Up and Down step over tab
// rows only. While it has the focus its current row has the style's focus
// frame. Drags out of it and drops on it go through the owner's closures.
// It knows no tab model: the sidebar installs the closures.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QPersistentModelIndex>
#include <QRectF>
#include <QTreeView>

#include "ui/app/panel/motion.h"
#include "ui/app/shell/sidebar/sidebar_drop.h"

class QMenu;
class QMimeData;

namespace tavelin::shell {

class ActivityDot;

// Where the parts of a tab row sit, for a row occupying `row`.
struct TabCellLayout {
    QRectF card;  // the selection and hover background
    QRectF icon;
    QRectF marker;
    QRectF title;
    QRectF dot;
    QRectF closeButton;
};
[[nodiscard]] TabCellLayout tabCellLayout(const QRectF& row);

class SidebarOutlineView final : public QTreeView {
    Q_OBJECT

public:
    static constexpr int sectionRowHeight = 26;
    static constexpr int rowHeight = 28;

    // `motion` decides whether the rows' activity dots pulse.
    explicit SidebarOutlineView(panel::Motion motion, QWidget* parent = nullptr);
    ~SidebarOutlineView() override;

    // A middle click on `index`'s row.
    std::function<void(const QModelIndex& index)> onMiddleClick;
    // The context menu of `index`'s row, or none; shown as a pop-up and
    // deleted once closed.
    std::function<std::unique_ptr<QMenu>(const QModelIndex& index)> menuForItem;
    // The close button of `index`'s row was clicked.
    std::function<void(const QModelIndex& index)> onClose;
    // The data of a drag of `index`'s row, or none when the row cannot be
    // dragged; called as the drag begins.
    std::function<std::unique_ptr<QMimeData>(const QModelIndex& index)> dragDataFor;
    // The drag begun with dragDataFor's data ended with `action`.
    std::function<void(Qt::DropAction action)> onDragEnded;
    // Where a drag carrying `data` may drop for `proposal`, or none.
    std::function<std::optional<OutlineDropTarget>(const QMimeData& data, const OutlineProposal& proposal)>
        dropTargetFor;
    // Performs a drop at `target`; true when done.
    std::function<bool(const QMimeData& data, const OutlineDropTarget& target)> onDrop;

    // What a row's cell shows besides its roles, with its parts in viewport
    // coordinates.
    struct CellState {
        bool selected = false;
        bool hovered = false;
        bool closeButtonShown = false;
        bool markerShown = false;
        QRect closeButton;
        QRect marker;
    };
    [[nodiscard]] CellState cellState(const QModelIndex& index) const;
    // Does what a click on `index`'s row does: a tab row's tab is selected,
    // then the row counts as clicked (a section folds or unfolds, an action
    // row sends its command).
    void activateRow(const QModelIndex& index);
    [[nodiscard]] QModelIndex hoveredIndex() const { return hovered_; }
    // The activity dot of a tab row, when it has been shown.
    [[nodiscard]] ActivityDot* dotAt(const QModelIndex& index) const;
    // Hover from where the pointer is now: rows made under a still pointer
    // (after a reload or a scroll) know it is over them.
    void updateHover();

    // The place the outline reads at `point` (viewport coordinates), before
    // the drop rules move it: the row there with the pointer's half, or,
    // below every row, the end of the last section.
    [[nodiscard]] OutlineProposal proposalAt(QPointF point) const;
    // The drop place shown while a drag hovers, if any.
    [[nodiscard]] const std::optional<OutlineDropTarget>& dropTarget() const { return dropTarget_; }

    void reset() override;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Without room (a collapsed sidebar) the outline takes no focus.
    void resizeEvent(QResizeEvent* event) override;

private:
    void setHovered(const QModelIndex& index);
    void syncDots(const QModelIndex& parent);
    void syncDot(const QModelIndex& index);
    void target(QDragMoveEvent& event);
    [[nodiscard]] std::optional<QRectF> indicatorLine() const;

    panel::Motion motion_;
    QPersistentModelIndex hovered_;
    QPersistentModelIndex middlePressed_;
    QPersistentModelIndex closePressed_;
    std::optional<OutlineDropTarget> dropTarget_;
};

}  // namespace tavelin::shell

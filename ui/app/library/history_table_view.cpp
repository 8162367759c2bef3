#include "ui/app/library/history_table_view.h"

#include <QPaintEvent>
#include <QPainter>

#include "ui/app/library/history_model.h"

namespace tavelin::library {

int HistoryTableView::pinnedRow() const
{
    if (!model())
        return -1;
    const QModelIndex top = indexAt(QPoint(0, 0));
    if (!top.isValid())
        return -1;
    const int heading = top.siblingAtColumn(0).data(HistoryModel::headingRowRole).toInt();
    // A heading exactly at the top stands in its own place.
    if (heading == top.row() && visualRect(top).top() >= 0)
        return -1;
    return heading;
}

QRect HistoryTableView::pinnedRect(int heading) const
{
    const QModelIndex index = model()->index(heading, 0);
    const int height = visualRect(index).height();
    QRect band(0, 0, viewport()->width(), height);
    // The next day's heading, coming up from below, pushes this one out.
    const QModelIndex next = indexAt(QPoint(0, height - 1)).siblingAtColumn(0);
    if (next.isValid() && next.row() != heading && next.data(HistoryModel::headingRowRole).toInt() == next.row())
        band.moveBottom(visualRect(next).top() - 1);
    return band;
}

void HistoryTableView::paintEvent(QPaintEvent* event)
{
    KeyedOutlineView::paintEvent(event);
    const int heading = pinnedRow();
    if (heading < 0)
        return;
    QPainter painter(viewport());
    const QRect band = pinnedRect(heading);
    painter.fillRect(band, palette().color(QPalette::Base));
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = band;
    option.state &= ~QStyle::State_Selected;
    const QModelIndex index = model()->index(heading, 0);
    itemDelegateForIndex(index)->paint(&painter, option, index);
}

void HistoryTableView::scrollContentsBy(int dx, int dy)
{
    KeyedOutlineView::scrollContentsBy(dx, dy);
    // Scrolling moves the painted pixels, the pinned band with them: it is
    // drawn afresh each time.
    const int height = visualRect(indexAt(QPoint(0, 0))).height();
    viewport()->update(0, 0, viewport()->width(), 2 * height + 2);
}

}  // namespace tavelin::library

/*
 * Steps over rows that cannot be selected, in the order the view shows them, until one can or the
 * rows run out.
 */
#include "ui/app/common/selectable_rows.h"

#include <QTreeView>

namespace tavelin::common {

QModelIndex selectableRowFrom(const QTreeView& view, QModelIndex from, bool down)
{
    while (from.isValid() && !(from.flags() & Qt::ItemIsSelectable))
        from = down ? view.indexBelow(from) : view.indexAbove(from);
    return from;
}

QModelIndex firstSelectableRow(const QTreeView& view)
{
    // Without rows there is no first index to start from.
    if (!view.model() || view.model()->rowCount(view.rootIndex()) == 0)
        return {};
    return selectableRowFrom(view, view.model()->index(0, 0, view.rootIndex()), true);
}

}  // namespace tavelin::common

#pragma once
// Keyboard steps in lists whose rows are not all selectable (day headings,
// sections, action rows): the cursor lands only on rows that can be selected.
//
// Threads: main thread only (the views' own thread).

#include <QModelIndex>

class QTreeView;

namespace tavelin::common {

// `from` when its row can be selected, else the first such row past it going
// down (or up); invalid when there is none that way.
[[nodiscard]] QModelIndex selectableRowFrom(const QTreeView& view, QModelIndex from, bool down);
// The first selectable row shown, from the top; invalid when there is none.
[[nodiscard]] QModelIndex firstSelectableRow(const QTreeView& view);

}  // namespace tavelin::common

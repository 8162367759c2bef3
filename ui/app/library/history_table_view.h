#pragma once
// HistoryTableView: the History window's list, keyed like every library
// list, with the heading of the day at the top kept pinned there while its
// rows scroll under it (the next heading pushes it up and out).
//
// Threads: main thread only.

#include "ui/app/library/keyed_outline_view.h"

namespace tavelin::library {

class HistoryTableView final : public KeyedOutlineView {
public:
    using KeyedOutlineView::KeyedOutlineView;

    // The row of the heading drawn pinned at the top; -1 when none is (the
    // list is empty, or the top row is a heading in its own place).
    [[nodiscard]] int pinnedRow() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Where the pinned heading goes: the top band, pushed up by the next heading.
    [[nodiscard]] QRect pinnedRect(int heading) const;
};

}  // namespace tavelin::library

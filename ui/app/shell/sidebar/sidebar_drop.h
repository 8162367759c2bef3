#pragma once
// Where a drop on the sidebar lands and what it does, as functions of the
// outline's rows: the outline proposes a place, these rules move it to the
// one the drag may use (or refuse it), and a drop there becomes a move in
// the tab strip. The sidebar carries the result out on the tab model.
//
// Threads: pure; used on the main thread.

#include <cstdint>
#include <optional>
#include <span>

#include "ui/app/shell/sidebar/sidebar_drag.h"

namespace tavelin::shell {

// One row of the outline's tree, in tree order: each section's row, its
// action row ("New Chat", "New Tab"), then one row per tab of the section.
// Rows of a collapsed section are listed too.
struct OutlineRow {
    enum class Kind { section, action, tab };

    Kind kind = Kind::section;
    SidebarSectionKind section = SidebarSectionKind::tabs;
    std::uint64_t tabID = 0;  // for a tab row
};

// The place the outline proposes for a drop: an item (a row's index in the
// rows, or none for the top of the tree) and a child index of it (-1 for a
// drop onto the item itself), with whether the pointer is below the
// vertical middle of the item's row.
struct OutlineProposal {
    std::optional<int> row;
    int childIndex = -1;
    bool belowMiddle = false;
};

// A place in a section: child index 0 is its action row, the tab at
// position k of the section is child k + 1.
struct OutlineDropTarget {
    SidebarSectionKind section = SidebarSectionKind::tabs;
    int childIndex = 1;

    friend bool operator==(const OutlineDropTarget&, const OutlineDropTarget&) = default;
};

// The place the drag may use for `proposal`, or none when the drag is
// refused there. A tab goes only to its own section, a pin only to "Tabs".
// The outline is retargeted whenever the place differs from the proposal.
[[nodiscard]] std::optional<OutlineDropTarget> outlineDropTarget(std::span<const OutlineRow> rows,
                                                                 const Dragged& dragged,
                                                                 const OutlineProposal& proposal);

// What a drop at `target` does: the dragged tab (for a pin, its open tab or
// a new one for its site, after which the pin goes) moves in the strip
// before the tab `before`, or to the end when there is none.
struct OutlineDrop {
    enum class Kind { moveTab, unpinAndPlace };

    Kind kind = Kind::moveTab;
    std::optional<std::uint64_t> before;

    friend bool operator==(const OutlineDrop&, const OutlineDrop&) = default;
};

// None when the drop fails: a child index outside 1 to the section's tab
// count + 1, a tab into the other section, a pin into "Chats".
[[nodiscard]] std::optional<OutlineDrop> outlineDrop(std::span<const OutlineRow> rows, const Dragged& dragged,
                                                     const OutlineDropTarget& target);

// What a drop on the pinned grid does: a pin moves to the drop index, a page
// tab is pinned there; none (refused) for a chat tab.
enum class GridDrop { movePin, pinTab };

[[nodiscard]] std::optional<GridDrop> gridDrop(const Dragged& dragged);

}  // namespace tavelin::shell

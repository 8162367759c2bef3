/*
 * Turns a place proposed for a drop into the move it makes, in two steps without state.
 * outlineDropTarget reduces the proposal to a section and child index, and outlineDrop turns that
 * index into the id of the tab to insert before. Both compare the section with targetSection, so
 * outlineDrop also refuses a target that did not come from the first step. gridDrop stands apart
 * and needs only the drag.
 */
#include "ui/app/shell/sidebar/sidebar_drop.h"

#include <vector>

namespace tavelin::shell {

namespace {

SidebarSectionKind targetSection(const Dragged& dragged)
{
    // A pin carries no section and falls through to Tabs.
    if (const auto* tab = std::get_if<DraggedTab>(&dragged))
        return tab->section;
    return SidebarSectionKind::tabs;
}

// The tab ids of `section`, in order.
std::vector<std::uint64_t> tabsIn(std::span<const OutlineRow> rows, SidebarSectionKind section)
{
    std::vector<std::uint64_t> tabs;
    for (const OutlineRow& row : rows)
        if (row.kind == OutlineRow::Kind::tab && row.section == section)
            tabs.push_back(row.tabID);
    return tabs;
}

// The position of the tab row `index` among its section's tabs.
int tabPosition(std::span<const OutlineRow> rows, std::size_t index)
{
    int position = 0;
    // Counts instead of subtracting, as headings, action rows and the other section's tabs can
    // come before. `index` must be within the rows.
    for (std::size_t i = 0; i < index; ++i)
        if (rows[i].kind == OutlineRow::Kind::tab && rows[i].section == rows[index].section)
            ++position;
    return position;
}

}  // namespace

std::optional<OutlineDropTarget> outlineDropTarget(std::span<const OutlineRow> rows, const Dragged& dragged,
                                                   const OutlineProposal& proposal)
{
    if (!proposal.row || *proposal.row < 0 || static_cast<std::size_t>(*proposal.row) >= rows.size())
        return std::nullopt;
    const auto index = static_cast<std::size_t>(*proposal.row);
    const OutlineRow& item = rows[index];
    const SidebarSectionKind section = targetSection(dragged);
    if (item.section != section)
        return std::nullopt;
    switch (item.kind) {
    case OutlineRow::Kind::section:
        // Onto the row (-1), before the action row (0) and just after it (1) all become 1. Larger
        // indexes pass unchecked; outlineDrop refuses those past the end.
        return OutlineDropTarget{section, proposal.childIndex < 2 ? 1 : proposal.childIndex};
    case OutlineRow::Kind::action:
        return OutlineDropTarget{section, 1};
    case OutlineRow::Kind::tab:
        // For the third tab, position 2, the upper half gives child 3, before it, and the lower
        // half child 4, after it.
        return OutlineDropTarget{section, tabPosition(rows, index) + (proposal.belowMiddle ? 2 : 1)};
    }
    return std::nullopt;
}

std::optional<OutlineDrop> outlineDrop(std::span<const OutlineRow> rows, const Dragged& dragged,
                                       const OutlineDropTarget& target)
{
    if (target.section != targetSection(dragged))
        return std::nullopt;
    const std::vector<std::uint64_t> tabs = tabsIn(rows, target.section);
    const auto count = static_cast<int>(tabs.size());
    if (target.childIndex < 1 || target.childIndex > count + 1)
        return std::nullopt;
    std::optional<std::uint64_t> before;
    // With 3 tabs, children 1 to 3 name a tab and 4 leaves `before` empty, meaning the end.
    // Nothing leaves out the dragged tab, so `before` can be its own id.
    if (target.childIndex - 1 < count)
        before = tabs[static_cast<std::size_t>(target.childIndex - 1)];
    const bool pin = std::holds_alternative<DraggedPin>(dragged);
    return OutlineDrop{pin ? OutlineDrop::Kind::unpinAndPlace : OutlineDrop::Kind::moveTab, before};
}

std::optional<GridDrop> gridDrop(const Dragged& dragged)
{
    if (std::holds_alternative<DraggedPin>(dragged))
        return GridDrop::movePin;
    // std::get cannot throw here, as the pin, the variant's other type, has already returned.
    if (std::get<DraggedTab>(dragged).section == SidebarSectionKind::tabs)
        return GridDrop::pinTab;
    return std::nullopt;
}

}  // namespace tavelin::shell

#pragma once
// The sidebar's outline as an item model over a window's tab model: at the
// top "Chats" (primary window only) and "Tabs", each holding its action row
// ("New Chat", "New Tab") and then its tabs in strip order, less the tabs
// that pins show. Only tab rows are selectable and draggable. Roles carry
// what a cell shows, so the view only paints them.
//
// The tree is a snapshot taken at each reload(): the sidebar reloads after
// every change of the strip and refreshes single rows after a tab's update.
//
// Threads: main thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QAbstractItemModel>

#include "ui/app/shell/sidebar/sidebar_drop.h"

namespace tavelin::tabs {
class FaviconLoader;
class Tab;
class TabManager;
}  // namespace tavelin::tabs

namespace tavelin::shell {

class SidebarModel final : public QAbstractItemModel {
public:
    enum Role {
        // OutlineRow::Kind of the row.
        kindRole = Qt::UserRole + 1,
        // SidebarSectionKind of the row's section.
        sectionRole,
        // The tab's id (tab rows).
        tabIDRole,
        // The symbol the icon shows, or empty when a favicon is shown.
        symbolRole,
        // The favicon, a QImage (page tabs whose icon has arrived).
        faviconRole,
        // The icon's opacity: 0.45 while a page loads, else 1.
        iconOpacityRole,
        // The "Opened by an agent" marker is shown (page tabs with an owner).
        markerRole,
        // The activity dot is shown: an agent works on the page tab, or the
        // chat's turn runs.
        dotRole,
        // The row has a close button (tab rows).
        closeButtonRole,
    };

    // Borrows `manager` and `favicons`, which must outlive the model.
    SidebarModel(tabs::TabManager& manager, bool showsChats, const tabs::FaviconLoader& favicons,
                 QObject* parent = nullptr);
    ~SidebarModel() override;

    // Takes the tree anew from the tab model.
    void reload();
    // The row of `tab` shows its current state.
    void refresh(const tabs::Tab& tab);

    [[nodiscard]] bool showsChats() const { return showsChats_; }
    [[nodiscard]] QModelIndex sectionIndex(SidebarSectionKind kind) const;
    // The row of `tab`; invalid when it has none.
    [[nodiscard]] QModelIndex indexOf(const tabs::Tab& tab) const;
    // The tab of a tab row, while it lives.
    [[nodiscard]] std::shared_ptr<tabs::Tab> tabAt(const QModelIndex& index) const;
    // The tabs of a section's rows, in order.
    [[nodiscard]] std::vector<std::shared_ptr<tabs::Tab>> tabsIn(SidebarSectionKind kind) const;
    // Every row of the tree in tree order, collapsed sections' rows too.
    [[nodiscard]] std::vector<OutlineRow> rows() const;
    // The position in rows() of the row at `index`.
    [[nodiscard]] int flatRow(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Section {
        SidebarSectionKind kind;
        std::vector<std::weak_ptr<tabs::Tab>> tabs;
    };

    [[nodiscard]] const Section* sectionOf(const QModelIndex& index) const;
    [[nodiscard]] QVariant sectionData(const Section& section, int role) const;
    [[nodiscard]] QVariant actionData(const Section& section, int role) const;
    [[nodiscard]] QVariant tabData(const Section& section, const tabs::Tab& tab, int role) const;

    tabs::TabManager& manager_;
    const bool showsChats_;
    const tabs::FaviconLoader& favicons_;
    std::vector<Section> sections_;
};

// The section a tab belongs to: chats for a chat tab, tabs for a page tab.
[[nodiscard]] SidebarSectionKind sectionFor(const tabs::Tab& tab);

// The kind of the model's row at `index` (its kindRole).
[[nodiscard]] OutlineRow::Kind kindOf(const QModelIndex& index);

// What assistive technology reads for a tab row.
[[nodiscard]] QString tabAccessibleLabel(const tabs::Tab& tab);

}  // namespace tavelin::shell

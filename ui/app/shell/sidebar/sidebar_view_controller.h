#pragma once
// The left pane of a browser window: a band as high as the navigation bar
// with the sidebar's own toggle button, the pinned grid, and the outline of
// chats (primary window only) and tabs. It shows the window's tab model and
// acts on it: a click on a row activates its tab, rows and tiles have
// context menus, a middle click closes a tab, drags reorder, pin and unpin,
// and a tab dropped outside every window of the application is handed to
// `onTearOff`. Favicons come through one loader of the sidebar's own.
//
// The window calls reloadTabs() after every change of its strip,
// update(tab) after one tab's change and selectActive() after the active
// tab changed.
//
// Threads: main thread only, checked.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QPoint>
#include <QWidget>

#include "ui/app/panel/motion.h"
#include "ui/app/shell/menu_action.h"
#include "ui/app/shell/sidebar/sidebar_drop.h"
#include "ui/app/tabs/favicon_loader.h"

class QMenu;
class QMimeData;
class QModelIndex;
class QToolButton;

namespace tavelin::tabs {
class Tab;
class TabManager;
}  // namespace tavelin::tabs

namespace tavelin::updates {
class AppUpdater;
class UpdateNoticeView;
}  // namespace tavelin::updates

namespace tavelin::library {
}  // namespace tavelin::library

namespace tavelin::shell {

class PinnedGrid;
class SidebarModel;
class SidebarOutlineView;

class SidebarViewController final : public QWidget {
public:
    // What the sidebar needs of its window.
    struct Host {
        // The action rows' commands: newAgentTab for "New Chat", newTab for
        // "New Tab".
        std::function<void(MenuAction action)> sendAction;
        // Whether the rows' activity dots pulse.
        panel::Motion motion = panel::Motion::fromDesktop();
        // The update notice at the bottom follows it; null: no notice.
        // Borrowed; outlives the sidebar.
        updates::AppUpdater* updater = nullptr;
    };

    // Borrows `manager`, which must outlive the sidebar. `showsChats` is
    // true for the primary window only.
    SidebarViewController(tabs::TabManager& manager, bool showsChats, Host host, QWidget* parent = nullptr,
                          std::chrono::milliseconds faviconDeadline = tabs::FaviconLoader::defaultDeadline);
    ~SidebarViewController() override;

    // A tab dragged out of the outline was released outside every visible
    // window of the application, at `point` (global coordinates).
    std::function<void(tabs::Tab& tab, QPoint point)> onTearOff;

    // After any change of the strip: the rows anew, sections expanded unless
    // the user folded them, the active tab selected, favicons asked for.
    void reloadTabs();
    // After one tab's title, address, favicon, loading or agent activity changed.
    void update(tabs::Tab& tab);
    using QWidget::update;
    // After the active tab changed: its row selected (its section unfolded),
    // or no row when it has none; the grid redrawn.
    void selectActive();
    // The grid shows the pins as they are.
    void reloadGrid();

    // A tab drag out of the outline ended with `action`, the pointer at
    // `point` (global coordinates): with no drop anywhere and the tab still
    // there, outside every visible window, the tab is torn off.
    void endTabDrag(Qt::DropAction action, QPoint point);

    [[nodiscard]] SidebarOutlineView& outlineView() const { return *outline_; }
    [[nodiscard]] SidebarModel& model() const { return *model_; }
    [[nodiscard]] PinnedGrid& grid() const { return *grid_; }
    [[nodiscard]] QWidget& band() const { return *band_; }
    [[nodiscard]] QToolButton& sidebarButton() const { return *sidebarButton_; }
    [[nodiscard]] const tabs::FaviconLoader& favicons() const { return favicons_; }
    [[nodiscard]] const std::set<SidebarSectionKind>& collapsed() const { return collapsed_; }
    [[nodiscard]] std::shared_ptr<tabs::Tab> draggingTab() const { return draggingTab_.lock(); }
    // Null without an updater.
    [[nodiscard]] updates::UpdateNoticeView* updateNotice() const { return notice_; }

private:
    void configureOutline();
    void configureGrid();
    void selectionChanged();
    void loadFavicon(const tabs::Tab& tab);
    [[nodiscard]] std::optional<Dragged> dragged(const QMimeData& data) const;
    [[nodiscard]] bool dropOnOutline(const QMimeData& data, const OutlineDropTarget& target);
    [[nodiscard]] bool dropOnGrid(const QMimeData& data, int index);
    [[nodiscard]] std::unique_ptr<QMenu> rowMenu(const QModelIndex& index);

    tabs::TabManager& manager_;
    Host host_;
    tabs::FaviconLoader favicons_;
    SidebarModel* model_;
    QWidget* band_;
    QToolButton* sidebarButton_;
    PinnedGrid* grid_;
    SidebarOutlineView* outline_;
    updates::UpdateNoticeView* notice_ = nullptr;
    bool selectingActive_ = false;
    std::set<SidebarSectionKind> collapsed_;
    std::weak_ptr<tabs::Tab> draggingTab_;
};

}  // namespace tavelin::shell

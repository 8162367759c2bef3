/*
 * Connects the sidebar's tile grid and outline to the tab manager, with the model standing between
 * the outline and the tabs. Clicks, menus, closes and drops arrive through closures installed at
 * construction and end in calls on the manager. Changes to the tabs come back through
 * reloadTabs(), update() and selectActive(), which bring rows, tiles and selection up to date.
 * selectingActive_ keeps the two directions apart, so a selection set from the manager is not
 * taken for a user's click. A tab drag that nobody accepts can end in onTearOff.
 */
#include "ui/app/shell/sidebar/sidebar_view_controller.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/shell/sidebar/pinned_grid.h"
#include "ui/app/shell/sidebar/sidebar_menu.h"
#include "ui/app/shell/sidebar/sidebar_model.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/app/updates/update_notice_view.h"

namespace tavelin::shell {

namespace {

// Distance from the band's left edge to the sidebar button; its vertical place is worked out from
// the band's height.
constexpr int sidebarButtonInset = 8;

// The section travels through the model as an int. A row without the role would read as the
// enumerator of value 0, so ask this only of rows that carry a section.
SidebarSectionKind sectionOf(const QModelIndex& index)
{
    return static_cast<SidebarSectionKind>(index.data(SidebarModel::sectionRole).toInt());
}

// Whether `point` lies on a visible window of the application: a shown
// window or dialog that is not minimised.
bool onSomeWindow(QPoint point)
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = window->windowType();
        // Pop-ups, tooltips and other window types are passed over, so one of them lying under the
        // pointer does not count as a window. The frame tested below includes the title bar and
        // borders.
        if ((type != Qt::Window && type != Qt::Dialog) || !window->isVisible() || window->isMinimized())
            continue;
        if (window->frameGeometry().contains(point))
            return true;
    }
    return false;
}

// Finds the owning pointer for a plain one by comparing addresses, so a caller can keep the tab
// alive. Null when the manager no longer holds the tab.
std::shared_ptr<tabs::Tab> shared(const tabs::TabManager& manager, const tabs::Tab* tab)
{
    for (const auto& held : manager.tabs())
        if (held.get() == tab)
            return held;
    return nullptr;
}

// A pin without an open tab holds null and so can't match. The returned pointer shares ownership
// of the pin.
std::shared_ptr<tabs::Pin> pinShowing(const tabs::TabManager& manager, const tabs::Tab& tab)
{
    for (const auto& pin : manager.pins())
        if (pin->tab.get() == &tab)
            return pin;
    return nullptr;
}

}  // namespace

SidebarViewController::SidebarViewController(tabs::TabManager& manager, bool showsChats, Host host, QWidget* parent,
                                             std::chrono::milliseconds faviconDeadline)
    : QWidget(parent),
      manager_(manager),
      host_(std::move(host)),
      favicons_(faviconDeadline),
      model_(new SidebarModel(manager, showsChats, favicons_, this)),
      band_(new QWidget(this)),
      sidebarButton_(NavigationBar::button(QStringLiteral("sidebar.left"), QStringLiteral("Sidebar"), band_)),
      grid_(new PinnedGrid(this)),
      outline_(new SidebarOutlineView(host_.motion, this))
{
    common::checkMainThread("SidebarViewController");
    setAccessibleName(QStringLiteral("Sidebar"));
    band_->setFixedHeight(NavigationBar::minimumHeight);
    // The band has no layout, so the button is placed by hand, centred vertically.
    sidebarButton_->move(sidebarButtonInset, (NavigationBar::minimumHeight - sidebarButton_->height()) / 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(band_);
    layout->addWidget(grid_);
    // The stretch of 1 gives the outline the height that the band, the grid and the notice leave
    // over.
    layout->addWidget(outline_, 1);
    if (host_.updater) {
        notice_ = new updates::UpdateNoticeView(*host_.updater, this);
        layout->addWidget(notice_);
    }

    favicons_.onLoaded = [this](const QString& url) {
        // Every tab showing that icon, rows and tiles alike. A copy: an
        // update may change the strip.
        const auto tabs = manager_.tabs();
        for (const auto& tab : tabs)
            if (tab->faviconURL == url)
                update(*tab);
    };
    // The closures and the model must be in place before the first reload, since selectActive()
    // works on the selection model that configureOutline() brings about through setModel().
    configureOutline();
    configureGrid();
    reloadTabs();
}

SidebarViewController::~SidebarViewController() = default;

void SidebarViewController::configureOutline()
{
    outline_->setModel(model_);
    // setModel() gives the view a new selection model, so this connection has to come after it;
    // setting another model later would need the connection made again.
    connect(outline_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    connect(outline_, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        // Tab and section rows also report clicks and are ignored here: tabs are activated through
        // the selection, and folding is reported by the two signals below.
        if (kindOf(index) != OutlineRow::Kind::action || !host_.sendAction)
            return;
        host_.sendAction(sectionOf(index) == SidebarSectionKind::chats ? MenuAction::newAgentTab : MenuAction::newTab);
    });
    connect(outline_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        // collapsed_ remembers folds by section kind, not by index, so they outlast a reload of
        // the model.
        if (kindOf(index) == OutlineRow::Kind::section)
            collapsed_.insert(sectionOf(index));
    });
    connect(outline_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (kindOf(index) == OutlineRow::Kind::section)
            collapsed_.erase(sectionOf(index));
    });
    const auto closeRow = [this](const QModelIndex& index) {
        // Rows that stand for no tab give null and nothing is closed. The pointer held here keeps
        // the tab alive while the manager closes it.
        if (const auto tab = model_->tabAt(index))
            manager_.close(*tab);
    };
    outline_->onMiddleClick = closeRow;
    outline_->onClose = closeRow;
    outline_->menuForItem = [this](const QModelIndex& index) { return rowMenu(index); };
    outline_->dragDataFor = [this](const QModelIndex& index) -> std::unique_ptr<QMimeData> {
        const auto tab = model_->tabAt(index);
        if (!tab)
            return nullptr;
        // Held weakly, as the tab may close while it is being dragged; endTabDrag() takes it back
        // out. The grid offers its drop zone for pages but not for chats, matching the row menu,
        // which has no pin entry for a chat.
        draggingTab_ = tab;
        grid_->setShowsDropZone(!tab->chat());
        return tabDragData(*outline_, tab->id());
    };
    outline_->onDragEnded = [this](Qt::DropAction action) { endTabDrag(action, QCursor::pos()); };
    outline_->dropTargetFor = [this](const QMimeData& data,
                                     const OutlineProposal& proposal) -> std::optional<OutlineDropTarget> {
        const std::optional<Dragged> what = dragged(data);
        if (!what)
            return std::nullopt;
        // This only works out the place to show while hovering; nothing moves until
        // dropOnOutline() reads the drag again.
        return outlineDropTarget(model_->rows(), *what, proposal);
    };
    outline_->onDrop = [this](const QMimeData& data, const OutlineDropTarget& target) {
        return dropOnOutline(data, target);
    };
}

void SidebarViewController::configureGrid()
{
    // Looks the tile's pin up among the manager's current pins, so a tile whose pin has gone gives
    // null and its handlers do nothing.
    const auto pinOf = [this](const PinTileItem& item) -> std::shared_ptr<tabs::Pin> {
        for (const auto& pin : manager_.pins())
            if (pin == item.pin)
                return pin;
        return nullptr;
    };
    grid_->onActivate = [this, pinOf](const PinTileItem& item) {
        if (const auto pin = pinOf(item))
            manager_.activate(*pin);
    };
    grid_->menuForPin = [this, pinOf](const PinTileItem& item) -> std::unique_ptr<QMenu> {
        // Weak, so an open menu doesn't keep the pin alive; each entry locks it again when chosen.
        const std::weak_ptr<tabs::Pin> pin = pinOf(item);
        if (pin.expired())
            return nullptr;
        auto menu = std::make_unique<QMenu>();
        menuItem(*menu, QStringLiteral("Unpin Tab"), *this, [this, pin] {
            if (const auto live = pin.lock())
                manager_.unpin(*live);
        });
        // Offered only for a pin with an open tab. The tab may close while the menu is up, so the
        // entry checks for it once more.
        if (pin.lock()->tab) {
            menuItem(*menu, QStringLiteral("Close Tab"), *this, [this, pin] {
                if (const auto live = pin.lock(); live && live->tab)
                    manager_.close(*live->tab);
            });
        }
        return menu;
    };
    grid_->accepts = [this](const QMimeData& data) {
        const std::optional<Dragged> what = dragged(data);
        return what && gridDrop(*what);
    };
    grid_->onDrop = [this](const QMimeData& data, int index) { return dropOnGrid(data, index); };
}

std::unique_ptr<QMenu> SidebarViewController::rowMenu(const QModelIndex& index)
{
    // The entries capture the weak pointer, while the locked one below serves only to choose them
    // and is released when the method returns.
    const std::weak_ptr<tabs::Tab> tab = model_->tabAt(index);
    const auto live = tab.lock();
    if (!live)
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    const auto close = [this, tab] {
        if (const auto still = tab.lock())
            manager_.close(*still);
    };
    if (live->chat()) {
        menuItem(*menu, QStringLiteral("Close Chat"), *this, close);
    } else {
        menuItem(*menu, QStringLiteral("Pin Tab"), *this, [this, tab] {
            if (const auto still = tab.lock())
                manager_.pin(*still, std::nullopt);
        });
        menuItem(*menu, QStringLiteral("Close Tab"), *this, close);
    }
    return menu;
}

void SidebarViewController::reloadTabs()
{
    common::checkMainThread("SidebarViewController::reloadTabs");
    // Raised before the reload so that selection changes caused by it activate no tab.
    // selectActive() lowers it again, so it has to be called after this on every path.
    selectingActive_ = true;
    model_->reload();
    for (const SidebarSectionKind kind : {SidebarSectionKind::chats, SidebarSectionKind::tabs}) {
        const QModelIndex section = model_->sectionIndex(kind);
        // Sections the user folded stay folded, unless selectActive() has to open the one holding
        // the active tab.
        if (section.isValid() && !collapsed_.contains(kind))
            outline_->expand(section);
    }
    selectActive();
    outline_->updateHover();
    // A copy: a cached icon's report can reach the strip.
    const auto tabs = manager_.tabs();
    for (const auto& tab : tabs)
        loadFavicon(*tab);
}

void SidebarViewController::update(tabs::Tab& tab)
{
    common::checkMainThread("SidebarViewController::update");
    model_->refresh(tab);
    // The tiles are rebuilt only when a pin shows this tab; for other tabs refreshing the row is
    // enough.
    if (pinShowing(manager_, tab))
        reloadGrid();
    loadFavicon(tab);
}

void SidebarViewController::selectActive()
{
    common::checkMainThread("SidebarViewController::selectActive");
    selectingActive_ = true;
    QItemSelectionModel& selection = *outline_->selectionModel();
    tabs::Tab* active = manager_.activeTab();
    const QModelIndex row = active ? model_->indexOf(*active) : QModelIndex();
    if (active) {
        // Unfolding here forgets the fold: the expansion reports it.
        const QModelIndex section = model_->sectionIndex(sectionFor(*active));
        if (section.isValid() && !outline_->isExpanded(section))
            outline_->expand(section);
    }
    if (row.isValid()) {
        // Replaces the whole selection, leaving one row selected. selectionChanged() runs during
        // this call, sees the flag and does not activate the tab a second time.
        selection.setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Hidden, the outline scrolls to its current row by itself once shown.
        if (outline_->isVisible())
            outline_->scrollTo(row);
    } else {
        selection.clearSelection();
        // With no row for the active tab, the current index is dropped too, since clearing the
        // selection leaves it in place.
        selection.setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    reloadGrid();
    selectingActive_ = false;
}

void SidebarViewController::reloadGrid()
{
    common::checkMainThread("SidebarViewController::reloadGrid");
    std::vector<PinTileItem> items;
    for (const auto& pin : manager_.pins()) {
        PinTileItem item;
        item.pin = pin;
        item.title = pin->title;
        // An icon not loaded yet leaves a null image; when it arrives, onLoaded leads back here
        // through update() for a pin with an open tab.
        if (pin->faviconURL)
            item.favicon = favicons_.favicon(*pin->faviconURL).value_or(QImage());
        item.open = pin->tab != nullptr;
        // The first test matters when no tab is active: without it a closed pin's null would equal
        // the null active tab and the tile would show as selected.
        item.selected = pin->tab && pin->tab.get() == manager_.activeTab();
        items.push_back(std::move(item));
    }
    grid_->show(items);
}

void SidebarViewController::selectionChanged()
{
    // Repaints for changes made by selectActive() as well, so it stands before the early return.
    outline_->viewport()->update();
    if (selectingActive_)
        return;
    const QModelIndexList selected = outline_->selectionModel()->selectedRows();
    // An emptied selection activates nothing, so the manager's active tab stays as it was.
    if (selected.size() != 1)
        return;
    if (const auto tab = model_->tabAt(selected.front()))
        manager_.activate(*tab);
}

void SidebarViewController::loadFavicon(const tabs::Tab& tab)
{
    if (tab.faviconURL)
        favicons_.load(*tab.faviconURL);
}

std::optional<Dragged> SidebarViewController::dragged(const QMimeData& data) const
{
    // Gives readDrag() both possible source widgets, the current pin count and a lookup from tab
    // id to section. The lookup yields none for an id the manager no longer knows.
    return readDrag(data, *outline_, *grid_, static_cast<int>(manager_.pins().size()),
                    [this](std::uint64_t id) -> std::optional<SidebarSectionKind> {
                        const tabs::Tab* tab = manager_.tab(id);
                        return tab ? std::optional(sectionFor(*tab)) : std::nullopt;
                    });
}

bool SidebarViewController::dropOnOutline(const QMimeData& data, const OutlineDropTarget& target)
{
    const std::optional<Dragged> what = dragged(data);
    if (!what)
        return false;
    const std::optional<OutlineDrop> drop = outlineDrop(model_->rows(), *what, target);
    if (!drop)
        return false;
    // Kept alive through the moves below, which reload the rows.
    const std::shared_ptr<tabs::Tab> before = drop->before ? shared(manager_, manager_.tab(*drop->before)) : nullptr;
    // A null before means the drop names no tab to go in front of.
    if (drop->kind == OutlineDrop::Kind::moveTab) {
        tabs::Tab* tab = manager_.tab(std::get<DraggedTab>(*what).id);
        manager_.move(*tab, before.get());
        return true;
    }
    // A copy of the pointer, so the pin outlives its removal from the manager by unpin() below.
    const std::shared_ptr<tabs::Pin> pin = manager_.pins()[static_cast<std::size_t>(std::get<DraggedPin>(*what).index)];
    std::shared_ptr<tabs::Tab> tab = pin->tab;
    // A pin without an open tab has its page opened first, so that there is a tab to move; an open
    // one keeps its tab.
    if (!tab)
        tab = shared(manager_, &manager_.open(pin->url, false, nullptr, std::nullopt, tabs::FirstVisit::record, false));
    manager_.unpin(*pin);
    manager_.move(*tab, before.get());
    return true;
}

bool SidebarViewController::dropOnGrid(const QMimeData& data, int index)
{
    const std::optional<Dragged> what = dragged(data);
    const std::optional<GridDrop> drop = what ? gridDrop(*what) : std::nullopt;
    if (!drop)
        return false;
    // Pin 2 dropped at index 0 becomes a move of pins()[2] to 0. What remains is a tab, which is
    // pinned at the index.
    if (*drop == GridDrop::movePin) {
        manager_.move(manager_.pins()[static_cast<std::size_t>(std::get<DraggedPin>(*what).index)], index);
        return true;
    }
    manager_.pin(*manager_.tab(std::get<DraggedTab>(*what).id), index);
    return true;
}

void SidebarViewController::endTabDrag(Qt::DropAction action, QPoint point)
{
    common::checkMainThread("SidebarViewController::endTabDrag");
    // Taking the pointer out ends the drag's state on every path, and the locked copy keeps the
    // tab alive through the call to onTearOff.
    const std::shared_ptr<tabs::Tab> tab = std::exchange(draggingTab_, {}).lock();
    grid_->setShowsDropZone(false);
    // IgnoreAction means no target took the drop. With one window covering x 0 to 1279 and y 0 to
    // 899, a release at (1300, 400) goes on to onTearOff, while one at (600, 400) does nothing.
    if (action != Qt::IgnoreAction || !tab || !manager_.tab(tab->id()) || onSomeWindow(point) || !onTearOff)
        return;
    onTearOff(*tab, point);
}

}  // namespace tavelin::shell

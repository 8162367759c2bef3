/*
 * Presents the sidebar's outline to assistive technology as a flat list of its shown rows under
 * one tree. The factory gives a SidebarOutlineView an AccessibleOutline, which walks the view
 * afresh for each query about its children and hands out AccessibleRow objects that it keeps by id
 * in rows_. A row reads its text, place and state from the view and model when asked, so nothing
 * needs updating as they change. announceRow goes through the same outline, so an event carries
 * the very interface a client gets from the tree, and it finds one only after the factory is
 * installed.
 */
#include "ui/app/shell/sidebar/sidebar_accessible.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWindow>

#include "ui/app/shell/sidebar/sidebar_drop.h"
#include "ui/app/shell/sidebar/sidebar_model.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"

namespace tavelin::shell {

namespace {

// One row's interface, with no QObject behind it. It holds the view weakly and the row by
// persistent index, so it can outlive either and then answers as invalid; members that use them
// check that first.
class AccessibleRow final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AccessibleRow(SidebarOutlineView& view, const QModelIndex& index) : view_(&view), index_(index) {}

    [[nodiscard]] bool isValid() const override { return view_ && index_.isValid(); }
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override
    {
        // Asks Qt for the view's interface rather than keeping a pointer to the outline, which
        // could be gone before the row is.
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    [[nodiscard]] QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Name || !isValid())
            return {};
        return index_.data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    [[nodiscard]] QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect shown = view_->visualRect(index_);
        // visualRect is in viewport coordinates, so the viewport does the mapping, not the view,
        // whose origin can differ by its frame.
        return QRect(view_->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }

    [[nodiscard]] QAccessible::Role role() const override
    {
        // The validity test comes first, so kindOf is not asked about a dead index; such a row
        // reads as a tree item.
        return isValid() && kindOf(index_) == OutlineRow::Kind::action ? QAccessible::PushButton
                                                                       : QAccessible::TreeItem;
    }

    [[nodiscard]] QAccessible::State state() const override
    {
        QAccessible::State state;
        // Has to return here: everything below uses view_, which may be null.
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        switch (kindOf(index_)) {
        case OutlineRow::Kind::section:
            state.expandable = true;
            state.expanded = view_->isExpanded(index_);
            state.collapsed = !state.expanded;
            break;
        case OutlineRow::Kind::action:
            break;
        case OutlineRow::Kind::tab:
            // Up and Down step over tab rows only.
            state.selectable = true;
            state.focusable = true;
            state.selected = view_->selectionModel() && view_->selectionModel()->isSelected(index_);
            // Both are needed, as a view keeps its current index when the focus goes elsewhere.
            state.focused = view_->hasFocus() && view_->currentIndex() == QModelIndex(index_);
            break;
        }
        // A hidden view is tested first, so offscreen means just a row scrolled out of a visible
        // view.
        if (!view_->isVisible())
            state.invisible = true;
        else if (!view_->viewport()->rect().intersects(view_->visualRect(index_)))
            state.offscreen = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: the action interface is a second base at another address than the
        // first, and the caller gets a bare void pointer.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    [[nodiscard]] QStringList actionNames() const override
    {
        return isValid() && view_->isEnabled() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& name) override
    {
        // Checks again what actionNames checked, since the row can go or the view be disabled
        // between the two calls.
        if (name == pressAction() && isValid() && view_->isEnabled())
            view_->activateRow(index_);
    }
    [[nodiscard]] QStringList keyBindingsForAction(const QString&) const override { return {}; }

    [[nodiscard]] const QPersistentModelIndex& index() const { return index_; }

private:
    QPointer<SidebarOutlineView> view_;
    QPersistentModelIndex index_;
};

// Replaces the child handling of QAccessibleWidget with the view's rows. Child numbers are
// positions among the rows shown at the moment of the call, so folding a section renumbers the
// rows after it.
class AccessibleOutline final : public QAccessibleWidget {
public:
    explicit AccessibleOutline(SidebarOutlineView& view) : QAccessibleWidget(&view, QAccessible::Tree) {}

    // Qt holds the registered row interfaces and rows_ only their ids. With no QObject whose end
    // would free them, they have to be deleted here.
    ~AccessibleOutline() override
    {
        for (const auto& [index, id] : rows_)
            QAccessible::deleteAccessibleInterface(id);
    }

    [[nodiscard]] int childCount() const override { return int(shownRows().size()); }

    [[nodiscard]] QAccessibleInterface* child(int at) const override
    {
        const std::vector<QModelIndex> rows = shownRows();
        return at >= 0 && at < int(rows.size()) ? rowFor(rows[std::size_t(at)]) : nullptr;
    }

    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The interface asked about may be of another class. A row whose model row is gone has an
        // invalid index, which is not among the shown ones, so it too gives -1.
        const auto* row = dynamic_cast<const AccessibleRow*>(child);
        if (row == nullptr)
            return -1;
        const std::vector<QModelIndex> rows = shownRows();
        const auto found = std::ranges::find(rows, QModelIndex(row->index()));
        return found == rows.end() ? -1 : int(found - rows.begin());
    }

    [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override
    {
        // The point comes in screen coordinates and indexAt wants the viewport's; empty space
        // below the last row gives an invalid index and so no child.
        const QModelIndex index = view().indexAt(view().viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? rowFor(index) : nullptr;
    }

    [[nodiscard]] QAccessibleInterface* focusChild() const override
    {
        const QModelIndex current = view().currentIndex();
        return view().hasFocus() && current.isValid() ? rowFor(current) : nullptr;
    }

    // `index`'s interface while its row is shown, else none.
    [[nodiscard]] QAccessibleInterface* shownRow(const QModelIndex& index) const
    {
        const std::vector<QModelIndex> rows = shownRows();
        // rowFor would make an interface for a folded row too, so the search decides first.
        return std::ranges::find(rows, index) == rows.end() ? nullptr : rowFor(index);
    }

private:
    [[nodiscard]] SidebarOutlineView& view() const { return *static_cast<SidebarOutlineView*>(widget()); }

    // The rows as drawn: a folded section's rows are not among them, and a
    // hidden or collapsed sidebar (no room for its rows) shows none.
    [[nodiscard]] std::vector<QModelIndex> shownRows() const
    {
        std::vector<QModelIndex> rows;
        if (view().model() == nullptr || !view().isVisible() || view().viewport()->rect().isEmpty())
            return rows;
        // Starts at the model's first row, not the top of the viewport, so rows scrolled out of
        // sight count. indexBelow enters an expanded section and steps over a collapsed one.
        for (QModelIndex index = view().model()->index(0, 0); index.isValid(); index = view().indexBelow(index))
            rows.push_back(index);
        return rows;
    }

    // One interface per row for as long as the row exists, as assistive
    // technology holds on to the ids it was given.
    [[nodiscard]] QAccessibleInterface* rowFor(const QModelIndex& index) const
    {
        // Clears out removed rows before the lookup. Apart from the destructor this is the one
        // place that does, so a removed row's interface stays, reading as invalid, until the next
        // row is asked for.
        std::erase_if(rows_, [](const auto& entry) {
            if (entry.first.isValid())
                return false;
            QAccessible::deleteAccessibleInterface(entry.second);
            return true;
        });
        for (const auto& [row, id] : rows_)
            if (row == index)
                return QAccessible::accessibleInterface(id);
        auto* made = new AccessibleRow(view(), index);
        // Registering gives the interface to Qt; the list keeps the row's persistent index as key
        // and the id to find it by.
        rows_.emplace_back(made->index(), QAccessible::registerAccessibleInterface(made));
        return made;
    }

    // A list, not a map: a persistent index changes as rows move.
    mutable std::vector<std::pair<QPersistentModelIndex, QAccessible::Id>> rows_;
};

QAccessibleInterface* accessibleOutline(const QString& className, QObject* object)
{
    // Qt tries the names of the object's base classes too when its own finds nothing, so a
    // subclass of the view also matches. Null lets Qt go on to other factories.
    if (object && className == QLatin1String(SidebarOutlineView::staticMetaObject.className()))
        return new AccessibleOutline(*static_cast<SidebarOutlineView*>(object));
    return nullptr;
}

}  // namespace

void announceRow(SidebarOutlineView& view, const QModelIndex& index, QAccessible::Event event)
{
    // Leaves early when nobody listens, before any interface is made for the view or its rows.
    if (!QAccessible::isActive() || !index.isValid())
        return;
    // The view's interface can be of another class, as when it was asked for before the factory
    // was installed; then nothing is announced.
    auto* outline = dynamic_cast<AccessibleOutline*>(QAccessible::queryAccessibleInterface(&view));
    QAccessibleInterface* row = outline != nullptr ? outline->shownRow(index) : nullptr;
    if (row == nullptr)
        return;
    QAccessibleEvent announced(row, event);
    QAccessible::updateAccessibility(&announced);
}

void installSidebarAccessibility()
{
    // Qt keeps one table of accessibility factories for the process.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleOutline);
        return true;
    }();
    (void)installed;
}

}  // namespace tavelin::shell

/*
 * Draws the sidebar's pins as a grid of tiles and turns clicks, drags and drops on them into calls
 * to closures. Free functions compute the slots from the grid's width; tile placement and drop
 * hits both use them, so the two agree. Items flow in through PinnedGrid::show(), which updates or
 * rebuilds the tiles, and a tile calls back through its grid pointer. A drag runs a nested loop in
 * which the grid may replace its tiles, so replaced tiles are deleted later and index() no longer
 * finds them.
 */
#include "ui/app/shell/sidebar/pinned_grid.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/out_of_sight.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/sidebar/raised_card.h"
#include "ui/app/shell/sidebar/sidebar_drag.h"

namespace tavelin::shell {

namespace {

constexpr double margin = 10;
constexpr double gap = 6;
constexpr double tileHeight = 40;
constexpr double top = 4;
constexpr int columns = 4;
// Half of the gap, so the drop areas of neighbours meet in its middle and leave no dead strip.
constexpr double slotReach = 3;  // a slot's drop area reaches this far beyond it

// A rectangle in whole pixels whose edges are the rounded edges of `rect`,
// so neighbouring tiles keep their gaps.
QRect placed(const QRectF& rect)
{
    // At width 320 tile 0 ends at 80.5 and tile 1 starts at 86.5; these round to 81 and 87, which
    // keeps the gap at 6 while the tiles are 71 and 70 wide.
    const QPoint topLeft(qRound(rect.left()), qRound(rect.top()));
    const QPoint bottomRight(qRound(rect.right()), qRound(rect.bottom()));
    // Built from a size because QRect takes a second corner as its last pixel, which would make
    // tiles one pixel too large.
    return QRect(topLeft, QSize(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y()));
}

QString accessibleLabel(const PinTileItem& item)
{
    QString label = QStringLiteral("Pinned: ") + item.title;
    if (!item.open)
        label += QStringLiteral(", closed");
    return label;
}

// Assistive technology sees a tile as a button whose press activates its
// pin and which is selected while its tab is active; the grid as a group.
class AccessibleTile final : public QAccessibleWidget {
public:
    explicit AccessibleTile(PinTile& tile) : QAccessibleWidget(&tile, QAccessible::Button) {}

    [[nodiscard]] QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = static_cast<const PinTile*>(widget())->selected();
        return state;
    }
    [[nodiscard]] QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction())
            static_cast<PinTile*>(widget())->activate();
    }
};

// Asked about every object of the process, the engine's too, whose
// classes carry no type information: only the class name is read before
// the object is known to be ours.
QAccessibleInterface* accessiblePinned(const QString& className, QObject* object)
{
    if (className == QLatin1String(PinTile::staticMetaObject.className()))
        return new AccessibleTile(*static_cast<PinTile*>(object));
    if (className == QLatin1String(PinnedGrid::staticMetaObject.className()))
        return common::inSightInterface(*static_cast<PinnedGrid*>(object), QAccessible::Grouping);
    return nullptr;
}

void installAccessibility()
{
    // Qt keeps one table of accessibility factories for the process.
    static const bool installed = [] {
        QAccessible::installFactory(accessiblePinned);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace

double pinTileWidth(double gridWidth)
{
    // The floor of 20 serves narrow grids: at width 30 the formula gives -2, and with 20 the tiles
    // run past the right edge.
    return std::max((gridWidth - 2 * margin - (columns - 1) * gap) / columns, 20.0);
}

QRectF pinSlot(double gridWidth, int index)
{
    const double width = pinTileWidth(gridWidth);
    return QRectF(margin + (index % columns) * (width + gap), top + (index / columns) * (tileHeight + gap), width,
                  tileHeight);
}

int pinnedGridHeight(int tiles, bool showsDropZone)
{
    const int shown = tiles == 0 && showsDropZone ? 1 : tiles;
    const int rows = (shown + columns - 1) / columns;
    if (rows == 0)
        return 0;
    // The 12 is the 4 above the first row plus 8 below the last: two rows give 80 + 6 + 12 = 98.
    return static_cast<int>(tileHeight * rows + gap * (rows - 1) + 12);
}

int pinDropIndex(double gridWidth, int tiles, QPointF point)
{
    // A point on the edge two areas share goes to the lower index. Within a row this changes
    // nothing, as the right half of i and the left half of i + 1 both give i + 1.
    for (int i = 0; i < tiles; ++i) {
        const QRectF slot = pinSlot(gridWidth, i);
        if (slot.adjusted(-slotReach, -slotReach, slotReach, slotReach).contains(point))
            return point.x() <= slot.center().x() ? i : i + 1;
    }
    return tiles;
}

PinTile::PinTile(PinTileItem item, PinnedGrid& grid) : QWidget(&grid), item_(std::move(item)), grid_(&grid)
{
    common::checkMainThread("PinTile");
    // Installed before update() raises an accessibility event, which may ask for the tile's
    // interface.
    installAccessibility();
    update(item_);
}

void PinTile::update(const PinTileItem& item)
{
    common::checkMainThread("PinTile::update");
    item_ = item;
    setProperty(common::symbolProperty, item_.favicon.isNull() ? QStringLiteral("globe") : QString());
    // Titles are page text: shown as plain text, never as markup.
    setToolTip(item_.title.isEmpty() ? QString() : Qt::convertFromPlainText(item_.title));
    setAccessibleName(accessibleLabel(item_));
    // The event names the state that changed, not its new value, which AccessibleTile::state()
    // reads from the tile.
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    QWidget::update();
}

void PinTile::activate()
{
    // The closure gets a reference to item_. If it makes the grid show other pins, this tile is
    // scheduled for deletion rather than deleted under that reference.
    if (grid_ && grid_->onActivate)
        grid_->onActivate(item_);
}

bool PinTile::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
        hovered_ = event->type() == QEvent::Enter;
        QWidget::update();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void PinTile::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Global, so that a tile moved by a relayout does not count as pointer movement.
    pressedAt_ = event->globalPosition();
}

void PinTile::mouseMoveEvent(QMouseEvent* event)
{
    // A tile the grid has replaced has no index, and beginDrag() uses the index unchecked, so this
    // test is its precondition.
    if (!pressedAt_ || !grid_ || !grid_->index(*this))
        return;
    const QPointF moved = event->globalPosition() - *pressedAt_;
    // Straight-line distance: a move by (2, 2) is about 2.8 and stays a click, exactly 3 does too,
    // 4 starts a drag.
    if (std::hypot(moved.x(), moved.y()) <= dragDistance)
        return;
    // Cleared before the drag, so that a later release is not taken for a click.
    pressedAt_.reset();
    beginDrag();
}

void PinTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressedAt_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressedAt_.reset();
    if (rect().contains(event->position().toPoint()))
        activate();
}

void PinTile::beginDrag()
{
    const std::optional<int> index = grid_->index(*this);
    // Only our own format, and move only: other programs refuse the drag,
    // and a pin dropped outside every window is not torn off.
    auto* drag = new QDrag(this);
    drag->setMimeData(pinDragData(*grid_, *index).release());
    drag->setPixmap(grab());
    drag->setHotSpot(mapFromGlobal(QCursor::pos()));
    // The drag runs a loop of its own, in which the tile may go.
    const QPointer<QDrag> running(drag);
    running->exec(Qt::MoveAction, Qt::MoveAction);
    // The drag is the tile's child and goes with it, so the guard may be empty; nothing after
    // exec() may touch the tile.
    if (running)
        running->deleteLater();
}

void PinTile::contextMenuEvent(QContextMenuEvent* event)
{
    if (!grid_ || !grid_->menuForPin)
        return;
    std::unique_ptr<QMenu> menu = grid_->menuForPin(item_);
    if (!menu)
        return;
    // popup() returns while the menu is still open, so the menu takes over its own deletion before
    // the unique_ptr lets go.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu.release()->popup(event->globalPos());
}

void PinTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (item_.selected) {
        drawRaised(painter, card, palette());
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(palette().color(QPalette::WindowText), hovered_ ? 0.1 : 0.05));
        painter.drawRoundedRect(card, 8, 8);
    }
    // QRect::center() rounds down: a 50 by 40 tile has (24, 19), and the + 1 puts the icon at (15,
    // 10), with equal room on opposite sides.
    const QRect iconRect(rect().center().x() - iconSide / 2 + 1, rect().center().y() - iconSide / 2 + 1, iconSide,
                         iconSide);
    // Set after the card is drawn, so a closed pin dims its icon but not its card.
    painter.setOpacity(iconOpacity());
    if (item_.favicon.isNull()) {
        common::symbolIcon(QStringLiteral("globe")).paint(&painter, iconRect);
        return;
    }
    drawScaledDown(painter, iconRect, item_.favicon);
}

PinnedGrid::PinnedGrid(QWidget* parent) : QWidget(parent)
{
    common::checkMainThread("PinnedGrid");
    installAccessibility();
    setAccessibleName(QStringLiteral("Pinned tabs"));
    setAcceptDrops(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    relayout();
}

PinnedGrid::~PinnedGrid() = default;

void PinnedGrid::show(const std::vector<PinTileItem>& items)
{
    common::checkMainThread("PinnedGrid::show");
    // This form of std::equal also compares the lengths, so an added or removed pin rebuilds the
    // tiles. Pins compare by pointer, so an equal title is not enough.
    const bool samePins =
        std::equal(items.begin(), items.end(), tiles_.begin(), tiles_.end(),
                   [](const PinTileItem& item, const PinTile* tile) { return item.pin == tile->item().pin; });
    if (samePins) {
        for (std::size_t i = 0; i < items.size(); ++i)
            tiles_[i]->update(items[i]);
    } else {
        // A tile may be inside its own drag right now (a drop on the grid
        // rebuilds it): it goes once control is back in the outer loop.
        for (PinTile* tile : tiles_) {
            tile->hide();
            tile->deleteLater();
        }
        tiles_.clear();
        for (const PinTileItem& item : items) {
            auto* tile = new PinTile(item, *this);
            tiles_.push_back(tile);
            // A child made after its parent was shown stays hidden until asked to show.
            tile->setVisible(true);
        }
    }
    relayout();
}

void PinnedGrid::setShowsDropZone(bool shows)
{
    if (shows == showsDropZone_)
        return;
    showsDropZone_ = shows;
    relayout();
}

QRectF PinnedGrid::slot(int index) const
{
    return pinSlot(width(), index);
}

std::optional<int> PinnedGrid::index(const PinTile& tile) const
{
    const auto found = std::find(tiles_.begin(), tiles_.end(), &tile);
    if (found == tiles_.end())
        return std::nullopt;
    return static_cast<int>(found - tiles_.begin());
}

int PinnedGrid::dropIndex(QPointF point) const
{
    return pinDropIndex(width(), static_cast<int>(tiles_.size()), point);
}

void PinnedGrid::relayout()
{
    setFixedHeight(pinnedGridHeight(static_cast<int>(tiles_.size()), showsDropZone_));
    placeTiles();
    QWidget::update();
}

void PinnedGrid::placeTiles()
{
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        tiles_[i]->setGeometry(placed(slot(static_cast<int>(i))));
}

// The height depends on the number of tiles and not on the width, so a resize just places them
// again.
void PinnedGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeTiles();
}

void PinnedGrid::target(QDragMoveEvent& event)
{
    // Asked anew on every enter and move; without an accepts closure every drag is refused.
    targeted_ = event.mimeData() && accepts && accepts(*event.mimeData());
    QWidget::update();
    if (targeted_) {
        event.setDropAction(Qt::MoveAction);
        event.accept();
    } else {
        event.ignore();
    }
}

void PinnedGrid::dragEnterEvent(QDragEnterEvent* event)
{
    target(*event);
}

void PinnedGrid::dragMoveEvent(QDragMoveEvent* event)
{
    target(*event);
}

void PinnedGrid::dragLeaveEvent(QDragLeaveEvent*)
{
    targeted_ = false;
    QWidget::update();
}

void PinnedGrid::dropEvent(QDropEvent* event)
{
    // accepts is not asked again: the result of onDrop decides. The index is worked out before
    // onDrop runs, as onDrop may rebuild the tiles.
    const bool dropped = event->mimeData() && onDrop && onDrop(*event->mimeData(), dropIndex(event->position()));
    // No leave event follows a drop, so the highlight ends here whether or not the drop was done.
    targeted_ = false;
    QWidget::update();
    if (dropped) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void PinnedGrid::paintEvent(QPaintEvent*)
{
    const bool empty = tiles_.empty();
    if (!targeted_ && !(empty && showsDropZone_))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty grid outlines the place of its first tile; otherwise the tint spans the whole grid,
    // less a small border.
    const QRectF shape = empty ? slot(0) : QRectF(rect()).adjusted(6, 2, -6, -2);
    painter.setBrush(withAlpha(palette().color(QPalette::Highlight), targeted_ ? 0.12 : 0.05));
    if (empty) {
        QPen dash(palette().color(QPalette::PlaceholderText));
        dash.setDashPattern({4, 3});
        painter.setPen(dash);
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.drawRoundedRect(shape, 8, 8);
}

}  // namespace tavelin::shell

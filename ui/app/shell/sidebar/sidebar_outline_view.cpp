/*
 * Draws the sidebar's rows and turns mouse, keyboard and drag input into calls on hooks such as
 * onClose, onDrop and menuForItem; a gesture whose hook is unset does nothing. tabCellLayout()
 * gives the geometry for painting, activity dots and hit tests alike, so what is drawn is what can
 * be clicked. The delegate paints from the model's roles and cellState(), while the dots are child
 * widgets that syncDot() keeps in step. Presses, hover and the drop place are remembered between
 * events, and reset() forgets them when the model is rebuilt.
 */
#include "ui/app/shell/sidebar/sidebar_outline_view.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDrag>
#include <QHash>
#include <QHelpEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/selectable_rows.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/sidebar/activity_dot.h"
#include "ui/app/shell/sidebar/raised_card.h"
#include "ui/app/shell/sidebar/sidebar_accessible.h"
#include "ui/app/shell/sidebar/sidebar_model.h"

namespace tavelin::shell {

namespace {

// Shared by the cards, the headings and the drop line, so their edges line up.
constexpr qreal cardInset = 8;
constexpr qreal cardRadius = 8;
constexpr int iconSide = 16;

QColor secondaryText(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QFont sized(QFont font, qreal points, QFont::Weight weight = QFont::Normal)
{
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

// A small chevron: pointing down while the section is open.
void drawChevron(QPainter& painter, const QPointF& centre, bool open, const QColor& color)
{
    QPen pen(color, 1.4);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (open) {
        painter.drawPolyline(
            QPolygonF({centre + QPointF(-3.5, -1.5), centre + QPointF(0, 2), centre + QPointF(3.5, -1.5)}));
    } else {
        // The open shape with x and y swapped, so both fill the same 7 by 3.5 box, turned.
        painter.drawPolyline(
            QPolygonF({centre + QPointF(-1.5, -3.5), centre + QPointF(2, 0), centre + QPointF(-1.5, 3.5)}));
    }
}

// Paints every row: sections as small headings, action rows in the
// secondary colour, tab rows with their favicon or symbol, marker, title and
// close button.
class CellDelegate final : public QStyledItemDelegate {
public:
    // The view is the delegate's parent as well as its source of hover and fold state, so the
    // reference holds for the delegate's life.
    explicit CellDelegate(SidebarOutlineView& view) : QStyledItemDelegate(&view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int height = kindOf(index) == OutlineRow::Kind::section ? SidebarOutlineView::sectionRowHeight
                                                                      : SidebarOutlineView::rowHeight;
        return {option.rect.width(), height};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The rows are painted with one painter; without save and restore, the font, pen and
        // render hint set for one would leak into the next.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        switch (kindOf(index)) {
        case OutlineRow::Kind::section:
            paintSection(*painter, option, index);
            break;
        case OutlineRow::Kind::action:
            paintAction(*painter, option, index);
            break;
        case OutlineRow::Kind::tab:
            paintTab(*painter, option, index);
            break;
        }
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem&,
                   const QModelIndex& index) override
    {
        if (event->type() != QEvent::ToolTip || kindOf(index) != OutlineRow::Kind::tab)
            return false;
        // The rectangles and the event's position are both in viewport coordinates, so they
        // compare directly.
        const SidebarOutlineView::CellState state = view_.cellState(index);
        QString tip;
        if (state.closeButtonShown && state.closeButton.contains(event->pos()))
            tip = QStringLiteral("Close Tab");
        else if (state.markerShown && state.marker.contains(event->pos()))
            tip = QStringLiteral("Opened by an agent");
        if (tip.isEmpty()) {
            // Takes down a tip left over from the button or marker once the pointer is on a plain
            // part of the row.
            QToolTip::hideText();
            return false;
        }
        QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }

private:
    // A symbol in `color`, kept: the same few are painted on every row.
    QIcon tinted(const QString& symbol, const QColor& color, int size) const
    {
        // Colour, with its alpha, and size are part of the key, so a palette change makes a new
        // icon rather than showing the old tint.
        const QString key = symbol + QLatin1Char('/') + QString::number(color.rgba()) + QLatin1Char('/') +
                            QString::number(size);
        auto found = tinted_.find(key);
        if (found == tinted_.end())
            found = tinted_.insert(key, common::tintedIcon(common::symbolIcon(symbol), color, size));
        return *found;
    }

    void paintSection(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const QRectF row = option.rect;
        const QColor color = secondaryText(option.palette);
        painter.setFont(sized(option.font, 11, QFont::DemiBold));
        painter.setPen(color);
        // Leaves room for the chevron: in a row 240 wide the text runs from 12 to 212 and the
        // chevron is centred at 224.
        const QRectF text = row.adjusted(cardInset + 4, 0, -cardInset - 20, 0);
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
        drawChevron(painter, QPointF(row.right() - cardInset - 8, row.center().y()), view_.isExpanded(index), color);
    }

    void paintHover(QPainter& painter, const QRectF& card, const QStyleOptionViewItem& option, bool selected,
                    bool hovered) const
    {
        // Selection wins over hover, so a selected row looks the same with the pointer on it.
        if (selected) {
            drawRaised(painter, card, option.palette);
        } else if (hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(option.palette.color(QPalette::WindowText), 0.06));
            painter.drawRoundedRect(card, cardRadius, cardRadius);
        }
    }

    void paintAction(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const TabCellLayout layout = tabCellLayout(option.rect);
        paintHover(painter, layout.card, option, false, view_.hoveredIndex() == index);
        const QColor color = secondaryText(option.palette);
        tinted(index.data(SidebarModel::symbolRole).toString(), color, iconSide).paint(&painter, layout.icon.toRect());
        painter.setFont(sized(option.font, 13));
        painter.setPen(color);
        // Starts where tab titles do but runs on to 4 short of the card's edge, as there is no dot
        // or close button here. In a row 240 wide that is 38 to 228.
        const QRectF text(layout.title.left(), layout.card.top(), layout.card.right() - 4 - layout.title.left(),
                          layout.card.height());
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
    }

    void paintTab(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const TabCellLayout layout = tabCellLayout(option.rect);
        const SidebarOutlineView::CellState state = view_.cellState(index);
        paintHover(painter, layout.card, option, option.state.testFlag(QStyle::State_Selected), state.hovered);

        // The reduced opacity of a loading page is for the icon alone; the restore below brings
        // the marker and title back to full strength.
        painter.save();
        painter.setOpacity(index.data(SidebarModel::iconOpacityRole).toReal());
        const QVariant favicon = index.data(SidebarModel::faviconRole);
        if (favicon.isValid()) {
            drawScaledDown(painter, layout.icon, favicon.value<QImage>());
        } else {
            const QString symbol = index.data(SidebarModel::symbolRole).toString();
            const bool chat = static_cast<SidebarSectionKind>(index.data(SidebarModel::sectionRole).toInt()) ==
                              SidebarSectionKind::chats;
            // Chat symbols are tinted to the secondary colour; a page's symbol is painted as it
            // comes.
            const QIcon icon = chat ? tinted(symbol, secondaryText(option.palette), iconSide)
                                    : common::symbolIcon(symbol);
            icon.paint(&painter, layout.icon.toRect());
        }
        painter.restore();

        if (state.markerShown)
            tinted(QStringLiteral("star.fill"), option.palette.color(QPalette::Highlight), 8)
                .paint(&painter, layout.marker.toRect());

        painter.setFont(sized(option.font, 13));
        painter.setPen(option.palette.color(QPalette::WindowText));
        // Measured with the font just set on the painter, so setFont() has to come first or the
        // title is cut at the wrong width.
        const QString title =
            common::fitText(index.data(Qt::DisplayRole).toString(), painter.font(), layout.title.width());
        painter.drawText(layout.title, Qt::AlignVCenter | Qt::AlignLeft, title);

        if (state.closeButtonShown) {
            // A 12 pixel cross centred in the 20 pixel button: the 4 pixels around it take clicks
            // too.
            const QRectF glyph(layout.closeButton.center() - QPointF(6, 6), QSizeF(12, 12));
            tinted(QStringLiteral("xmark"), secondaryText(option.palette), 12).paint(&painter, glyph.toRect());
        }
    }

    SidebarOutlineView& view_;
    // A cache filled from paint(), which is const.
    mutable QHash<QString, QIcon> tinted_;
};

// Holds a tab row's activity dot at its place in the row; the row's own
// painting and clicks pass through it.
class DotHolder final : public QWidget {
public:
    DotHolder(panel::Motion motion, QWidget* parent) : QWidget(parent), dot_(new ActivityDot(motion, this))
    {
        // As an index widget the holder covers the whole row, so it must neither take the mouse
        // nor fill a background over what the delegate painted.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        dot_->hide();
    }

    [[nodiscard]] ActivityDot& dot() const { return *dot_; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The holder has the row's size and its rectangle starts at (0, 0), so the shared layout
        // gives the dot's place in the holder's own coordinates.
        dot_->move(tabCellLayout(QRectF(rect())).dot.topLeft().toPoint());
    }

private:
    ActivityDot* dot_;
};

}  // namespace

// Works inward from both edges, and the title gets what is left. For a row 240 wide and 32 high at
// (0, 0), the card spans x 8 to 232, the icon 14 to 30 and the close button 208 to 228; the dot
// ends at 204 and the title starts at 38.
TabCellLayout tabCellLayout(const QRectF& row)
{
    TabCellLayout layout;
    layout.card = row.adjusted(cardInset, 1, -cardInset, -1);
    const qreal middle = row.center().y();
    const qreal leading = row.left() + cardInset;
    const qreal trailing = row.right() - cardInset;
    layout.icon = QRectF(leading + 6, middle - iconSide / 2.0, iconSide, iconSide);
    // A badge on the icon's bottom trailing corner.
    layout.marker = QRectF(layout.icon.right() - 4, layout.icon.bottom() - 4, 8, 8);
    layout.closeButton = QRectF(trailing - 4 - 20, middle - 10, 20, 20);
    layout.dot = QRectF(layout.closeButton.left() - 4 - ActivityDot::side, middle - ActivityDot::side / 2.0,
                        ActivityDot::side, ActivityDot::side);
    layout.title = QRectF(layout.icon.right() + 8, row.top(), 0, row.height());
    // In a very narrow row the dot's edge can fall left of the title's start; the maximum then
    // gives a width of 0 instead of a negative one.
    layout.title.setRight(std::max(layout.title.left(), layout.dot.left() - 6));
    return layout;
}

SidebarOutlineView::SidebarOutlineView(panel::Motion motion, QWidget* parent) : QTreeView(parent), motion_(motion)
{
    common::checkMainThread("SidebarOutlineView");
    // Before anything here can make Qt's interface for the view.
    installSidebarAccessibility();
    setItemDelegate(new CellDelegate(*this));
    setHeaderHidden(true);
    setIndentation(0);
    setRootIsDecorated(false);
    setItemsExpandable(true);
    // The click handler below folds sections already; Qt's own toggle on a double click would come
    // on top of it.
    setExpandsOnDoubleClick(false);
    setAnimated(false);
    // Headings and other rows have different heights, so the size of one row cannot stand for the
    // rest.
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    viewport()->setAutoFillBackground(false);
    // Hover needs move events while no button is held, and those come only with tracking on.
    viewport()->setMouseTracking(true);
    setMouseTracking(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // paintEvent() draws the outline's own line instead.
    setDropIndicatorShown(false);
    setAccessibleName(QStringLiteral("Chats and tabs"));
    // A section's row folds and unfolds it: there is no branch arrow.
    connect(this, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        // activateRow() emits the same signal, so a section folds that way too.
        if (kindOf(index) == OutlineRow::Kind::section)
            setExpanded(index, !isExpanded(index));
    });
}

SidebarOutlineView::~SidebarOutlineView() = default;

void SidebarOutlineView::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    // An outline squeezed to nothing must not take the focus, since nobody could see where the
    // keys go.
    setFocusPolicy(rect().isEmpty() ? Qt::NoFocus : Qt::StrongFocus);
}

// QTreeView's own versions only add assistive technology's events, which
// name the wrong row (see announceRow).
void SidebarOutlineView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QAbstractItemView::currentChanged(current, previous);
    // As Qt's own does, also when the row's tab then takes the focus.
    announceRow(*this, current, QAccessible::Focus);
}

void SidebarOutlineView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QAbstractItemView::selectionChanged(selected, deselected);
    // With single selection there is at most one row on each side; for an empty list value(0)
    // gives an invalid index.
    announceRow(*this, selected.indexes().value(0), QAccessible::SelectionAdd);
    announceRow(*this, deselected.indexes().value(0), QAccessible::SelectionRemove);
}

// Does for a row what a click would. A tab row becomes the current one before the signal goes out,
// so a handler already finds it current; sections and action rows only emit.
void SidebarOutlineView::activateRow(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    if (kindOf(index) == OutlineRow::Kind::tab)
        setCurrentIndex(index);
    emit clicked(index);
}

// Gathers what painting, tooltips and clicks need to know about a tab row; other rows get the
// default state. The button counts as shown only while the row is selected or hovered, so callers
// check that flag before its rectangle.
SidebarOutlineView::CellState SidebarOutlineView::cellState(const QModelIndex& index) const
{
    CellState state;
    if (!index.isValid() || kindOf(index) != OutlineRow::Kind::tab)
        return state;
    state.selected = selectionModel() && selectionModel()->isSelected(index);
    state.hovered = hovered_.isValid() && hovered_ == index;
    state.closeButtonShown = index.data(SidebarModel::closeButtonRole).toBool() && (state.selected || state.hovered);
    state.markerShown = index.data(SidebarModel::markerRole).toBool();
    const TabCellLayout layout = tabCellLayout(visualRect(index));
    state.closeButton = layout.closeButton.toRect();
    state.marker = layout.marker.toRect();
    return state;
}

// Null for a row that has not yet needed a dot, since syncDot() makes the holder on first use.
ActivityDot* SidebarOutlineView::dotAt(const QModelIndex& index) const
{
    auto* holder = dynamic_cast<DotHolder*>(indexWidget(index));
    return holder ? &holder->dot() : nullptr;
}

void SidebarOutlineView::setHovered(const QModelIndex& index)
{
    // Runs on each mouse move, so an unchanged row ends it here without a repaint. Otherwise both
    // the row left and the row entered are repainted.
    if (QModelIndex(hovered_) == index)
        return;
    const QModelIndex previous = hovered_;
    hovered_ = index;
    if (previous.isValid())
        viewport()->update(visualRect(previous));
    if (index.isValid())
        viewport()->update(visualRect(index));
}

void SidebarOutlineView::updateHover()
{
    // Asks for the cursor's position instead of waiting for a move event: when rows scroll under a
    // still pointer, none comes.
    const QPoint point = viewport()->mapFromGlobal(QCursor::pos());
    const bool inside = isVisible() && viewport()->rect().contains(point);
    setHovered(inside ? indexAt(point) : QModelIndex());
}

void SidebarOutlineView::reset()
{
    QTreeView::reset();
    // Rows remembered from before the reset mean nothing now. A press forgotten here also keeps a
    // later release from closing or middle-clicking a row of the new tree.
    hovered_ = QModelIndex();
    middlePressed_ = QModelIndex();
    closePressed_ = QModelIndex();
    dropTarget_.reset();
    // The base reset lets go of the index widgets, so the dots are set up again for the whole
    // tree.
    syncDots(QModelIndex());
}

void SidebarOutlineView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                     const QList<int>& roles)
{
    QTreeView::dataChanged(topLeft, bottomRight, roles);
    // The loop below steps through siblings, so it needs both ends under one parent.
    if (topLeft.parent() != bottomRight.parent())
        return;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        syncDot(topLeft.siblingAtRow(row));
}

void SidebarOutlineView::syncDots(const QModelIndex& parent)
{
    if (!model())
        return;
    const int rows = model()->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        const QModelIndex index = model()->index(row, 0, parent);
        syncDot(index);
        // Goes from the root to the sections and on to their children, where a row count of 0 ends
        // the descent.
        syncDots(index);
    }
}

void SidebarOutlineView::syncDot(const QModelIndex& index)
{
    // Headings and action rows have no value for this role, which reads as false, so they do not
    // get a holder.
    const bool shown = index.data(SidebarModel::dotRole).toBool();
    ActivityDot* dot = dotAt(index);
    if (!dot && !shown)
        return;
    if (!dot) {
        auto* holder = new DotHolder(motion_, viewport());
        // The view owns the holder from here on. It stays with the row and is only hidden when the
        // activity stops, so a dot that comes and goes reuses it.
        setIndexWidget(index, holder);
        dot = &holder->dot();
    }
    dot->setVisible(shown);
}

void SidebarOutlineView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The rows draw their own selection; no branch area, no style highlight.
    QStyleOptionViewItem cell = option;
    // QTreeView's own drawRow(), which this replaces, would work this flag out; paintTab() reads
    // it to raise the card.
    cell.state.setFlag(QStyle::State_Selected, selectionModel() && selectionModel()->isSelected(index));
    itemDelegateForIndex(index)->paint(painter, cell, index);
    // Where the keys go: the current row while the outline has the focus.
    if (!hasFocus() || index != currentIndex())
        return;
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    // Set after initFrom(), which fills in the whole widget's rectangle; the frame belongs around
    // the row's card.
    focus.rect = tabCellLayout(QRectF(option.rect)).card.toAlignedRect();
    focus.backgroundColor = palette().color(QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
}

QModelIndex SidebarOutlineView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // The way to search on from the row Qt lands on. Home lands on the first heading, so the
    // search goes down to the first tab; End lands on the last row and goes up.
    bool down = true;
    switch (action) {
    case MoveDown:
    case MoveNext:
    case MovePageDown:
    case MoveHome:
        break;
    case MoveUp:
    case MovePrevious:
    case MovePageUp:
    case MoveEnd:
        down = false;
        break;
    case MoveLeft:
    case MoveRight:
        // Left and Right keep the current row, where QTreeView would fold a section or go to the
        // parent.
        return currentIndex();
    }
    // Only tab rows can be selected: step on past sections and action rows,
    // and stay put when there is no tab row that way.
    const QModelIndex next = common::selectableRowFrom(*this, QTreeView::moveCursor(action, modifiers), down);
    return next.isValid() ? next : currentIndex();
}

QItemSelectionModel::SelectionFlags SidebarOutlineView::selectionCommand(const QModelIndex& index,
                                                                         const QEvent* event) const
{
    // The selection follows the active tab: a click on a section, an action
    // row or the empty space below leaves it as it is.
    if (!index.isValid() || !(model()->flags(index) & Qt::ItemIsSelectable))
        return QItemSelectionModel::NoUpdate;
    return QTreeView::selectionCommand(index, event);
}

bool SidebarOutlineView::viewportEvent(QEvent* event)
{
    // No mouse move tells that the pointer has left, so without this the last row would stay
    // highlighted.
    if (event->type() == QEvent::Leave)
        setHovered(QModelIndex());
    return QTreeView::viewportEvent(event);
}

void SidebarOutlineView::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::MiddleButton) {
        // Remembered for the release, and kept from the base class so that a middle press does not
        // select the row.
        middlePressed_ = indexAt(point);
        event->accept();
        return;
    }
    // A right press only asks for the row's menu: Qt's views would select
    // the row, which here makes its tab the active one.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(point);
        const CellState state = cellState(index);
        // Checked before the base class sees the press, so closing a tab that is merely hovered
        // does not first make it current.
        if (state.closeButtonShown && state.closeButton.contains(point)) {
            closePressed_ = index;
            event->accept();
            return;
        }
    }
    QTreeView::mousePressEvent(event);
}

void SidebarOutlineView::mouseMoveEvent(QMouseEvent* event)
{
    setHovered(indexAt(event->position().toPoint()));
    // A press that began on a close button must not turn into a drag of the row; hover is still
    // followed.
    if (closePressed_.isValid())
        return;
    QTreeView::mouseMoveEvent(event);
}

void SidebarOutlineView::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::MiddleButton) {
        // Cleared before the hook runs, as the hook may rebuild the rows. The row counts as
        // clicked only when press and release fall on the same one.
        const QModelIndex pressed = std::exchange(middlePressed_, QModelIndex());
        const QModelIndex released = indexAt(point);
        if (released.isValid() && released == pressed && onMiddleClick)
            onMiddleClick(released);
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && closePressed_.isValid()) {
        const QModelIndex pressed = std::exchange(closePressed_, QModelIndex());
        const CellState state = cellState(pressed);
        // Letting go anywhere but on the pressed row's own button cancels the close.
        if (indexAt(point) == pressed && state.closeButton.contains(point) && onClose)
            onClose(pressed);
        event->accept();
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

void SidebarOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    // The Menu key (and Shift+F10) asks for the current row's menu, shown
    // under that row.
    const bool byKey = event->reason() == QContextMenuEvent::Keyboard;
    const QModelIndex index = byKey ? currentIndex() : indexAt(event->pos());
    if (!index.isValid() || !menuForItem)
        return;
    std::unique_ptr<QMenu> menu = menuForItem(index);
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // popup() returns at once, so the menu has to outlive this function: the pointer lets go of
    // it, and the attribute set above deletes it when it closes.
    menu.release()->popup(byKey ? viewport()->mapToGlobal(visualRect(index).bottomLeft()) : event->globalPos());
}

void SidebarOutlineView::scrollContentsBy(int dx, int dy)
{
    QTreeView::scrollContentsBy(dx, dy);
    // The rows have moved under the pointer, so another one may now be hovered.
    updateHover();
}

void SidebarOutlineView::startDrag(Qt::DropActions)
{
    const QModelIndex index = currentIndex();
    if (!index.isValid() || !dragDataFor)
        return;
    // The hook may refuse the drag by giving no data.
    std::unique_ptr<QMimeData> data = dragDataFor(index);
    if (!data)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data.release());
    const QRect row = visualRect(index);
    drag->setPixmap(viewport()->grab(row));
    // Holds the picture at the spot where the row was grabbed: 30 pixels into the row, the pointer
    // stays 30 pixels into the picture.
    drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - row.topLeft());
    // The drag runs a loop of its own, during which a drop may rebuild the rows.
    const QPointer<QDrag> running(drag);
    const Qt::DropAction action = running->exec(Qt::MoveAction, Qt::MoveAction);
    if (running)
        running->deleteLater();
    // Reports Qt::IgnoreAction when nothing took the drop. `index` is not used after the drag
    // loop, since the rows may have been rebuilt meanwhile.
    if (onDragEnded)
        onDragEnded(action);
}

OutlineProposal SidebarOutlineView::proposalAt(QPointF point) const
{
    auto* sidebar = dynamic_cast<const SidebarModel*>(model());
    if (!sidebar)
        return {};
    const QModelIndex index = indexAt(point.toPoint());
    if (index.isValid()) {
        // On a row the child index is -1 and the last value tells its lower half: with a top of
        // 100 and a height of 32, y = 117 gives true and y = 116 false.
        const QRect row = visualRect(index);
        return OutlineProposal{sidebar->flatRow(index), -1, point.y() > row.top() + row.height() / 2.0};
    }
    // Below every row: the end of the last section.
    const QModelIndex last = sidebar->index(sidebar->rowCount() - 1, 0);
    if (!last.isValid())
        return {};
    // One past the last child: a last section with 3 tabs has 4 children with its action row, so
    // the index is 4.
    return OutlineProposal{sidebar->flatRow(last), sidebar->rowCount(last), false};
}

void SidebarOutlineView::target(QDragMoveEvent& event)
{
    // Worked out afresh for each enter and move, so a place that no longer allows a drop leaves no
    // line behind.
    dropTarget_.reset();
    if (event.mimeData() && dropTargetFor)
        dropTarget_ = dropTargetFor(*event.mimeData(), proposalAt(event.position()));
    // Repaints the whole viewport, because the line has to vanish from its old place as well as
    // appear at the new one.
    viewport()->update();
    if (dropTarget_) {
        event.setDropAction(Qt::MoveAction);
        event.accept();
    } else {
        event.ignore();
    }
}

void SidebarOutlineView::dragEnterEvent(QDragEnterEvent* event)
{
    target(*event);
    // Entered where it may not drop, it may still move on to a place where
    // it may: keep hearing of it while it is one of ours.
    if (!event->isAccepted() && event->mimeData() &&
        (event->mimeData()->hasFormat(QLatin1String(tabDragFormat)) ||
         event->mimeData()->hasFormat(QLatin1String(pinDragFormat)))) {
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
    }
}

void SidebarOutlineView::dragMoveEvent(QDragMoveEvent* event)
{
    target(*event);
}

void SidebarOutlineView::dragLeaveEvent(QDragLeaveEvent*)
{
    dropTarget_.reset();
    viewport()->update();
}

void SidebarOutlineView::dropEvent(QDropEvent* event)
{
    std::optional<OutlineDropTarget> place;
    // Judged again at the drop's own position instead of taken from the last move.
    if (event->mimeData() && dropTargetFor)
        place = dropTargetFor(*event->mimeData(), proposalAt(event->position()));
    // Taken away before onDrop runs, so no line is left over rows that the drop changes.
    dropTarget_.reset();
    viewport()->update();
    // A target exists only if there was mime data, so the dereference holds. When onDrop gives
    // false the event is ignored, and the drag's source hears that nothing took it.
    const bool dropped = place && onDrop && onDrop(*event->mimeData(), *place);
    if (dropped) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

std::optional<QRectF> SidebarOutlineView::indicatorLine() const
{
    auto* sidebar = dynamic_cast<const SidebarModel*>(model());
    if (!dropTarget_ || !sidebar)
        return std::nullopt;
    const QModelIndex section = sidebar->sectionIndex(dropTarget_->section);
    // A folded section's children have no place on screen to draw a line at.
    if (!section.isValid() || !isExpanded(section))
        return std::nullopt;
    const int children = sidebar->rowCount(section);
    const bool beforeRow = dropTarget_->childIndex < children;
    // Child indexes count the action row as 0. An index past the end uses the last child's lower
    // edge, and the action row guarantees that there is one.
    const QRect row = visualRect(sidebar->index(beforeRow ? dropTarget_->childIndex : children - 1, 0, section));
    // QRect::bottom() is the last pixel inside, hence the 1: a last row with top 96 and height 32
    // has bottom() 127, so y is 128 and the line covers 127 to 129.
    const qreal y = beforeRow ? row.top() : row.bottom() + 1;
    return QRectF(row.left() + cardInset, y - 1, row.width() - 2 * cardInset, 2);
}

void SidebarOutlineView::paintEvent(QPaintEvent* event)
{
    // The rows go first so that the line lies on top of them. The second painter opens on the
    // viewport, which is the surface this event paints.
    QTreeView::paintEvent(event);
    if (const std::optional<QRectF> line = indicatorLine()) {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(*line, 1, 1);
    }
}

}  // namespace tavelin::shell

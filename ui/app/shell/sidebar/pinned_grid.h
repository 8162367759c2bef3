#pragma once
// The pinned sites at the top of the sidebar: a grid of tiles 40 high, four
// to a row, each showing a site's favicon, raised while its tab is the
// active one and dimmed while the site has no open tab. A click on a tile
// activates its pin, a right click shows its menu; a tile dragged past 3 px
// starts a pin drag; the grid is the drop target for pins and page tabs.
// The grid knows no tab model: the sidebar shows it what each tile shows and
// installs the closures that decide what clicks, menus and drops do.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

class QMenu;
class QMimeData;

namespace tavelin::shell {

class PinnedGrid;

// What one tile shows. `pin` is the pin itself, held only for its identity:
// tiles are kept while the same pins come in the same order.
struct PinTileItem {
    std::shared_ptr<const void> pin;
    QString title;
    QImage favicon;         // null: the globe symbol
    bool open = false;      // the pin has an open tab in this window
    bool selected = false;  // that tab is the active one
};

// The grid's geometry, in floating point: widgets are placed at the rounded
// rectangles.
[[nodiscard]] double pinTileWidth(double gridWidth);
[[nodiscard]] QRectF pinSlot(double gridWidth, int index);
// The height for `tiles` tiles; a grid without tiles grows to one row while
// it shows its drop zone.
[[nodiscard]] int pinnedGridHeight(int tiles, bool showsDropZone);
// The insertion index for a drop at `point` among `tiles` tiles: i on the
// left half of tile i (grown by 3 on every side), i + 1 on its right half,
// the end elsewhere.
[[nodiscard]] int pinDropIndex(double gridWidth, int tiles, QPointF point);

class PinTile final : public QWidget {
    // A class name of its own, by which assistive technology finds it.
    Q_OBJECT

public:
    static constexpr int iconSide = 20;
    // A press becomes a drag once the pointer is this far from it.
    static constexpr qreal dragDistance = 3;

    PinTile(PinTileItem item, PinnedGrid& grid);

    void update(const PinTileItem& item);
    using QWidget::update;

    [[nodiscard]] const PinTileItem& item() const { return item_; }
    [[nodiscard]] bool selected() const { return item_.selected; }
    [[nodiscard]] bool hovered() const { return hovered_; }
    // 1 while the pin's site is open, else 0.5.
    [[nodiscard]] qreal iconOpacity() const { return item_.open ? 1.0 : 0.5; }

    // Activates the pin through the grid, as a click or an assistive press.
    void activate();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void beginDrag();

    PinTileItem item_;
    QPointer<PinnedGrid> grid_;
    bool hovered_ = false;
    // Where the last press not yet turned into a click or a drag was, in
    // global coordinates.
    std::optional<QPointF> pressedAt_;
};

class PinnedGrid final : public QWidget {
    Q_OBJECT

public:
    explicit PinnedGrid(QWidget* parent = nullptr);
    ~PinnedGrid() override;

    // A tile was clicked or pressed by assistive technology.
    std::function<void(const PinTileItem&)> onActivate;
    // The context menu of a tile, or none; shown as a pop-up and deleted
    // once closed.
    std::function<std::unique_ptr<QMenu>(const PinTileItem&)> menuForPin;
    // Whether a drag carrying `data` may drop here.
    std::function<bool(const QMimeData& data)> accepts;
    // Performs a drop of `data` at insertion index `index`; true when done.
    std::function<bool(const QMimeData& data, int index)> onDrop;

    // Shows one tile per item, in order. The tiles are kept when they show
    // the same pins in the same order, and made anew otherwise.
    void show(const std::vector<PinTileItem>& items);
    using QWidget::show;

    // Set by the sidebar while a page tab is dragged from its outline.
    void setShowsDropZone(bool shows);
    [[nodiscard]] bool showsDropZone() const { return showsDropZone_; }
    [[nodiscard]] bool targeted() const { return targeted_; }

    [[nodiscard]] const std::vector<PinTile*>& tiles() const { return tiles_; }
    [[nodiscard]] QRectF slot(int index) const;
    [[nodiscard]] std::optional<int> index(const PinTile& tile) const;
    [[nodiscard]] int dropIndex(QPointF point) const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    void placeTiles();
    void target(QDragMoveEvent& event);

    std::vector<PinTile*> tiles_;
    bool showsDropZone_ = false;
    bool targeted_ = false;
};

}  // namespace tavelin::shell

// The pinned grid's geometry, tiles, drops and clicks, on the offscreen
// platform.

#include "ui/app/shell/sidebar/pinned_grid.h"

#include <QAccessible>
#include <QApplication>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/sidebar/sidebar_drag.h"

namespace tavelin::shell {
namespace {

// The grid compares pins by pointer and never looks inside, so any shared object serves as one.
struct Site {
    QString url;
};

// Items for the same pins carry the same pointers, so showing them again keeps the tiles. Each is
// open, unselected and without a favicon.
std::vector<PinTileItem> itemsFor(const std::vector<std::shared_ptr<Site>>& pins)
{
    std::vector<PinTileItem> items;
    for (const auto& pin : pins)
        items.push_back(PinTileItem{pin, pin->url, {}, true, false});
    return items;
}

// Makes new objects at each call, so two calls never give the same pins, even though their URLs
// are equal.
std::vector<std::shared_ptr<Site>> sites(int count)
{
    std::vector<std::shared_ptr<Site>> pins;
    for (int i = 0; i < count; ++i)
        pins.push_back(std::make_shared<Site>(Site{QStringLiteral("https://site%1.test/").arg(i)}));
    return pins;
}

class PinnedGridTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // At 238 wide a tile is exactly 50, which keeps the coordinates in the tests below whole.
        window.resize(238, 300);
        grid = new PinnedGrid(&window);
        grid->setGeometry(0, 0, 238, grid->height());
        window.show();
    }

    void showSized(int width, const std::vector<PinTileItem>& items)
    {
        // show() fixes the height for the new number of tiles, so it comes before the resize that
        // reads that height.
        grid->show(items);
        grid->resize(width, grid->height());
    }

    QWidget window;
    PinnedGrid* grid = nullptr;
};

TEST_F(PinnedGridTest, TilesAreAQuarterOfTheWidthLessMarginsAndGaps)
{
    // At width 320 the tile is 70.5 wide: tile 1 runs from 86.5 to 157 and rounds to x = 87 and 70
    // wide, while tile 4 runs from 10 to 80.5 and rounds to 71 wide. Width 30 gives (30 - 38) / 4
    // = -2, which the floor turns into 20.
    struct Case {
        int width;
        double tile;
        QRect second;  // tile 1, rounded from its slot
        QRect fifth;   // tile 4, on the second row
    } const cases[] = {
        {210, 43, QRect(59, 4, 43, 40), QRect(10, 50, 43, 40)},
        {238, 50, QRect(66, 4, 50, 40), QRect(10, 50, 50, 40)},
        {320, 70.5, QRect(87, 4, 70, 40), QRect(10, 50, 71, 40)},
        {30, 20, QRect(36, 4, 20, 40), QRect(10, 50, 20, 40)},
    };
    // The same pins serve every width, so after the first case the tiles are kept and merely
    // placed anew.
    const auto pins = sites(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_DOUBLE_EQ(pinTileWidth(c.width), c.tile);
        showSized(c.width, itemsFor(pins));
        EXPECT_EQ(grid->slot(4), QRectF(10, 50, c.tile, 40));
        ASSERT_EQ(grid->tiles().size(), 5u);
        EXPECT_EQ(grid->tiles()[1]->geometry(), c.second);
        EXPECT_EQ(grid->tiles()[4]->geometry(), c.fifth);
        EXPECT_EQ(grid->tiles()[0]->geometry(), QRect(10, 4, c.fifth.width(), 40));
    }
    EXPECT_EQ(pinSlot(320, 1), QRectF(86.5, 4, 70.5, 40));
}

TEST_F(PinnedGridTest, HeightFollowsTheRowsAndTheDropZone)
{
    // Nine tiles fill three rows: 120 + 2 * 6 + 12 = 144. The drop zone counts as a row for an
    // empty grid alone: five tiles are 98 high with or without it.
    struct Case {
        int pins;
        bool dropZone;
        int height;
    } const cases[] = {
        {0, false, 0},  {0, true, 52}, {1, false, 52}, {4, false, 52},
        {5, false, 98}, {5, true, 98}, {8, false, 98}, {9, false, 144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pins << " pins, drop zone " << c.dropZone);
        EXPECT_EQ(pinnedGridHeight(c.pins, c.dropZone), c.height);
        grid->show(itemsFor(sites(c.pins)));
        grid->setShowsDropZone(c.dropZone);
        EXPECT_EQ(grid->height(), c.height);
        // Switched off so that the next case shows its pins without the zone.
        grid->setShowsDropZone(false);
    }
}

TEST_F(PinnedGridTest, TheSamePinsKeepTheirTilesAndAnyChangeRebuildsThem)
{
    auto pins = sites(3);
    grid->show(itemsFor(pins));
    const std::vector<PinTile*> first = grid->tiles();

    // The same pointers in the same order with another title and state: the tiles must be updated
    // in place.
    std::vector<PinTileItem> renamed = itemsFor(pins);
    renamed[1].title = QStringLiteral("Renamed");
    renamed[1].selected = true;
    grid->show(renamed);
    EXPECT_EQ(grid->tiles(), first);
    EXPECT_EQ(first[1]->accessibleName().toStdString(), "Pinned: Renamed");
    EXPECT_TRUE(first[1]->selected());

    QPointer<PinTile> replaced = first[0];
    pins.push_back(std::make_shared<Site>(Site{QStringLiteral("https://new.test/")}));
    grid->show(itemsFor(pins));
    ASSERT_EQ(grid->tiles().size(), 4u);
    // The old tiles still exist here, so a new one cannot have got the address of an old one and
    // the comparison holds.
    for (PinTile* tile : grid->tiles())
        EXPECT_EQ(std::find(first.begin(), first.end(), tile), first.end());
    ASSERT_FALSE(replaced.isNull());
    EXPECT_TRUE(replaced->isHidden());
    // Deferred deletions wait for an event loop, which the test does not run, so they are carried
    // out by asking for that event type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(replaced.isNull());

    const std::vector<PinTile*> fourth = grid->tiles();
    // The same set of pins in another order also rebuilds the tiles.
    std::swap(pins[0], pins[1]);
    grid->show(itemsFor(pins));
    for (PinTile* tile : grid->tiles())
        EXPECT_EQ(std::find(fourth.begin(), fourth.end(), tile), fourth.end());
    EXPECT_EQ(grid->tiles()[0]->item().pin, pins[0]);
}

TEST_F(PinnedGridTest, DropIndexIsBySlotHalvesElseTheEnd)
{
    showSized(238, itemsFor(sites(5)));
    // Tiles are 50 wide: tile 0 spans 10 to 60, tile 1 66 to 116; the
    // second row starts at 50.
    struct Case {
        QPointF point;
        // The centre of tile 0, x = 35, still counts as its left half, 36 as its right. (8, 2) and
        // (62, 20) hit tile 0 through the 3 px around it, which end at 63. (5, 20) lies left of 7,
        // and the free places of the second row hold no tile, so these give the end, 5.
        int index;
    } const cases[] = {
        {{15, 20}, 0},  {{35, 20}, 0}, {{36, 20}, 1}, {{59, 43}, 1},  {{8, 2}, 0},    {{62, 20}, 1}, {{70, 20}, 1},
        {{110, 20}, 2}, {{20, 60}, 4}, {{50, 60}, 5}, {{100, 60}, 5}, {{100, 96}, 5}, {{5, 20}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x() << ", " << c.point.y());
        EXPECT_EQ(grid->dropIndex(c.point), c.index);
    }
}

TEST_F(PinnedGridTest, DragEventsAskTheClosuresAndDropAtTheIndex)
{
    showSized(238, itemsFor(sites(2)));
    QObject outline;
    std::vector<int> drops;
    grid->accepts = [&](const QMimeData& data) { return data.hasFormat(QLatin1String(pinDragFormat)); };
    grid->onDrop = [&](const QMimeData&, int index) {
        drops.push_back(index);
        return true;
    };
    const std::unique_ptr<SidebarDragData> pin = pinDragData(*grid, 0);
    const std::unique_ptr<SidebarDragData> tab = tabDragData(outline, 9);

    QDragEnterEvent refusedEnter(QPoint(20, 20), Qt::MoveAction, tab.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &refusedEnter);
    EXPECT_FALSE(refusedEnter.isAccepted());
    EXPECT_FALSE(grid->targeted());

    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction, pin.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::MoveAction);
    EXPECT_TRUE(grid->targeted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(grid, &leave);
    EXPECT_FALSE(grid->targeted());

    // Targets the grid again, so that the drop can be seen to clear the highlight.
    QApplication::sendEvent(grid, &enter);
    // x = 100 is past 91, the centre of tile 1, so the index is 2.
    QDropEvent drop(QPointF(100, 20), Qt::MoveAction, pin.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(grid->targeted());
    EXPECT_EQ(drops, std::vector<int>{2});

    // An onDrop that reports failure leaves the event ignored, whatever accepts says.
    grid->onDrop = [](const QMimeData&, int) { return false; };
    QDropEvent refusedDrop(QPointF(20, 20), Qt::MoveAction, pin.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &refusedDrop);
    EXPECT_FALSE(refusedDrop.isAccepted());
}

// Presses a tile at `from`, moves to `to` and releases there, in tile
// coordinates.
void pressMoveRelease(PinTile& tile, QPoint from, QPoint to)
{
    // The tile measures the drag distance by the global position and checks the release by the
    // local one, so both must match.
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, tile.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&tile, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

TEST_F(PinnedGridTest, AReleaseWithoutADragActivatesOnlyInside)
{
    const auto pins = sites(2);
    showSized(238, itemsFor(pins));
    std::vector<std::shared_ptr<const void>> activated;
    grid->onActivate = [&](const PinTileItem& item) { activated.push_back(item.pin); };
    // (2, 2) is about 2.8 away and so no drag. The 4 px move begins a drag, which uses up the
    // press, so the release is no click. From x = 1 to -1 is 2 px, no drag either, but the release
    // lies outside the tile.
    struct Case {
        const char* name;
        QPoint from;
        QPoint to;
        bool activates;
    } const cases[] = {
        {"still", {20, 20}, {20, 20}, true},
        {"3 px away", {20, 20}, {23, 20}, true},
        {"3 px on a slant", {20, 20}, {22, 22}, true},
        {"4 px away: a drag began", {20, 20}, {24, 20}, false},
        {"released outside", {1, 20}, {-1, 20}, false},
    };
    // The second tile, so that reporting the first pin by mistake would fail.
    PinTile& tile = *grid->tiles()[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activated.clear();
        pressMoveRelease(tile, c.from, c.to);
        EXPECT_EQ(activated.size(), c.activates ? 1u : 0u);
        if (c.activates) {
            EXPECT_EQ(activated.front(), pins[1]);
        }
    }
}

TEST_F(PinnedGridTest, APinDragCarriesOnlyItsIndexAndOffersMove)
{
    showSized(238, itemsFor(sites(3)));
    PinTile& tile = *grid->tiles()[2];
    // 10 px down is past the drag distance, so the move starts a drag before the release arrives.
    pressMoveRelease(tile, {20, 20}, {20, 30});
    // Offscreen the drag ends at once; the tile lets go of it afterwards.
    auto* drag = tile.findChild<QDrag*>();
    // Found because the drag is a child of the tile and its deleteLater() has not been carried out
    // yet.
    ASSERT_NE(drag, nullptr);
    EXPECT_EQ(drag->supportedActions(), Qt::MoveAction);
    const QMimeData* data = drag->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->formats(), QStringList{QString::fromLatin1(pinDragFormat)});
    EXPECT_EQ(data->data(QLatin1String(pinDragFormat)), "2");
    const auto* own = dynamic_cast<const SidebarDragData*>(data);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->origin(), grid);
}

TEST_F(PinnedGridTest, TilesShowTheirSiteToAssistiveTechnology)
{
    auto pins = sites(2);
    std::vector<PinTileItem> items = itemsFor(pins);
    // Markup in the title must reach the name unchanged and the tool tip escaped.
    items[0].title = QStringLiteral("Mail <b>");
    items[0].selected = true;
    QImage favicon(16, 16, QImage::Format_ARGB32);
    favicon.fill(Qt::red);
    items[0].favicon = favicon;
    items[1].title = QStringLiteral("News");
    items[1].open = false;
    showSized(238, items);
    PinTile& open = *grid->tiles()[0];
    PinTile& closed = *grid->tiles()[1];

    EXPECT_EQ(open.accessibleName().toStdString(), "Pinned: Mail <b>");
    EXPECT_EQ(closed.accessibleName().toStdString(), "Pinned: News, closed");
    EXPECT_EQ(open.toolTip(), Qt::convertFromPlainText(QStringLiteral("Mail <b>")));
    EXPECT_EQ(open.iconOpacity(), 1.0);
    EXPECT_EQ(closed.iconOpacity(), 0.5);
    EXPECT_EQ(open.property(common::symbolProperty).toString(), QString());
    EXPECT_EQ(closed.property(common::symbolProperty).toString().toStdString(), "globe");

    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name).toStdString(), "Pinned tabs");

    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(&open);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_TRUE(button->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(&closed)->state().selected);
    int activations = 0;
    grid->onActivate = [&](const PinTileItem& item) {
        EXPECT_EQ(item.pin, pins[0]);
        ++activations;
    };
    ASSERT_NE(button->actionInterface(), nullptr);
    // Runs AccessibleTile::doAction(), then PinTile::activate(), where a click joins the same path
    // to onActivate.
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(activations, 1);
}

QImage rendered(QWidget& widget, QColor background)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(background);
    // DrawChildren without DrawWindowBackground leaves the filled background showing wherever the
    // widget paints nothing.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(PinnedGridTest, TheDropZoneShowsForAnEmptyGridOrAnAcceptedDrag)
{
    const QColor background(Qt::white);
    QPalette palette = grid->palette();
    // Pure blue over white lowers red and green and leaves blue at 255, so the tint can be told by
    // its channels.
    palette.setColor(QPalette::Highlight, QColor(0, 0, 255));
    grid->setPalette(palette);
    grid->accepts = [](const QMimeData&) { return true; };
    const std::unique_ptr<SidebarDragData> pin = pinDragData(*grid, 0);
    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction, pin.get(), Qt::LeftButton, Qt::NoModifier);
    QDragLeaveEvent leave;

    grid->setShowsDropZone(true);
    const QImage zone = rendered(*grid, background);
    EXPECT_NE(zone.pixelColor(grid->slot(0).center().toPoint()), background);
    EXPECT_EQ(zone.pixelColor(grid->slot(1).center().toPoint()), background);
    grid->setShowsDropZone(false);

    showSized(238, itemsFor(sites(2)));
    // Between the tiles: untouched until an accepted drag hovers.
    const QPoint gap(63, 20);
    EXPECT_EQ(rendered(*grid, background).pixelColor(gap), background);
    QApplication::sendEvent(grid, &enter);
    // At an opacity of 0.12 red falls from 255 to about 224.
    const QColor targeted = rendered(*grid, background).pixelColor(gap);
    EXPECT_LT(targeted.red(), 255);
    EXPECT_EQ(targeted.blue(), 255);
    QApplication::sendEvent(grid, &leave);
    EXPECT_EQ(rendered(*grid, background).pixelColor(gap), background);
}

TEST_F(PinnedGridTest, ATileDrawsItsIconDimmedWhenClosedAndRaisedWhenSelected)
{
    QImage favicon(16, 16, QImage::Format_ARGB32);
    favicon.fill(Qt::red);
    std::vector<PinTileItem> items = itemsFor(sites(3));
    items[0].favicon = favicon;
    items[1].favicon = favicon;
    items[1].open = false;
    items[2].favicon = favicon;
    items[2].selected = true;
    showSized(238, items);
    // A light grey lets both cards show: the faint one is darker, the raised one white.
    const QColor background(0xec, 0xec, 0xec);
    const QImage open = rendered(*grid->tiles()[0], background);
    const QImage closed = rendered(*grid->tiles()[1], background);
    const QImage selected = rendered(*grid->tiles()[2], background);
    const QPoint centre = open.rect().center();
    EXPECT_EQ(open.pixelColor(centre), QColor(Qt::red));
    EXPECT_EQ(selected.pixelColor(centre), QColor(Qt::red));
    // At half opacity the card shows through the red: green rises from 0 to about half the card's,
    // while red stays above it.
    const QColor dimmed = closed.pixelColor(centre);
    EXPECT_GT(dimmed.green(), 60);
    EXPECT_GT(dimmed.red(), dimmed.green());
    // Beside the icon: a faint card, or the white raised one.
    const QPoint side(6, centre.y());
    // On a 50 px tile the icon starts at 15, so x = 6 is inside the card and clear of the icon.
    // The faint card is the palette's text colour at 0.05, which darkens this background when the
    // text is dark.
    EXPECT_LT(open.pixelColor(side).lightness(), background.lightness());
    EXPECT_EQ(selected.pixelColor(side), QColor(Qt::white));
}

TEST_F(PinnedGridTest, ATileIsHoveredWhileThePointerIsOverIt)
{
    showSized(238, itemsFor(sites(2)));
    PinTile& first = *grid->tiles()[0];
    PinTile& second = *grid->tiles()[1];
    auto pointAt = [&](const PinTile& tile) { return tile.mapTo(&window, QPoint(20, 20)); };
    // The pointer enters the window first, below the grid.
    const QPoint below(200, 250);
    // Goes through the window rather than to the tile, so that Qt itself works out the enter and
    // leave events.
    QTest::mouseMove(window.windowHandle(), below);
    EXPECT_FALSE(first.hovered());
    QTest::mouseMove(window.windowHandle(), pointAt(first));
    EXPECT_TRUE(first.hovered());
    EXPECT_FALSE(second.hovered());
    QTest::mouseMove(window.windowHandle(), pointAt(second));
    EXPECT_FALSE(first.hovered());
    EXPECT_TRUE(second.hovered());
    QTest::mouseMove(window.windowHandle(), below);
    EXPECT_FALSE(second.hovered());
}

TEST_F(PinnedGridTest, ARightClickShowsThePinsMenu)
{
    const auto pins = sites(1);
    showSized(238, itemsFor(pins));
    std::shared_ptr<const void> asked;
    grid->menuForPin = [&](const PinTileItem& item) {
        asked = item.pin;
        auto menu = std::make_unique<QMenu>();
        menu->addAction(QStringLiteral("Unpin Tab"));
        return menu;
    };
    PinTile& tile = *grid->tiles()[0];
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), tile.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&tile, &event);
    EXPECT_EQ(asked, pins[0]);
    // The menu is popped up without a loop of its own, so it is still open when sendEvent()
    // returns.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Unpin Tab");
    // Closing also deletes the menu, as the tile set WA_DeleteOnClose.
    menu->close();
}

}  // namespace
}  // namespace tavelin::shell

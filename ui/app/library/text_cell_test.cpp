// The one cell of the library windows, drawn into a real view: where the
// image and the text go, the tail cut, the secondary colour, and an editor
// placed over the text.

#include "ui/app/library/text_cell.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"

namespace tavelin::library {
namespace {

// The columns of `row`'s band in `image` that differ from the background.
struct Ink {
    int left = -1;
    int right = -1;
    int darkest = 255;
};

// Takes the band's top right pixel as the background, so that corner must be free of ink. A band
// without ink keeps left and right at -1 and darkest at 255.
Ink inkIn(const QImage& image, const QRect& band)
{
    const QRgb background = image.pixel(band.right(), band.top());
    Ink ink;
    // QRect's right() and bottom() are the last pixels inside it, hence <=. Columns run left to
    // right, so the first hit fixes left and the latest one is right.
    for (int x = band.left(); x <= band.right(); ++x)
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const QRgb pixel = image.pixel(x, y);
            if (pixel == background)
                continue;
            if (ink.left < 0)
                ink.left = x;
            ink.right = x;
            ink.darkest = std::min(ink.darkest, qGray(pixel));
        }
    return ink;
}

class TextCellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.setModel(&model);
        view.setHeaderHidden(true);
        // Without decoration and indentation a cell starts at the view's own left edge, leaving
        // the delegate's insets as the only offsets.
        view.setRootIsDecorated(false);
        view.setIndentation(0);
        // setItemDelegate takes no ownership; the view deletes the delegate as its parent.
        view.setItemDelegate(new TextCell(&view));
        view.resize(260, 200);
        QPalette palette = view.palette();
        // Fixed colours keep the grey levels the tests compare independent of the desktop's theme.
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
        palette.setColor(QPalette::WindowText, Qt::black);
        view.setPalette(palette);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // The model owns the returned item. With `image` true and no symbol, the cell reserves the
    // icon's room but has nothing to draw there.
    QStandardItem* add(const QString& text, bool image, bool secondary, const QString& symbol = {})
    {
        auto* item = new QStandardItem(text);
        item->setData(image, TextCell::imageRole);
        item->setData(secondary, TextCell::secondaryRole);
        if (!symbol.isEmpty())
            item->setIcon(common::symbolIcon(symbol));
        model.appendRow(item);
        return item;
    }

    // In viewport coordinates, the same as those of the grabbed image.
    QRect cell(int row) const { return view.visualRect(model.index(row, 0)); }

    // Declared before the view, so the view is destroyed first and never outlives its model.
    QStandardItemModel model;
    QTreeView view;
};

TEST_F(TextCellTest, TheImageSitsLeftAndTheTextAfterItCutBeforeTheRightEdge)
{
    // Far wider than the 260 pixel view, so the text has to be cut.
    const QString longText(200, QLatin1Char('W'));
    add(longText, true, false, QStringLiteral("globe"));
    add(longText, false, false);
    add(QStringLiteral("short"), true, false);  // room kept, nothing drawn in it
    const QImage image = view.viewport()->grab().toImage();

    const QRect withImage = cell(0);
    const Ink icon = inkIn(image, TextCell::imageRect(withImage));
    EXPECT_GE(icon.left, withImage.left() + TextCell::imageInset);
    EXPECT_LT(icon.right, withImage.left() + TextCell::imageInset + TextCell::imageSide);
    const QRect textBand = TextCell::textRect(withImage, true);
    EXPECT_EQ(textBand.left(), withImage.left() + 24);
    // The band starts at 18, right after the icon, so text that strayed into the gap before 24
    // would be found.
    const Ink text = inkIn(image, withImage.adjusted(TextCell::imageInset + TextCell::imageSide, 0, 0, 0));
    EXPECT_GE(text.left, textBand.left());
    EXPECT_LE(text.right, withImage.right() - TextCell::textInset) << "cut at the tail, 2 before the edge";
    EXPECT_GT(text.right, withImage.right() - 30) << "the text fills the cell up to its cut";

    const Ink plain = inkIn(image, cell(1));
    EXPECT_GE(plain.left, cell(1).left() + TextCell::textInset);
    // Without an image the first ink falls before 18, where the icon would have ended.
    EXPECT_LT(plain.left, cell(1).left() + TextCell::imageInset + TextCell::imageSide);

    const Ink kept = inkIn(image, cell(2));
    EXPECT_GE(kept.left, cell(2).left() + 24) << "a column with images keeps its room";
}

TEST_F(TextCellTest, SecondaryTextIsDrawnLighterThanPrimaryText)
{
    add(QStringLiteral("primary text"), false, false);
    add(QStringLiteral("primary text"), false, true);
    const QImage image = view.viewport()->grab().toImage();
    const Ink primary = inkIn(image, cell(0));
    const Ink secondary = inkIn(image, cell(1));
    // qGray runs from 0 for black to 255 for white, so a larger value means lighter text.
    EXPECT_LT(primary.darkest, 60);
    EXPECT_GT(secondary.darkest, primary.darkest + 60);
}

TEST_F(TextCellTest, AnEditorCoversTheTextsPlace)
{
    add(QStringLiteral("name"), true, false, QStringLiteral("folder"))->setEditable(true);
    add(QStringLiteral("address"), false, false)->setEditable(true);
    for (const int row : {0, 1}) {
        SCOPED_TRACE(row);
        const QModelIndex index = model.index(row, 0);
        view.openPersistentEditor(index);
        const QList<QLineEdit*> editors = view.viewport()->findChildren<QLineEdit*>();
        ASSERT_EQ(editors.size(), 1);
        // Row 0 has an image and row 1 has none, so the editors start at 24 and 2.
        EXPECT_EQ(editors.front()->geometry(), TextCell::textRect(cell(row), row == 0));
        view.closePersistentEditor(index);
        // The closed editor is deleted through a deferred event. Sending it now leaves one editor
        // for the next round to find.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace tavelin::library

// The raised card and the activity dot's pulse, on the offscreen platform.

#include "ui/app/shell/sidebar/activity_dot.h"
#include "ui/app/shell/sidebar/raised_card.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace tavelin::shell {
namespace {

// Sets just the window colour, the one role isDarkPalette looks at.
QPalette paletteWithWindow(QColor window)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

TEST(RaisedCard, WhiteOnLightAndAFaintWhiteOverlayOnDark)
{
    struct Case {
        const char* name;
        QColor window;
        bool dark;
        QColor centre;
    } const cases[] = {
        {"light", QColor(0xec, 0xec, 0xec), false, Qt::white},
        {"mid grey is light", QColor(0x80, 0x80, 0x80), false, Qt::white},
        // 0x20 + (0xff - 0x20) * 0.16
        {"dark", QColor(0x20, 0x20, 0x20), true, QColor(0x44, 0x44, 0x44)},
        {"dark blue", QColor(0x10, 0x20, 0x60), true, QColor(0x36, 0x44, 0x79)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPalette palette = paletteWithWindow(c.window);
        // 0x80 has lightness 128, the first value that is not dark. Dark blue counts by the middle
        // of its largest and smallest channel, (0x10 + 0x60) / 2 = 56.
        EXPECT_EQ(isDarkPalette(palette), c.dark);
        QImage image(80, 60, QImage::Format_ARGB32);
        image.fill(c.window);
        QPainter painter(&image);
        // The card covers x 8 to 72 and y 8 to 44, so its centre is (40, 26). The widest shadow
        // ring ends at y 47 and, on the left, at x 6; the pixels checked below are chosen by these
        // edges.
        drawRaised(painter, QRectF(8, 8, 64, 36), palette);
        EXPECT_EQ(painter.opacity(), 1.0);
        painter.end();
        const QColor centre = image.pixelColor(40, 26);
        // Allows 1 for rounding in the blend.
        EXPECT_NEAR(centre.red(), c.centre.red(), 1);
        EXPECT_NEAR(centre.green(), c.centre.green(), 1);
        EXPECT_NEAR(centre.blue(), c.centre.blue(), 1);
        EXPECT_EQ(centre.alpha(), 255);
        // The shadow darkens what lies just under the card, and nothing far
        // from it.
        EXPECT_LT(image.pixelColor(40, 45).lightness(), c.window.lightness());
        EXPECT_EQ(image.pixelColor(40, 55), c.window);
        EXPECT_EQ(image.pixelColor(2, 26), c.window);
    }
}

// A shown window with one dot in it that starts hidden, so each test decides when the pulse
// begins.
class ActivityDotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(40, 20);
        window.show();
    }
    ActivityDot* makeDot(bool reduceMotion)
    {
        auto* made = new ActivityDot(panel::Motion(reduceMotion), &window);
        // Hidden explicitly, or showing the window in SetUp would show the dot with it.
        made->hide();
        return made;
    }

    // Must stay above dot, whose initialiser passes this window's address to makeDot.
    QWidget window;
    ActivityDot* dot = makeDot(false);
};

TEST_F(ActivityDotTest, PulsesOnlyWhileShownAndMotionIsNotReduced)
{
    ActivityDot* still = makeDot(true);
    still->show();
    EXPECT_EQ(still->pulse().state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(still->opacity(), 1.0);

    dot->show();
    EXPECT_EQ(dot->pulse().state(), QAbstractAnimation::Running);
    // A total of -1 is Qt's answer for an animation that loops without end; 1800 is one loop.
    EXPECT_EQ(dot->pulse().totalDuration(), -1);
    EXPECT_EQ(dot->pulse().duration(), 1800);

    // A quarter of the way down, half way at the bottom, back up at the end.
    dot->pulse().setCurrentTime(900);
    EXPECT_NEAR(dot->opacity(), 0.3, 1e-6);
    dot->pulse().setCurrentTime(450);
    EXPECT_GT(dot->opacity(), 0.3);
    EXPECT_LT(dot->opacity(), 1.0);
    // 3150 is 1350 into the second loop, three quarters through it, on the way back up.
    dot->pulse().setCurrentTime(1800 + 1350);
    EXPECT_GT(dot->opacity(), 0.3);
    EXPECT_LT(dot->opacity(), 1.0);

    // The dot goes out of sight only through its window and is not itself marked hidden, so
    // showing the window brings it back and restarts the pulse.
    window.hide();
    EXPECT_EQ(dot->pulse().state(), QAbstractAnimation::Stopped);
    window.show();
    EXPECT_EQ(dot->pulse().state(), QAbstractAnimation::Running);
}

TEST_F(ActivityDotTest, ShownAgainStartsOverAtFullOpacity)
{
    dot->show();
    dot->pulse().setCurrentTime(600);
    // Stops the test here if the dot has not faded, as the full opacity expected below would then
    // prove nothing.
    ASSERT_LT(dot->opacity(), 1.0);
    dot->hide();
    EXPECT_EQ(dot->pulse().state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(dot->opacity(), 1.0);
    dot->show();
    EXPECT_EQ(dot->pulse().state(), QAbstractAnimation::Running);
    // A pulse that resumed would stand at 600 instead.
    EXPECT_EQ(dot->pulse().currentTime(), 0);
    EXPECT_EQ(dot->opacity(), 1.0);
}

TEST_F(ActivityDotTest, IsASmallDotInTheAccentColour)
{
    EXPECT_EQ(dot->size(), QSize(7, 7));
    QPalette palette = dot->palette();
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
    dot->setPalette(palette);
    dot->show();
    QImage image(7, 7, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the
    // transparent corner checked below.
    dot->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The middle pixel has the exact colour because the pulse is still at its start, at full
    // opacity.
    EXPECT_EQ(image.pixelColor(3, 3), QColor(0x00, 0x7a, 0xff));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace tavelin::shell

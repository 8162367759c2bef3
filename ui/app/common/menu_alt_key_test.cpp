// A menu opened by Alt and a letter stays open when the chord's Alt press
// arrives only after it showed, as it does while an assistive technology
// listens for keys; Alt pressed in the open menu still closes it.

#include "ui/app/common/menu_alt_key.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavelin::common {
namespace {

TEST(MenuAltKey, TheChordsLateAltPressLeavesTheMenuOpenAndANewOneClosesIt)
{
    keepMenusOpenOnLateAlt();
    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QMenu menu;
    menu.addAction(QStringLiteral("About"));

    // The chord's Alt through the window system, then the menu shown (as
    // by the letter's override), then the held press sent again, late.
    ASSERT_TRUE(window.windowHandle());
    QTest::keyPress(window.windowHandle(), Qt::Key_Alt);
    menu.popup(window.mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QKeyEvent late(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QApplication::sendEvent(&menu, &late);
    EXPECT_TRUE(menu.isVisible()) << "the chord's own Alt closed the menu";

    // Alt pressed anew in the open menu, as the window system delivers it.
    ASSERT_EQ(QApplication::activePopupWidget(), &menu);
    QTest::keyClick(menu.windowHandle(), Qt::Key_Alt);
    EXPECT_FALSE(menu.isVisible());
}

}  // namespace
}  // namespace tavelin::common

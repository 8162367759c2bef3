/*
 * Opens the About window once without a build name and once with one, and checks its icon, its
 * texts and its width as laid out on screen.
 */
#include "ui/app/shell/about_window.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tavelin::shell {
namespace {

// Shown, every text stands on one line of its own under a drawn icon, and the
// window is wide enough for its title.
TEST(AboutWindowTest, ShowsTheIconAndOneLineEachWithTheBuildOnlyWhenKnown)
{
    struct Case {
        const char* build;
        const char* version;
    };
    for (const Case c : {Case{"", "Version 0.1.0"}, Case{"2026.12.24", "Version 0.1.0 (2026.12.24)"}}) {
        SCOPED_TRACE(c.build);
        AboutWindow window(QStringLiteral("0.1.0"), QString::fromLatin1(c.build),
                           QStringLiteral("/home/ada/.local/share/tavelin"));
        window.show();
        // Label sizes are final only after the window has been shown and laid out.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto* icon = window.findChild<QLabel*>(QStringLiteral("about-icon"));
        ASSERT_NE(icon, nullptr);
        EXPECT_FALSE(icon->pixmap().isNull());
        EXPECT_GE(icon->pixmap().width(), 32);
        for (const char* name : {"about-name", "about-version", "about-licence", "about-data"}) {
            SCOPED_TRACE(name);
            const auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            // Less than two line heights means that the text did not wrap; the width check after
            // it means that it is not cut off either.
            EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
        }
        EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("about-version"))->text(), QLatin1String(c.version));
        // The layout sizes the window by its contents and knows nothing of the title, so this
        // needs its own check.
        EXPECT_GE(window.width(), window.fontMetrics().horizontalAdvance(window.windowTitle()));
    }
}

}  // namespace
}  // namespace tavelin::shell

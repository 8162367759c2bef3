// The symbol registry on the offscreen platform: every symbol the window and
// its sheets name loads an icon once the theme is prepared.

#include "ui/app/common/symbol_icons.h"

#include <vector>

#include <QImage>

#include <gtest/gtest.h>

namespace tavelin::common {
namespace {

TEST(SymbolIconsTest, ThemeIconsLoadOffscreenOnceTheThemeIsPrepared)
{
    // The test's main prepared the theme, as the application does at start.
    EXPECT_FALSE(QIcon::themeName().isEmpty());
    EXPECT_TRUE(QIcon::themeSearchPaths().contains(QStringLiteral("/usr/share/icons")));
    for (const char* symbol : {"chevron.left",
                               "chevron.right",
                               "arrow.clockwise",
                               "xmark",
                               "lock.fill",
                               "exclamationmark.triangle",
                               "magnifyingglass",
                               "arrow.down.circle",
                               "globe",
                               "clock",
                               "star",
                               "bubble.left",
                               "sidebar.left",
                               "sidebar.right",
                               "doc.text",
                               "cart",
                               "paperplane",
                               "trash",
                               "key",
                               "arrow.up.right.square",
                               "hand.raised",
                               "ellipsis",
                               "plus",
                               "forward.end",
                               "stop.circle.fill",
                               "arrow.up.circle.fill",
                               "bubble.left.and.text.bubble.right",
                               "sparkle",
                               "chevron.left.forwardslash.chevron.right",
                               "chevron.up",
                               "circle",
                               "circle.dotted",
                               "checkmark.circle.fill",
                               "sparkles"}) {
        SCOPED_TRACE(symbol);
        const QIcon icon = symbolIcon(QString::fromLatin1(symbol));
        ASSERT_FALSE(icon.isNull());
        EXPECT_FALSE(icon.pixmap(16, 16).isNull());
    }
    EXPECT_TRUE(symbolIcon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(freedesktopNames(QStringLiteral("no.such.symbol")).isEmpty());
    EXPECT_EQ(freedesktopNames(QStringLiteral("chevron.left")).first(), QStringLiteral("go-previous-symbolic"));
}

TEST(SymbolIconsTest, SymbolicNamesWinWhereTheThemeDrawsThem)
{
    // Adwaita ships its symbolic icons only as SVG: they load through Qt's SVG
    // icon engine, which the install step provides, ahead of the colour bitmaps.
    for (const char* symbol :
         {"xmark", "chevron.left", "sidebar.right", "ellipsis", "square.and.pencil", "book", "folder.badge.plus"}) {
        SCOPED_TRACE(symbol);
        const QIcon icon = symbolIcon(QString::fromLatin1(symbol));
        EXPECT_EQ(icon.name(), freedesktopNames(QString::fromLatin1(symbol)).first());
        EXPECT_FALSE(icon.pixmap(16, 16).isNull());
    }
}

TEST(SymbolIconsTest, TheSettingsTabsDrawDistinctSymbolsAndPrivacyNoQuestionMark)
{
    // Adwaita draws its save and download arrows alike, and the question mark
    // says nothing of privacy.
    const char* tabs[] = {"gearshape", "hand.raised", "square.and.arrow.down", "iphone", "arrow.down.circle"};
    std::vector<QImage> drawn;
    for (const char* symbol : tabs) {
        const QIcon icon = symbolIcon(QString::fromLatin1(symbol));
        EXPECT_FALSE(icon.name().startsWith(QStringLiteral("dialog-question"))) << symbol;
        drawn.push_back(icon.pixmap(32, 32).toImage());
    }
    for (std::size_t i = 0; i < drawn.size(); ++i)
        for (std::size_t j = i + 1; j < drawn.size(); ++j)
            EXPECT_NE(drawn[i], drawn[j]) << tabs[i] << " and " << tabs[j] << " look alike";
}

}  // namespace
}  // namespace tavelin::common

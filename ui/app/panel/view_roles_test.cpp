/*
 * Checks that role colours and fonts are derived from the palette and base font passed in, that
 * applying a role twice changes nothing more, and that an address tooltip stays on one line. The
 * colour and font cases use palettes and sizes set by hand, so the desktop's theme doesn't decide
 * their outcome. The tooltip case goes through Qt's real tooltip window and measures the label
 * found there, so it needs a running application with a primary screen.
 */
#include "ui/app/panel/view_roles.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QScreen>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

TEST(ViewRolesTest, ColoursComeFromThePalette)
{
    // Each palette entry gets a value of its own, so a role that reads the wrong entry fails its
    // comparison.
    QPalette palette;
    palette.setColor(QPalette::Highlight, QColor(1, 2, 3));
    palette.setColor(QPalette::Mid, QColor(4, 5, 6));
    palette.setColor(QPalette::WindowText, QColor(10, 20, 30));
    palette.setColor(QPalette::Base, QColor(250, 250, 250));
    EXPECT_EQ(roleColor(ColorRole::accent, palette), QColor(1, 2, 3));
    EXPECT_EQ(roleColor(ColorRole::separator, palette), QColor(4, 5, 6));
    EXPECT_EQ(roleColor(ColorRole::primary, palette), QColor(10, 20, 30));
    EXPECT_EQ(roleColor(ColorRole::textBackground, palette), QColor(250, 250, 250));
    const QColor secondary = roleColor(ColorRole::secondary, palette);
    const QColor tertiary = roleColor(ColorRole::tertiary, palette);
    // rgb() reports the colour as opaque, so this compares red, green and blue alone; the weaker
    // strength must lie entirely in the alpha, which the next lines compare.
    EXPECT_EQ(secondary.rgb(), QColor(10, 20, 30).rgb());
    EXPECT_LT(secondary.alphaF(), 1);
    EXPECT_LT(tertiary.alphaF(), secondary.alphaF());
}

TEST(ViewRolesTest, FontsStepFromTheBaseInItsOwnUnit)
{
    for (const bool pixels : {false, true}) {
        SCOPED_TRACE(pixels ? "pixels" : "points");
        QFont base;
        if (pixels)
            base.setPixelSize(14);
        else
            base.setPointSizeF(11);
        // A QFont holds its size in one unit and answers -1 for the other, so a role that changed
        // the base's unit would show up here as -1.
        const auto size = [&](FontRole role) {
            const QFont font = roleFont(role, base);
            return pixels ? qreal(font.pixelSize()) : font.pointSizeF();
        };
        EXPECT_EQ(size(FontRole::body), pixels ? 14 : 11);
        EXPECT_LT(size(FontRole::caption2), size(FontRole::caption));
        EXPECT_LT(size(FontRole::caption), size(FontRole::callout));
        EXPECT_LT(size(FontRole::callout), size(FontRole::body));
        EXPECT_GT(size(FontRole::title2), size(FontRole::body));
        EXPECT_EQ(size(FontRole::code), size(FontRole::body));
        EXPECT_EQ(roleFont(FontRole::headline, base).weight(), QFont::Bold);
    }
    // At 7 points, the three steps down to caption2 run into the lower limit, so the result is
    // exactly 6.
    QFont tiny;
    tiny.setPointSizeF(7);
    EXPECT_EQ(roleFont(FontRole::caption2, tiny).pointSizeF(), 6);
    // Qt reads some monospaced fonts' metadata as proportional: measure.
    const QFontMetricsF code(roleFont(FontRole::code, tiny));
    // The narrowest and the widest letter advance equally only in a fixed-pitch font.
    EXPECT_EQ(code.horizontalAdvance(QLatin1Char('i')), code.horizontalAdvance(QLatin1Char('W')));
}

TEST(ViewRolesTest, ApplyingTwiceDoesNotFadeFurther)
{
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0));
    parent.setPalette(palette);
    auto* label = new QLabel(&parent);
    applyRoles(*label, FontRole::callout, ColorRole::secondary);
    const QColor once = label->palette().color(QPalette::WindowText);
    applyRoles(*label, FontRole::callout, ColorRole::secondary);
    // Had the second call started from the label's own, already faded colour, its alpha would be
    // multiplied again: half strength would turn into a quarter.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), once);
    EXPECT_EQ(label->palette().color(QPalette::Text), once);
    EXPECT_LT(once.alphaF(), 1);
    EXPECT_EQ(label->font(), roleFont(FontRole::callout));
}

// Shown by Qt's own tooltip, an address stands on one line as typed, markup
// and all; one wider than the screen loses its middle instead.
TEST(ViewRolesTest, AnAddressTooltipIsOneLineUpToTheScreensWidth)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The tooltip's own font, so that the widths measured here match what the tooltip draws.
    const QFontMetrics metrics(QToolTip::font());
    QString wide = QStringLiteral("https://example.org/long?");
    while (metrics.horizontalAdvance(wide) < 2 * screen->availableGeometry().width())
        wide += QStringLiteral("k=value&");
    // A distinct tail shows that elision kept the end of the address as well as its start.
    wide += QStringLiteral("end");
    struct Case {
        const char* what;
        QString address;
        bool whole;  // false: elided in the middle
    };
    const Case cases[] = {
        {"plain", QStringLiteral("https://docs.example.org/guide/getting-started/installing-on-linux"), true},
        {"with markup", QStringLiteral("https://example.org/?q=<img src=x>&r=<b>bold</b>"), true},
        {"wider than the screen", wide, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QToolTip::showText(screen->availableGeometry().topLeft(), addressTooltip(c.address));
        QLabel* shown = nullptr;
        // Qt keeps its tooltip label private, so it is found by object name among the top-level
        // widgets; one that is hidden doesn't count.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                shown = qobject_cast<QLabel*>(widget);
        ASSERT_NE(shown, nullptr);
        // Reading the label's text back as HTML gives what a user sees. An unescaped "<img src=x>"
        // would vanish here and fail the comparison.
        const QString text = QTextDocumentFragment::fromHtml(shown->text()).toPlainText();
        if (c.whole) {
            EXPECT_EQ(text, c.address);
        } else {
            EXPECT_TRUE(text.startsWith(QStringLiteral("https://example.org/long?k=value&"))) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral("k=value&end"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QChar(0x2026))) << text.toStdString();
        }
        // Less than two line heights leaves room for the tooltip's margins but not for a second
        // line.
        EXPECT_LT(shown->height(), 2 * shown->fontMetrics().lineSpacing());
        EXPECT_LE(shown->width(), screen->availableGeometry().width());
        QToolTip::hideText();
    }
    EXPECT_TRUE(addressTooltip(QString()).isEmpty());
}

}  // namespace
}  // namespace tavelin::panel

/*
 * Runs one table of texts, each at widths around its own advance, through `fitText` and then
 * through a label in a real layout, with `expectFitted` judging both. A last test changes only the
 * font and expects the label to measure again.
 */
#include "ui/app/common/elided_label.h"

#include <cmath>

#include <QAccessible>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavelin::common {
namespace {

const QChar ellipsis(0x2026);

// `what` names the row in a failure's trace; `utf8` is decoded before use.
struct Text {
    const char* what;
    const char* utf8;
};
// The rows of one and two characters reach the hand-made cut, since Qt's eliding returns such
// short texts whole even when they do not fit.
const Text texts[] = {
    {"short", "hello"},
    {"host", "duckduckgo.com"},
    {"one character", "W"},
    {"two characters", "ab"},
    {"long", "A page title that goes on and on, far longer than any header leaves it room for"},
    {"wide glyphs", "\u6f22\u5b57\u306e\u30da\u30fc\u30b8\u30bf\u30a4\u30c8\u30eb"},
    {"right to left", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05d5\u05d1\u05e8\u05d5\u05db\u05d9\u05dd"},
    {"emoji sequence", "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB"},
    {"line break", "first line\nsecond"},
};

QString oneLine(QString text)
{
    // Enough for this table, where "\n" is the only line break used.
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// Widths around the text's own advance and far from it, from nothing up.
std::vector<int> widthsAround(qreal advance)
{
    // For an advance of 41.3 `exact` is 42, so the widths are 0, 1, 5, 21, 41, 42, 43 and 342: 41
    // must cut the text and 42 must show it whole.
    const int exact = int(std::ceil(advance));
    std::vector<int> widths{0, 1, 5, exact / 2, exact - 1, exact, exact + 1, exact + 300};
    return widths;
}

// Whole exactly when the advance fits; otherwise a prefix with its ellipsis
// (or nothing) that fits itself.
void expectFitted(const QString& full, const QString& shown, const QFontMetricsF& metrics, qreal width)
{
    const QString line = oneLine(full);
    const qreal advance = metrics.horizontalAdvance(line);
    SCOPED_TRACE(QStringLiteral("width %1, advance %2, shown \"%3\"").arg(width).arg(advance).arg(shown).toStdString());
    if (advance <= width) {
        EXPECT_EQ(shown, line);
        return;
    }
    EXPECT_NE(shown, line);
    EXPECT_LE(metrics.horizontalAdvance(shown), width);
    // Nothing is a proper answer where even the ellipsis is too wide, so the ending is checked
    // only on a text that has one.
    if (shown.isEmpty())
        return;
    EXPECT_TRUE(shown.endsWith(ellipsis));
    // The ellipsis is a single UTF-16 unit, so chopping one leaves just the kept prefix.
    EXPECT_TRUE(line.startsWith(shown.chopped(1)));
}

TEST(ElidedLabel, FitTextShowsTheWholeTextExactlyWhenItsAdvanceFits)
{
    for (const int size : {9, 13, 22}) {
        QFont font;
        font.setPixelSize(size);
        const QFontMetricsF metrics(font);
        for (const Text& text : texts) {
            SCOPED_TRACE(std::string(text.what) + " at " + std::to_string(size) + " px");
            const QString full = QString::fromUtf8(text.utf8);
            const qreal advance = lineAdvance(full, font);
            // The two sides get different input only in the "line break" row, where lineAdvance
            // has to measure the newline as a space.
            EXPECT_DOUBLE_EQ(advance, metrics.horizontalAdvance(oneLine(full)));
            for (const int width : widthsAround(advance))
                expectFitted(full, fitText(full, font, width), metrics, width);
            // The unrounded advance itself is room enough.
            EXPECT_EQ(fitText(full, font, advance), oneLine(full));
        }
    }
}

TEST(ElidedLabel, ALabelFitsItsTextToEveryWidthItIsGiven)
{
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new ElidedLabel;
    row->addWidget(label);
    // The stretch takes the spare width, so the label gets its size hint and is not widened across
    // the row, where a hint that is too small would go unnoticed.
    row->addStretch(1);
    QFont font = label->font();
    font.setPointSize(13);
    label->setFont(font);
    window.resize(600, 40);
    window.show();
    for (const Text& text : texts) {
        SCOPED_TRACE(text.what);
        const QString full = QString::fromUtf8(text.utf8);
        label->setFullText(full);
        EXPECT_EQ(label->fullText(), full);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // Made for the label as its paint device, as the label's own measuring does, so both work
        // from the same numbers.
        const QFontMetricsF metrics(label->font(), label);
        const qreal advance = metrics.horizontalAdvance(oneLine(full));
        // Its size hint holds the whole text: a layout that gives it the hint shows it whole.
        EXPECT_GE(label->sizeHint().width(), advance);
        EXPECT_EQ(label->minimumSizeHint().width(), 0);
        for (const int width : widthsAround(advance)) {
            label->setFixedWidth(width);
            // Layout requests are posted events and the test runs no event loop, so the layout is
            // run by hand.
            window.layout()->activate();
            // Fatal, because the check after it judges the shown text against this width.
            ASSERT_EQ(label->width(), width);
            expectFitted(full, label->text(), metrics, width);
        }
        // A label laid out at its own hint, as a row with room to spare gives it.
        label->setMinimumWidth(0);
        // setFixedWidth set both limits; with the maximum lifted too, the size hint decides the
        // width again.
        label->setMaximumWidth(QWIDGETSIZE_MAX);
        window.layout()->activate();
        EXPECT_EQ(label->text(), oneLine(full));
        // Assistive technology reads the whole text, cut or not.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), full);
    }
}

TEST(ElidedLabel, ANewFontMeasuresTheTextAgain)
{
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* label = new ElidedLabel;
    row->addWidget(label);
    row->addStretch(1);
    window.resize(800, 60);
    label->setFullText(QStringLiteral("Thanks"));
    window.show();
    const int before = label->sizeHint().width();
    QFont larger = label->font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    // The text is not set again after this, so a wider hint can come only from the label's
    // handling of the font change.
    label->setFont(larger);
    window.layout()->activate();
    // Twice the point size should give about twice the width; asking for more than one and a half
    // times (over 60 for a hint of 40) leaves room for rounding and font hinting.
    EXPECT_GT(label->sizeHint().width(), before + before / 2);
    EXPECT_EQ(label->text(), QStringLiteral("Thanks"));
}

}  // namespace
}  // namespace tavelin::common

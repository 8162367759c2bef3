// The find bar's own behaviour, without a page: what it shows of a state and
// what its keys and buttons ask for.

#include "ui/app/shell/find_bar.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"

namespace tavelin::shell {
namespace {

// Records what the bar asks for as lines in one shared list, so a test checks the order across the
// four callbacks as well as their arguments. Nothing answers the calls: a state reaches the bar
// only when a test passes one to show.
class FindBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bar.onQueryChange = [this](const QString& query) { calls << "query " + query; };
        bar.onNext = [this] { calls << QStringLiteral("next"); };
        bar.onPrevious = [this] { calls << QStringLiteral("previous"); };
        bar.onClose = [this] { calls << QStringLiteral("close"); };
        bar.resize(800, FindBar::barHeight);
        // The overload without a state makes the widget visible; the bar still holds no FindState,
        // so a test starts from what the constructor set up.
        bar.QWidget::show();
    }

    FindBar bar;
    QStringList calls;
};

TEST_F(FindBarTest, ShowsTheStateAndKeepsTheFieldWhileTyping)
{
    EXPECT_EQ(bar.height(), 36);
    EXPECT_EQ(bar.field().placeholderText(), QStringLiteral("Find in Page"));
    EXPECT_EQ(bar.field().accessibleName(), QStringLiteral("Find in page"));
    EXPECT_EQ(bar.previousButton().toolTip(), QStringLiteral("Previous match (Ctrl+Shift+G)"));
    EXPECT_EQ(bar.nextButton().toolTip(), QStringLiteral("Next match (Ctrl+G)"));
    EXPECT_EQ(bar.previousButton().accessibleName(), QStringLiteral("Previous match"));
    // The icon is checked through the symbol name kept as a property of the button, so no pixels
    // are compared.
    EXPECT_EQ(bar.nextButton().property(common::symbolProperty).toString(), QStringLiteral("chevron.right"));
    EXPECT_EQ(bar.previousButton().property(common::symbolProperty).toString(), QStringLiteral("chevron.left"));
    EXPECT_EQ(bar.status().textFormat(), Qt::PlainText);
    EXPECT_FALSE(bar.previousButton().isEnabled());
    EXPECT_FALSE(bar.nextButton().isEnabled());

    // With a count of 3 and a 1-based active match of 2, the status reads "2 of 3".
    FindState state{.isVisible = true, .query = "apple", .matchCount = 3, .activeMatch = 2, .isFinal = true};
    bar.show(state);
    EXPECT_EQ(bar.field().text(), QStringLiteral("apple"));
    EXPECT_EQ(bar.status().text(), QStringLiteral("2 of 3"));
    EXPECT_TRUE(bar.previousButton().isEnabled());
    EXPECT_TRUE(bar.nextButton().isEnabled());

    // The same text again leaves the caret where the user put it.
    bar.field().setCursorPosition(2);
    bar.show(state);
    // QLineEdit::setText moves the cursor to the end, here 5, so a position of 2 shows that the
    // text was not set again.
    EXPECT_EQ(bar.field().cursorPosition(), 2);

    // The default state has an empty query and no count, which must undo all that "apple" left
    // behind.
    bar.show(FindState{.isVisible = true});
    EXPECT_EQ(bar.field().text(), QString());
    EXPECT_EQ(bar.status().text(), QString());
    EXPECT_FALSE(bar.nextButton().isEnabled());
}

TEST_F(FindBarTest, KeysAndButtonsAskForSteps)
{
    // One key event per character, hence two query calls: "query a", then "query ab".
    QTest::keyClicks(&bar.field(), QStringLiteral("ab"));
    QTest::keyClick(&bar.field(), Qt::Key_Return);
    QTest::keyClick(&bar.field(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(&bar.field(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(&bar.field(), Qt::Key_Escape);
    // The callbacks only record, so no state has come back for "ab". This one enables the buttons;
    // disabled, they would ignore the clicks below.
    bar.show(FindState{.isVisible = true, .query = "ab"});
    QTest::mouseClick(&bar.previousButton(), Qt::LeftButton);
    QTest::mouseClick(&bar.nextButton(), Qt::LeftButton);
    QTest::mouseClick(&bar.doneButton(), Qt::LeftButton);
    // Text set by show is no keystroke.
    bar.show(FindState{.isVisible = true, .query = "other"});
    // The first "close" comes from Escape and the last from Done. A "query other" at the end would
    // mean that show reported its own text as typing.
    EXPECT_EQ(calls,
              (QStringList{"query a", "query ab", "next", "previous", "next", "close", "previous", "next", "close"}));
}

}  // namespace
}  // namespace tavelin::shell

/*
 * Checks, on a shown window with simulated keys, that Tab passes over what cannot be seen and that
 * accessibility clients do not find it. The fixture builds a covered view, the view over it and a
 * pane of no width; the tests walk the focus, compare policies or query interfaces. Two of them
 * then uncover the view and widen the pane, to show that both come back.
 */
#include "ui/app/common/out_of_sight.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tavelin::common {
namespace {

// A window whose Tab walk skips what nobody sees, as the browser window's.
class Window final : public QWidget {
protected:
    bool focusNextPrevChild(bool next) override
    {
        // The call is qualified because an unqualified one would come back into this override
        // without end.
        return focusNextPrevInSight(*this, next, [this](bool forward) { return QWidget::focusNextPrevChild(forward); });
    }
};

// With no parent given, the field gets one when a layout takes it, so the window ends up owning
// it.
QLineEdit* field(const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

// first; a stack of a covered view (a field, and a compound whose proxy came
// first) under the shown one (top); a pane of no width (squeezed); last.
class OutOfSightTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto* column = new QVBoxLayout(&window);
        column->addWidget(field("first", nullptr));
        auto* stack = new QWidget;
        stack->setFixedHeight(60);
        // Marked before anything queries it, since Qt would keep a plain interface made earlier.
        readInSight(*stack, QAccessible::Client);
        under = new QWidget(stack);
        under->setObjectName(QStringLiteral("under"));
        // The stack has no layout, so both views get the same rectangle by hand; the one made
        // later lies on top.
        under->setGeometry(0, 0, 300, 60);
        new QVBoxLayout(under);
        under->layout()->addWidget(field("hidden", nullptr));
        inner = field("inner", nullptr);
        under->layout()->addWidget(inner);
        outer = new QWidget;
        outer->setObjectName(QStringLiteral("outer"));
        outer->setFocusPolicy(Qt::StrongFocus);
        outer->setFocusProxy(inner);
        // Differs from outer's StrongFocus, so policies restored in the wrong order leave
        // StrongFocus here and fail the policy test.
        inner->setFocusPolicy(Qt::ClickFocus);
        under->layout()->addWidget(outer);
        over = new QWidget(stack);
        over->setGeometry(0, 0, 300, 60);
        new QVBoxLayout(over);
        over->layout()->addWidget(field("top", nullptr));
        setCovered(*under, true);
        column->addWidget(stack);
        pane = new QWidget;
        readInSight(*pane, QAccessible::Client);
        new QVBoxLayout(pane);
        pane->layout()->addWidget(field("squeezed", nullptr));
        // No width, yet still shown: isHidden stays false, so the area check alone must catch it.
        pane->setFixedWidth(0);
        column->addWidget(pane);
        column->addWidget(field("last", nullptr));
        window.resize(300, 240);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        this->stack = stack;
    }

    // The names of the widgets Tab (or Shift+Tab) reaches from `start`, until
    // it comes back there.
    std::vector<std::string> walk(const char* start, bool forward)
    {
        window.findChild<QWidget*>(QLatin1String(start))->setFocus(Qt::TabFocusReason);
        std::vector<std::string> seen;
        // Ends the walk even if focus never returns to the start; seven widgets here take focus,
        // fewer than the twelve steps.
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
            const QString name = QApplication::focusWidget()->objectName();
            seen.push_back(name.toStdString());
            if (name == QLatin1String(start))
                break;
        }
        return seen;
    }

    Window window;
    QWidget* stack = nullptr;
    QWidget* under = nullptr;
    QWidget* over = nullptr;
    QWidget* pane = nullptr;
    QLineEdit* inner = nullptr;
    QWidget* outer = nullptr;
};

TEST_F(OutOfSightTest, TabVisitsOnlyWhatIsSeenBothWays)
{
    // The fields hidden and inner sit in the covered view and squeezed in the pane, which leaves
    // three stops; the start is recorded last, as the walk comes round.
    EXPECT_EQ(walk("first", true), (std::vector<std::string>{"top", "last", "first"}));
    EXPECT_EQ(walk("first", false), (std::vector<std::string>{"last", "top", "first"}));
    // Uncovered and widened, they are reached again.
    setCovered(*under, false);
    // outOfSight reads the mark and not the stacking order, so raising is not what brings the
    // fields back.
    under->raise();
    pane->setFixedWidth(300);
    // Layout requests are posted events, so they are handled before the walk reads any sizes.
    QCoreApplication::processEvents();
    const std::vector<std::string> all = walk("first", true);
    for (const char* name : {"hidden", "squeezed"})
        EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
}

TEST_F(OutOfSightTest, EveryFocusPolicyIsBackAfterTheWalk)
{
    std::vector<std::pair<QWidget*, Qt::FocusPolicy>> before;
    for (QWidget* widget : window.findChildren<QWidget*>())
        before.emplace_back(widget, widget->focusPolicy());
    walk("first", true);
    walk("last", false);
    for (const auto& [widget, policy] : before)
        EXPECT_EQ(widget->focusPolicy(), policy) << widget->objectName().toStdString();
    EXPECT_EQ(inner->focusPolicy(), Qt::ClickFocus) << "a proxy keeps its own policy";
}

TEST_F(OutOfSightTest, AssistiveTechnologyFindsNothingOutOfSight)
{
    QAccessibleInterface* stackFace = QAccessible::queryAccessibleInterface(stack);
    ASSERT_NE(stackFace, nullptr);
    ASSERT_EQ(stackFace->childCount(), 1) << "the covered view is no child";
    EXPECT_EQ(stackFace->child(0)->object(), over);
    EXPECT_EQ(stackFace->indexOfChild(stackFace->child(0)), 0);
    // The covered view can still be queried by itself; its parent just does not list it.
    EXPECT_EQ(stackFace->indexOfChild(QAccessible::queryAccessibleInterface(under)), -1);
    EXPECT_FALSE(stackFace->state().invisible);

    QAccessibleInterface* paneFace = QAccessible::queryAccessibleInterface(pane);
    ASSERT_NE(paneFace, nullptr);
    EXPECT_TRUE(paneFace->state().invisible) << "a pane of no width is not showing";
    EXPECT_FALSE(paneFace->state().focusable);
    EXPECT_EQ(paneFace->childCount(), 0);

    // The same interfaces follow the widgets.
    setCovered(*under, false);
    pane->setFixedWidth(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(stackFace->childCount(), 2);
    EXPECT_FALSE(paneFace->state().invisible);
    EXPECT_EQ(paneFace->childCount(), 1);
}

}  // namespace
}  // namespace tavelin::common

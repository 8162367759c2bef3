// The library windows' list: its keys, and which rows an action applies to
// (the clicked row while its menu or double click is handled, else the
// selection in display order).

#include "ui/app/library/keyed_outline_view.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tavelin::library {
namespace {

// Turns rows into their texts, keeping the order, so that expectations compare order as well as
// content and a failure prints names.
std::vector<std::string> names(const QModelIndexList& rows)
{
    std::vector<std::string> out;
    for (const QModelIndex& row : rows)
        out.push_back(row.data().toString().toStdString());
    return out;
}

// A shown, fully expanded outline that reads a, b, b1, b2, c, d from top to bottom. The callbacks
// append to `events`, so a test sees both which ones ran and in what order.
class KeyedOutlineViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a", "b", "c", "d"})
            model.appendRow(new QStandardItem(QString::fromLatin1(name)));
        // "b" holds two children.
        model.item(1)->appendRow(new QStandardItem(QStringLiteral("b1")));
        model.item(1)->appendRow(new QStandardItem(QStringLiteral("b2")));
        view.setModel(&model);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
        view.expandAll();
        view.onOpen = [&] { events.push_back("open"); };
        view.onDelete = [&] { events.push_back("delete"); };
        // Asks for the applicable rows from inside the callback, the one time the clicked row is
        // set. front() needs at least one row, which holds as long as the double click lands on a
        // row.
        view.onDoubleClick = [&] { events.push_back("double " + names(view.applicableRows()).front()); };
        view.resize(300, 300);
        view.show();
        // Positions taken from visualRect() and hit tests need a laid-out window. A fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // Goes straight to the selection model, adding the rows one at a time in the order given, so a
    // test controls the order of selection and no mouse or key handling interferes.
    void select(const std::vector<QModelIndex>& rows)
    {
        view.selectionModel()->clearSelection();
        for (const QModelIndex& row : rows)
            view.selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // `child` counts within the top-level row `top`: row(1) is "b" and row(1, 1) is "b2".
    QModelIndex row(int top, int child = -1) const
    {
        const QModelIndex parent = model.index(top, 0);
        return child < 0 ? parent : model.index(child, 0, parent);
    }

    // Declared before the view, so it is destroyed after the view that uses it.
    QStandardItemModel model;
    KeyedOutlineView view;
    std::vector<std::string> events;
};

TEST_F(KeyedOutlineViewTest, ReturnAndEnterOpenBackspaceAndDeleteDelete)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> events;
    };
    // The last two keys expect no event: they must pass through to the tree view without calling a
    // callback.
    const Case cases[] = {
        {Qt::Key_Return, Qt::NoModifier, {"open"}},
        {Qt::Key_Enter, Qt::KeypadModifier, {"open"}},
        {Qt::Key_Backspace, Qt::NoModifier, {"delete"}},
        {Qt::Key_Delete, Qt::NoModifier, {"delete"}},
        {Qt::Key_Down, Qt::NoModifier, {}},
        {Qt::Key_A, Qt::NoModifier, {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(QKeySequence(each.key).toString().toStdString());
        events.clear();
        // Puts the current row back to "a" and selects it, so that a case does not start from
        // where the Down case left off, and Down takes the ordinary path for an existing
        // selection.
        view.setCurrentIndex(row(0));
        QTest::keyClick(&view, each.key, each.modifiers);
        EXPECT_EQ(events, each.events);
    }
    // Other keys still move the current row.
    view.setCurrentIndex(row(0));
    QTest::keyClick(&view, Qt::Key_Down);
    EXPECT_EQ(view.currentIndex(), row(1));
}

TEST_F(KeyedOutlineViewTest, DownWithNothingSelectedSelectsTheFirstRow)
{
    for (const bool currentOnFirst : {false, true}) {
        SCOPED_TRACE(currentOnFirst ? "the current row on the first" : "no current row");
        // clear() drops the current row as well as the selection, unlike clearSelection(). The
        // second pass then sets a current row with NoUpdate, which leaves it unselected; from
        // there an ordinary move down would select "b", not "a".
        view.selectionModel()->clear();
        if (currentOnFirst)
            view.selectionModel()->setCurrentIndex(row(0), QItemSelectionModel::NoUpdate);
        QTest::keyClick(&view, Qt::Key_Down);
        EXPECT_EQ(names(view.selectedRowsInOrder()), std::vector<std::string>{"a"});
        QTest::keyClick(&view, Qt::Key_Delete);
        EXPECT_EQ(events.back(), "delete");
    }
}

TEST_F(KeyedOutlineViewTest, TheReturnThatEndsARenameOnlyEndsIt)
{
    model.item(0)->setEditable(true);
    view.setCurrentIndex(row(0));
    view.edit(row(0));
    auto* field = view.findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("renamed"));
    // Sent to the editor and not to the view: the view must see it only as the key that ended the
    // edit.
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();  // the commit is queued
    EXPECT_EQ(model.item(0)->text(), QStringLiteral("renamed"));
    EXPECT_TRUE(events.empty()) << events.front();
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(events, std::vector<std::string>{"open"}) << "Return opens once the rename is over";
}

TEST_F(KeyedOutlineViewTest, TheSelectionAppliesInDisplayOrderNotTheOrderItWasMade)
{
    // Selected as d, b2, a, b. By their rows from the top level down these are [3], [1, 1], [0]
    // and [1], which sort to [0], [1], [1, 1], [3]: a parent comes just before its children.
    select({row(3), row(1, 1), row(0), row(1)});
    EXPECT_EQ(names(view.applicableRows()), (std::vector<std::string>{"a", "b", "b2", "d"}));
    EXPECT_FALSE(view.clickedRow().isValid());
}

TEST_F(KeyedOutlineViewTest, ARightClickOutsideTheSelectionAppliesToThatRowAloneWhileItsMenuIsOpen)
{
    QMenu menu;
    QAction* item = menu.addAction(QStringLiteral("Delete"));
    std::vector<std::string> shown;
    std::vector<std::string> triggered;
    // Looks at the rows at both moments that matter: when the window would enable its items, and
    // when the chosen item acts.
    QObject::connect(&menu, &QMenu::aboutToShow, [&] { shown = names(view.applicableRows()); });
    QObject::connect(item, &QAction::triggered, [&] { triggered = names(view.applicableRows()); });
    view.setRowMenu(&menu);

    struct Case {
        QModelIndex clicked;
        std::vector<std::string> applies;
    };
    const Case cases[] = {
        {row(2), {"c"}},              // outside the selection: that row alone
        {row(3), {"a", "d"}},         // inside: the whole selection
        {QModelIndex(), {"a", "d"}},  // below the rows: the selection
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.clicked.isValid() ? each.clicked.data().toString().toStdString() : "nothing");
        select({row(3), row(0)});
        shown.clear();
        triggered.clear();
        // The menu runs its own loop: choose its item from inside it.
        QTimer::singleShot(0, &menu, [&] {
            // trigger() runs the action but leaves the menu open; close() is what ends the menu's
            // loop and lets sendEvent() below return.
            item->trigger();
            menu.close();
        });
        // Six rows do not fill the 300 pixel high view, so a point just above its bottom edge hits
        // no row and leaves the clicked row invalid.
        const QPoint at = each.clicked.isValid() ? view.visualRect(each.clicked).center()
                                                 : QPoint(10, view.viewport()->height() - 5);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(view.viewport(), &event);
        EXPECT_EQ(shown, each.applies);
        EXPECT_EQ(triggered, each.applies);
        EXPECT_FALSE(view.clickedRow().isValid()) << "the clicked row ends with its menu";
        EXPECT_EQ(names(view.applicableRows()), (std::vector<std::string>{"a", "d"}));
    }
}

TEST_F(KeyedOutlineViewTest, ADoubleClickAppliesToTheRowUnderThePointer)
{
    select({row(0)});
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(row(3)).center());
    // The first double click moved the selection to "d", so "a" is selected afresh.
    select({row(0)});
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(row(0)).center());
    EXPECT_EQ(events, (std::vector<std::string>{"double d", "double a"}));
    EXPECT_FALSE(view.clickedRow().isValid());
}

}  // namespace
}  // namespace tavelin::library

// The sidebar over a real tab model with scripted page views, in a plain
// top-level window on the offscreen platform.

#include "ui/app/shell/sidebar/sidebar_view_controller.h"

#include <set>

#include <QAbstractAnimation>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/shell/sidebar/activity_dot.h"
#include "ui/app/shell/sidebar/pinned_grid.h"
#include "ui/app/shell/sidebar/sidebar_model.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"
#include "ui/app/tabs/tab_chat.h"
#include "ui/app/updates/app_updater.h"
#include "ui/app/updates/update_notice_view.h"
#include "ui/app/updates/update_test_support.h"

namespace tavelin::shell {
namespace {

using tabs::Tab;
using tabs::test::runUntil;
using tabs::test::settle;

// The fixture stands in for the window: it forwards the tab manager's three notifications to the
// sidebar, so a test changes the manager and then reads the outline or the grid. `sidebar` stays
// null until makeSidebar() runs, and tabs opened before that are picked up when the sidebar is
// built.
class SidebarTest : public tabs::test::ModelTest {
protected:
    ~SidebarTest() override
    {
        // The pointer is cleared before the window deletes the sidebar, so a notification arriving
        // during teardown finds null. Doing it here also means that `sent`, `tornOff` and the base
        // class's manager, which the sidebar borrows, still exist while the widgets go.
        sidebar = nullptr;
        window.reset();
    }

    // The sidebar of a window `width` wide, shown.
    void makeSidebar(bool primary = true, int width = 260, bool reduceMotion = false,
                     updates::AppUpdater* updater = nullptr)
    {
        // A second call in one test replaces the window and with it the previous sidebar; the
        // manager and its tabs carry over.
        window = std::make_unique<QWidget>();
        window->resize(width, 700);
        auto* layout = new QVBoxLayout(window.get());
        // Without margins the sidebar fills the window, so a window width given by a test is the
        // sidebar's width as well.
        layout->setContentsMargins(0, 0, 0, 0);
        SidebarViewController::Host host;
        host.motion = panel::Motion(reduceMotion);
        host.updater = updater;
        // "New Tab" really opens a page, so a test can follow the new row's selection; "New Chat"
        // is recorded and opens nothing.
        host.sendAction = [this](MenuAction action) {
            sent.push_back(action);
            if (action == MenuAction::newTab)
                openPage("about:start");
        };
        // The window owns the sidebar as its child; the fixture keeps a plain pointer. The two
        // seconds bound each favicon request.
        sidebar = new SidebarViewController(manager(), primary, std::move(host), window.get(),
                                            std::chrono::milliseconds(2000));
        // The id is stored, not the tab, so a recorded entry can still be compared after its tab
        // has closed.
        sidebar->onTearOff = [this](Tab& tab, QPoint point) { tornOff.emplace_back(tab.id(), point); };
        layout->addWidget(sidebar);
        window->show();
        // Row rectangles and mouse events need a laid out, exposed window. A failed ASSERT leaves
        // just this helper, not the calling test, and it is why the helper returns void.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // In each of these three overrides the base class handles the notification first and the
    // sidebar follows, as it would in a window.
    void tabManagerDidActivate(tabs::TabManager& m, Tab* tab) override
    {
        ModelTest::tabManagerDidActivate(m, tab);
        if (sidebar)
            sidebar->selectActive();
    }
    void tabManagerDidChangeTabs(tabs::TabManager& m) override
    {
        ModelTest::tabManagerDidChangeTabs(m);
        if (sidebar)
            sidebar->reloadTabs();
    }
    void tabManagerDidUpdate(tabs::TabManager& m, Tab& tab) override
    {
        ModelTest::tabManagerDidUpdate(m, tab);
        if (sidebar)
            sidebar->update(tab);
    }

    // Both accessors dereference `sidebar`, so makeSidebar() has to come first.
    SidebarOutlineView& outline() const { return sidebar->outlineView(); }
    SidebarModel& model() const { return sidebar->model(); }

    // Opens a chat in the background unless told otherwise, so the active page stays active. The
    // title is written straight into the stub, which notifies nobody; tabDidUpdate() is what makes
    // an existing sidebar show it.
    Tab& chat(const QString& prompt, bool activate = false)
    {
        Tab& tab = manager().openAgentTab(activate);
        tabs::test::stubChat(tab).title = prompt;
        manager().tabDidUpdate(tab);
        return tab;
    }

    // The title arrives through the page view's delegate, the way a page reports it, so the
    // ordinary update path is exercised.
    void setTitle(Tab& tab, const QString& title) { view(tab).delegate()->pageDidChangeTitle(title); }

    // The visible rows as "kind:title", sections as their title alone.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> shown;
        // The walk starts at the model's first row but steps with the view's indexBelow(), so the
        // children of a folded section are left out. An empty model gives an invalid first index
        // and an empty list.
        for (QModelIndex index = model().index(0, 0); index.isValid(); index = outline().indexBelow(index)) {
            const auto kind = static_cast<OutlineRow::Kind>(index.data(SidebarModel::kindRole).toInt());
            const std::string title = index.data(Qt::DisplayRole).toString().toStdString();
            // The prefix tells rows of equal text apart: "Tabs" is a section, "+New Tab" an action
            // row and "-A" a tab or chat.
            shown.push_back(kind == OutlineRow::Kind::section  ? title
                            : kind == OutlineRow::Kind::action ? "+" + title
                                                               : "-" + title);
        }
        return shown;
    }

    // The index is invalid for a tab without a row, such as an open pinned one. Indexes go stale
    // when the rows are rebuilt, so tests ask again instead of keeping them.
    QModelIndex rowOf(const Tab& tab) const { return model().indexOf(tab); }
    // The action row is child 0 of its section, so tabs and chats start at child 1.
    QModelIndex actionRow(SidebarSectionKind kind) const { return model().index(0, 0, model().sectionIndex(kind)); }
    // The point is in viewport coordinates; mouse events that use it must be sent to the viewport,
    // not to the outline itself.
    QPoint centre(const QModelIndex& index) const { return outline().visualRect(index).center(); }

    // An empty result means that the outline has no selection, which is the expected state while a
    // pinned tab is active.
    std::vector<std::string> selectedTitles() const
    {
        std::vector<std::string> titles;
        for (const QModelIndex& index : outline().selectionModel()->selectedRows())
            titles.push_back(index.data(Qt::DisplayRole).toString().toStdString());
        return titles;
    }

    // Owns every widget of the test, the sidebar included.
    std::unique_ptr<QWidget> window;
    // Borrowed from `window`; to be cleared whenever the window is reset without a new sidebar.
    SidebarViewController* sidebar = nullptr;
    // The commands of the action rows in the order they were sent.
    std::vector<MenuAction> sent;
    // One entry for each call of onTearOff: the tab's id and the global point of release.
    std::vector<std::pair<tabs::TabID, QPoint>> tornOff;
};

// The strip is A, the chat, B, yet the rows come grouped by section; within a section they keep
// the strip's order.
TEST_F(SidebarTest, ThePrimaryListsChatsThenTabsAndASecondaryOnlyTabs)
{
    Tab& a = openPage("https://a.test/");
    setTitle(a, "A");
    chat("Plan a trip");
    Tab& b = openPage("https://b.test/", false);
    setTitle(b, "B");
    makeSidebar(true);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Chats", "+New Chat", "-Plan a trip", "Tabs", "+New Tab", "-A", "-B"}));
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"A"});

    // Moves B in front of A; the notification alone has to reorder the rows.
    manager().move(b, &a);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Chats", "+New Chat", "-Plan a trip", "Tabs", "+New Tab", "-B", "-A"}));

    // A new sidebar over the same manager must show the current strip, B before A, without any
    // further change. The chat is still open but has no row in a secondary window.
    window.reset();
    sidebar = nullptr;
    makeSidebar(false);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Tabs", "+New Tab", "-B", "-A"}));
    EXPECT_EQ(outline().accessibleName(), QStringLiteral("Chats and tabs"));
    // Only tab rows can be selected or dragged.
    EXPECT_FALSE(model().flags(model().sectionIndex(SidebarSectionKind::tabs)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(model().flags(actionRow(SidebarSectionKind::tabs)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model().flags(rowOf(a)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model().flags(rowOf(a)) & Qt::ItemIsDragEnabled);
    // The fixed heights, 26 for a section and 28 for an action or tab row, are part of the layout
    // that hit testing relies on.
    EXPECT_EQ(outline().visualRect(model().sectionIndex(SidebarSectionKind::tabs)).height(), 26);
    EXPECT_EQ(outline().visualRect(actionRow(SidebarSectionKind::tabs)).height(), 28);
    EXPECT_EQ(outline().visualRect(rowOf(a)).height(), 28);
}

// The notice and the outline share the space below: the outline reaches the bottom edge while
// there is no update, gives up the notice's height while there is one, and takes it back
// afterwards.
TEST_F(SidebarTest, TheUpdateNoticeTakesTheBottomOnlyWhileThereIsOne)
{
    auto scripted = std::make_unique<updates::test::ScriptedFramework>();
    // The updater takes ownership of the framework, so a reference is kept to drive it later. It
    // is valid as long as the updater lives.
    updates::test::ScriptedFramework& framework = *scripted;
    updates::AppUpdater updater({.framework = std::move(scripted), .entries = {}, .isActive = [] { return true; }});
    makeSidebar(true, 260, false, &updater);
    updates::UpdateNoticeView* notice = sidebar->updateNotice();
    ASSERT_NE(notice, nullptr);
    // geometry() is relative to the outline's parent, so the point is mapped into the sidebar
    // before it is compared. QRect's bottom is the last pixel row inside, so a sidebar 700 high
    // has its bottom at 699.
    const auto outlineBottom = [&] {
        return outline().parentWidget()->mapTo(sidebar, outline().geometry().bottomLeft()).y();
    };
    // Layout work is posted to the event loop; the positions are read after it has run.
    settle();
    EXPECT_TRUE(notice->isHidden());
    EXPECT_EQ(outlineBottom(), sidebar->height() - 1);

    // Plays the framework's side of a found update; the notice is expected to follow the updater
    // with no call on the sidebar.
    framework.driver->willShowUpdate(false, updates::UpdateItem(QStringLiteral("2.0")),
                                     updates::UserUpdateState(updates::UserUpdateState::Stage::notDownloaded));
    settle();
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->button().text(), QStringLiteral("Update Available"));
    EXPECT_EQ(notice->geometry().bottom(), sidebar->height() - 1);
    // bottom() is inclusive, so the notice begins one pixel below it: neither a gap nor an
    // overlap.
    EXPECT_EQ(outlineBottom() + 1, notice->geometry().top());

    // The end of the update's handling hides the notice again, and the outline must regain the
    // room.
    framework.driver->willEndUpdateHandling();
    settle();
    EXPECT_TRUE(notice->isHidden());
    EXPECT_EQ(outlineBottom(), sidebar->height() - 1);
}

// An open pinned tab stays in the strip but moves from the outline to the grid, so the selection
// has to move between the two views as well.
TEST_F(SidebarTest, APinsOpenTabHasNoRowAndItsTileIsSelectedWhileActive)
{
    Tab& a = openPage("https://a.test/");
    setTitle(a, "A");
    Tab& b = openPage("https://b.test/", false);
    setTitle(b, "B");
    Tab& c = openPage("https://c.test/", false);
    setTitle(c, "C");
    makeSidebar();
    // B is pinned while A is active: its row goes, a tile appears, and the tile is not selected.
    manager().pin(b, std::nullopt);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Chats", "+New Chat", "Tabs", "+New Tab", "-A", "-C"}));
    ASSERT_EQ(sidebar->grid().tiles().size(), 1u);
    EXPECT_FALSE(sidebar->grid().tiles()[0]->selected());

    // The active tab has no row now, so A's old selection has to be cleared and the tile marked
    // instead.
    manager().activate(b);
    EXPECT_TRUE(selectedTitles().empty());
    EXPECT_TRUE(sidebar->grid().tiles()[0]->selected());
    EXPECT_EQ(sidebar->grid().tiles()[0]->accessibleName(), QStringLiteral("Pinned: B"));

    // Pinning did not change B's place in the strip, so its row returns between A and C, and being
    // active it is selected at once.
    manager().unpin(*manager().pins()[0]);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Chats", "+New Chat", "Tabs", "+New Tab", "-A", "-B", "-C"}));
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"B"});
    EXPECT_TRUE(sidebar->grid().tiles().empty());
}

// Each tab has the title "A", so any difference between the rows comes from the tab's state: who
// opened it, whether an agent works in it, whether it is loading, and whether it is a chat.
TEST_F(SidebarTest, CellsCarryWhatTheTabShows)
{
    makeSidebar();
    Tab& plain = openPage("https://plain.test/");
    setTitle(plain, "A");
    // The third argument names the agent that opened the tab. That gives the marker; the dot needs
    // activity as well, which the next tab has.
    Tab& agents = openPage("https://agent.test/", false, "agent-1");
    setTitle(agents, "A");
    Tab& working = openPage("https://working.test/", false, "agent-1");
    setTitle(working, "A");
    manager().setActivity(working, QStringLiteral("agent-1"));
    Tab& loading = openPage("https://loading.test/", false);
    setTitle(loading, "A");
    // The first argument reports loading. The icon of a loading tab is faded to 0.45 instead of
    // being replaced.
    view(loading).delegate()->pageDidChangeLoading(true, false, false);
    Tab& idleChat = chat("A");
    Tab& runningChat = chat("A");
    // Setting the stub's flag notifies nobody, so the sidebar is told directly.
    tabs::test::stubChat(runningChat).running = true;
    sidebar->update(runningChat);

    // One tab with what its row must show: the accessible label, the icon's symbol and opacity,
    // the agent marker and the activity dot.
    struct Case {
        const char* name;
        Tab* tab;
        const char* label;
        const char* symbol;
        double opacity;
        bool marker;
        bool dot;
    } const cases[] = {
        {"plain", &plain, "A", "globe", 1, false, false},
        {"an agent's tab", &agents, "A, opened by agent", "globe", 1, true, false},
        {"an agent works there", &working, "A, opened by agent, agent working here", "globe", 1, true, true},
        {"loading", &loading, "A", "globe", 0.45, false, false},
        {"a chat", &idleChat, "Chat: A", "bubble.left", 1, false, false},
        {"a running chat", &runningChat, "Chat: A, working", "bubble.left", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QModelIndex row = rowOf(*c.tab);
        ASSERT_TRUE(row.isValid());
        // The visible text stays the bare title; the state is spelled out in the accessible text
        // alone.
        EXPECT_EQ(row.data(Qt::DisplayRole).toString(), QStringLiteral("A"));
        EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), QString::fromUtf8(c.label));
        EXPECT_EQ(row.data(SidebarModel::symbolRole).toString(), QString::fromUtf8(c.symbol));
        EXPECT_DOUBLE_EQ(row.data(SidebarModel::iconOpacityRole).toDouble(), c.opacity);
        EXPECT_EQ(outline().cellState(row).markerShown, c.marker);
        // A row without work may have no dot at all or a hidden one, and both count as not shown.
        ActivityDot* dot = outline().dotAt(row);
        EXPECT_EQ(dot && dot->isVisible(), c.dot);
    }

    // The dot goes with the work.
    manager().setActivity(working, std::nullopt);
    // The dot's widget is kept and merely hidden when the work ends, so the pointer is expected to
    // be there still.
    ASSERT_NE(outline().dotAt(rowOf(working)), nullptr);
    EXPECT_FALSE(outline().dotAt(rowOf(working))->isVisible());

    // A pin whose site is closed: half transparent, and said so.
    manager().pin(plain, std::nullopt);
    // Closing a pinned tab ends its page but keeps the pin, so the tile remains. `plain` must not
    // be used after this line.
    manager().close(plain);
    ASSERT_EQ(sidebar->grid().tiles().size(), 1u);
    const PinTile& tile = *sidebar->grid().tiles()[0];
    EXPECT_EQ(tile.accessibleName(), QStringLiteral("Pinned: A, closed"));
    EXPECT_DOUBLE_EQ(tile.iconOpacity(), 0.5);
}

// Each pass builds a new window over the same manager. With reduced motion the dot must still be
// visible, just without its animation.
TEST_F(SidebarTest, TheDotPulsesOnlyWithMotionOn)
{
    for (const bool reduceMotion : {true, false}) {
        SCOPED_TRACE(reduceMotion);
        makeSidebar(true, 260, reduceMotion);
        Tab& tab = openPage("https://a.test/", true, "agent-1");
        manager().setActivity(tab, QStringLiteral("agent-1"));
        ActivityDot* dot = outline().dotAt(rowOf(tab));
        ASSERT_NE(dot, nullptr);
        EXPECT_TRUE(dot->isVisible());
        // The animation runs exactly when motion is not reduced: stopped in the first pass,
        // running in the second.
        EXPECT_EQ(dot->pulse().state() == QAbstractAnimation::Running, !reduceMotion);
        // Checked before the event loop gets time to advance the animation, so full opacity is
        // expected in both passes.
        EXPECT_EQ(dot->opacity(), 1.0);
        // Ends the work, so the tab of the first pass shows no visible dot in the second pass's
        // sidebar.
        manager().setActivity(tab, std::nullopt);
    }
}

// The click goes through the manager: the tab is activated, and the selection follows from the
// notification.
TEST_F(SidebarTest, AClickOnARowActivatesItsTab)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    makeSidebar();
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, centre(rowOf(b)));
    EXPECT_EQ(manager().activeTab(), &b);
    EXPECT_EQ(events.back(), "activate https://b.test/");
    // No title was ever reported for this page, so its row shows the host of its address.
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"b.test"});
    // A click on a section or an action row selects nothing.
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {},
                      centre(model().sectionIndex(SidebarSectionKind::chats)));
    // The section may fold, but the active tab and the selected row stay as they were.
    EXPECT_EQ(manager().activeTab(), &b);
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"b.test"});
    (void)a;
}

// The rows are Chats, New Chat, First chat, Tabs, New Tab, a, b, with a active at the start. Up
// from a has to pass two rows that cannot be selected to reach the chat, and each step activates
// the tab it lands on.
TEST_F(SidebarTest, UpAndDownStepOverSectionsAndActionRows)
{
    Tab& c1 = chat("First chat");
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    makeSidebar();
    outline().setFocus();
    struct Step {
        Qt::Key key;
        Tab* active;
    } const steps[] = {
        {Qt::Key_Down, &b},                     // the last row
        {Qt::Key_Down, &b},                     // stays: nothing below
        {Qt::Key_Up, &a},   {Qt::Key_Up, &c1},  // over "New Tab" and "Tabs"
        {Qt::Key_Up, &c1},                      // stays: "New Chat" and "Chats" above
        {Qt::Key_Down, &a},
    };
    // The steps build on each other: every key starts from the tab that the previous one left
    // active.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.active->displayTitle().toStdString());
        QTest::keyClick(&outline(), step.key);
        EXPECT_EQ(manager().activeTab(), step.active);
    }
}

// A click on an action row sends a command and nothing more; what happens next is up to the host.
TEST_F(SidebarTest, TheActionRowsSendTheirCommands)
{
    openPage("https://a.test/");
    makeSidebar();
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, centre(actionRow(SidebarSectionKind::tabs)));
    // The fixture's host answers by opening about:start, which becomes active, so the new tab's
    // row is selected and not the action row.
    ASSERT_EQ(sent, std::vector<MenuAction>{MenuAction::newTab});
    EXPECT_EQ(manager().activeTab()->url, QStringLiteral("about:start"));
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"about:start"});
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, centre(actionRow(SidebarSectionKind::chats)));
    // "New Chat" is the second entry, which shows that each section's action row sends its own
    // command.
    EXPECT_EQ(sent, (std::vector<MenuAction>{MenuAction::newTab, MenuAction::newAgentTab}));
}

// A screen reader reads the shown rows by name and works each through its
// one action, which does what a click on that row does whichever section
// the row is in.
TEST_F(SidebarTest, EachRowsAccessibleActionWorksThatRow)
{
    Tab& first = chat("First chat");
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    makeSidebar();
    // The interface is asked for once and used throughout; its children have to follow the rows as
    // they change.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&outline());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->role(), QAccessible::Tree);
    const auto names = [&] {
        std::vector<std::string> shown;
        // The tree is flat for assistive technology: sections, action rows and tabs are all direct
        // children, in the order shown, and a chat is read with its "Chat: " prefix.
        for (int i = 0; i < tree->childCount(); ++i)
            shown.push_back(tree->child(i)->text(QAccessible::Name).toStdString());
        return shown;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Chats", "New Chat", "Chat: First chat", "Tabs", "New Tab", "a.test",
                                                 "b.test"}));
    // Finds a child by its name and checks on the way that indexOfChild() is the inverse of
    // child(): the child fetched at place i must report i. Gives null when no shown row has that
    // name.
    const auto rowNamed = [&](const std::string& name) -> QAccessibleInterface* {
        for (int i = 0; i < tree->childCount(); ++i)
            if (tree->child(i)->text(QAccessible::Name).toStdString() == name) {
                EXPECT_EQ(tree->indexOfChild(tree->child(i)), i);
                return tree->child(i);
            }
        return nullptr;
    };
    // Works a row as a screen reader does, through the press action, which must be the only one
    // offered. A failed ASSERT leaves just this lambda.
    const auto press = [&](const std::string& name) {
        QAccessibleInterface* row = rowNamed(name);
        ASSERT_NE(row, nullptr) << name;
        ASSERT_NE(row->actionInterface(), nullptr);
        ASSERT_EQ(row->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    };
    // The last rows first: their numbers inside their section differ most from their place in the tree.
    const std::pair<const char*, Tab*> tabRows[] = {{"b.test", &b}, {"Chat: First chat", &first}, {"a.test", &a}};
    // b.test is child 6 of the tree but row 2 of its section, a.test is 5 and 1, and the chat is 2
    // and 1. Taking one number for the other would press a different row.
    for (const auto& [name, tab] : tabRows) {
        SCOPED_TRACE(name);
        press(name);
        EXPECT_EQ(manager().activeTab(), tab);
        ASSERT_NE(rowNamed(name), nullptr);
        EXPECT_TRUE(rowNamed(name)->state().selected);
    }
    // The host opens a page for the first press and none for the second; the record of both shows
    // that each press reached its own row.
    press("New Tab");
    press("New Chat");
    EXPECT_EQ(sent, (std::vector<MenuAction>{MenuAction::newTab, MenuAction::newAgentTab}));
    // Pressing a section folds it as a click would, so "Tabs" moves from place 3 of the original
    // list up to place 1.
    press("Chats");
    EXPECT_EQ(names().front(), "Chats");
    EXPECT_EQ(names().at(1), "Tabs") << "the folded section's rows are not shown";
    EXPECT_TRUE(tree->child(0)->state().collapsed);
}

// A collapsed sidebar (no width) is still shown, but its rows are out of
// reach: none to assistive technology, no focus to Tab.
TEST_F(SidebarTest, ACollapsedSidebarsRowsAreOutOfReach)
{
    openPage("https://a.test/");
    makeSidebar();
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&outline());
    ASSERT_NE(tree, nullptr);
    // Kept to compare with the count after the sidebar is widened again: the same rows have to
    // come back.
    const int rows = tree->childCount();
    ASSERT_GT(rows, 0);
    EXPECT_EQ(outline().focusPolicy(), Qt::StrongFocus);

    sidebar->setFixedWidth(0);
    // The new width reaches the outline through the layout, so the test waits for it.
    ASSERT_TRUE(runUntil([&] { return outline().width() == 0; }));
    // Qt still calls the outline visible at zero width, so visibility cannot decide whether its
    // rows are reachable; the width has to.
    EXPECT_TRUE(outline().isVisible());
    EXPECT_EQ(tree->childCount(), 0);
    EXPECT_EQ(outline().focusPolicy(), Qt::NoFocus);

    sidebar->setFixedWidth(240);
    ASSERT_TRUE(runUntil([&] { return outline().width() > 0; }));
    // Both effects are undone with the width: the rows are exposed again and the Tab key can reach
    // the outline.
    EXPECT_EQ(tree->childCount(), rows);
    EXPECT_EQ(outline().focusPolicy(), Qt::StrongFocus);
}

// Pressing on one row and releasing on another must close neither, as with an ordinary button.
TEST_F(SidebarTest, AMiddleClickClosesOnlyWhenPressedAndReleasedOnOneRow)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    Tab& c = openPage("https://c.test/", false);
    makeSidebar();
    QWidget* viewport = outline().viewport();
    QTest::mousePress(viewport, Qt::MiddleButton, {}, centre(rowOf(a)));
    QTest::mouseRelease(viewport, Qt::MiddleButton, {}, centre(rowOf(b)));
    EXPECT_EQ(manager().tabs().size(), 3u);
    QTest::mousePress(viewport, Qt::MiddleButton, {}, centre(rowOf(c)));
    // Released near the viewport's lower edge, below the last row, so the release hits no row at
    // all.
    QTest::mouseRelease(viewport, Qt::MiddleButton, {}, QPoint(20, viewport->height() - 2));
    EXPECT_EQ(manager().tabs().size(), 3u);
    // A complete middle click on a section has no tab to close and leaves the strip alone.
    QTest::mouseClick(viewport, Qt::MiddleButton, {}, centre(model().sectionIndex(SidebarSectionKind::tabs)));
    EXPECT_EQ(manager().tabs().size(), 3u);

    // Pressed and released on b, which is not active: b closes and a stays active.
    QTest::mouseClick(viewport, Qt::MiddleButton, {}, centre(rowOf(b)));
    EXPECT_EQ(strip(), (std::vector<std::string>{"https://a.test/", "https://c.test/"}));
    EXPECT_EQ(manager().activeTab(), &a);
}

// The menus are built and their actions triggered without being popped up, which keeps the event
// loop out of it.
TEST_F(SidebarTest, ContextMenusOfRowsAndTiles)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    Tab& talk = chat("Talk");
    makeSidebar();
    // Null, the answer for a row without a menu, gives an empty list.
    const auto titles = [](const QMenu* menu) {
        std::vector<std::string> shown;
        if (menu)
            for (const QAction* action : menu->actions())
                shown.push_back(action->text().toStdString());
        return shown;
    };
    // Triggers the action with exactly this text; when there is none, nothing happens and the
    // checks that follow fail.
    const auto choose = [](QMenu& menu, const char* title) {
        for (QAction* action : menu.actions())
            if (action->text() == QLatin1String(title))
                action->trigger();
    };
    EXPECT_EQ(outline().menuForItem(model().sectionIndex(SidebarSectionKind::tabs)), nullptr);
    EXPECT_EQ(outline().menuForItem(actionRow(SidebarSectionKind::chats)), nullptr);
    // This menu is kept until the end of the test, while pinning and closing change the rows
    // around its chat.
    std::unique_ptr<QMenu> chatMenu = outline().menuForItem(rowOf(talk));
    EXPECT_EQ(titles(chatMenu.get()), std::vector<std::string>{"Close Chat"});

    std::unique_ptr<QMenu> pageMenu = outline().menuForItem(rowOf(b));
    ASSERT_EQ(titles(pageMenu.get()), (std::vector<std::string>{"Pin Tab", "Close Tab"}));
    choose(*pageMenu, "Pin Tab");
    ASSERT_EQ(manager().pins().size(), 1u);
    // The menu acted on b, the row it was made for, and not on the active tab.
    EXPECT_EQ(manager().pins()[0]->tab.get(), &b);
    EXPECT_FALSE(rowOf(b).isValid());

    // The pin is open, so its tile offers closing as well as unpinning.
    std::unique_ptr<QMenu> tileMenu = sidebar->grid().menuForPin(sidebar->grid().tiles()[0]->item());
    ASSERT_EQ(titles(tileMenu.get()), (std::vector<std::string>{"Unpin Tab", "Close Tab"}));
    // Closing from the tile takes b out of the strip and leaves the pin in place, so the tile can
    // be asked for a menu again.
    choose(*tileMenu, "Close Tab");
    EXPECT_EQ(strip(), (std::vector<std::string>{"https://a.test/", "chat"}));
    tileMenu = sidebar->grid().menuForPin(sidebar->grid().tiles()[0]->item());
    // With its site closed there is nothing left to close, and unpinning is all that is offered.
    ASSERT_EQ(titles(tileMenu.get()), std::vector<std::string>{"Unpin Tab"});
    choose(*tileMenu, "Unpin Tab");
    EXPECT_TRUE(manager().pins().empty());
    EXPECT_TRUE(sidebar->grid().tiles().empty());

    // The menu was made before the rows changed several times and must still close its own chat.
    choose(*chatMenu, "Close Chat");
    EXPECT_EQ(strip(), std::vector<std::string>{"https://a.test/"});
    std::unique_ptr<QMenu> lastMenu = outline().menuForItem(rowOf(a));
    // Closing the last tab is allowed and leaves the manager empty.
    choose(*lastMenu, "Close Tab");
    EXPECT_TRUE(manager().tabs().empty());
}

TEST_F(SidebarTest, ARightClickPopsUpTheRowsMenuSelectingNothingAndNoneOnASection)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    makeSidebar();
    // The outline pops its menu up by itself and returns nothing, so the menu is looked for among
    // the application's top-level widgets. Null when none is showing.
    const auto shownMenu = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
                return menu;
        return static_cast<QMenu*>(nullptr);
    };
    const auto rightClick = [&](const QModelIndex& index) {
        const QPoint at = centre(index);
        // The context menu event is made by hand with both positions: the local one finds the row,
        // the global one places the menu.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, outline().viewport()->mapToGlobal(at));
        QApplication::sendEvent(outline().viewport(), &event);
    };
    rightClick(model().sectionIndex(SidebarSectionKind::tabs));
    EXPECT_EQ(shownMenu(), nullptr);
    rightClick(rowOf(a));
    QMenu* menu = shownMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Pin Tab"));
    // The guarded pointer turns null when the menu is destroyed, which shows that a closed menu is
    // not left behind.
    const QPointer<QMenu> closing(menu);
    menu->close();
    ASSERT_TRUE(tabs::test::runUntil([&] { return closing.isNull(); })) << "deleted once closed";

    // The press before a right click on another row selects nothing; the
    // menu still acts on the row under the pointer.
    QTest::mousePress(outline().viewport(), Qt::RightButton, {}, centre(rowOf(b)));
    QTest::mouseRelease(outline().viewport(), Qt::RightButton, {}, centre(rowOf(b)));
    EXPECT_EQ(manager().activeTab(), &a);
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"a.test"});
    rightClick(rowOf(b));
    menu = shownMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(manager().activeTab(), &a);
    // Action 1 is "Close Tab". It has to close b, the row under the pointer, although a is the
    // active and selected one.
    menu->actions()[1]->trigger();
    EXPECT_EQ(strip(), std::vector<std::string>{"https://a.test/"});
    EXPECT_EQ(manager().activeTab(), &a);
}

TEST_F(SidebarTest, TheCloseButtonShowsOnTheSelectedRowAndUnderThePointer)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    Tab& c = openPage("https://c.test/", false);
    makeSidebar();
    QWidget* viewport = outline().viewport();
    // Parks the pointer below the rows first, so that no row is hovered and a's button is there
    // because a is selected.
    QTest::mouseMove(viewport, QPoint(20, viewport->height() - 2));
    EXPECT_TRUE(outline().cellState(rowOf(a)).closeButtonShown);
    EXPECT_FALSE(outline().cellState(rowOf(b)).closeButtonShown);

    QTest::mouseMove(viewport, centre(rowOf(b)));
    EXPECT_TRUE(outline().cellState(rowOf(b)).hovered);
    EXPECT_TRUE(outline().cellState(rowOf(b)).closeButtonShown);
    // Hovering adds a button to b and does not take the one on the selected row away.
    EXPECT_TRUE(outline().cellState(rowOf(a)).closeButtonShown);
    EXPECT_FALSE(outline().cellState(rowOf(c)).closeButtonShown);

    // Rows made anew under a still pointer know it is there.
    openPage("https://d.test/", false);
    EXPECT_TRUE(outline().cellState(rowOf(b)).closeButtonShown);
    EXPECT_FALSE(outline().cellState(rowOf(c)).closeButtonShown);

    // Its click closes that tab, not the selected one.
    const QRect button = outline().cellState(rowOf(b)).closeButton;
    ASSERT_TRUE(outline().visualRect(rowOf(b)).contains(button));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, button.center());
    EXPECT_EQ(strip(), (std::vector<std::string>{"https://a.test/", "https://c.test/", "https://d.test/"}));
    // The click on the button must not count as a click on the row, which would have activated b.
    EXPECT_EQ(manager().activeTab(), &a);

    // After b closed, c moved up to its place under the pointer. Leaving the rows must clear the
    // hover, so c shows no button.
    QTest::mouseMove(viewport, QPoint(20, viewport->height() - 2));
    EXPECT_FALSE(outline().hoveredIndex().isValid());
    EXPECT_FALSE(outline().cellState(rowOf(c)).closeButtonShown);
}

TEST_F(SidebarTest, AFoldedSectionStaysFoldedUntilOneOfItsTabsIsActivated)
{
    // The chat is the active tab, so folding Tabs hides no selected row.
    Tab& talk = chat("Talk", true);
    Tab& a = openPage("https://a.test/", false);
    makeSidebar();
    const QModelIndex tabsSection = model().sectionIndex(SidebarSectionKind::tabs);
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, centre(tabsSection));
    EXPECT_FALSE(outline().isExpanded(tabsSection));
    // The fold is recorded by section kind, which survives a rebuild of the rows; a model index
    // would not.
    EXPECT_EQ(sidebar->collapsed(), std::set<SidebarSectionKind>{SidebarSectionKind::tabs});

    // A background tab rebuilds the rows. The section must stay folded with the new tab hidden in
    // it, and its index is asked for again.
    Tab& b = openPage("https://b.test/", false);
    EXPECT_FALSE(outline().isExpanded(model().sectionIndex(SidebarSectionKind::tabs)));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Chats", "+New Chat", "-Talk", "Tabs"}));
    EXPECT_EQ(manager().activeTab(), &talk);

    // Activating a hidden tab unfolds its section and forgets the fold, so that the selected row
    // can be seen.
    manager().activate(b);
    EXPECT_TRUE(outline().isExpanded(model().sectionIndex(SidebarSectionKind::tabs)));
    EXPECT_TRUE(sidebar->collapsed().empty());
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"b.test"});
    // Activates a tab of the other section and rebuilds the rows once more: the unfolding was
    // permanent, and Tabs must not fold again.
    manager().activate(talk);
    openPage("https://c.test/", false);
    EXPECT_TRUE(outline().isExpanded(model().sectionIndex(SidebarSectionKind::tabs)));
    (void)a;
}

TEST_F(SidebarTest, AHiddenSidebarScrollsToTheActiveRowWhenShown)
{
    // Sixty rows of 28 pixels make 1680, far more than the 700 of the window, so the first and the
    // last row cannot both be in view.
    for (int i = 0; i < 60; ++i)
        openPage("https://t" + std::to_string(i) + ".test/", false);
    makeSidebar();
    Tab& first = *manager().tabs().front();
    Tab& last = *manager().tabs().back();
    manager().activate(last);
    // Where the last row lies when it is activated in a visible sidebar; the hidden case is
    // measured against this.
    const QRect scrolled = outline().visualRect(rowOf(last));
    ASSERT_GT(scrolled.top(), 0);
    // Scrolls back to the top, so that the later match cannot come from a position left over.
    manager().activate(first);
    ASSERT_NE(outline().visualRect(rowOf(last)), scrolled);

    sidebar->hide();
    manager().activate(last);
    // The selection is made at once even while hidden; it is the scrolling that has to be made up
    // for on showing.
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"t59.test"});
    sidebar->show();
    EXPECT_EQ(outline().visualRect(rowOf(last)), scrolled) << "where it would be had the sidebar been shown";
}

// The band lines up with the navigation bar beside it, so its height is compared with that bar's
// constant and not with a number.
TEST_F(SidebarTest, TheBandIsAsHighAsTheNavigationBarWithItsButtonAtTheLeadingEdge)
{
    makeSidebar();
    EXPECT_EQ(sidebar->band().height(), NavigationBar::minimumHeight);
    EXPECT_EQ(sidebar->band().geometry().top(), 0);
    const QToolButton& button = sidebar->sidebarButton();
    EXPECT_EQ(button.x(), 8);
    EXPECT_EQ(button.geometry().center().y(), sidebar->band().rect().center().y());
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Sidebar"));
    // The button carries its icon's name as a property, which can be compared without looking at
    // pixels.
    EXPECT_EQ(button.property(common::symbolProperty).toString(), QStringLiteral("sidebar.left"));
    // Without pins the grid takes no room and the outline starts under the band.
    EXPECT_EQ(sidebar->grid().height(), 0);
    EXPECT_EQ(outline().geometry().top(), NavigationBar::minimumHeight);
    EXPECT_EQ(outline().geometry().bottom(), sidebar->rect().bottom());
}

TEST_F(SidebarTest, TheGridSpansTheSidebarAndShowsItsDropZoneWhileAPageTabIsDragged)
{
    Tab& a = openPage("https://a.test/");
    Tab& talk = chat("Talk");
    makeSidebar();
    // The widths agree with four tiles in a row sharing what is left after 38 pixels: (210 - 38) /
    // 4 = 43, (238 - 38) / 4 = 50 and (320 - 38) / 4 = 70.5. The last one shows that fractions are
    // kept.
    for (const auto& [width, tile] : {std::pair{210, 43.0}, std::pair{238, 50.0}, std::pair{320, 70.5}}) {
        SCOPED_TRACE(width);
        window->resize(width, 700);
        settle();
        EXPECT_EQ(sidebar->grid().width(), width);
        EXPECT_DOUBLE_EQ(sidebar->grid().slot(0).width(), tile);
    }
    EXPECT_EQ(sidebar->grid().height(), 0);
    // Asking for the drag data is what starts a drag. A chat is noted as the dragged tab, but the
    // grid stays closed because chats cannot be pinned.
    ASSERT_TRUE(outline().dragDataFor(rowOf(talk)));
    EXPECT_EQ(sidebar->grid().height(), 0);
    EXPECT_EQ(sidebar->draggingTab().get(), &talk);
    // Ends the chat's drag as a completed move, so the next drag starts from a clean state.
    sidebar->endTabDrag(Qt::MoveAction, window->geometry().center());

    const std::unique_ptr<QMimeData> data = outline().dragDataFor(rowOf(a));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->formats(), QStringList{QString::fromLatin1(tabDragFormat)});
    // The payload is the tab's id in decimal digits under the sidebar's own format, with no text
    // or address that another program could take.
    EXPECT_EQ(data->data(QLatin1String(tabDragFormat)), QByteArray::number(a.id()));
    // With no pins the grid has no height and could not be dropped on, so it opens a zone 52 high
    // for the time of the drag.
    EXPECT_EQ(sidebar->grid().height(), 52);
    sidebar->endTabDrag(Qt::MoveAction, window->geometry().center());
    // Ending the drag closes the zone again and forgets the tab, whatever became of the drop.
    EXPECT_EQ(sidebar->grid().height(), 0);
    EXPECT_FALSE(sidebar->draggingTab());

    // Five pins need a second row of four, which adds 46 to the 52 of the first: 98.
    for (int i = 0; i < 5; ++i)
        manager().pin(openPage("https://pin" + std::to_string(i) + ".test/", false), std::nullopt);
    EXPECT_EQ(sidebar->grid().height(), 98);
    const std::vector<PinTile*> tiles = sidebar->grid().tiles();
    // With unchanged pins the tiles are reused: the same widgets, compared by pointer, and not
    // equal copies.
    sidebar->reloadGrid();
    EXPECT_EQ(sidebar->grid().tiles(), tiles);
}

TEST_F(SidebarTest, ATabDragEndingOutsideEveryWindowTearsTheTabOff)
{
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    makeSidebar();
    QWidget other;
    // A second window of the application, clear of the first, so that a point inside it belongs to
    // that window alone.
    other.setGeometry(window->geometry().right() + 50, window->geometry().top(), 200, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // Lies to the right of and below the second window, outside both.
    const QPoint desktop(other.geometry().right() + 100, other.geometry().bottom() + 100);
    // How a drag ends: the action the drop reported, the global point of release, and whether the
    // tab must be torn off. Only an ignored drop outside both windows does that.
    struct Case {
        const char* name;
        Qt::DropAction action;
        QPoint point;
        bool tornOff;
    } const cases[] = {
        {"over this window", Qt::IgnoreAction, window->geometry().center(), false},
        {"over another window of the application", Qt::IgnoreAction, other.geometry().center(), false},
        {"dropped somewhere", Qt::MoveAction, desktop, false},
        {"over the desktop", Qt::IgnoreAction, desktop, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tornOff.clear();
        // Starts a new drag in every pass, since endTabDrag() forgets the tab. The data itself is
        // dropped at once; the sidebar keeps its own note of the tab.
        ASSERT_TRUE(outline().dragDataFor(rowOf(b)));
        sidebar->endTabDrag(c.action, c.point);
        EXPECT_EQ(tornOff.size(), c.tornOff ? 1u : 0u);
        if (c.tornOff && !tornOff.empty()) {
            EXPECT_EQ(tornOff[0].first, b.id());
            // The point is passed on unchanged in global coordinates, so the receiver can place a
            // window there.
            EXPECT_EQ(tornOff[0].second, c.point);
        }
        EXPECT_FALSE(sidebar->draggingTab());
    }

    // A minimised window is not there to drop on.
    other.showMinimized();
    tornOff.clear();
    ASSERT_TRUE(outline().dragDataFor(rowOf(b)));
    // The point still lies within the minimised window's geometry, so a check of rectangles alone
    // would wrongly keep the tab.
    sidebar->endTabDrag(Qt::IgnoreAction, other.geometry().center());
    EXPECT_EQ(tornOff.size(), 1u);

    // A tab closed while it was dragged stays where it went.
    tornOff.clear();
    ASSERT_TRUE(outline().dragDataFor(rowOf(b)));
    // The sidebar holds the dragged tab weakly, so closing it during the drag leaves nothing to
    // tear off.
    manager().close(b);
    sidebar->endTabDrag(Qt::IgnoreAction, desktop);
    EXPECT_TRUE(tornOff.empty());
    (void)a;
}

// A 16 by 16 PNG of one colour, made in memory. Any pixel of the decoded icon then tells which
// image was loaded.
std::string pngBytes(QColor colour)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Adds an HTTP server, so favicons are fetched by real requests and the server's log tells how
// many were made.
class SidebarFaviconTest : public SidebarTest {
protected:
    void SetUp() override
    {
        auto started = tavelin::test::FixtureServer::start();
        // Checked before it is dereferenced; a failed start ends the setup with the server's own
        // message.
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
    }

    QString url(std::string_view path) const { return QString::fromStdString(server->url(path)); }
    // Counts the requests for one path, repeated ones included, which is how a second fetch of the
    // same icon would show.
    std::size_t requestsFor(std::string_view path) const
    {
        std::size_t count = 0;
        for (const auto& request : server->requests())
            count += request.path == path;
        return count;
    }
    // Reports the address as a page would. With a sidebar in place, this is what makes it ask for
    // the icon.
    void showIcon(Tab& tab, const QString& icon) { view(tab).delegate()->pageDidChangeFaviconURL(icon); }

    std::unique_ptr<tavelin::test::FixtureServer> server;
};

TEST_F(SidebarFaviconTest, TwoTabsWithOneIconMakeOneRequestAndBothRowsChange)
{
    server->route("/icon.png", {.status = 200, .content_type = "image/png", .body = pngBytes(Qt::red)});
    Tab& a = openPage("https://a.test/");
    Tab& b = openPage("https://b.test/", false);
    Tab& c = openPage("https://c.test/", false);
    makeSidebar();
    // The third tab is pinned, so the same icon has to reach a tile as well as two rows.
    manager().pin(c, std::nullopt);
    showIcon(a, url("/icon.png"));
    showIcon(b, url("/icon.png"));
    showIcon(c, url("/icon.png"));
    EXPECT_EQ(rowOf(a).data(SidebarModel::symbolRole).toString(), QStringLiteral("globe"));
    // Waits for b alone: a's row is checked afterwards without waiting, since one answer must
    // serve both.
    ASSERT_TRUE(tabs::test::runUntil([&] { return rowOf(b).data(SidebarModel::faviconRole).isValid(); }));
    for (Tab* tab : {&a, &b}) {
        const QModelIndex row = rowOf(*tab);
        EXPECT_EQ(row.data(SidebarModel::faviconRole).value<QImage>().pixelColor(8, 8), QColor(Qt::red));
        // An image and a symbol exclude each other: once the favicon is there, the symbol is
        // empty.
        EXPECT_TRUE(row.data(SidebarModel::symbolRole).toString().isEmpty());
    }
    ASSERT_EQ(sidebar->grid().tiles().size(), 1u);
    EXPECT_FALSE(sidebar->grid().tiles()[0]->item().favicon.isNull());
    // Rebuilding the rows asks for each icon again; the count below must stay at one, so the
    // loader has to answer from what it holds.
    sidebar->reloadTabs();
    settle();
    EXPECT_EQ(requestsFor("/icon.png"), 1u);
}

TEST_F(SidebarFaviconTest, IconsThatFailAreNeverAskedForAgainAndDataAddressesNever)
{
    // The endless body is far past the size limit and would still decode.
    tavelin::test::FixtureResponse endless{
        .status = 200, .content_type = "image/png", .body = pngBytes(Qt::blue) + std::string(8 << 20, 'x')};
    // 8 MiB in slices of 64 KiB is 128 slices with a millisecond between them, so the body arrives
    // gradually and can be cut off on the way.
    endless.slice_bytes = 64 * 1024;
    endless.slice_interval = std::chrono::milliseconds(1);
    // The body is a perfectly good image, so it is the status alone that must make this one fail.
    server->route("/missing.png", {.status = 404, .content_type = "image/png", .body = pngBytes(Qt::red)});
    // The opposite case: the status is fine, but the body does not decode as an image.
    server->route("/page.html", {.status = 200, .body = "<p>no image</p>"});
    server->route("/endless.png", std::move(endless));
    struct Case {
        const char* path;  // null: a data address
    } const cases[] = {{"/missing.png"}, {"/page.html"}, {"/endless.png"}, {nullptr}};
    makeSidebar();
    std::vector<Tab*> tabs;
    for (const Case& c : cases) {
        Tab& tab = openPage("https://a.test/", false);
        // The data address holds a valid image too, so a row that stays on the globe shows that
        // such addresses are not loaded.
        showIcon(tab, c.path ? url(c.path)
                             : QStringLiteral("data:image/png;base64,") +
                                   QByteArray::fromStdString(pngBytes(Qt::red)).toBase64());
        tabs.push_back(&tab);
    }
    // The last case is left out of the wait: a data address is never tried and so never counts as
    // failed.
    ASSERT_TRUE(tabs::test::runUntil([&] {
        return std::all_of(std::begin(cases), std::end(cases) - 1,
                           [&](const Case& c) { return sidebar->favicons().hasFailed(url(c.path)); });
    }));
    // Both ways of asking again are used, the rebuild and the update of each single tab, and
    // neither may start a new request.
    sidebar->reloadTabs();
    for (Tab* tab : tabs)
        sidebar->update(*tab);
    settle();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path ? cases[i].path : "data");
        EXPECT_EQ(rowOf(*tabs[i]).data(SidebarModel::symbolRole).toString(), QStringLiteral("globe"));
        EXPECT_FALSE(sidebar->favicons().isLoading(*tabs[i]->faviconURL));
        if (cases[i].path)
            EXPECT_EQ(requestsFor(cases[i].path), 1u);
        else
            EXPECT_FALSE(sidebar->favicons().hasFailed(*tabs[i]->faviconURL));
    }
    // One request for each of the three paths and no others.
    EXPECT_EQ(server->requests().size(), 3u);
}

// Where the dragged data comes from: a tab of this outline, a pin of this grid, a tab whose drag
// began in some other object, or raw bytes under the tab format.
enum class Source { tab, pin, otherOutline, text };
// Where the pointer is released. The halves matter because the upper or left one inserts before
// the row or tile, the lower or right one after it.
enum class Where { upperHalf, lowerHalf, onNewTab, onNewChat, belowRows, grid, gridRightHalf, belowTiles };

// One drop: what is dragged (a tab by its url or chat title, a pin by its
// index, or text under the tab format), where it lands, and the strip and
// pins after it, or none when it is refused and nothing moves.
struct DropCase {
    // Also becomes part of the test's name, so it has to stay unique after its punctuation is
    // replaced.
    const char* name;
    Source source;
    // Read according to `source`: an address or chat title, a pin's index in digits, or the
    // payload itself.
    const char* what;
    const char* row;  // the row or tile dropped on
    Where where;
    // A drop that is taken but changes the pins alone still lists the strip, equal to `untouched`;
    // leaving it empty means refused.
    std::optional<std::vector<std::string>> strip;
    // Defaults to the pins as set up, so cases that do not touch the grid need not name them.
    std::vector<std::string> pins{"https://p.test/", "https://q.test/"};
};

// GoogleTest prints a parameter with this operator; without it a failure would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const DropCase& c)
{
    return out << c.name;
}

// The strip after SetUp(). The open pin p keeps its place in it, and q is missing because its site
// is closed.
const std::vector<std::string> untouched{
    "https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/", "Talk", "Other"};

// The window: pages a, b, c, a pinned open p, a pinned closed q, chats
// "Talk" and "Other".
class SidebarDropTest : public SidebarTest, public ::testing::WithParamInterface<DropCase> {
protected:
    void SetUp() override
    {
        for (const char* url :
             {"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/", "https://q.test/"})
            openPage(url, std::string(url) == "https://a.test/");
        chat("Talk");
        chat("Other");
        // At 238 pixels a tile is exactly 50 wide, which keeps the points in its left and right
        // halves clear of its middle.
        makeSidebar(true, 238);
        manager().pin(*find("https://p.test/"), std::nullopt);
        manager().pin(*find("https://q.test/"), std::nullopt);
        // Closed after it was pinned, so the pin stays without a tab.
        manager().close(*find("https://q.test/"));
        // A table case makes sense only from this state; a failed ASSERT in SetUp() keeps the test
        // body from running.
        ASSERT_EQ(order(), untouched);
        ASSERT_EQ(sidebar->grid().tiles().size(), 2u);
    }

    // Looks a tab up by what a case calls it: a chat by its first prompt, a page by its address.
    // Null when it is not in the strip, so a case has to name a tab that is open.
    Tab* find(const std::string& name)
    {
        for (const auto& t : manager().tabs())
            if ((t->chat() ? t->chat()->firstPrompt().value_or(QString()) : t->url).toStdString() == name)
                return t.get();
        return nullptr;
    }

    // The strip, chats by their titles.
    std::vector<std::string> order()
    {
        std::vector<std::string> names;
        for (const auto& t : manager().tabs())
            names.push_back((t->chat() ? t->chat()->firstPrompt().value_or(QString()) : t->url).toStdString());
        return names;
    }

    // The pins' addresses in grid order, those of closed sites included.
    std::vector<std::string> pins()
    {
        std::vector<std::string> urls;
        for (const auto& pin : manager().pins())
            urls.push_back(pin->url.toStdString());
        return urls;
    }

    // Sends enter, move and drop at `point` of `target`; true when the drop was taken.
    static bool dropAt(QWidget& target, QPoint point, const QMimeData& data)
    {
        // The events go out in the order a real drag delivers them, since a widget may prepare on
        // entering what it needs for the move and the drop.
        QDragEnterEvent enter(point, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &enter);
        QDragMoveEvent move(point, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &move);
        // Taking the move is not enough: the proposed action must still be a move, because a drop
        // here never copies.
        const bool movable = move.isAccepted() && move.dropAction() == Qt::MoveAction;
        QDropEvent drop(QPointF(point), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Sent even when the move was refused, so the drop handler has to refuse on its own.
        QApplication::sendEvent(&target, &drop);
        // The two answers must agree, or the pointer would promise a drop that is then refused, or
        // the other way round.
        EXPECT_EQ(movable, drop.isAccepted());
        return drop.isAccepted();
    }
};

TEST_P(SidebarDropTest, MovesOrRefusesAndMovesNothing)
{
    const DropCase& c = GetParam();
    // Stands for another window's outline: what matters is that the data's source is not this
    // sidebar's outline.
    QObject foreignOutline;
    std::unique_ptr<QMimeData> data;
    switch (c.source) {
    case Source::tab:
        data = tabDragData(outline(), find(c.what)->id());
        break;
    case Source::pin:
        data = pinDragData(sidebar->grid(), std::stoi(c.what));
        break;
    case Source::otherOutline:
        // The id is a valid one of this very manager, so the source alone is the reason to refuse.
        data = tabDragData(foreignOutline, find(c.what)->id());
        break;
    case Source::text:
        // Here the source is right and the payload wrong: "1e3" is not a plain run of digits, and
        // 999999 belongs to no tab.
        data = std::make_unique<SidebarDragData>(outline(), tabDragFormat, QByteArray(c.what));
        break;
    }
    // The outline's viewport receives the drop unless the case aims at the grid.
    QWidget* target = outline().viewport();
    QPoint point;
    switch (c.where) {
    case Where::upperHalf:
    case Where::lowerHalf: {
        const QRect row = outline().visualRect(rowOf(*find(c.row)));
        // Three pixels inside the row's edge, well away from the middle of a row 28 high.
        point = QPoint(row.center().x(), c.where == Where::upperHalf ? row.top() + 3 : row.bottom() - 3);
        break;
    }
    case Where::onNewTab:
        point = centre(actionRow(SidebarSectionKind::tabs));
        break;
    case Where::onNewChat:
        point = centre(actionRow(SidebarSectionKind::chats));
        break;
    case Where::belowRows:
        // Near the lower edge of the viewport, where no row lies; such a drop goes to the end of
        // the strip.
        point = QPoint(40, target->height() - 4);
        break;
    case Where::grid:
    case Where::gridRightHalf:
    case Where::belowTiles: {
        target = &sidebar->grid();
        const QRectF tile = sidebar->grid().slot(0);
        // Four pixels inside tile 0's left or right edge picks its half; two pixels above the
        // grid's lower edge lies under the tiles and means the end of the pins.
        point = c.where == Where::grid            ? QPoint(int(tile.left()) + 4, 20)
                : c.where == Where::gridRightHalf ? QPoint(int(tile.right()) - 4, 20)
                                                  : QPoint(int(tile.left()) + 4, target->height() - 2);
        break;
    }
    }
    // Taken exactly when the case gives a resulting strip; a refused drop must leave strip and
    // pins as SetUp() made them.
    EXPECT_EQ(dropAt(*target, point, *data), c.strip.has_value());
    EXPECT_EQ(order(), c.strip.value_or(untouched));
    EXPECT_EQ(pins(), c.pins);
    // The marks that show the drop's place must be gone afterwards, after a refusal too.
    EXPECT_FALSE(outline().dropTarget());
    EXPECT_FALSE(sidebar->grid().targeted());
}

// A drop after the last page row goes to the end of the whole strip, so a dropped under c lands
// behind "Other". Pinning b leaves the strip as it was. A pin dropped among the tabs leaves the
// grid: p moves from behind c to before b, and closed q is opened right after a.
INSTANTIATE_TEST_SUITE_P(
    Table, SidebarDropTest,
    ::testing::Values(
        DropCase{"page tab on the upper half of the first row", Source::tab, "https://c.test/", "https://a.test/",
                 Where::upperHalf,
                 std::vector<std::string>{"https://c.test/", "https://a.test/", "https://b.test/", "https://p.test/",
                                          "Talk", "Other"}},
        DropCase{"page tab on the lower half of the last row", Source::tab, "https://a.test/", "https://c.test/",
                 Where::lowerHalf,
                 std::vector<std::string>{"https://b.test/", "https://c.test/", "https://p.test/", "Talk", "Other",
                                          "https://a.test/"}},
        DropCase{"page tab on the New Tab row", Source::tab, "https://b.test/", nullptr, Where::onNewTab,
                 std::vector<std::string>{"https://b.test/", "https://a.test/", "https://c.test/", "https://p.test/",
                                          "Talk", "Other"}},
        DropCase{"page tab below every row", Source::tab, "https://a.test/", nullptr, Where::belowRows,
                 std::vector<std::string>{"https://b.test/", "https://c.test/", "https://p.test/", "Talk", "Other",
                                          "https://a.test/"}},
        DropCase{"chat within Chats", Source::tab, "Other", "Talk", Where::upperHalf,
                 std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/",
                                          "Other", "Talk"}},
        DropCase{"page tab into Chats", Source::tab, "https://a.test/", "Talk", Where::upperHalf, std::nullopt},
        DropCase{"page tab on New Chat", Source::tab, "https://a.test/", nullptr, Where::onNewChat, std::nullopt},
        DropCase{"chat into Tabs", Source::tab, "Talk", "https://a.test/", Where::lowerHalf, std::nullopt},
        DropCase{"chat on New Tab", Source::tab, "Talk", nullptr, Where::onNewTab, std::nullopt},
        DropCase{"chat onto the grid", Source::tab, "Talk", nullptr, Where::grid, std::nullopt},
        DropCase{"another window's tab", Source::otherOutline, "https://a.test/", "https://c.test/", Where::lowerHalf,
                 std::nullopt},
        DropCase{"another window's tab on the grid", Source::otherOutline, "https://a.test/", nullptr, Where::grid,
                 std::nullopt},
        DropCase{"text that does not parse", Source::text, "1e3", "https://c.test/", Where::lowerHalf, std::nullopt},
        DropCase{"an id no longer there", Source::text, "999999", "https://c.test/", Where::lowerHalf, std::nullopt},
        DropCase{"a pin into Chats", Source::pin, "0", "Talk", Where::upperHalf, std::nullopt},
        DropCase{"a pin index past the pins", Source::pin, "2", "https://a.test/", Where::upperHalf, std::nullopt},
        DropCase{"page tab on tile 0's left half",
                 Source::tab,
                 "https://b.test/",
                 nullptr,
                 Where::grid,
                 std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/",
                                          "Talk", "Other"},
                 {"https://b.test/", "https://p.test/", "https://q.test/"}},
        DropCase{"page tab on tile 0's right half",
                 Source::tab,
                 "https://b.test/",
                 nullptr,
                 Where::gridRightHalf,
                 std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/",
                                          "Talk", "Other"},
                 {"https://p.test/", "https://b.test/", "https://q.test/"}},
        DropCase{"page tab below the tiles",
                 Source::tab,
                 "https://b.test/",
                 nullptr,
                 Where::belowTiles,
                 std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/",
                                          "Talk", "Other"},
                 {"https://p.test/", "https://q.test/", "https://b.test/"}},
        DropCase{"a pin to the end of the grid",
                 Source::pin,
                 "0",
                 nullptr,
                 Where::belowTiles,
                 std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/", "https://p.test/",
                                          "Talk", "Other"},
                 {"https://q.test/", "https://p.test/"}},
        DropCase{"an open pin into Tabs",
                 Source::pin,
                 "0",
                 "https://b.test/",
                 Where::upperHalf,
                 std::vector<std::string>{"https://a.test/", "https://p.test/", "https://b.test/", "https://c.test/",
                                          "Talk", "Other"},
                 {"https://q.test/"}},
        DropCase{"a closed pin into Tabs opens its site there",
                 Source::pin,
                 "1",
                 "https://a.test/",
                 Where::lowerHalf,
                 std::vector<std::string>{"https://a.test/", "https://q.test/", "https://b.test/", "https://c.test/",
                                          "https://p.test/", "Talk", "Other"},
                 {"https://p.test/"}}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "chat
        // on New Tab" becomes "chat_on_New_Tab". The cast is needed because isalnum() is undefined
        // for negative values of char.
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace tavelin::shell

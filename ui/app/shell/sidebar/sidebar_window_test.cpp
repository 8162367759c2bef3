// The sidebar in its window, over scripted page views, on two screens:
// the window's calls reach it, and a tab dragged out of it tears off into a
// window of its own.

#include "ui/app/shell/main_window_controller.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ui/app/shell/browser_container.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/shell/sidebar/pinned_grid.h"
#include "ui/app/shell/sidebar/sidebar_model.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/shell/sidebar/sidebar_tear_off.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

using tabs::FirstVisit;
using tabs::Tab;
using tabs::TabManager;
using tabs::test::settle;

// Checks the placement arithmetic alone, with plain rectangles and no window or real screen. A
// frame that fits keeps the drop point as its top left corner, and one that would cross an edge
// slides back just far enough to fit.
TEST(SidebarTearOffFrame, StaysOnTheScreenOfThePoint)
{
    // Covers x from 1280 up to 2560 and y from 0 up to 900. An 800 by 500 frame can therefore
    // start no further than x = 2560 - 800 = 1760 and y = 900 - 500 = 400, which are the limits in
    // the cases below: a drop at y = 850 gives 400, and one at x = 2400 gives 1760.
    const QRect right(1280, 0, 1280, 900);
    struct Case {
        const char* name;
        QPoint point;
        QRect frame;
    } const cases[] = {
        {"room enough", QPoint(1400, 100), QRect(1400, 100, 800, 500)},
        {"near the bottom", QPoint(1400, 850), QRect(1400, 400, 800, 500)},
        {"near the trailing edge", QPoint(2400, 100), QRect(1760, 100, 800, 500)},
        {"in the corner", QPoint(2500, 880), QRect(1760, 400, 800, 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tearOffFrame(c.point, QSize(800, 500), right), c.frame);
    }
    // Both sides exceed the screen's 1280 by 900, so the size is cut first. That leaves one
    // possible position, and the origin moves from (1300, 10) to (1280, 0).
    EXPECT_EQ(tearOffFrame(QPoint(1300, 10), QSize(2000, 1200), right), right) << "too large: shrunk to the screen";
}

class SidebarWindowTest : public tabs::test::ModelTest {
protected:
    void SetUp() override
    {
        // The tests below drop tabs at points on a second screen. A fatal failure here keeps the
        // test body from running with a null window.
        ASSERT_EQ(QGuiApplication::screens().size(), 2);
        window = makeWindow(QRect(40, 40, 800, 500));
    }

    // This body runs before the base fixture's members are destroyed, so the windows go while what
    // they borrowed from the fixture still exists. The raw window pointer dangles once the vector
    // is cleared.
    ~SidebarWindowTest() override
    {
        windows.clear();
        settle();
    }

    // Builds, shows and keeps a window. Its openWindow callback calls back into this method, so a
    // window opened by a tear-off is also owned by the fixture and can tear off tabs in turn.
    MainWindowController* makeWindow(QRect frame)
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        auto made = std::make_unique<MainWindowController>(false, WindowServices{.tabs = std::move(services)});
        made->tabManager().makeAgentChat = tabs::test::stubChats();
        made->openWindow = [this] {
            // The size differs on purpose from the 800 by 500 of the fixture's window, so a test
            // that finds the source's size on the new window knows that the tear-off set it.
            MainWindowController* opened = makeWindow(QRect(0, 0, 640, 400));
            // makeWindow has already shown the window. Hiding it again means a later visibility
            // check proves that the tear-off itself shows it.
            opened->hide();
            return opened;
        };
        made->setGeometry(frame);
        made->show();
        // An ASSERT can't be used here, because it returns without a value and this method returns
        // a pointer.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get()));
        windows.push_back(std::move(made));
        return windows.back().get();
    }

    Tab& open(MainWindowController& in, const char* url, bool focus = false,
              std::optional<QString> owner = std::nullopt)
    {
        Tab& tab = in.tabManager().open(QString::fromLatin1(url), focus, nullptr, owner, FirstVisit::record, false);
        // Plays the page view's part by making the delegate call by hand, with a completion that
        // does nothing.
        view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
        return tab;
    }

    SidebarViewController& sidebar(const MainWindowController& of) const { return of.sidebar(); }

    // Drags `tab`'s row out of the window's sidebar and lets go at `point`;
    // a tab without a row goes to the window's tear-off straight away.
    void dragOut(MainWindowController& from, Tab& tab, QPoint point)
    {
        SidebarViewController& bar = sidebar(from);
        const QModelIndex row = bar.model().indexOf(tab);
        if (!row.isValid()) {
            from.tearOff(tab, point);
            return;
        }
        // The drag has to start from the row's data, as it would under a mouse. A failed ASSERT
        // leaves only this helper, so the calling test carries on.
        ASSERT_TRUE(bar.outlineView().dragDataFor(row));
        // IgnoreAction is what Qt reports when no drop target took the drag.
        bar.endTabDrag(Qt::IgnoreAction, point);
    }

    // Kept in order of creation, so after a tear-off the new window is at the back. Growing the
    // vector moves the owners, not the windows, and earlier pointers stay valid.
    std::vector<std::unique_ptr<MainWindowController>> windows;
    MainWindowController* window = nullptr;
};

TEST_F(SidebarWindowTest, TheSidebarIsTheLeftPaneAndFollowsTheWindowsTabs)
{
    QSplitter& split = window->splitView();
    EXPECT_EQ(sidebar(*window).parentWidget(), &window->sidebarPane());
    EXPECT_EQ(split.widget(0), &window->sidebarPane());
    EXPECT_EQ(split.sizes()[0], 0) << "starts collapsed";
    window->setCollapsed(MainWindowController::Pane::sidebar, false, false);
    EXPECT_GE(split.sizes()[0], MainWindowController::sidebarMinimum);
    QTest::mouseClick(&sidebar(*window).sidebarButton(), Qt::LeftButton);
    // The button's fold is animated, so the collapsed state is read only once the animation has
    // ended.
    ASSERT_TRUE(tabs::test::runUntil([&] { return !window->isAnimating(); }));
    EXPECT_TRUE(window->isCollapsed(MainWindowController::Pane::sidebar)) << "its own button folds it";
    // Unfolded again because the clicks below aim at rows by their place in the viewport.
    window->setCollapsed(MainWindowController::Pane::sidebar, false, false);

    EXPECT_EQ(sidebar(*window).band().height(), window->navigationBar().height());
    Tab& a = open(*window, "https://a.test/", true);
    Tab& b = open(*window, "https://b.test/");
    SidebarModel& model = sidebar(*window).model();
    EXPECT_FALSE(model.sectionIndex(SidebarSectionKind::chats).isValid()) << "a secondary window shows no chats";
    ASSERT_TRUE(model.indexOf(b).isValid());
    view(b).delegate()->pageDidChangeTitle(QStringLiteral("Bee"));
    EXPECT_EQ(model.indexOf(b).data(Qt::DisplayRole).toString(), QStringLiteral("Bee"));

    // The tab was opened without focus, so only this click can make it the active one.
    QTest::mouseClick(sidebar(*window).outlineView().viewport(), Qt::LeftButton, {},
                      sidebar(*window).outlineView().visualRect(model.indexOf(b)).center());
    EXPECT_EQ(window->tabManager().activeTab(), &b);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Bee")) << "the window follows the sidebar's click";

    // The first row of the tabs section opens a new tab when clicked, which makes three with the
    // two opened above.
    const QModelIndex newTab = model.index(0, 0, model.sectionIndex(SidebarSectionKind::tabs));
    QTest::mouseClick(sidebar(*window).outlineView().viewport(), Qt::LeftButton, {},
                      sidebar(*window).outlineView().visualRect(newTab).center());
    EXPECT_EQ(window->tabManager().tabs().size(), 3u);
    EXPECT_EQ(window->tabManager().activeTab()->url, QString::fromLatin1(startTabURL));
    (void)a;
}

TEST_F(SidebarWindowTest, ATabLetGoOverTheDesktopOpensAWindowThere)
{
    Tab& a = open(*window, "https://a.test/", true);
    Tab& b = open(*window, "https://b.test/");
    // Remembered before the drag, to tell a moved page view from one built anew.
    QWidget* page = b.contentView();
    const QPoint point(1500, 200);  // on the right screen, over no window
    dragOut(*window, b, point);
    ASSERT_EQ(windows.size(), 2u);
    MainWindowController& torn = *windows.back();
    EXPECT_TRUE(torn.isVisible());
    EXPECT_EQ(torn.frameGeometry().topLeft(), point);
    EXPECT_EQ(torn.size(), window->size());
    EXPECT_EQ(torn.screen()->name(), QStringLiteral("right"));
    EXPECT_EQ(window->tabManager().tabs().size(), 1u);
    ASSERT_EQ(torn.tabManager().tabs().size(), 1u);
    EXPECT_EQ(torn.tabManager().activeTab(), &b);
    EXPECT_EQ(b.contentView(), page) << "the same page view";
    EXPECT_EQ(page->parentWidget(), &torn.container().pageArea());
    // The tab changes windows without its page being asked to close.
    EXPECT_EQ(view(b).closeRequests, 0);
    EXPECT_TRUE(sidebar(torn).model().indexOf(b).isValid());
    EXPECT_FALSE(sidebar(*window).model().indexOf(b).isValid());
    (void)a;
}

TEST_F(SidebarWindowTest, NearTheBottomOfAScreenTheNewWindowIsPulledBackOntoIt)
{
    // A second tab has to stay behind, since a window's only tab does not tear off.
    open(*window, "https://a.test/", true);
    Tab& b = open(*window, "https://b.test/");
    // An 800 by 500 window placed here would reach x = 3100 and y = 1380, so it has to be pulled
    // back on both axes.
    dragOut(*window, b, QPoint(2300, 880));
    ASSERT_EQ(windows.size(), 2u);
    const QRect frame = windows.back()->frameGeometry();
    const QRect right = QGuiApplication::screens()[1]->availableGeometry();
    EXPECT_TRUE(right.contains(frame)) << frame.x() << "," << frame.y();
    EXPECT_EQ(frame.bottom(), right.bottom());
    EXPECT_EQ(frame.right(), right.right());
}

TEST_F(SidebarWindowTest, TabsThatStayWhereTheyAre)
{
    // Spans x 1400 to 1799 and y 100 to 399, so the point (2000, 700) used below lies over neither
    // window. In those cases it is the tab, not the place, that prevents the tear-off.
    MainWindowController* other = makeWindow(QRect(1400, 100, 400, 300));
    Tab& a = open(*window, "https://a.test/", true);
    Tab& b = open(*window, "https://b.test/");
    Tab& pinned = open(*window, "https://pinned.test/");
    window->tabManager().pin(pinned, std::nullopt);
    Tab& agents = open(*window, "https://agent.test/", false, QStringLiteral("agent-1"));
    Tab& shown = open(*window, "https://shown.test/");
    Tab& talk = window->tabManager().openAgentTab(false);
    // Listing the tab's id among those the chat touched is what makes it a tab that a chat shows.
    tabs::test::stubChat(talk).touched.push_back(shown.id());
    Tab& only = open(*other, "https://only.test/", true);
    struct Case {
        const char* name;
        MainWindowController* from;
        Tab* tab;
        QPoint point;
    } const cases[] = {
        {"over another window of the application", window, &b, other->geometry().center()},
        {"over its own window", window, &b, window->geometry().center()},
        {"a window's only tab", other, &only, QPoint(2000, 700)},
        {"a pinned tab", window, &pinned, QPoint(2000, 700)},
        {"an agent's tab", window, &agents, QPoint(2000, 700)},
        {"a tab a chat shows", window, &shown, QPoint(2000, 700)},
        {"a chat", window, &talk, QPoint(2000, 700)},
    };
    const std::size_t before = windows.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t tabs = c.from->tabManager().tabs().size();
        dragOut(*c.from, *c.tab, c.point);
        EXPECT_EQ(windows.size(), before);
        EXPECT_EQ(c.from->tabManager().tabs().size(), tabs);
        // Looking up the id must give the same object, so a tab that was replaced by a copy would
        // fail even though the count matches.
        EXPECT_EQ(c.from->tabManager().tab(c.tab->id()), c.tab);
    }
    EXPECT_FALSE(canTearOff(window->tabManager(), pinned));
    // This tab may be torn off, so its two cases above were refused because of the drop point
    // alone.
    EXPECT_TRUE(canTearOff(window->tabManager(), b));
    (void)a;
}

}  // namespace
}  // namespace tavelin::shell

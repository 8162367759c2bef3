// The browser window over scripted page views: its panes, the page area's
// stacking, the delegate reactions and the window's commands.

#include "ui/app/shell/main_window_controller.h"

#include <QSplitter>

#include <gtest/gtest.h>

#include "ui/app/shell/browser_container.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

using tabs::FirstVisit;
using tabs::Tab;
using tabs::TabManager;
using tabs::test::runUntil;
using tabs::test::settle;

class MainWindowTest : public tabs::test::ModelTest {
protected:
    void SetUp() override
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        window = std::make_unique<MainWindowController>(true, WindowServices{.tabs = std::move(services)});
        window->tabManager().makeAgentChat = tabs::test::stubChats();
        window->resize(800, 500);
        window->show();
    }

    QWidget& pageArea() { return window->container().pageArea(); }

    QWidget* topmost() { return pageArea().childAt(pageArea().rect().center()); }

    std::unique_ptr<MainWindowController> window;
};

TEST_F(MainWindowTest, EveryPageStaysShownUnderTheActiveOne)
{
    TabManager& tabs = window->tabManager();
    Tab& a = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& b = tabs.open("b", false, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chat = tabs.openAgentTab(false);
    for (Tab* tab : {&a, &b, &chat}) {
        EXPECT_EQ(tab->contentView()->parentWidget(), &pageArea());
        EXPECT_TRUE(tab->contentView()->isVisible()) << "shown even in the background";
        EXPECT_EQ(tab->contentView()->size(), pageArea().size());
    }
    EXPECT_EQ(topmost(), a.contentView());
    tabs.activate(b);
    EXPECT_EQ(topmost(), b.contentView());
    tabs.activate(chat);
    EXPECT_EQ(topmost(), chat.contentView());

    window->resize(900, 620);
    settle();
    EXPECT_EQ(a.contentView()->size(), pageArea().size()) << "views follow the area's size";
}

TEST_F(MainWindowTest, TheWindowClosesWhenItsStripEmpties)
{
    TabManager& tabs = window->tabManager();
    int closed = 0;
    window->didClose = [&](MainWindowController&) { ++closed; };
    Tab& chat = tabs.openAgentTab(true);
    QPointer<QWidget> chatView = chat.contentView();
    tabs.close(chat);
    EXPECT_TRUE(tabs.tabs().empty());
    ASSERT_TRUE(runUntil([&] { return chatView.isNull() || chatView->parentWidget() != &pageArea(); }))
        << "a closed chat's view leaves the area at once";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(tabs.window(), nullptr) << "a closed window is no window for sheets";
}

}  // namespace
}  // namespace tavelin::shell

/*
 * Checks how the plain window holds the views of its tabs. Pages and chats alike are children of
 * one page area, all shown at its full size, and activating a tab changes only which of them lies
 * on top. Scripted pages and stub chats take the place of the real ones, while tabs are opened and
 * closed through the window's own tab manager.
 */
#include "ui/app/plain_window.h"

#include <gtest/gtest.h>

#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::tabs::test {
namespace {

class PlainWindowTest : public ModelTest {
protected:
    void SetUp() override
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        window = std::make_unique<app::PlainWindow>(std::move(services));
        // Must be set before a test opens an agent tab.
        window->tabManager().makeAgentChat = stubChats();
        window->resize(400, 300);
        window->show();
    }

    // childAt gives the innermost widget at the centre, so comparing it with a content view works
    // only while that view has no child of its own there.
    QWidget* topmost()
    {
        QWidget& area = window->pageArea();
        return area.childAt(area.rect().center());
    }

    std::unique_ptr<app::PlainWindow> window;
};

TEST_F(PlainWindowTest, EveryPageStaysShownUnderTheActiveOne)
{
    TabManager& tabs = window->tabManager();
    Tab& a = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& b = tabs.open("b", false, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chat = tabs.openAgentTab(false);
    for (Tab* tab : {&a, &b, &chat}) {
        EXPECT_EQ(tab->contentView()->parentWidget(), &window->pageArea());
        EXPECT_TRUE(tab->contentView()->isVisible()) << "shown even in the background";
        EXPECT_EQ(tab->contentView()->size(), window->pageArea().size());
    }
    EXPECT_EQ(topmost(), a.contentView());
    tabs.activate(b);
    EXPECT_EQ(topmost(), b.contentView());
    tabs.activate(chat);
    EXPECT_EQ(topmost(), chat.contentView());

    window->resize(500, 420);
    settle();
    EXPECT_EQ(a.contentView()->size(), window->pageArea().size()) << "views follow the area's size";
}

TEST_F(PlainWindowTest, TheWindowStaysOpenWhenItsStripEmpties)
{
    TabManager& tabs = window->tabManager();
    Tab& chat = tabs.openAgentTab(true);
    QPointer<QWidget> chatView = chat.contentView();
    tabs.close(chat);
    EXPECT_TRUE(tabs.tabs().empty());
    EXPECT_TRUE(window->isVisible());
    // The view may be deleted or merely moved out of the area, so either ends the wait.
    ASSERT_TRUE(runUntil([&] { return chatView.isNull() || chatView->parentWidget() != &window->pageArea(); }))
        << "a closed chat's view leaves the area at once";
}

}  // namespace
}  // namespace tavelin::tabs::test

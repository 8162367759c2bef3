// A tab torn off on a screen smaller than a new window: the new window,
// frame and all, stands inside the screen's available area.

#include <optional>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

using tabs::FirstVisit;
using tabs::Tab;
using tabs::TabManager;

class TearOffScreenTest : public tabs::test::ModelTest {
protected:
    ~TearOffScreenTest() override
    {
        windows.clear();
        tabs::test::settle();
    }

    MainWindowController& makeWindow()
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        auto made = std::make_unique<MainWindowController>(false, WindowServices{.tabs = std::move(services)});
        made->tabManager().makeAgentChat = tabs::test::stubChats();
        made->openWindow = [this] { return &makeWindow(); };
        windows.push_back(std::move(made));
        return *windows.back();
    }

    Tab& open(MainWindowController& in, const char* url)
    {
        Tab& tab =
            in.tabManager().open(QString::fromLatin1(url), false, nullptr, std::nullopt, FirstVisit::record, false);
        view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
        return tab;
    }

    std::vector<std::unique_ptr<MainWindowController>> windows;
};

// Framed by the window manager, the new window stands inside the screen's
// available area, from a window as large as a new one (larger than the
// screen) or a small one, dropped anywhere, also from a window whose frame
// gives no measure of the new one's (not framed yet).
TEST_F(TearOffScreenTest, ATornOffWindowStandsInsideTheAvailableArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* what;
        std::optional<QSize> size;  // none: as a window starts
        QPoint point;
        bool framed = true;  // the window torn from is on screen, framed
    };
    const Case cases[] = {
        {"large, in the middle", std::nullopt, area.center()},
        {"large, at the corner", std::nullopt, area.bottomRight() - QPoint(5, 5)},
        {"small, in the middle", QSize(700, 450), area.center()},
        {"small, at the corner", QSize(700, 450), area.bottomRight() - QPoint(5, 5)},
        {"from a window not framed", std::nullopt, area.center(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainWindowController& from = makeWindow();
        if (c.size)
            from.resize(*c.size);
        if (c.framed) {
            from.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&from));
            // The desktop's frame is known once it has framed the window.
            ASSERT_TRUE(QTest::qWaitFor([&] { return from.frameGeometry() != from.geometry(); }));
        }
        open(from, "https://a.test/");
        Tab& moving = open(from, "https://b.test/");
        const std::size_t before = windows.size();
        from.tearOff(moving, c.point);
        ASSERT_EQ(windows.size(), before + 1);
        MainWindowController& torn = *windows.back();
        EXPECT_EQ(torn.tabManager().tabs().size(), 1u);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&torn));
        ASSERT_TRUE(QTest::qWaitFor([&] { return torn.frameGeometry() != torn.geometry(); }));
        // A frame pulled in once drawn moves there through the window manager.
        const bool inside = QTest::qWaitFor([&] { return area.contains(torn.frameGeometry()); });
        const QRect frame = torn.frameGeometry();
        EXPECT_TRUE(inside) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        torn.hide();
        from.hide();
    }
}

}  // namespace
}  // namespace tavelin::shell

// A live page torn off into a window of its own, on two offscreen screens:
// the same view goes, its document with it.

#include "ui/app/shell/main_window_controller.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/browser_container.h"
#include "ui/app/shell/sidebar/sidebar_model.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;

// Runs a window test against a real engine in a child process. SetUp() picks the screens before
// the base class runs, and TearDown() waits for the engine's views to go before it clears
// `windows`, which owns the windows made here.
class SidebarLiveTest : public engine::test::ServedEngineTest {
protected:
    void SetUp() override
    {
        if (engine::test::inEngineChild()) {
            // Two screens side by side, set before the engine makes the
            // application object.
            const QString config = QString::fromStdString((folder.path() / "screens.json").string());
            QFile file(config);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The screens meet at x = 1280 with a scale of 1, so the test's point (1500, 200) lies
            // on the right one, 220 pixels in from its edge.
            file.write(R"({"screens": [
                {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 900, "logicalDpi": 96, "dpr": 1},
                {"name": "right", "x": 1280, "y": 0, "width": 1280, "height": 900, "logicalDpi": 96, "dpr": 1}]})");
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
        }
        ServedEngineTest::SetUp();
    }

    void TearDown() override
    {
        if (engine_) {
            if (!engine_->isTerminating())
                engine_->application().terminate();
            // The windows that show the views are dropped after this wait, and the base class
            // takes its turn last.
            EXPECT_TRUE(waitUntil([this] { return engine_->liveViewCount() == 0; }));
            windows.clear();
        }
        ServedEngineTest::TearDown();
    }

    MainWindowController& makeWindow()
    {
        tabs::TabManager::Services services;
        services.makePageView = tabs::makeEnginePageViews(engine());
        windows.push_back(std::make_unique<MainWindowController>(false, WindowServices{.tabs = std::move(services)}));
        // Refers to the object, not the vector's slot, so it stays good when a later window makes
        // the vector grow.
        MainWindowController& made = *windows.back();
        // A tear-off gets its window here. The new one comes from the same function, so it has
        // this hook too and ends up at the back of `windows`.
        made.openWindow = [this] { return &makeWindow(); };
        return made;
    }

    std::size_t requestsFor(std::string_view path) const
    {
        std::size_t count = 0;
        for (const auto& request : server_->requests())
            count += request.path == path;
        return count;
    }

    tavelin::test::TempDir folder;
    std::vector<std::unique_ptr<MainWindowController>> windows;
};

// The value of `expression` in the tab's page, as DevTools writes it.
std::optional<std::string> evaluate(tabs::Tab& tab, const std::string& expression)
{
    std::optional<std::string> result;
    bool done = false;
    // The expression goes into the JSON unescaped, so it must hold no double quote or backslash.
    tab.manager()->devTools(tab, "Runtime.evaluate", R"({"expression":")" + expression + R"(","returnByValue":true})",
                            [&](std::optional<std::string> answer) {
                                result = std::move(answer);
                                done = true;
                            });
    EXPECT_TRUE(waitUntil([&] { return done; }));
    return result;
}

TEST_F(SidebarLiveTest, ATornOffPageKeepsItsDocument)
{
    if (!engine::test::inEngineChild())
        return engine::test::runCurrentTestInChild();
    common::prepareSymbolIcons();
    // Stops early if the screens file was not taken up; the checks on the right screen rest on it.
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    server_->route("/keep.html",
                   {.body = "<!doctype html><title>keep</title><script>window.kept = 'set once';</script>"});
    MainWindowController& window = makeWindow();
    window.setGeometry(40, 40, 800, 500);
    window.show();
    tabs::TabManager& tabs = window.tabManager();
    tabs.open(url("/page.html"), true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    tabs::Tab& kept = tabs.open(url("/keep.html"), false, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    // Waits for the end of loading as well as the title, so that the page's script has run before
    // its variable is read.
    ASSERT_TRUE(waitUntil([&] { return kept.title == QLatin1String("keep") && !kept.isLoading; }));
    ASSERT_EQ(evaluate(kept, "window.kept").value_or(""), R"({"result":{"type":"string","value":"set once"}})");

    SidebarViewController& sidebar = window.sidebar();
    const QPoint point(1500, 200);
    // The steps of the outline's startDrag() without its drag loop: ask for the row's data, then
    // report an end at which nothing took the drop. The point is outside the window, which spans x
    // from 40 to 840.
    ASSERT_TRUE(sidebar.outlineView().dragDataFor(sidebar.model().indexOf(kept)));
    sidebar.endTabDrag(Qt::IgnoreAction, point);

    ASSERT_EQ(windows.size(), 2u);
    MainWindowController& torn = *windows.back();
    EXPECT_TRUE(torn.isVisible());
    EXPECT_EQ(torn.frameGeometry().topLeft(), point);
    EXPECT_EQ(torn.screen()->name(), QStringLiteral("right"));
    // Addresses are compared: the very same Tab object has changed managers.
    EXPECT_EQ(torn.tabManager().activeTab(), &kept);
    EXPECT_EQ(kept.manager().get(), &torn.tabManager());
    QWidget* page = kept.contentView();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->parentWidget(), &torn.container().pageArea());
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(evaluate(kept, "window.kept").value_or(""), R"({"result":{"type":"string","value":"set once"}})");
    // One request in total, the first load; a fetch after the move would make it two.
    EXPECT_EQ(requestsFor("/keep.html"), 1u) << "the page was not loaded again";
    EXPECT_EQ(window.tabManager().tabs().size(), 1u);
}

}  // namespace
}  // namespace tavelin::shell

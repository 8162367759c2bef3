/*
 * Runs one browser window on the test's engine and notes which tabs have finished loading. The
 * fixture is the tab manager's delegate: it hands each callback on to the window, and from the
 * updates it keeps the load state that waitForLoad() polls.
 */
#include "tests/support/live_test_support.h"

#include "ui/app/tabs/stub_chat.h"

namespace tavelin::test {

void LiveTabsTest::TearDown()
{
    if (engine_) {
        if (!engine_->isTerminating())
            engine_->application().terminate();
        EXPECT_TRUE(engine::test::waitUntil([this] { return engine_->liveViewCount() == 0; }));
        // The window is destroyed only after the wait for the live views to end, and before the
        // base fixture's teardown.
        window_.reset();
    }
    ServedEngineTest::TearDown();
}

tabs::TabManager::Services LiveTabsTest::services()
{
    tabs::TabManager::Services services;
    services.makePageView = tabs::makeEnginePageViews(engine());
    if (wrapPageView)
        services.makePageView = [make = services.makePageView, wrap = wrapPageView](const QString& url) {
            return wrap(make(url));
        };
    services.timings = timings;
    services.history = history;
    services.logger = logger;
    return services;
}

shell::MainWindowController& LiveTabsTest::window()
{
    if (!window_) {
        window_ = std::make_unique<shell::MainWindowController>(true, shell::WindowServices{.tabs = services()});
        // Set once window_ is assigned, because the delegate methods forward through that pointer.
        window_->tabManager().setDelegate(this);
        window_->tabManager().makeAgentChat = tabs::test::stubChats();
        window_->show();
    }
    return *window_;
}

bool LiveTabsTest::waitForLoad(const tabs::Tab& tab)
{
    const tabs::TabID id = tab.id();
    // Ids stay in loaded_, so a tab that has finished one load passes at once from then on.
    return engine::test::waitUntil([&] { return loaded_.contains(id); });
}

void LiveTabsTest::tabManagerDidActivate(tabs::TabManager& manager, tabs::Tab* tab)
{
    window_->tabManagerDidActivate(manager, tab);
}

void LiveTabsTest::tabManagerDidChangeTabs(tabs::TabManager& manager)
{
    window_->tabManagerDidChangeTabs(manager);
}

void LiveTabsTest::tabManagerDidUpdate(tabs::TabManager& manager, tabs::Tab& tab)
{
    // A finished load is an idle update after a loading one; an idle update alone does not count.
    if (tab.isLoading)
        loading_.insert(tab.id());
    else if (loading_.contains(tab.id()))
        loaded_.insert(tab.id());
    window_->tabManagerDidUpdate(manager, tab);
}

}  // namespace tavelin::test

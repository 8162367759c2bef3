#pragma once
// For the live tests: a child engine with its loopback fixture server (see
// ui/engine/engine_test_support.h) and one browser window over engine page views.

#include <functional>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "ui/app/shell/main_window_controller.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::test {

class LiveTabsTest : public engine::test::ServedEngineTest, private tabs::TabManagerDelegate {
protected:
    void TearDown() override;

    // Set before the first manager() call.
    tabs::TabTimings timings;
    std::shared_ptr<tabs::HistoryRecorder> history;
    std::shared_ptr<base::Logger> logger;
    // Set, wraps each engine page view the window makes.
    std::function<std::unique_ptr<tabs::PageView>(std::unique_ptr<tabs::PageView>)> wrapPageView;

    // Services over this engine with the test's timings.
    [[nodiscard]] tabs::TabManager::Services services();
    // The window, made and shown on first use.
    [[nodiscard]] shell::MainWindowController& window();
    [[nodiscard]] tabs::TabManager& manager() { return window().tabManager(); }
    [[nodiscard]] tavelin::test::FixtureServer& server() { return *server_; }

    // Waits until the tab has finished a load it started.
    [[nodiscard]] bool waitForLoad(const tabs::Tab& tab);

    // Runs `work` on a thread of its own while the main loop runs, and returns its result.
    template <class F>
    auto onWorker(F work)
    {
        auto future = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(engine::test::waitUntil([&] {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) << "the worker did not finish";
        return future.get();
    }

private:
    void tabManagerDidActivate(tabs::TabManager& manager, tabs::Tab* tab) override;
    void tabManagerDidChangeTabs(tabs::TabManager& manager) override;
    void tabManagerDidUpdate(tabs::TabManager& manager, tabs::Tab& tab) override;

    std::unique_ptr<shell::MainWindowController> window_;
    std::set<tabs::TabID> loading_;
    std::set<tabs::TabID> loaded_;
};

}  // namespace tavelin::test

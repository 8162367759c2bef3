#pragma once
// The application delegate: the launch steps (the primary window and its tab
// manager, the core over that manager, the first tabs, the window shown) and
// the quit order (sheets first, then the views; once the main loop has ended
// the core goes, and with it its socket, before the engine shuts down).
// runApplication() is the whole run between the engine's start and its
// shut-down, shared by `tavelin` and its test host, so the tested path is
// the product's.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QThreadPool>

#include "core/base/log.h"
#include "ui/app/agent_sinks.h"
#include "ui/app/core_launcher.h"
#include "ui/app/plain_window.h"
#include "ui/engine/engine.h"

namespace tavelin::shell {

// The home page of the built-in web search engine.
inline constexpr char startTabURL[] = "https://duckduckgo.com/";

// Every argument after the program's name that starts with "http://",
// "https://" or "data:", in order; the others are ignored.
[[nodiscard]] QStringList launchURLs(const QStringList& arguments);

// Mock mode (no core) is chosen by TAVELIN_MOCK_AGENT being exactly "1".
[[nodiscard]] bool isMockAgentMode(const char* variable);

class AppDelegate;

struct LaunchOptions {
    // Where the core keeps its files and finds tavelin-mcp.
    app::CoreLocations core;
    // The page tabs to open, the first active.
    QStringList urls;
    // Without addresses, one start tab.
    bool startTab = true;
    bool mockAgent = false;
    // What the core drives: the primary window's tab manager, or what this
    // makes of it.
    std::function<std::shared_ptr<tabs::BrowserDriving>(std::shared_ptr<tabs::TabManager>)> coreDriver;
    // Once the window is shown.
    std::function<void(AppDelegate&)> didLaunch;
    // Once the main loop has ended, before the core is released.
    std::function<void(AppDelegate&)> loopDidEnd;
};

class AppDelegate final : public engine::VXApplicationDelegate {
public:
    // How long the quit waits for the core's threads to stop once the main
    // loop has ended; its driver calls answer at once then, so only a stuck
    // thread takes this long.
    static constexpr std::chrono::seconds coreStopLimit{30};

    // Opens nothing yet: the window comes once the message loop runs.
    AppDelegate(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    // Ends every window's sheets (an approval waiting for the user answers
    // no) and lets the engine close the views.
    engine::VXTerminateReply applicationShouldTerminate() override;
    // After the main loop: the core goes (its socket file with it), then the
    // window. Once.
    void finish();

    // Null until launched.
    [[nodiscard]] app::PlainWindow* window() const { return window_.get(); }
    // The core or why it did not start; absent before launch and in mock mode.
    [[nodiscard]] const std::optional<app::CoreStart>& core() const { return core_; }
    [[nodiscard]] const std::shared_ptr<app::AgentSinks>& agentSinks() const { return sinks_; }

private:
    engine::VXEngine& engine_;
    std::shared_ptr<base::Logger> logger_;
    LaunchOptions options_;
    std::shared_ptr<app::AgentSinks> sinks_ = std::make_shared<app::AgentSinks>();
    // The agents' blocking starts and shut-downs; goes after every chat.
    QThreadPool agentPool_;
    std::unique_ptr<app::PlainWindow> window_;
    std::optional<app::CoreStart> core_;
    // The core's driver, until the core has let go of it.
    std::weak_ptr<bindings::FfiBrowserDriver> coreAdapter_;
};

// Runs the application on a started engine until it quits and everything
// above the engine is released; the caller then shuts the engine down.
void runApplication(engine::VXEngine& engine, std::shared_ptr<base::Logger> logger, LaunchOptions options);

}  // namespace tavelin::shell

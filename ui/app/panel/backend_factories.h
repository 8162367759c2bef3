#pragma once
// The factories a window's tab manager makes its chats' backends with: the
// demonstration agent over the manager itself, or agent sessions in the core.
// The application installs one in each manager when it makes the window.
//
// Threads: the factories are called on the main thread.

#include <functional>
#include <memory>

#include "ui/app/core_launcher.h"
#include "ui/app/tabs/tab_manager.h"

class QThreadPool;

namespace tavelin::panel {

using BackendFactory = std::function<std::shared_ptr<tabs::AgentBackend>(tabs::TabManager&)>;

// A MockAgentBackend driving the manager that asks.
[[nodiscard]] BackendFactory mockBackendFactory();
// A CoreAgentBackend over the launcher's outcome; `pool` outlives every chat.
[[nodiscard]] BackendFactory coreBackendFactory(app::CoreStart core, std::shared_ptr<app::AgentSinks> sinks,
                                                QThreadPool& pool);
// The application's choice: the demonstration when it runs in mock mode
// (TAVELIN_MOCK_AGENT "1"), otherwise the core.
[[nodiscard]] BackendFactory applicationBackendFactory(bool mockMode, app::CoreStart core,
                                                       std::shared_ptr<app::AgentSinks> sinks, QThreadPool& pool);

}  // namespace tavelin::panel

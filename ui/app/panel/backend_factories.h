#pragma once
// How a window's tab manager makes its chats and their backends: the agent
// panel's chats, whose agents are the demonstration over the manager itself
// or agent sessions in the core. The window code installs both in each
// window's manager when it makes the window (installAgentChats).
//
// Threads: main thread; the factories are called there too.

#include <functional>
#include <memory>

#include "core/base/log.h"
#include "ui/app/core_link/core_launcher.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/tabs/tab_manager.h"

class QThreadPool;

namespace tavelin::panel {

using BackendFactory = std::function<std::shared_ptr<tabs::AgentBackend>(tabs::TabManager&)>;

// A MockAgentBackend driving the manager that asks, opening `pages`.
[[nodiscard]] BackendFactory mockBackendFactory(MockPages pages = {});
// A CoreAgentBackend over the launcher's outcome; `pool` outlives every chat.
[[nodiscard]] BackendFactory coreBackendFactory(core_link::CoreStart core, std::shared_ptr<core_link::AgentSinks> sinks,
                                                QThreadPool& pool);
// The application's choice: the demonstration when it runs in mock mode
// (TAVELIN_MOCK_AGENT "1"), otherwise the core.
[[nodiscard]] BackendFactory applicationBackendFactory(bool mockMode, core_link::CoreStart core,
                                                       std::shared_ptr<core_link::AgentSinks> sinks, QThreadPool& pool,
                                                       MockPages mockPages = {});

// What the application gives every window's chats.
struct AgentChatServices {
    // TAVELIN_MOCK_AGENT "1": the demonstration agent, and no core.
    bool mockMode = false;
    // What the demonstration opens.
    MockPages mockPages{};
    // The launcher's outcome, for the primary window in normal mode. Other
    // windows go without: they hand new chats to the primary window, whose
    // tabs the core drives, so theirs keep the demonstration.
    std::optional<core_link::CoreStart> core;
    std::shared_ptr<core_link::AgentSinks> sinks;
    // Runs the agents' blocking starts and shut-downs; outlives every chat.
    QThreadPool* pool = nullptr;
    // Category "chat".
    base::Log chatLog;
};

// Installs in `manager` the agent panel's chats and their backend factory:
// CoreAgentBackend over `services.core` when given and not in mock mode, the
// demonstration over the manager otherwise.
void installAgentChats(tabs::TabManager& manager, const AgentChatServices& services);
// At quit, before the core goes: ends every chat's session (their agents
// stop on the pool) and drops the backend factory, so nothing of the window
// keeps the core, whose runtime stops only once its chats have let go.
void releaseAgentChats(tabs::TabManager& manager);

}  // namespace tavelin::panel

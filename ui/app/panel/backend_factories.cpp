/*
 * Chooses and builds the backends behind a window's chats. installAgentChats puts the chat and
 * backend factories into the manager, which calls them later, so the lambdas keep what they need
 * by value, except the pool, which is held by reference. releaseAgentChats undoes the backend half
 * and ends the running chats.
 */
#include "ui/app/panel/backend_factories.h"

#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/core_agent_backend.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/tabs/tab.h"

namespace tavelin::panel {

BackendFactory mockBackendFactory(MockPages pages)
{
    return [pages = std::move(pages)](tabs::TabManager& manager) -> std::shared_ptr<tabs::AgentBackend> {
        MockAgentOptions options;
        options.pages = pages;
        // The backend gets a weak pointer, so it doesn't keep the manager alive through this
        // argument.
        return std::make_shared<MockAgentBackend>(manager.weak_from_this(), std::move(options));
    };
}

BackendFactory coreBackendFactory(core_link::CoreStart core, std::shared_ptr<core_link::AgentSinks> sinks,
                                  QThreadPool& pool)
{
    return [core = std::move(core), sinks = std::move(sinks),
            &pool](tabs::TabManager&) -> std::shared_ptr<tabs::AgentBackend> {
        return CoreAgentBackend::create(core, sinks, pool);
    };
}

BackendFactory applicationBackendFactory(bool mockMode, core_link::CoreStart core,
                                         std::shared_ptr<core_link::AgentSinks> sinks, QThreadPool& pool,
                                         MockPages mockPages)
{
    if (mockMode)
        return mockBackendFactory(std::move(mockPages));
    return coreBackendFactory(std::move(core), std::move(sinks), pool);
}

void installAgentChats(tabs::TabManager& manager, const AgentChatServices& services)
{
    manager.makeAgentChat = AgentChat::factory(services.chatLog);
    // Comes before the pool check and the dereference of the core below: without a core the
    // demonstration is installed whatever mockMode says, and no pool is needed.
    if (!services.core) {
        manager.makeAgentBackend = mockBackendFactory(services.mockPages);
        return;
    }
    if (!services.pool)
        qFatal("installAgentChats: the core's chats need a thread pool");
    manager.makeAgentBackend = applicationBackendFactory(services.mockMode, *services.core, services.sinks,
                                                         *services.pool, services.mockPages);
}

void releaseAgentChats(tabs::TabManager& manager)
{
    // Dropped before the chats end, so this factory makes no new backend meanwhile and its
    // captured core and sinks are let go.
    manager.makeAgentBackend = nullptr;
    for (const std::shared_ptr<tabs::Tab>& tab : manager.tabs())
        if (tab->chat())
            tab->chat()->end();
}

}  // namespace tavelin::panel

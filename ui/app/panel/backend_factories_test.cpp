/*
 * Checks which backend a window's chats get, first from the factory directly and then through
 * installAgentChats and a real chat tab. No core runs: a failed CoreStart stands in for it, and
 * its message "no core" coming back shows that the core path was taken. The demonstration is
 * recognised by the page it opens in the window that asked.
 */
#include "ui/app/panel/backend_factories.h"

#include <QThreadPool>

#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/core_agent_backend.h"
#include "ui/app/panel/mock_agent_backend.h"

namespace tavelin::panel::test {
namespace {

class BackendFactoriesTest : public ChatTest {};

TEST_F(BackendFactoriesTest, MockModeDrivesTheAskingWindowOtherwiseTheCoreStartsTheAgent)
{
    QThreadPool pool;
    const core_link::CoreStart failed = tl::unexpected(core_link::CoreFailure{"no core"});
    auto sinks = std::make_shared<core_link::AgentSinks>();

    qputenv("TAVELIN_MOCK_AGENT_STEP", "0");
    auto mock = applicationBackendFactory(true, failed, sinks, pool)(manager());
    auto* demonstration = dynamic_cast<MockAgentBackend*>(mock.get());
    ASSERT_NE(demonstration, nullptr);
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    demonstration->startSession(AgentKind::claude, std::nullopt, std::nullopt, [](base::Result<QString>) {});
    // Counted before sending, because the page is recognised by the growth in the number of tabs.
    const std::size_t before = manager().tabs().size();
    // The demonstration opens its first page in this window.
    demonstration->send("x", std::nullopt);
    EXPECT_TRUE(tabs::test::runUntil([&] { return manager().tabs().size() > before; }));
    demonstration->endSession();

    auto core = applicationBackendFactory(false, failed, sinks, pool)(manager());
    auto* session = dynamic_cast<CoreAgentBackend*>(core.get());
    ASSERT_NE(session, nullptr);
    std::optional<std::string> message;
    // The callback reads the error without checking for a value, which holds because the core has
    // failed. The comparison below doesn't wait, so the callback must have run by the time
    // startSession returns.
    session->startSession(AgentKind::claude, std::nullopt, std::nullopt,
                          [&](base::Result<QString> started) { message = started.error().message; });
    EXPECT_EQ(message, "no core");
    core->endSession();
}

TEST_F(BackendFactoriesTest, EachWindowsChatsGetTheApplicationsAgents)
{
    // One window setup and the agent expected from it. The last row shows that a missing core
    // alone leads to the demonstration, even with mock mode off.
    struct Case {
        const char* name;
        bool mockMode;
        bool withCore;
        bool demonstration;
    };
    const Case cases[] = {
        {"mock mode", true, false, true},
        {"the primary window over the core", false, true, false},
        {"another window", false, false, true},
    };
    QThreadPool pool;
    qputenv("TAVELIN_MOCK_AGENT_STEP", "0");
    qputenv("TAVELIN_MOCK_AGENT_SIGN_IN", "0");
    const MockPages pages{"http://127.0.0.1:9/one.html", "http://127.0.0.1:9/two.html"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = makeManager();
        std::optional<core_link::CoreStart> core;
        // An optional holding a failed start is still set, so installAgentChats takes the core
        // path; the failure shows only once the chat starts its agent.
        if (c.withCore)
            core = tl::unexpected(core_link::CoreFailure{"no core"});
        installAgentChats(*window, {.mockMode = c.mockMode,
                                    .mockPages = pages,
                                    .core = core,
                                    .sinks = std::make_shared<core_link::AgentSinks>(),
                                    .pool = &pool,
                                    .chatLog = {}});
        tabs::Tab& chatTab = window->openAgentTab(true);
        // Shares ownership of the chat, so that the plain pointer below can still be polled after
        // the tab has been closed.
        const std::shared_ptr<tabs::TabChat> kept = chatTab.chat();
        AgentChat* chat = AgentChat::of(chatTab);
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->host().get(), &chatTab);
        chat->setDraft("hello");
        chat->send();
        if (c.demonstration) {
            // The demonstration opens its first page in this very window.
            ASSERT_TRUE(tabs::test::runUntil([&] { return window->tabs().size() > 1; }));
            // The chat's tab is at index 0, so the page is at index 1; the wait above makes sure
            // that it exists.
            EXPECT_EQ(window->tabs()[1]->url, pages.first);
        } else {
            ASSERT_TRUE(tabs::test::runUntil([&] { return !chat->isRunning(); }));
            // The text joins the display name of the agent with the message of the failed start,
            // so both have to travel through the chat unchanged.
            EXPECT_EQ(std::get<row::Error>(chat->items().back().content).text, "Could not start Claude Code: no core");
        }
        // In the demonstration case the chat may still be running here, so closing the tab is what
        // has to stop it.
        window->close(chatTab);
        EXPECT_TRUE(tabs::test::runUntil([&] { return !chat->isRunning(); })) << "closing the tab ends the chat";
    }
    pool.waitForDone();
}

}  // namespace
}  // namespace tavelin::panel::test

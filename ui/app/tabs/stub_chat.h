#pragma once
// For the tab model's tests: a chat as the tab model sees it, its fields set
// by the test, and the factory that makes these for a window.
//
// Threads: main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "ui/app/tabs/tab_chat.h"

namespace tavelin::tabs::test {

class StubChat final : public TabChat {
public:
    explicit StubChat(BackendFactory makeBackend) : makeBackend(std::move(makeBackend)) {}

    void setHost(const std::shared_ptr<Tab>& tab, const std::shared_ptr<AgentChatWindow>& window) override;
    std::unique_ptr<QWidget> makeView() override;
    // Counts the call, and ends the backend's session when one was made.
    void end() override;

    const std::optional<QString>& sessionID() const override { return session; }
    const std::vector<TabID>& touchedTabs() const override { return touched; }
    const std::optional<QString>& firstPrompt() const override { return title; }
    bool isRunning() const override { return running; }
    std::optional<TabID> currentTab() const override { return current; }

    // Makes the backend through the window, as a first prompt would.
    void makeBackendNow() { backend = makeBackend(); }

    BackendFactory makeBackend;
    std::shared_ptr<AgentBackend> backend;
    std::weak_ptr<Tab> host;
    std::weak_ptr<AgentChatWindow> window;
    std::optional<QString> session;
    std::vector<TabID> touched;
    std::optional<QString> title;
    bool running = false;
    std::optional<TabID> current;
    int ends = 0;
};

// Makes StubChats.
[[nodiscard]] TabChat::Factory stubChats();
// The tab's chat as a StubChat; aborts the test for another tab.
[[nodiscard]] StubChat& stubChat(const Tab& tab);

}  // namespace tavelin::tabs::test

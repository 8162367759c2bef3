#pragma once
// The few members of an agent conversation the tab model uses; the agent
// panel grows the chat itself.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "ui/app/tabs/browser_driving.h"

class QWidget;

namespace tavelin::tabs {

class Tab;
class TabManager;

// A chat's backend: the agent session behind it.
class AgentBackend {
public:
    virtual ~AgentBackend() = default;
    // Ends the session for good.
    virtual void endSession() = 0;
};

class AgentChat {
public:
    using BackendFactory = std::function<std::shared_ptr<AgentBackend>()>;

    // An empty chat; the factory is called only when the chat needs a backend.
    explicit AgentChat(BackendFactory makeBackend);

    // The chat's view for its tab; the caller owns it.
    [[nodiscard]] std::unique_ptr<QWidget> makeView();

    // Tells the backend to end its session and drops it.
    void end();

    // Once the chat's session started.
    std::optional<QString> sessionID;
    // Page tabs given to the chat or made active by its agent.
    std::vector<TabID> touchedTabs;
    // The chat's title, from its first prompt.
    std::optional<QString> firstPrompt;
    // The chat tab showing it and that tab's manager.
    std::weak_ptr<Tab> host;
    std::weak_ptr<TabManager> tabManager;

private:
    BackendFactory makeBackend_;
    std::shared_ptr<AgentBackend> backend_;
};

}  // namespace tavelin::tabs

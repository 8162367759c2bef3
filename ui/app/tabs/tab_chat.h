#pragma once
// TabChat: what the tab model knows of an agent conversation, which the
// agent panel implements; the window's tab manager makes each chat through
// the factory the application gives it. AgentChatWindow: what a chat asks of
// the window that holds it, implemented by TabManager. AgentBackend: a chat's
// agent session, as far as the tab model passes it on.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "ui/app/tabs/browser_driving.h"

class QWidget;

namespace tavelin::tabs {

class TabChat;
class Tab;

// A chat's backend: the agent session behind it.
class AgentBackend {
public:
    virtual ~AgentBackend() = default;
    // Ends the session for good.
    virtual void endSession() = 0;
};

// The window's side of a chat: its tabs, its sheets' window, page reading and
// capture. Completions run once, on the main thread.
class AgentChatWindow {
public:
    virtual ~AgentChatWindow() = default;

    // The tab of the strip with that id, or null.
    [[nodiscard]] virtual Tab* tab(TabID id) const = 0;
    [[nodiscard]] virtual Tab* activeTab() const = 0;
    // The page tab the user activated last, while it is in the strip with an address.
    [[nodiscard]] virtual Tab* lastPage() const = 0;
    // The page tabs shown as the chat's cards, in strip order.
    [[nodiscard]] virtual std::vector<Tab*> cardTabs(const TabChat& chat) const = 0;
    // Where approval sheets attach; null without a window.
    [[nodiscard]] virtual QWidget* window() const = 0;

    virtual void tabDidUpdate(Tab& tab) = 0;
    virtual void refreshThumbnail(Tab& tab) = 0;
    // The page's visible text, cut to its first 20,000 characters; none when
    // it could not be read.
    virtual void pageText(Tab& tab, std::function<void(std::optional<std::string>)> completion) = 0;
    // A picture of the page once it settled; none when none could be taken.
    virtual void captureStep(Tab& tab, std::function<void(std::optional<QImage>)> completion) = 0;
    virtual void close(Tab& tab) = 0;
};

class TabChat {
public:
    // Makes the backend of a chat's session; null when the window is gone.
    using BackendFactory = std::function<std::shared_ptr<AgentBackend>()>;
    // Makes a chat whose backends come from the given factory.
    using Factory = std::function<std::shared_ptr<TabChat>(BackendFactory makeBackend)>;

    virtual ~TabChat() = default;

    // The chat tab that holds the chat and its window; set right after the
    // chat is made.
    virtual void setHost(const std::shared_ptr<Tab>& host, const std::shared_ptr<AgentChatWindow>& window) = 0;
    // The chat's view for its tab; the caller owns it.
    [[nodiscard]] virtual std::unique_ptr<QWidget> makeView() = 0;
    // Ends the conversation: its session ends and its backend goes.
    virtual void end() = 0;

    // Once the chat's session started: the owner of its agent's tabs.
    [[nodiscard]] virtual const std::optional<QString>& sessionID() const = 0;
    // Page tabs attached to a prompt or worked in by the agent, each once.
    [[nodiscard]] virtual const std::vector<TabID>& touchedTabs() const = 0;
    // The chat's title, from its first prompt.
    [[nodiscard]] virtual const std::optional<QString>& firstPrompt() const = 0;
    // A prompt is being prepared, started or answered.
    [[nodiscard]] virtual bool isRunning() const = 0;
    // The tab the agent works in now.
    [[nodiscard]] virtual std::optional<TabID> currentTab() const = 0;
};

}  // namespace tavelin::tabs

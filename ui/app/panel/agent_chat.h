#pragma once
// AgentChat: the model of one conversation with a coding agent. The chat view
// renders it, the window reads a few of its fields, and its backend feeds it
// events. Every observable field has one change signal, sent only when the
// value really changed; the transcript also reports each appended and each
// changed row.
//
// The tab model knows it as a tabs::TabChat and reaches it through the
// chat factory its window was given (chatFactory()).
//
// A prompt goes out as: the page attached (its text read through the window),
// the session started on the first delivery, then the backend's send. The
// chat keeps every approval sheet it shows until that sheet is answered; the
// end of a turn and the end of the chat dismiss them all, oldest first.
//
// Threads: main thread only, asserted on entry.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUuid>

#include "core/base/log.h"
#include "ui/app/panel/agent_backend.h"
#include "ui/app/panel/chat_types.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::tabs {
class ApprovalSheet;
class Tab;
}  // namespace tavelin::tabs

namespace tavelin::panel {

// The names of the browser tools that change what the page shows, after
// whose steps the chat captures the page; each is a tool of the core's
// catalogue.
[[nodiscard]] const std::vector<QString>& pageActionTools();

class AgentChat : public QObject, public tabs::TabChat {
    Q_OBJECT

public:
    using BackendFactory = std::function<std::shared_ptr<AgentBackend>()>;

    // An empty chat; `makeBackend` is called when a prompt is first delivered
    // (and again after a failed start); none from it fails that start, as a
    // session that has ended. `log` has the category "chat".
    explicit AgentChat(BackendFactory makeBackend, base::Log log = {});
    ~AgentChat() override;

    // The chats of a window: their backends come from the window's factory,
    // which must make AgentBackends of this panel.
    [[nodiscard]] static tabs::TabChat::Factory factory(base::Log log);
    // The panel's chat of a chat tab; null for a page tab.
    [[nodiscard]] static AgentChat* of(const tabs::Tab& tab);

    // Observable fields.
    [[nodiscard]] AgentKind kind() const { return kind_; }
    void setKind(AgentKind kind);
    [[nodiscard]] AgentEffort effort() const { return effort_; }
    void setEffort(AgentEffort effort);
    [[nodiscard]] const QString& draft() const { return draft_; }
    void setDraft(const QString& draft);
    [[nodiscard]] const std::vector<ChatItem>& items() const { return items_; }
    [[nodiscard]] const std::vector<PlanEntry>& plan() const { return plan_; }
    [[nodiscard]] bool isRunning() const override { return isRunning_; }
    [[nodiscard]] const std::optional<QString>& sessionID() const override { return sessionID_; }
    [[nodiscard]] bool skipConfirmation() const { return skipConfirmation_; }
    [[nodiscard]] const std::vector<tabs::TabID>& touchedTabs() const override { return touchedTabs_; }
    [[nodiscard]] std::optional<tabs::TabID> currentTab() const override { return currentTab_; }
    [[nodiscard]] const std::vector<QUrl>& outputs() const { return outputs_; }
    [[nodiscard]] const ComposerFocusRequest& focusRequest() const { return focusRequest_; }
    [[nodiscard]] const PageAttachment& attachment() const { return attachment_; }
    void setAttachment(const PageAttachment& attachment);
    [[nodiscard]] const std::optional<QString>& firstPrompt() const override { return firstPrompt_; }

    // The chat tab that holds the chat and its window; set right after
    // creation by the window's tab manager.
    void setHost(const std::shared_ptr<tabs::Tab>& host,
                 const std::shared_ptr<tabs::AgentChatWindow>& tabManager) override;
    [[nodiscard]] std::shared_ptr<tabs::Tab> host() const { return host_.lock(); }
    [[nodiscard]] std::shared_ptr<tabs::AgentChatWindow> tabManager() const { return tabManager_.lock(); }

    // The chat's view in its tab ("Chat"); the caller owns it.
    [[nodiscard]] std::unique_ptr<QWidget> makeView() override;

    // Derived values.
    // Running, no reply streaming, and the last row is no running tool.
    [[nodiscard]] bool isThinking() const;
    // "Opus 5.5 High" for Claude Code at high effort; other kinds' names.
    [[nodiscard]] QString modelLabel() const;
    // The host tab is its window's active tab.
    [[nodiscard]] bool isSelectedTab() const;

    // Operations.
    void focusComposer(ChatPlacement placement);
    // Brings the attachment up to date with the window's tabs.
    void refreshAttachment();
    // Stores the flag and passes it to the live backend.
    void setSkipConfirmation(bool on);
    // Sends the composer's text; blank text and text sent while running are
    // ignored (the text stays in the composer while running).
    void send();
    // Stops the page read or the start in progress, else asks the turn to stop.
    void stop();
    // Asks the window, later on the main queue, to close the host tab.
    void close();
    // Ends the conversation: the page read is forgotten, open sheets are
    // dismissed, the backend's session ends and the backend is dropped.
    void end() override;

    // The approval sheets on screen for this chat, oldest first (for tests).
    [[nodiscard]] std::vector<std::shared_ptr<tabs::ApprovalSheet>> sheets() const;

signals:
    void kindChanged();
    void effortChanged();
    void draftChanged();
    // Before and after a row is appended at `row`; a row's content changed.
    void itemAboutToBeAppended(int row);
    void itemAppended(int row);
    void itemChanged(int row);
    void planChanged();
    void isRunningChanged();
    void sessionIDChanged();
    void skipConfirmationChanged();
    void touchedTabsChanged();
    void currentTabChanged();
    void outputsChanged();
    void focusRequestChanged();
    void attachmentChanged();
    void firstPromptChanged();
    void streamingItemChanged();

private:
    struct OpenSheet {
        std::uint64_t token;
        std::shared_ptr<tabs::ApprovalSheet> sheet;
    };

    void deliver(const QString& text, const std::optional<TabContext>& context);
    void startSession(const QString& text, const std::optional<TabContext>& context);
    void listen(AgentBackend& backend);
    void setRunning(bool running);
    void grant(tabs::Tab& tab);
    void append(ChatItem::Content content);
    void replace(std::size_t index, ChatItem::Content content);
    void setStreamingItem(std::optional<QUuid> item);
    void setCurrentTab(std::optional<tabs::TabID> tab);
    void hostDidUpdate();
    [[nodiscard]] std::optional<PageChip> chipOf(const tabs::Tab& tab) const;

    // Event handling, one event at a time in the backend's order.
    void handle(AgentEvent event);
    void handle(event::MessageChunk& chunk);
    void handle(event::ToolCallStarted& started);
    void handle(event::ToolCallFinished& finished);
    void handle(event::ToolCallImage& image);
    void handle(event::TabActive& active);
    void handle(event::OutputFile& output);
    void handle(event::PlanUpdated& plan);
    void handle(event::ApprovalRequested& requested);
    void handle(event::TurnEnded& ended);
    void handle(event::Error& error);
    void handle(event::SessionEnded& ended);
    [[nodiscard]] std::optional<std::size_t> toolIndex(const QString& toolCallID) const;
    void captureStep(const QString& toolCallID);
    // Dismisses every open sheet, oldest first; each answers no.
    void dismissSheets();

    const BackendFactory makeBackend_;
    base::Log log_;

    AgentKind kind_ = AgentKind::claude;
    AgentEffort effort_ = AgentEffort::high;
    QString draft_;
    std::vector<ChatItem> items_;
    std::vector<PlanEntry> plan_;
    bool isRunning_ = false;
    std::optional<QString> sessionID_;
    bool skipConfirmation_ = false;
    std::vector<tabs::TabID> touchedTabs_;
    std::optional<tabs::TabID> currentTab_;
    std::vector<QUrl> outputs_;
    ComposerFocusRequest focusRequest_;
    PageAttachment attachment_ = attachment::Following{};
    std::optional<QString> firstPrompt_;
    std::optional<QUuid> streamingItem_;

    std::weak_ptr<tabs::Tab> host_;
    std::weak_ptr<tabs::AgentChatWindow> tabManager_;
    std::shared_ptr<AgentBackend> backend_;
    std::shared_ptr<AgentEventStream> listening_;
    std::vector<OpenSheet> sheets_;
    std::uint64_t sheetTokens_ = 0;
    std::map<QString, QUuid> toolItems_;
    std::set<QString> pageSteps_;
    std::optional<QUuid> pendingSend_;
    // Stop was pressed while the session was starting.
    bool stopDuringStart_ = false;
};

}  // namespace tavelin::panel

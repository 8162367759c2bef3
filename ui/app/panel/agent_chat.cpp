/*
 * Runs one agent conversation for a tab: it turns the user's prompts into backend calls and the
 * backend's events into a list of rows. A prompt goes from send(), through an asynchronous read of
 * the attached page, to deliver(), which makes the backend and starts its session on first use.
 * Events come back through handle(), which appends or replaces rows and emits a signal for what
 * changed. Callbacks that may arrive late hold the chat through a QPointer and check a token,
 * backend or id before they touch its state.
 */
#include "ui/app/panel/agent_chat.h"

#include <QTimer>
#include <QWidget>

#include "ui/app/common/graphemes.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/panel/chat_view.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/tab.h"

namespace tavelin::panel {

namespace {

// The title has to be the prefix followed by exactly one of the listed names; anything longer does
// not count.
bool isPageStep(const QString& title)
{
    if (!title.startsWith(toolPrefix))
        return false;
    const QString name = title.mid(toolPrefix.size());
    const auto& tools = pageActionTools();
    return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// A decimal unsigned 64-bit number with nothing around it.
std::optional<tabs::TabID> parseTabID(const QString& text)
{
    // toULongLong alone would accept "+7" or " 7", so the digits are checked first. What remains
    // for `ok` is overflow, from 18446744073709551616 on.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return tabs::TabID(value);
}

void checkMain()
{
    common::checkMainThread("AgentChat");
}

}  // namespace

const std::vector<QString>& pageActionTools()
{
    static const std::vector<QString> tools{
        "tab_open", "navigate", "click", "type_text", "scroll", "press_key", "select_option", "go_back", "go_forward",
    };
    return tools;
}

AgentChat::AgentChat(BackendFactory makeBackend, base::Log log)
    : makeBackend_(std::move(makeBackend)), log_(std::move(log))
{
    checkMain();
}

AgentChat::~AgentChat()
{
    // The stream is shared and may outlive the chat, so the chat takes itself off it here.
    checkMain();
    if (listening_)
        listening_->stopListening();
}

// The backend factory is wrapped, not called: a chat makes its backend only when its first prompt
// is delivered. A null backend is passed on and means that no agent can start, while one of
// another type is a programming error and ends the process.
tabs::TabChat::Factory AgentChat::factory(base::Log log)
{
    return [log = std::move(log)](tabs::TabChat::BackendFactory makeBackend) -> std::shared_ptr<tabs::TabChat> {
        return std::make_shared<AgentChat>(
            [makeBackend = std::move(makeBackend)]() -> std::shared_ptr<AgentBackend> {
                std::shared_ptr<tabs::AgentBackend> made = makeBackend();
                auto backend = std::dynamic_pointer_cast<AgentBackend>(made);
                if (made && !backend)
                    qFatal("AgentChat: the window's backend factory made no agent panel backend");
                return backend;
            },
            log);
    };
}

// Null when the tab has no chat, or one that is not an AgentChat.
AgentChat* AgentChat::of(const tabs::Tab& tab)
{
    return dynamic_cast<AgentChat*>(tab.chat().get());
}

std::unique_ptr<QWidget> AgentChat::makeView()
{
    checkMain();
    auto view = std::make_unique<AgentChatView>(*this, ChatPlacement::tab);
    view->setAccessibleName(QStringLiteral("Chat"));
    return view;
}

void AgentChat::setKind(AgentKind kind)
{
    checkMain();
    // exchange stores the new value and returns the old one, so the signal is emitted only on a
    // real change. The other setters here use the same form.
    if (std::exchange(kind_, kind) != kind)
        emit kindChanged();
}

void AgentChat::setEffort(AgentEffort effort)
{
    checkMain();
    if (std::exchange(effort_, effort) != effort)
        emit effortChanged();
}

void AgentChat::setDraft(const QString& draft)
{
    checkMain();
    if (draft_ == draft)
        return;
    draft_ = draft;
    emit draftChanged();
}

void AgentChat::setAttachment(const PageAttachment& attachment)
{
    checkMain();
    if (attachment_ == attachment)
        return;
    attachment_ = attachment;
    emit attachmentChanged();
}

void AgentChat::setHost(const std::shared_ptr<tabs::Tab>& host,
                        const std::shared_ptr<tabs::AgentChatWindow>& tabManager)
{
    checkMain();
    // Both are kept as weak references, so a chat does not hold its tab or window open; each use
    // locks them and copes with null.
    host_ = host;
    tabManager_ = tabManager;
}

// True while the turn runs and nothing else shows progress. After a prompt it is true, while text
// streams or the last row is a running tool it is false, and once that tool finishes it is true
// again.
bool AgentChat::isThinking() const
{
    if (!isRunning_ || streamingItem_)
        return false;
    if (items_.empty())
        return true;
    const auto* tool = std::get_if<row::Tool>(&items_.back().content);
    return !tool || tool->state != ToolState::running;
}

QString AgentChat::modelLabel() const
{
    if (kind_ == AgentKind::claude)
        return "Opus 5.5 " + agentEffortDisplayName(effort_);
    return agentKindDisplayName(kind_);
}

bool AgentChat::isSelectedTab() const
{
    auto host = host_.lock();
    auto manager = tabManager_.lock();
    return host && manager && manager->activeTab() == host.get();
}

void AgentChat::focusComposer(ChatPlacement placement)
{
    checkMain();
    // The count makes a repeated request for the same placement differ from the one before.
    focusRequest_ = ComposerFocusRequest{placement, focusRequest_.count + 1};
    emit focusRequestChanged();
}

std::optional<PageChip> AgentChat::chipOf(const tabs::Tab& tab) const
{
    PageChip chip{tab.id(), tab.displayTitle(), tab.url, std::nullopt};
    if (tab.faviconURL) {
        // An address that does not parse strictly leaves the chip without an icon.
        const QUrl favicon(*tab.faviconURL, QUrl::StrictMode);
        if (favicon.isValid() && !favicon.isEmpty())
            chip.faviconURL = favicon;
    }
    return chip;
}

// Brings the chip up to date with the window's tabs. A following attachment takes the last page,
// or no chip without one. A pinned one keeps its tab but reads its title and addresses anew, and
// becomes Removed once the tab is gone or holds a chat. Removed stays as it is.
void AgentChat::refreshAttachment()
{
    checkMain();
    auto manager = tabManager_.lock();
    PageAttachment next = attachment_;
    if (std::holds_alternative<attachment::Following>(attachment_)) {
        tabs::Tab* last = manager ? manager->lastPage() : nullptr;
        next = attachment::Following{last ? chipOf(*last) : std::nullopt};
    } else if (auto* pinned = std::get_if<attachment::Pinned>(&attachment_)) {
        tabs::Tab* tab = manager ? manager->tab(pinned->chip.tab) : nullptr;
        if (!tab || tab->chat())
            next = attachment::Removed{};
        else
            next = attachment::Pinned{*chipOf(*tab)};
    }
    setAttachment(next);
}

void AgentChat::setSkipConfirmation(bool on)
{
    checkMain();
    if (std::exchange(skipConfirmation_, on) != on)
        emit skipConfirmationChanged();
    // Without a backend the choice is only stored; deliver() passes it on when it makes one.
    if (backend_)
        backend_->setSkipConfirmation(on);
}

// Does nothing for a blank draft or while a turn runs. The prompt's row appears at once, but the
// text reaches the agent only after the page has been read, or directly when there is no page to
// read.
void AgentChat::send()
{
    checkMain();
    const QString text = draft_.trimmed();
    if (text.isEmpty() || isRunning_)
        return;
    setDraft(QString());
    if (!firstPrompt_) {
        // Counted in graphemes so that no visible character is split: 48 stay whole, while 49
        // become 47 and an ellipsis, 48 again.
        firstPrompt_ = common::graphemeCount(text) < 49 ? text
                                                        : common::graphemePrefix(text, 47) + QStringLiteral("\u2026");
        emit firstPromptChanged();
    }
    append(row::User{text});
    setStreamingItem(std::nullopt);
    // Set before the page read, so a second send during the read returns early.
    setRunning(true);

    // The first prompt pins the page it was sent with, so later prompts keep that page even when
    // the user moves to another tab.
    if (auto* following = std::get_if<attachment::Following>(&attachment_); following && following->chip)
        setAttachment(attachment::Pinned{*following->chip});

    std::optional<PageChip> chip;
    if (auto* pinned = std::get_if<attachment::Pinned>(&attachment_))
        chip = pinned->chip;
    auto manager = tabManager_.lock();
    tabs::Tab* tab = manager && chip ? manager->tab(chip->tab) : nullptr;
    if (!tab || tab->chat()) {
        deliver(text, std::nullopt);
        return;
    }
    grant(*tab);
    // Identifies this page read. stop() and end() clear the pending token, so a read that
    // completes after them no longer matches and sends nothing.
    const QUuid token = QUuid::createUuid();
    pendingSend_ = token;
    // Tab ids are never reused: the window's tab with this id is this very tab.
    const tabs::TabID id = tab->id();
    // The read holds the window weakly, as every page read does, so a closed
    // window takes its tabs with it at once.
    std::weak_ptr<tabs::AgentChatWindow> window = manager;
    manager->pageText(*tab, [self = QPointer(this), id, token, window, text](std::optional<std::string> page) {
        if (!self || self->pendingSend_ != token)
            return;
        self->pendingSend_.reset();
        const auto manager = window.lock();
        if (!manager) {
            // The window closed under the prompt: there is nobody to answer.
            self->setRunning(false);
            return;
        }
        // The tab may have closed during the read, so it is looked up again by id. If it is gone,
        // the prompt still goes out, without context.
        tabs::Tab* tab = manager->tab(id);
        if (tab && tab->browser()) {
            std::optional<QString> excerpt;
            // A read that gave no text still sends the tab's address and title, just without an
            // excerpt.
            if (page)
                excerpt = QString::fromStdString(*page);
            self->deliver(text, TabContext{tab->url, tab->title, std::nullopt, excerpt, tab->id()});
        } else {
            self->deliver(text, std::nullopt);
        }
    });
}

// Once a backend exists the prompt goes straight to it. Otherwise one is made, and the prompt
// travels with the start and is sent when the session is ready.
void AgentChat::deliver(const QString& text, const std::optional<TabContext>& context)
{
    if (backend_) {
        backend_->send(text, context);
        return;
    }
    backend_ = makeBackend_();
    if (!backend_) {
        // The window is gone or quitting: nothing can start an agent now.
        append(row::Error{"Could not start " + agentKindDisplayName(kind_) + ": The agent session has ended."});
        setRunning(false);
        return;
    }
    // Listening and the confirmation choice come before the start, so that no event of the
    // starting session is missed and the choice holds from its beginning.
    listen(*backend_);
    backend_->setSkipConfirmation(skipConfirmation_);
    startSession(text, context);
}

void AgentChat::startSession(const QString& text, const std::optional<TabContext>& context)
{
    std::optional<QString> effort;
    if (kind_ == AgentKind::claude)
        effort = agentEffortRawValue(effort_);
    // Kept only to compare with backend_ when the start completes; it is never dereferenced, so it
    // does no harm if that backend is gone by then.
    AgentBackend* started = backend_.get();
    // The kind can be changed while the agent starts; the copy keeps the error text naming the one
    // that was started.
    const AgentKind kind = kind_;
    backend_->startSession(kind, std::nullopt, effort,
                           [self = QPointer(this), started, kind, text, context](base::Result<QString> session) {
                               // A chat that ended or began again meanwhile drops the outcome.
                               if (!self || self->backend_.get() != started)
                                   return;
                               AgentChat& chat = *self;
                               if (!session) {
                                   chat.append(row::Error{"Could not start " + agentKindDisplayName(kind) + ": " +
                                                          QString::fromStdString(session.error().message)});
                                   chat.stopDuringStart_ = false;
                                   chat.setRunning(false);
                                   // Listening stops before the session ends, so the failed
                                   // backend's closing events do not reach the chat. Clearing
                                   // backend_ lets the next prompt make a new one.
                                   if (auto stream = std::exchange(chat.listening_, nullptr))
                                       stream->stopListening();
                                   std::exchange(chat.backend_, nullptr)->endSession();
                                   return;
                               }
                               if (chat.sessionID_ != *session) {
                                   chat.sessionID_ = *session;
                                   emit chat.sessionIDChanged();
                               }
                               // Reads and clears the flag in one step, so this stop cannot
                               // swallow a later prompt.
                               if (std::exchange(chat.stopDuringStart_, false)) {
                                   // Stop was pressed while the agent started: keep the
                                   // session, send nothing.
                                   chat.setRunning(false);
                                   chat.append(row::Notice{QStringLiteral("Stopped")});
                                   return;
                               }
                               chat.backend_->send(text, context);
                           });
}

void AgentChat::listen(AgentBackend& backend)
{
    listening_ = backend.events();
    listening_->listen([self = QPointer(this)](AgentEvent event) {
        if (self)
            self->handle(std::move(event));
    });
}

// Stops at whichever stage the prompt has reached. During the page read, dropping the token is
// enough. While the session starts, the wish is noted for the start's completion. After that the
// backend is asked to cancel, and the running state lasts until its TurnEnded arrives.
void AgentChat::stop()
{
    checkMain();
    if (pendingSend_) {
        pendingSend_.reset();
        setRunning(false);
        append(row::Notice{QStringLiteral("Stopped")});
        return;
    }
    if (backend_ && !sessionID_ && isRunning_) {
        stopDuringStart_ = true;
        return;
    }
    if (backend_)
        backend_->cancel();
}

void AgentChat::close()
{
    checkMain();
    // Closing can destroy this chat and its view, so it waits for the event loop and lets the
    // calling handler return first. With `this` as context the timer is dropped if the chat goes
    // earlier.
    QTimer::singleShot(0, this, [this] {
        auto host = host_.lock();
        auto manager = tabManager_.lock();
        if (host && manager)
            manager->close(*host);
    });
}

void AgentChat::end()
{
    checkMain();
    pendingSend_.reset();
    stopDuringStart_ = false;
    dismissSheets();
    // backend_ is cleared before the call, so a start that completes late is ignored. The listener
    // stays on, and the SessionEnded event can still end the running state.
    if (auto backend = std::exchange(backend_, nullptr))
        backend->endSession();
}

std::vector<std::shared_ptr<tabs::ApprovalSheet>> AgentChat::sheets() const
{
    std::vector<std::shared_ptr<tabs::ApprovalSheet>> shown;
    for (const OpenSheet& open : sheets_)
        shown.push_back(open.sheet);
    return shown;
}

void AgentChat::setRunning(bool running)
{
    if (std::exchange(isRunning_, running) != running)
        emit isRunningChanged();
    // The current tab has a meaning only within a turn.
    if (!running)
        setCurrentTab(std::nullopt);
    hostDidUpdate();
}

void AgentChat::hostDidUpdate()
{
    auto host = host_.lock();
    auto manager = tabManager_.lock();
    if (host && manager)
        manager->tabDidUpdate(*host);
}

void AgentChat::grant(tabs::Tab& tab)
{
    log_.info("chat attached tab " + std::to_string(tab.id()));
    // A tab is recorded once, however many prompts are sent with it; the signal and the new
    // thumbnail belong to the first time.
    if (std::find(touchedTabs_.begin(), touchedTabs_.end(), tab.id()) != touchedTabs_.end())
        return;
    touchedTabs_.push_back(tab.id());
    emit touchedTabsChanged();
    hostDidUpdate();
    if (auto manager = tabManager_.lock())
        manager->refreshThumbnail(tab);
}

// The two signals bracket the insertion, as a view's item model needs, and both carry the new
// row's index. Callers rely on items_.back() being this row afterwards.
void AgentChat::append(ChatItem::Content content)
{
    const int row = int(items_.size());
    emit itemAboutToBeAppended(row);
    items_.push_back(ChatItem{QUuid::createUuid(), std::move(content)});
    emit itemAppended(row);
}

// The row keeps its id, so toolItems_ and streamingItem_ still find it. The content is taken by
// value, so callers may build it from the very row they replace.
void AgentChat::replace(std::size_t index, ChatItem::Content content)
{
    if (items_[index].content == content)
        return;
    items_[index].content = std::move(content);
    emit itemChanged(int(index));
}

void AgentChat::setStreamingItem(std::optional<QUuid> item)
{
    if (std::exchange(streamingItem_, item) != item)
        emit streamingItemChanged();
}

void AgentChat::setCurrentTab(std::optional<tabs::TabID> tab)
{
    if (std::exchange(currentTab_, tab) != tab)
        emit currentTabChanged();
}

// Goes from the agent's call id to the row's id and then searches for its position. None for a
// call that never started here.
std::optional<std::size_t> AgentChat::toolIndex(const QString& toolCallID) const
{
    auto entry = toolItems_.find(toolCallID);
    if (entry == toolItems_.end())
        return std::nullopt;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id == entry->second)
            return i;
    }
    return std::nullopt;
}

void AgentChat::handle(AgentEvent event)
{
    // Overload resolution picks the handler by event type. The reference is not const, so a
    // handler may move data out of the event.
    std::visit([this](auto& alternative) { handle(alternative); }, event);
}

// Extends the streaming row, or opens one when there is none. A new row loses its leading white
// space, and a blank chunk opens no row: "\n\nHi" gives "Hi", and " there" after it gives "Hi
// there".
void AgentChat::handle(event::MessageChunk& chunk)
{
    if (streamingItem_) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].id != *streamingItem_)
                continue;
            if (auto* assistant = std::get_if<row::Assistant>(&items_[i].content)) {
                replace(i, row::Assistant{assistant->text + chunk.text});
                return;
            }
            break;
        }
    }
    qsizetype start = 0;
    while (start < chunk.text.size() && chunk.text[start].isSpace())
        ++start;
    if (start == chunk.text.size())
        return;
    append(row::Assistant{chunk.text.mid(start)});
    setStreamingItem(items_.back().id);
}

void AgentChat::handle(event::ToolCallStarted& started)
{
    // Ends the current text row, so that text after the tool call starts a new row below it.
    setStreamingItem(std::nullopt);
    append(row::Tool{started.title, ToolState::running, std::nullopt});
    toolItems_[started.id] = items_.back().id;
    if (isPageStep(started.title))
        pageSteps_.insert(started.id);
}

void AgentChat::handle(event::ToolCallFinished& finished)
{
    if (auto index = toolIndex(finished.id)) {
        if (auto* tool = std::get_if<row::Tool>(&items_[*index].content)) {
            // The finish may bring a new title; without one the old title stays, and so does an
            // image that came earlier.
            replace(*index, row::Tool{finished.title.value_or(tool->title),
                                      finished.failed ? ToolState::failed : ToolState::done, tool->image});
        }
    }
    // erase returns how many it removed, so a step is captured at most once. A failed step is
    // forgotten without a picture.
    if (pageSteps_.erase(finished.id) && !finished.failed)
        captureStep(finished.id);
    if (auto manager = tabManager_.lock()) {
        for (tabs::Tab* tab : manager->cardTabs(*this))
            manager->refreshThumbnail(*tab);
    }
}

void AgentChat::handle(event::ToolCallImage& image)
{
    auto index = toolIndex(image.id);
    if (!index)
        return;
    auto* tool = std::get_if<row::Tool>(&items_[*index].content);
    if (!tool)
        return;
    QImage decoded;
    // Data that does not decode leaves the row as it was.
    if (!decoded.loadFromData(image.png))
        return;
    replace(*index, row::Tool{tool->title, tool->state, decoded});
}

// The id arrives as text. One that is malformed, unknown to this window or that of a chat tab is
// ignored. The tab set here is the one captureStep() later takes its picture of.
void AgentChat::handle(event::TabActive& active)
{
    const std::optional<tabs::TabID> id = parseTabID(active.tabID);
    auto manager = tabManager_.lock();
    if (!id || !manager)
        return;
    tabs::Tab* tab = manager->tab(*id);
    if (!tab || tab->chat())
        return;
    if (std::find(touchedTabs_.begin(), touchedTabs_.end(), *id) == touchedTabs_.end()) {
        touchedTabs_.push_back(*id);
        emit touchedTabsChanged();
    }
    setCurrentTab(*id);
    hostDidUpdate();
    manager->refreshThumbnail(*tab);
}

void AgentChat::handle(event::OutputFile& output)
{
    // Each file is listed once, in the order of first appearance.
    if (std::find(outputs_.begin(), outputs_.end(), output.url) != outputs_.end())
        return;
    outputs_.push_back(output.url);
    emit outputsChanged();
}

void AgentChat::handle(event::PlanUpdated& plan)
{
    if (plan_ == plan.entries)
        return;
    plan_ = std::move(plan.entries);
    emit planChanged();
}

void AgentChat::handle(event::ApprovalRequested& requested)
{
    auto manager = tabManager_.lock();
    QWidget* window = manager ? manager->window() : nullptr;
    // Without a window nobody can be asked, so the request is denied at once and the agent does
    // not wait for an answer.
    if (!window) {
        requested.reply(false);
        return;
    }
    // The completion is built before the sheet exists, so it finds its entry in sheets_ by this
    // number.
    const std::uint64_t token = ++sheetTokens_;
    const QString summary = QString::fromStdString(requested.request.summary);
    auto sheet = tabs::ApprovalSheet::present(
        requested.request, *window, [self = QPointer(this), reply = requested.reply, token, summary](bool approved) {
            // Answered before the check on the chat, so the backend gets its reply even when the
            // chat is gone.
            reply(approved);
            if (!self)
                return;
            auto& sheets = self->sheets_;
            sheets.erase(std::remove_if(sheets.begin(), sheets.end(),
                                        [token](const OpenSheet& open) { return open.token == token; }),
                         sheets.end());
            self->append(row::Notice{(approved ? "You approved: " : "You denied: ") + summary});
        });
    sheets_.push_back(OpenSheet{token, std::move(sheet)});
}

void AgentChat::dismissSheets()
{
    // Each completion removes its own entry, so work on the list as it was.
    const std::vector<OpenSheet> shown = sheets_;
    for (const OpenSheet& open : shown)
        open.sheet->dismiss();
}

void AgentChat::handle(event::TurnEnded& ended)
{
    // Approvals still open belong to a turn that is over.
    dismissSheets();
    setStreamingItem(std::nullopt);
    setRunning(false);
    if (ended.reason == StopReason::cancelled)
        append(row::Notice{QStringLiteral("Stopped")});
}

// Only adds the row; the turn counts as running until its TurnEnded.
void AgentChat::handle(event::Error& error)
{
    append(row::Error{error.message});
}

void AgentChat::handle(event::SessionEnded&)
{
    setRunning(false);
}

// Adds a picture of the current tab to a finished page step that has none yet. The capture is
// asynchronous and the rows may grow meanwhile, which can invalidate pointers into them, so the
// completion looks the row up again by call id. An image that arrived in the meantime is kept.
void AgentChat::captureStep(const QString& toolCallID)
{
    auto index = toolIndex(toolCallID);
    if (!index)
        return;
    auto* tool = std::get_if<row::Tool>(&items_[*index].content);
    if (!tool || tool->image || !currentTab_)
        return;
    auto manager = tabManager_.lock();
    tabs::Tab* tab = manager ? manager->tab(*currentTab_) : nullptr;
    if (!tab)
        return;
    manager->captureStep(*tab, [self = QPointer(this), toolCallID](std::optional<QImage> image) {
        if (!self || !image)
            return;
        auto index = self->toolIndex(toolCallID);
        if (!index)
            return;
        auto* tool = std::get_if<row::Tool>(&self->items_[*index].content);
        if (tool && !tool->image)
            self->replace(*index, row::Tool{tool->title, tool->state, *image});
    });
}

}  // namespace tavelin::panel

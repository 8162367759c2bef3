/*
 * Feeds lines of text to one agent chat and prints the transcript when a turn ends. A reader
 * thread waits for input and posts each line to the host's own thread, where the queue and the
 * chat are handled. sendNext() hands over queued prompts while the chat is idle; when the chat
 * stops running, turnEnded() prints and calls sendNext() again. A non-empty ended_ also marks the
 * host as active, so calls that arrive after it is emptied do nothing.
 */
#include "tests/support/apphost_panel_chat.h"

#include <QMetaObject>

#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_manager.h"

namespace tavelin::test {

nlohmann::ordered_json transcriptLine(const panel::AgentChat& chat)
{
    // std::visit picks the overload by the type of the row, so a row type without a matching one
    // does not compile.
    struct Row {
        nlohmann::ordered_json text(const char* kind, const QString& text) const
        {
            return {{"kind", kind}, {"text", text.toStdString()}};
        }
        nlohmann::ordered_json operator()(const panel::row::User& row) const { return text("user", row.text); }
        nlohmann::ordered_json operator()(const panel::row::Assistant& row) const
        {
            return text("assistant", row.text);
        }
        nlohmann::ordered_json operator()(const panel::row::Notice& row) const { return text("notice", row.text); }
        nlohmann::ordered_json operator()(const panel::row::Error& row) const { return text("error", row.text); }
        nlohmann::ordered_json operator()(const panel::row::Tool& row) const
        {
            // Indexed by the number behind row.state, so the names must stay in the order of that
            // enum.
            const char* states[] = {"running", "done", "failed"};
            return {{"kind", "tool"},
                    {"title", row.title.toStdString()},
                    {"state", states[int(row.state)]},
                    {"image", row.image.has_value()}};
        }
    };
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const panel::ChatItem& item : chat.items())
        items.push_back(std::visit(Row{}, item.content));
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    for (const QUrl& url : chat.outputs())
        outputs.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    return {{"event", "transcript"}, {"items", items}, {"touched", chat.touchedTabs()}, {"outputs", outputs}};
}

PanelChatHost::PanelChatHost(LinePrinter& out, panel::AgentKind kind) : out_(out), kind_(kind) {}

PanelChatHost::~PanelChatHost()
{
    stop();
}

void PanelChatHost::start(tabs::TabManager& manager, std::function<void(int)> ended)
{
    ended_ = std::move(ended);
    chat_ = panel::AgentChat::of(manager.openAgentTab(false));
    chat_->setKind(kind_);
    connect(chat_, &panel::AgentChat::isRunningChanged, this, [this] {
        // After the event that ended the turn has added its last row.
        if (!chat_->isRunning())
            QMetaObject::invokeMethod(this, &PanelChatHost::turnEnded, Qt::QueuedConnection);
    });
    reader_ = std::thread([this] {
        while (std::optional<std::string> line = lines_.next()) {
            QMetaObject::invokeMethod(
                this,
                [this, prompt = QString::fromStdString(*line)] {
                    waiting_.push_back(prompt);
                    sendNext();
                },
                Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Posted behind the last line, so the queue has received every prompt by the time
                // this runs.
                inputEnded_ = true;
                sendNext();
            },
            Qt::QueuedConnection);
    });
}

void PanelChatHost::stop()
{
    // Must come before join(), which waits until next() returns no line.
    lines_.stop();
    if (reader_.joinable())
        reader_.join();
    if (chat_)
        disconnect(chat_, nullptr, this, nullptr);
    // Calls already queued for this object can still run; the empty ended_ makes them return
    // early.
    ended_ = nullptr;
}

void PanelChatHost::sendNext()
{
    if (!chat_ || !ended_)
        return;
    // A blank line is ignored by the chat, which then stays idle.
    while (!chat_->isRunning() && !waiting_.empty()) {
        chat_->setDraft(waiting_.front());
        waiting_.pop_front();
        // As the window does whenever the panel or the active page changes.
        chat_->refreshAttachment();
        chat_->send();
    }
    // std::exchange empties ended_ before the call, so the end is reported once even if sendNext()
    // runs again.
    if (!chat_->isRunning() && inputEnded_)
        std::exchange(ended_, nullptr)(0);
}

void PanelChatHost::turnEnded()
{
    if (!chat_ || !ended_)
        return;
    out_.line(transcriptLine(*chat_));
    sendNext();
}

}  // namespace tavelin::test

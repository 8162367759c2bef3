/*
 * Lets tests run a chat against a scripted agent backend and scripted pages. The ChatTest
 * constructor installs the factories on the tab manager, and the first chat() call opens the tab
 * whose chat the fixture then shares. Backends made for that chat are collected in backends; a
 * test pushes events into the newest one, calls deliver() so that the chat handles them, and reads
 * the rows through transcript(). answerPage() plays the DevTools side of a page, while the JSON
 * helpers write a scripted agent's steps and read back its answer.
 */
#include "ui/app/panel/chat_test_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPushButton>

#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::panel::test {

QByteArray pngOf(QSize size, Qt::GlobalColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void ScriptedBackend::startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                                   StartCompletion completion)
{
    // Recorded before the checks below, so held and failed starts are listed too.
    starts.push_back({kind, model, effort});
    // Wins over failStart when both are set: the outcome is then whatever finishStart() is given.
    if (holdStart) {
        held_ = std::move(completion);
        return;
    }
    if (failStart)
        completion(base::make_error(base::ErrorCode::unavailable, *failStart));
    else
        completion(QStringLiteral("agent-0123456789abcdef0123456789abcdef"));
}

void ScriptedBackend::send(const QString& text, const std::optional<TabContext>& tabContext)
{
    sent.emplace_back(text, tabContext);
}

void ScriptedBackend::endSession()
{
    ++ends;
    stream->push(event::SessionEnded{});
    stream->finish();
}

void ScriptedBackend::finishStart(base::Result<QString> session)
{
    // Emptying held_ before the call means a completion runs once: a second finishStart() finds
    // nothing and drops its result, and a start made from inside the completion can be held anew.
    if (auto completion = std::exchange(held_, nullptr))
        completion(std::move(session));
}

ChatTest::ChatTest()
{
    // The pages' commands are answered when a test next looks, which on a
    // loaded machine can take far longer than the model tests' limit.
    timings.devToolsTimeout = std::chrono::seconds(10);
    manager().setWindow(&window);
    manager().makeAgentChat = AgentChat::factory({});
    manager().makeAgentBackend = [this](tabs::TabManager&) -> std::shared_ptr<tabs::AgentBackend> {
        // Read when the chat asks for a backend, not at construction, so a test sets factory,
        // holdStart and failStart before that. Later changes do not reach a backend already made,
        // which has its own copies.
        if (factory)
            return factory();
        auto made = std::make_shared<ScriptedBackend>();
        made->holdStart = holdStart;
        made->failStart = failStart;
        backends.push_back(made);
        return made;
    };
}

ChatTest::~ChatTest()
{
    // Gives up the chat first, so that work queued by its release runs in settle() while the
    // window and backends still exist.
    chat_.reset();
    tabs::test::settle();
}

AgentChat& ChatTest::chat()
{
    if (!chat_) {
        tabs::Tab& host = manager().openAgentTab(false);
        chat_ = host.chat();
    }
    // The cast holds because the constructor made AgentChat::factory the source of the manager's
    // chats.
    return *static_cast<AgentChat*>(chat_.get());
}

ScriptedBackend& ChatTest::backend()
{
    if (backends.empty()) {
        ADD_FAILURE() << "the chat made no backend";
        // ADD_FAILURE records the failure and carries on, but there is no backend to return a
        // reference to.
        std::abort();
    }
    return *backends.back();
}

void ChatTest::answerPage(tabs::Tab& tab, const std::optional<std::string>& text)
{
    tabs::test::ScriptedPageView& page = view(tab);
    for (tabs::test::SentCommand* command : page.sent("Runtime.evaluate")) {
        if (!command->completion)
            continue;
        // The text read is recognised by innerText in its script; other evaluations get false.
        // With no text, the read is answered as a script that threw.
        const bool reading = command->params && command->params->find("innerText") != std::string::npos;
        nlohmann::json value = reading ? (text ? nlohmann::json(*text) : nlohmann::json()) : nlohmann::json(false);
        nlohmann::json answer = {{"result", {{"type", reading ? "string" : "boolean"}, {"value", value}}}};
        if (reading && !text)
            answer = {{"exceptionDetails", {{"text", "failed"}}}};
        page.answer("Runtime.evaluate", answer.dump());
    }
    const QByteArray png = pngOf(QSize(2, 2), Qt::red);
    const std::string shot = nlohmann::json{{"data", png.toBase64().toStdString()}}.dump();
    // One call answers one request, so this repeats until no screenshot is pending.
    while (page.answer("Page.captureScreenshot", shot)) {}
}

void ChatTest::deliver()
{
    tabs::test::settle();
}

std::vector<QString> ChatTest::transcript() const
{
    // Needs an earlier chat() call: being const, this cannot open the tab itself.
    return transcriptOf(static_cast<const AgentChat&>(*chat_));
}

std::vector<QString> transcriptOf(const AgentChat& chat)
{
    std::vector<QString> lines;
    for (const ChatItem& item : chat.items()) {
        // There is no catch-all overload, so a new row kind in ChatItem::Content fails to compile
        // until it gets its line here.
        struct Line {
            QString operator()(const row::User& r) const { return "user: " + r.text; }
            QString operator()(const row::Assistant& r) const { return "assistant: " + r.text; }
            QString operator()(const row::Tool& r) const
            {
                // Indexed by the value of ToolState, so the order must match the enum: failed is 2
                // and picks "failed".
                const char* states[] = {"running", "done", "failed"};
                return "tool: " + r.title + " (" + states[int(r.state)] + ")" + (r.image ? " +image" : "");
            }
            QString operator()(const row::Notice& r) const { return "notice: " + r.text; }
            QString operator()(const row::Error& r) const { return "error: " + r.text; }
        };
        lines.push_back(std::visit(Line{}, item.content));
    }
    return lines;
}

void press(tabs::ApprovalSheet& sheet, const QString& button)
{
    for (QPushButton* candidate : sheet.alert()->findChildren<QPushButton*>()) {
        if (candidate->text() == button)
            candidate->click();
    }
}

void pressOnLatestSheet(AgentChat& chat, const QString& button)
{
    // On failure this leaves just this helper; the calling test goes on.
    ASSERT_FALSE(chat.sheets().empty());
    press(*chat.sheets().back(), button);
}

nlohmann::json replyChunk(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

nlohmann::json permission(const std::string& id, const std::string& title)
{
    return {{"toolCall", {{"toolCallId", id}, {"title", title}}},
            {"options",
             {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
              {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}}}};
}

nlohmann::json question(const std::string& title)
{
    // The tool call id is fixed at "p1"; a scenario that needs distinct ids uses permission()
    // directly.
    return {{"permission", permission("p1", title)}, {"await", true}};
}

std::string chosenOption(const tavelin::test::AgentFiles& files)
{
    for (const nlohmann::json& message : files.read()) {
        // The checks run from the outside in because operator[] on a const object requires the key
        // to exist.
        if (message.is_object() && message.contains("result") && message["result"].is_object() &&
            message["result"].contains("outcome")) {
            const nlohmann::json& outcome = message["result"]["outcome"];
            // A chosen option has an optionId, such as "yes"; a cancelled prompt has none, so its
            // outcome word is returned instead.
            return outcome.value("optionId", outcome.value("outcome", std::string()));
        }
    }
    return {};
}

}  // namespace tavelin::panel::test

#include "ui/app/panel/chat_test_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <nlohmann/json.hpp>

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
    starts.push_back({kind, model, effort});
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
    if (auto completion = std::exchange(held_, nullptr))
        completion(std::move(session));
}

ChatTest::ChatTest()
{
    manager().setWindow(&window);
    manager().makeAgentChat = AgentChat::factory({});
    manager().makeAgentBackend = [this](tabs::TabManager&) -> std::shared_ptr<tabs::AgentBackend> {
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
    chat_.reset();
    tabs::test::settle();
}

AgentChat& ChatTest::chat()
{
    if (!chat_) {
        tabs::Tab& host = manager().openAgentTab(false);
        chat_ = host.chat();
    }
    return *static_cast<AgentChat*>(chat_.get());
}

ScriptedBackend& ChatTest::backend()
{
    if (backends.empty()) {
        ADD_FAILURE() << "the chat made no backend";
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
        const bool reading = command->params && command->params->find("innerText") != std::string::npos;
        nlohmann::json value = reading ? (text ? nlohmann::json(*text) : nlohmann::json()) : nlohmann::json(false);
        nlohmann::json answer = {{"result", {{"type", reading ? "string" : "boolean"}, {"value", value}}}};
        if (reading && !text)
            answer = {{"exceptionDetails", {{"text", "failed"}}}};
        page.answer("Runtime.evaluate", answer.dump());
    }
    const QByteArray png = pngOf(QSize(2, 2), Qt::red);
    const std::string shot = nlohmann::json{{"data", png.toBase64().toStdString()}}.dump();
    while (page.answer("Page.captureScreenshot", shot)) {
    }
}

void ChatTest::deliver()
{
    tabs::test::settle();
}

std::vector<QString> ChatTest::transcript() const
{
    std::vector<QString> lines;
    for (const ChatItem& item : static_cast<const AgentChat&>(*chat_).items()) {
        struct Line {
            QString operator()(const row::User& r) const { return "user: " + r.text; }
            QString operator()(const row::Assistant& r) const { return "assistant: " + r.text; }
            QString operator()(const row::Tool& r) const
            {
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

}  // namespace tavelin::panel::test

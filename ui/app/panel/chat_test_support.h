#pragma once
// For the chat's tests: a backend the test drives (it records what the chat
// asks and lets the test answer the start and push events), and a window of
// scripted page views whose DevTools answers the test gives.

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <QWidget>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_agent_files.h"
#include "ui/app/panel/agent_backend.h"
#include "ui/app/panel/agent_chat.h"
#include "ui/app/tabs/model_test_support.h"

// Failure messages show texts as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tavelin::panel::test {

// A plain picture of `size` in `color`, as PNG.
[[nodiscard]] QByteArray pngOf(QSize size, Qt::GlobalColor color);

// The transcript as "kind: text" lines, tools as "tool: title (state)" with
// " +image" when the row has a picture.
[[nodiscard]] std::vector<QString> transcriptOf(const AgentChat& chat);

// Clicks the button titled `button` of the sheet, or of the chat's latest.
void press(tabs::ApprovalSheet& sheet, const QString& button);
void pressOnLatestSheet(AgentChat& chat, const QString& button);

// Steps of the scripted agent's scenarios: a chunk of its reply, and a
// question titled `title` with the options "yes" (allow once) and "no"
// (reject once), which the agent waits on; `permission` is the question's
// prompt alone, tool call `id`.
[[nodiscard]] nlohmann::json replyChunk(const std::string& text);
[[nodiscard]] nlohmann::json question(const std::string& title);
[[nodiscard]] nlohmann::json permission(const std::string& id, const std::string& title);
// The option the scripted agent received for its first question, "cancelled"
// for a cancelled one, "" before any answer.
[[nodiscard]] std::string chosenOption(const tavelin::test::AgentFiles& files);

class ScriptedBackend : public AgentBackend {
public:
    struct Start {
        AgentKind kind;
        std::optional<QString> model;
        std::optional<QString> effort;
    };

    std::shared_ptr<AgentEventStream> events() override { return stream; }
    void startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                      StartCompletion completion) override;
    void setSkipConfirmation(bool on) override { skips.push_back(on); }
    void send(const QString& text, const std::optional<TabContext>& tabContext) override;
    void cancel() override { ++cancels; }
    void endSession() override;

    // Answers a held start.
    void finishStart(base::Result<QString> session);
    void push(AgentEvent event) { stream->push(std::move(event)); }

    std::shared_ptr<AgentEventStream> stream = AgentEventStream::create();
    // A start waits for finishStart() when set; else it succeeds at once,
    // or fails with failStart.
    bool holdStart = false;
    std::optional<std::string> failStart;
    std::vector<Start> starts;
    std::vector<std::pair<QString, std::optional<TabContext>>> sent;
    std::vector<bool> skips;
    int cancels = 0;
    int ends = 0;

private:
    StartCompletion held_;
};

class ChatTest : public tabs::test::ModelTest {
protected:
    ChatTest();
    ~ChatTest() override;

    // The chat of a chat tab of the window, made on first use through the
    // window's chat factory; its backends are scripted unless `factory` is set.
    AgentChat& chat();
    // The backend the chat made last.
    ScriptedBackend& backend();
    // Answers the page's pending text read, and the probe and screenshot of a
    // step capture, with `text` and a 2 x 2 picture.
    void answerPage(tabs::Tab& tab, const std::optional<std::string>& text = "page text");
    // Lets the queued events reach the chat.
    void deliver();
    // transcriptOf(chat()).
    [[nodiscard]] std::vector<QString> transcript() const;

    // When set, the chat's backends come from here instead.
    AgentChat::BackendFactory factory;
    // Each scripted backend the chat asks for gets these settings.
    bool holdStart = false;
    std::optional<std::string> failStart;
    std::vector<std::shared_ptr<ScriptedBackend>> backends;
    QWidget window;

private:
    std::shared_ptr<tabs::TabChat> chat_;
};

}  // namespace tavelin::panel::test

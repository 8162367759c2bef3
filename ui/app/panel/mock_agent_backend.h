#pragma once
// MockAgentBackend: a scripted demonstration agent that needs neither the core
// nor an installed agent. Every prompt plays one fixed turn: a few streamed
// sentences, a six-step plan, two pages opened in background tabs through the
// browser driver, reading steps with drawn screenshots, two clicks of which
// the first fails, an optional sign-in approval, and a Markdown summary
// written under the temporary folder and reported as an output.
//
// Threads: main thread only; the script runs on the main event loop. The
// approval reply may be called from any thread.

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "core/base/log.h"
#include "ui/app/panel/agent_backend.h"
#include "ui/app/panel/main_script.h"
#include "ui/app/panel/panel_records.h"

namespace tavelin::panel {

// The addresses of the two pages the demonstration opens; its texts name
// their hosts (with the port when the address has one).
struct MockPages {
    QString first = QStringLiteral("https://example.com");
    QString second = QStringLiteral("https://en.wikipedia.org/wiki/Web_browser");
};

struct MockAgentOptions {
    MockPages pages;
    // The unit pause; by default read from TAVELIN_MOCK_AGENT_STEP.
    std::optional<std::chrono::milliseconds> step;
    // By default a timer on the event loop.
    std::shared_ptr<Sleeper> sleeper;
    // Category "mock-agent"; by default nothing is logged.
    base::Log log;
};

class MockAgentBackend : public AgentBackend {
public:
    // The pause after each streamed word, whatever the step.
    static constexpr std::chrono::milliseconds wordPause{45};

    explicit MockAgentBackend(std::weak_ptr<tabs::BrowserDriving> driver, MockAgentOptions options = {});
    ~MockAgentBackend() override;

    std::shared_ptr<AgentEventStream> events() override { return events_; }
    // Never fails: the session id is "mock-" and eight lower-case hex digits.
    void startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                      StartCompletion completion) override;
    void setSkipConfirmation(bool on) override;
    // Dropped without any event before the start and while a turn runs.
    void send(const QString& text, const std::optional<TabContext>& tabContext) override;
    void cancel() override;
    void endSession() override;

    [[nodiscard]] std::chrono::milliseconds step() const { return step_; }
    [[nodiscard]] const std::optional<QString>& session() const { return session_; }

    // The sample routines for the panel, with their schedules described once
    // in the default locale of the first call.
    [[nodiscard]] static const RoutineDigest& routines();

    // A 640 x 420 picture of a page with `host` in its address field and
    // `heading` as its title, as PNG; nothing when it cannot be encoded.
    [[nodiscard]] static std::optional<QByteArray> fakeScreenshot(const QString& host, const QString& heading);

private:
    // The turn and its steps; every wait fails once the turn is cancelled.
    // The steps take references: each is awaited at once by a caller that
    // passes its own named values (g++ 12 mishandles temporaries that live
    // across a co_await).
    Script<void> runTurn(std::shared_ptr<ScriptState> turn, QString prompt, std::optional<QString> description,
                         QString session);
    Script<void> stream(const std::shared_ptr<ScriptState>& turn, const QString& text);
    Script<void> pause(const std::shared_ptr<ScriptState>& turn, int steps);
    Script<tabs::TabID> openPage(const std::shared_ptr<ScriptState>& turn, const QString& address, const QString& host,
                                 const QString& toolID, const QString& session);
    Script<void> workIn(const std::shared_ptr<ScriptState>& turn, const QString& toolID, const QString& title,
                        tabs::TabID tab, const QString& session);
    Script<void> signIn(const std::shared_ptr<ScriptState>& turn, tabs::TabID tab, const QString& session);
    Script<bool> askApproval(const std::shared_ptr<ScriptState>& turn, const ApprovalRequest& request);
    [[nodiscard]] base::Result<QUrl> writeSummary(const QString& prompt, const std::optional<QString>& description,
                                                  const QString& session) const;
    void markPlan(int inProgress);
    void setActivity(tabs::TabID tab, const std::optional<QString>& session);
    void endTurn(bool completed);
    void emitEvent(AgentEvent event);

    std::shared_ptr<AgentEventStream> events_;
    std::weak_ptr<tabs::BrowserDriving> driver_;
    MockAgentOptions options_;
    // The hosts of the two pages, as the texts name them.
    QString host1_;
    QString host2_;
    std::chrono::milliseconds step_;
    std::shared_ptr<Sleeper> sleeper_;
    std::optional<QString> session_;
    AgentKind kind_ = AgentKind::claude;
    bool skipConfirmation_ = false;
    std::shared_ptr<ScriptState> turn_;
    std::optional<tabs::TabID> activeTab_;
    std::vector<PlanEntry> plan_;
};

}  // namespace tavelin::panel

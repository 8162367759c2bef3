#pragma once
// CoreAgentBackend: a chat's agent session in the core. The agent program's
// start and shut-down block for seconds, so they run on the user interface's
// thread pool, never on the main thread or a core thread; their outcomes come
// back on the main thread. The sink outlives the backend: the core may call
// it after the chat is gone.
//
// Threads: main thread only, asserted; the sink's calls come on core threads.

#include <memory>
#include <optional>

#include "ui/app/core_link/agent_sinks.h"
#include "ui/app/core_link/core_launcher.h"
#include "ui/app/panel/agent_backend.h"
#include "ui/app/panel/agent_event_sink.h"

class QThreadPool;

namespace tavelin::panel {

class CoreAgentBackend final : public AgentBackend, public std::enable_shared_from_this<CoreAgentBackend> {
public:
    // `core` is the launcher's outcome; `sinks` learns of the started session
    // for the driver's tab reports; `pool` runs the blocking calls and must
    // outlive every backend made over it.
    [[nodiscard]] static std::shared_ptr<CoreAgentBackend> create(core_link::CoreStart core,
                                                                  std::shared_ptr<core_link::AgentSinks> sinks,
                                                                  QThreadPool& pool);
    ~CoreAgentBackend() override;

    std::shared_ptr<AgentEventStream> events() override { return stream_; }
    // The core's failure, or the core's start message unchanged; a start that
    // completes after endSession() is shut down and fails with "The agent
    // session has ended.".
    void startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                      StartCompletion completion) override;
    void setSkipConfirmation(bool on) override;
    // Without a session nothing happens; a prompt the core refuses becomes an
    // error and a failed turn end.
    void send(const QString& text, const std::optional<TabContext>& tabContext) override;
    void cancel() override;
    void endSession() override;

    [[nodiscard]] const std::shared_ptr<AgentEventSink>& sink() const { return sink_; }

private:
    CoreAgentBackend(core_link::CoreStart core, std::shared_ptr<core_link::AgentSinks> sinks, QThreadPool& pool);

    void shutDown(std::shared_ptr<bindings::AgentHandle> agent);

    const std::shared_ptr<AgentEventStream> stream_;
    const core_link::CoreStart core_;
    const std::shared_ptr<core_link::AgentSinks> sinks_;
    QThreadPool& pool_;
    const std::shared_ptr<AgentEventSink> sink_;
    std::shared_ptr<bindings::AgentHandle> agent_;
    bool ended_ = false;
    bool skipConfirmation_ = false;
};

}  // namespace tavelin::panel

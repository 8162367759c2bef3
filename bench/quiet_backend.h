#pragma once
// For the chat benchmarks: a backend that starts at once and keeps nothing;
// the events come from a sink over its stream.

#include <memory>
#include <optional>

#include "ui/app/panel/agent_backend.h"

namespace tavelin::panel::bench {

class QuietBackend : public AgentBackend {
public:
    std::shared_ptr<AgentEventStream> events() override { return stream; }
    void startSession(AgentKind, std::optional<QString>, std::optional<QString>, StartCompletion done) override
    {
        done(QStringLiteral("agent-bench"));
    }
    void setSkipConfirmation(bool) override {}
    void send(const QString&, const std::optional<TabContext>&) override {}
    void cancel() override {}
    void endSession() override {}

    std::shared_ptr<AgentEventStream> stream = AgentEventStream::create();
};

}  // namespace tavelin::panel::bench

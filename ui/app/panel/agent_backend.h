#pragma once
// AgentBackend: what a chat talks to instead of an agent runtime. The chat
// learns everything that happens in the session from the backend's one event
// stream, which exists from the backend's creation to its end.
//
// Ordering every backend keeps: a tool call's finish and image come after its
// start; every send on a started session leads to exactly one turnEnded (an
// error first when the turn fails, which then ends as failed); sessionEnded
// is the last event.
//
// Threads: the chat calls every operation on the main thread; the start's
// completion runs there too.

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "core/base/result.h"
#include "ui/app/panel/agent_event_stream.h"
#include "ui/app/panel/agent_types.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::panel {

// The tab model knows a backend only as something whose session it can end;
// its window's factory hands these out.
class AgentBackend : public tabs::AgentBackend {
public:
    // The session id, or the error whose message is shown to the user.
    using StartCompletion = std::function<void(base::Result<QString> session)>;

    // The one stream of the backend's whole life; the chat listens once.
    [[nodiscard]] virtual std::shared_ptr<AgentEventStream> events() = 0;
    // Starts the session without blocking the main thread and calls
    // `completion` once on it. `model` none is the agent's default; `effort`
    // an AgentEffort raw value or none.
    virtual void startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                              StartCompletion completion) = 0;
    // Approvals answer themselves yes, except sign-ins and purchases. May come
    // before the start; it then holds from the start on.
    virtual void setSkipConfirmation(bool on) = 0;
    // Starts a turn and returns at once; its outcome arrives as events.
    virtual void send(const QString& text, const std::optional<TabContext>& tabContext) = 0;
    // Asks the running turn to stop; it then ends as cancelled.
    virtual void cancel() = 0;
    // endSession() ends the session for good: sessionEnded, the stream
    // finishes, waiting approvals are answered no.
};

}  // namespace tavelin::panel

/*
 * Runs one chat's agent session over the core's blocking calls. A start goes to the thread pool
 * and its outcome is queued back to the main thread, where the agent is kept, told the
 * skip-confirmation setting and registered with the shared sinks under its session id. Prompts and
 * cancels then go straight to the agent handle, while events travel over the stream the sink was
 * made with. Ending takes the agent out, closes the sink and leaves the shut-down to the pool. The
 * ended flag tells a start still in flight that its agent is no longer wanted.
 */
#include "ui/app/panel/core_agent_backend.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include "ui/app/common/main_thread.h"

namespace tavelin::panel {

namespace {

bindings::FfiAgentKind coreKind(AgentKind kind)
{
    switch (kind) {
    case AgentKind::claude:
        return bindings::FfiAgentKind::Claude;
    case AgentKind::codex:
        return bindings::FfiAgentKind::Codex;
    case AgentKind::copilot:
        return bindings::FfiAgentKind::Copilot;
    case AgentKind::grok:
        return bindings::FfiAgentKind::Grok;
    }
    // Reached only for a value that no case names.
    return bindings::FfiAgentKind::Claude;
}

// Keeps "not given" apart from "given but empty": nullopt stays nullopt, and an empty QString
// becomes an empty string.
std::optional<std::string> utf8(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    return value->toStdString();
}

base::Error failure(const std::string& message)
{
    return base::Error{base::ErrorCode::unavailable, message};
}

void checkMain()
{
    common::checkMainThread("CoreAgentBackend");
}

}  // namespace

std::shared_ptr<CoreAgentBackend> CoreAgentBackend::create(core_link::CoreStart core,
                                                           std::shared_ptr<core_link::AgentSinks> sinks,
                                                           QThreadPool& pool)
{
    return std::shared_ptr<CoreAgentBackend>(new CoreAgentBackend(std::move(core), std::move(sinks), pool));
}

// The sink is made from `stream_`, so `stream_` must stay declared before `sink_` in the class:
// members are initialized in declaration order.
CoreAgentBackend::CoreAgentBackend(core_link::CoreStart core, std::shared_ptr<core_link::AgentSinks> sinks,
                                   QThreadPool& pool)
    : stream_(AgentEventStream::create()),
      core_(std::move(core)),
      sinks_(std::move(sinks)),
      pool_(pool),
      sink_(std::make_shared<AgentEventSink>(stream_))
{
    checkMain();
}

// endSession() asserts the main thread, so the last reference to a session not yet ended must be
// dropped there.
CoreAgentBackend::~CoreAgentBackend()
{
    // A chat that goes without ending its session still stops its agent.
    if (!ended_)
        endSession();
}

// Without a core the completion runs before this returns; otherwise it runs later, from the main
// event loop.
void CoreAgentBackend::startSession(AgentKind kind, std::optional<QString> model, std::optional<QString> effort,
                                    StartCompletion completion)
{
    checkMain();
    sink_->setKind(kind);
    if (!core_) {
        completion(tl::unexpected(failure(core_.error().message)));
        return;
    }
    std::shared_ptr<bindings::TavelinCore> core = *core_;
    // The task holds the core and the sink strongly but the backend weakly, so the chat can go
    // while its agent starts. The pool is captured by pointer because the late shut-down below
    // needs it when the backend no longer exists.
    std::weak_ptr<CoreAgentBackend> weak = weak_from_this();
    QThreadPool* pool = &pool_;
    auto sink = sink_;
    pool_.start([core, sink, kind, model = utf8(model), effort = utf8(effort), weak, pool,
                 completion = std::move(completion)]() mutable {
        std::shared_ptr<bindings::AgentHandle> agent;
        std::optional<core_link::CoreFailure> failed;
        try {
            agent = core->startAgent(coreKind(kind), model, effort, sink);
        } catch (const std::exception& error) {
            failed = core_link::CoreFailure::of(error);
        }
        QCoreApplication* application = QCoreApplication::instance();
        // With no application there is no event loop to post to: the agent is shut down on this
        // worker thread and the completion is not called.
        if (!application) {
            if (agent)
                agent->shutdown();
            return;
        }
        QMetaObject::invokeMethod(
            application,
            [agent, failed, weak, pool, completion = std::move(completion)] {
                if (failed) {
                    completion(tl::unexpected(failure(failed->message)));
                    return;
                }
                auto self = weak.lock();
                if (!self || self->ended_) {
                    // The chat ended while the agent started: stop the late agent.
                    pool->start([agent] { agent->shutdown(); });
                    completion(tl::unexpected(failure("The agent session has ended.")));
                    return;
                }
                self->agent_ = agent;
                // A setting changed while the agent was starting was only stored, as `agent_` was
                // still null, so it is handed over now.
                agent->setSkipConfirmation(self->skipConfirmation_);
                const std::string session = agent->sessionId();
                self->sinks_->add(session, self->sink_);
                completion(QString::fromStdString(session));
            },
            Qt::QueuedConnection);
    });
}

void CoreAgentBackend::setSkipConfirmation(bool on)
{
    checkMain();
    skipConfirmation_ = on;
    if (agent_)
        agent_->setSkipConfirmation(on);
}

void CoreAgentBackend::send(const QString& text, const std::optional<TabContext>& tabContext)
{
    checkMain();
    if (!agent_)
        return;
    std::optional<bindings::FfiTabContext> context;
    if (tabContext) {
        context = bindings::FfiTabContext{tabContext->url.toStdString(), tabContext->title.toStdString(),
                                          utf8(tabContext->selection), utf8(tabContext->pageExcerpt),
                                          tabContext->tabID};
    }
    try {
        agent_->prompt(text.toStdString(), context);
    } catch (const std::exception& error) {
        // The failure goes onto the stream that also carries the agent's events, the error ahead
        // of the turn's end.
        stream_->push(event::Error{QString::fromStdString(core_link::CoreFailure::of(error).message)});
        stream_->push(event::TurnEnded{StopReason::failed});
    }
}

void CoreAgentBackend::cancel()
{
    checkMain();
    if (!agent_)
        return;
    try {
        agent_->cancel();
    } catch (const std::exception&) {
        // A session that already ended has nothing to stop.
    }
}

void CoreAgentBackend::endSession()
{
    checkMain();
    ended_ = true;
    // Emptying `agent_` first makes a second call harmless: it finds no agent to remove or shut
    // down.
    auto agent = std::exchange(agent_, nullptr);
    if (agent)
        sinks_->remove(agent->sessionId());
    sink_->close();
    if (agent)
        shutDown(std::move(agent));
}

// The task owns the agent and refers to nothing of this backend, so it may run on after the
// destructor that queued it.
void CoreAgentBackend::shutDown(std::shared_ptr<bindings::AgentHandle> agent)
{
    // The shut-down waits for the running turn, and first lets the answers
    // of no that close() gave reach the agent; nobody waits for it here.
    pool_.start([agent = std::move(agent)] { agent->shutdown(); });
}

}  // namespace tavelin::panel

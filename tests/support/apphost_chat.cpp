/*
 * Lists the detected agents, then feeds input lines as prompts to the chosen agent on a separate
 * thread. stop() sets stopping_ before it reads agent_, and run() stores agent_ before it reads
 * stopping_, so at least one of them sees the other and shuts the agent down.
 */
#include "tests/support/apphost_chat.h"

#include <utility>

namespace tavelin::test {

AppHostChat::AppHostChat(LinePrinter& out, ChatOptions options) : out_(out), options_(std::move(options)) {}

AppHostChat::~AppHostChat()
{
    stop();
}

void AppHostChat::start(std::shared_ptr<bindings::TavelinCore> core, std::function<void(int)> ended)
{
    thread_ = std::thread(
        [this, core = std::move(core), ended = std::move(ended)]() mutable { run(std::move(core), std::move(ended)); });
}

void AppHostChat::stop()
{
    // Only the first call passes, so the destructor after an explicit stop() does nothing.
    if (stopping_.exchange(true) || !thread_.joinable())
        return;
    lines_.stop();
    std::shared_ptr<bindings::AgentHandle> agent;
    {
        // Copied out so that shutdown() runs without the mutex.
        std::lock_guard lock(mutex_);
        agent = agent_;
    }
    // Cancels a running turn, so a wait for it ends.
    if (agent)
        agent->shutdown();
    thread_.join();
}

void AppHostChat::run(std::shared_ptr<bindings::TavelinCore> core, std::function<void(int)> ended)
{
    for (const bindings::FfiAgentAvailability& found : bindings::detectAgents())
        out_.line(detect_line(found));
    // `ended` is not called here, so listing agents alone does not quit the application.
    if (!options_.agent)
        return;

    auto events = std::make_shared<PrintingAgentEvents>(out_, options_.answer);
    std::shared_ptr<bindings::AgentHandle> agent;
    try {
        agent = core->startAgent(*options_.agent, options_.model, options_.effort, events);
    } catch (const bindings::CoreError& error) {
        out_.line(failed_line(error));
        if (!stopping_)
            ended(1);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        agent_ = agent;
    }
    // A stop that came while the agent started found no agent to shut down.
    if (stopping_) {
        agent->shutdown();
        return;
    }
    out_.line(chat_line(agent->sessionId()));

    while (std::optional<std::string> prompt = lines_.next()) {
        try {
            agent->prompt(*prompt, std::nullopt);
            // Counted only once prompt() has accepted the text; a refused one must not leave
            // wait_idle() waiting.
            events->turn_started();
        } catch (const bindings::CoreError& error) {
            out_.line(refused_line(error.message()));
        }
    }
    // stop() shuts the agent down itself.
    if (stopping_)
        return;
    events->wait_idle();
    agent->shutdown();
    if (!stopping_)
        ended(0);
}

}  // namespace tavelin::test

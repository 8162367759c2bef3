#include "tests/support/apphost_chat.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavelin::test {

AppHostChat::AppHostChat(LinePrinter& out, ChatOptions options) : out_(out), options_(std::move(options))
{
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

AppHostChat::~AppHostChat()
{
    stop();
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

void AppHostChat::start(std::shared_ptr<bindings::TavelinCore> core, std::function<void(int)> ended)
{
    thread_ = std::thread([this, core = std::move(core), ended = std::move(ended)]() mutable {
        run(std::move(core), std::move(ended));
    });
}

void AppHostChat::stop()
{
    if (stopping_.exchange(true) || !thread_.joinable())
        return;
    if (wake_[1] >= 0)
        (void)::write(wake_[1], "x", 1);
    std::shared_ptr<bindings::AgentHandle> agent;
    {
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
    if (!options_.agent)
        return;

    auto events = std::make_shared<PrintingAgentEvents>(out_, options_.answer);
    std::shared_ptr<bindings::AgentHandle> agent;
    try {
        agent = core->startAgent(*options_.agent, options_.model, options_.effort, events);
    } catch (const bindings::CoreError& error) {
        out_.line(failed_line(error.message()));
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

    while (std::optional<std::string> prompt = readPrompt()) {
        try {
            agent->prompt(*prompt, std::nullopt);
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

std::optional<std::string> AppHostChat::readPrompt()
{
    for (;;) {
        if (auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                           {.fd = wake_[0], .events = POLLIN, .revents = 0}};
        const int polled = ::poll(ready, 2, -1);
        if (stopping_ || (polled < 0 && errno != EINTR))
            return std::nullopt;
        if (polled < 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // A last line without its newline is still a prompt.
            if (pending_.empty())
                return std::nullopt;
            return std::exchange(pending_, std::string());
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace tavelin::test

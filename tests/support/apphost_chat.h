#pragma once
// The terminal chat of tavelin-apphost: the detected agents as lines, then
// with an agent kind one chat over the core whose prompts are the lines of
// standard input, its events as lines (core_events_printer.h).
//
// Threads: start() and stop() on the main thread; the chat runs on a thread
// of its own, since starting an agent and waiting for its turns block while
// the agent's tools need the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/apphost_lines.h"
#include "tests/support/core_events_printer.h"
#include "ui/bindings/bindings.h"

namespace tavelin::test {

struct ChatOptions {
    std::optional<bindings::FfiAgentKind> agent;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    HostAnswer answer = HostAnswer::no;
};

class AppHostChat {
public:
    AppHostChat(LinePrinter& out, ChatOptions options);
    // Stops first when still running.
    ~AppHostChat();

    // Runs the chat on `core`. `ended` gets the exit status on the chat's
    // thread once the input has ended and the last turn is over (0), or once
    // the agent did not start (1); it is not called after stop().
    void start(std::shared_ptr<bindings::TavelinCore> core, std::function<void(int status)> ended);
    // Ends the chat where it is: no more prompts are read, a running turn is
    // cancelled with the agent's shut-down, and the thread is joined.
    void stop();

private:
    void run(std::shared_ptr<bindings::TavelinCore> core, std::function<void(int)> ended);

    LinePrinter& out_;
    const ChatOptions options_;
    std::thread thread_;
    InputLines lines_;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::shared_ptr<bindings::AgentHandle> agent_;  // guarded by mutex_
};

}  // namespace tavelin::test

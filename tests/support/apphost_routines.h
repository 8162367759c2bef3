#pragma once
// tavelin-apphost --routines: the lines of standard input as calls on the
// application's own routine service (routine_lines.h).
//
// Threads: start() and stop() on the main thread; the calls block, so they
// run on a thread of their own.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/apphost_lines.h"
#include "tests/support/core_events_printer.h"
#include "ui/bindings/bindings.h"

namespace tavelin::test {

class AppHostRoutines {
public:
    explicit AppHostRoutines(LinePrinter& out) : out_(out) {}
    // Stops first when still running.
    ~AppHostRoutines();

    // Answers each line with a call on `routines`; `ended(0)` on the reading
    // thread at the end of input, not after stop().
    void start(std::shared_ptr<bindings::RoutineService> routines, std::function<void(int status)> ended);
    // No more lines are read; the call running returns and the thread is joined.
    void stop();

private:
    LinePrinter& out_;
    std::thread thread_;
    InputLines lines_;
    std::atomic<bool> stopping_ = false;
};

}  // namespace tavelin::test

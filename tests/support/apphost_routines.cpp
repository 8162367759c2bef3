/*
 * Answers input lines one at a time on a worker thread and prints each answer, until the input
 * ends or stop() joins the thread.
 */
#include "tests/support/apphost_routines.h"

#include <utility>

#include "tests/support/routine_lines.h"

namespace tavelin::test {

AppHostRoutines::~AppHostRoutines()
{
    stop();
}

void AppHostRoutines::start(std::shared_ptr<bindings::RoutineService> routines, std::function<void(int)> ended)
{
    thread_ = std::thread([this, routines = std::move(routines), ended = std::move(ended)] {
        while (std::optional<std::string> line = lines_.next())
            out_.line(routine_line(*routines, *line));
        if (!stopping_)
            ended(0);
    });
}

void AppHostRoutines::stop()
{
    // Set before the lines stop, so the worker does not report that as the end.
    if (stopping_.exchange(true) || !thread_.joinable())
        return;
    lines_.stop();
    thread_.join();
}

}  // namespace tavelin::test

#pragma once
// Internal: one child process run to its end on the core's task runtime,
// without holding a thread while it runs.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/secret.h"

namespace tavelin::onepassword::detail {

struct ChildRun {
    enum class Ending { finished, not_started, timed_out, wait_failed };

    Ending ending = Ending::not_started;
    int start_error = 0;  // errno of a start that failed
    int wait_status = 0;  // the waitpid status of a finished child
    base::Secret output;  // everything the child wrote to standard output
    base::Secret errors;  // and to standard error
};

// Starts the program at `path` with `args` after its name and with exactly
// `environment` ("NAME=value" entries); standard input is /dev/null, output
// and error are captured without a size limit, and the child leads a new
// process group. Returns once the child has exited and both streams have
// ended, or after `limit` (timed_out, output dropped). On time-out, and when
// the task is cancelled or destroyed before the end, the whole group is
// killed and the child reaped (the destructor blocks for as long as the
// kernel takes to end a killed process). Run on a base::Runtime executor.
[[nodiscard]] boost::asio::awaitable<ChildRun> run_child(std::string path, std::vector<std::string> args,
                                                         std::vector<std::string> environment,
                                                         std::chrono::steady_clock::duration limit);

}  // namespace tavelin::onepassword::detail

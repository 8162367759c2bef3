#pragma once
// Child processes: started with posix_spawn, each leading a new process group
// so that it ends as a group, waited for through a pidfd without holding a
// thread, and always reaped.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "core/base/runtime.h"
#include "core/base/secret.h"

namespace tavelin::base {

// What one of a child's standard streams is connected to.
enum class ChildStream { null, pipe };

struct ChildStreams {
    ChildStream input = ChildStream::null;
    ChildStream output = ChildStream::pipe;
    ChildStream errors = ChildStream::pipe;
};

// One started child until it is reaped. Destroying it unreaped kills its whole
// group and reaps it, blocking for as long as the kernel takes to end a killed
// process, so no abandoned child is left behind. Not synchronised: one thread
// at a time; the waits run on the awaiting coroutine's executor (any Asio
// executor: a Runtime's or a private io_context's).
class ChildProcess {
public:
    // Starts `program` with `args` after its name and with exactly
    // `environment` ("NAME=value" entries, bytes); every signal starts at its
    // default, unblocked, and no descriptor but the three streams is inherited.
    // Fails with the errno of the failure (ENOENT for a missing program).
    [[nodiscard]] static tl::expected<ChildProcess, int> spawn(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& environment,
                                                               ChildStreams streams = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The parent's end of a piped stream, handed over once (-1 after that, or
    // for a stream that is not piped). The caller closes it.
    int take_input();
    int take_output();
    int take_errors();

    // Waits until the child has exited, without reaping it, so its process and
    // group ids stay reserved. True once it has exited; false when waiting
    // failed. Throws boost::system::system_error when the wait is cancelled.
    Task<bool> wait_exited();

    // Sends `signal` to every process still in the child's group, the child
    // included while it is unreaped. The group outlives its leader while a
    // member lives, so this also reaches what the child left running.
    void kill_group(int signal) const;

    // Reaps the child, blocking until it has exited (at once after
    // wait_exited()), and returns its waitpid status; none when waitpid
    // failed. Call once.
    std::optional<int> reap();

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int pidfd_ = -1;  // -1 on kernels without pidfds: waits then poll
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

struct ChildRun {
    enum class Ending { finished, not_started, timed_out, wait_failed };

    Ending ending = Ending::not_started;
    int start_error = 0;  // errno of a start that failed
    int wait_status = 0;  // the waitpid status of a finished child
    Secret output;        // everything the child wrote to standard output
    Secret errors;        // and to standard error, when it was captured
};

// What happens to the rest of a child's group once the child has exited in time.
enum class Leftovers { keep, kill };

struct RunOptions {
    ChildStream errors = ChildStream::pipe;  // null: standard error goes nowhere
    Leftovers leftovers = Leftovers::keep;
};

// Runs `path` as ChildProcess::spawn does, with standard input /dev/null and
// standard output (and error, unless `options` say otherwise) captured without
// a size limit. Returns once the child has exited and its captured streams have
// ended, or after `limit` (timed_out, output dropped). On time-out, and when the
// task is cancelled or destroyed before the end, the whole group is killed and
// the child reaped; with Leftovers::kill the group is also killed, before the
// child is reaped, after an exit in time.
[[nodiscard]] Task<ChildRun> run_child(std::string path, std::vector<std::string> args,
                                       std::vector<std::string> environment, std::chrono::steady_clock::duration limit,
                                       RunOptions options = {});

}  // namespace tavelin::base

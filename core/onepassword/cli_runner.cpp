/*
 * Runs the `op` program and gives back either what it wrote to standard output or a typed error.
 * Locating picks the first configured place that resolves to a regular file and keeps its real
 * path. A run passes that path to the configured check, starts the child with a reduced
 * environment and a time limit, and maps the way it ended to an error. Standard error matters only
 * when the child finished without exit status 0.
 */
#include "core/onepassword/onepassword.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/base/child_process.h"
#include "core/base/result.h"
#include "core/onepassword/parse.h"
#include "core/onepassword/verify.h"

namespace tavelin::onepassword {

namespace {

// What `op` needs to find its configuration and talk to the desktop app;
// nothing else of ours, not even PATH, reaches it.
constexpr std::array<const char*, 4> passed_variables = {"HOME", "USER", "LANG", "TMPDIR"};

std::vector<std::string> op_environment()
{
    std::vector<std::string> environment;
    for (const char* name : passed_variables) {
        // An unset variable is left out, while one set to an empty string still goes through as
        // "NAME=".
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

}  // namespace

std::optional<CliRunner> CliRunner::locate(CliConfig config)
{
    for (const std::string& place : config.places) {
        // With a null buffer realpath allocates its result, hence the free deleter.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(place.c_str(), nullptr), &std::free);
        struct stat info {};
        // A missing file, a dangling link or a directory only rules out this place; the search
        // goes on.
        if (!real || ::stat(real.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        return CliRunner(real.get(), std::move(config));
    }
    return std::nullopt;
}

OpTask<OpResult<base::Secret>> CliRunner::run(std::vector<std::string> args) const
{
    CO_TRY(config_.verify(path_));
    base::ChildRun child = co_await base::run_child(path_, std::move(args), op_environment(), config_.timeout);
    switch (child.ending) {
    // A file that vanished after it was located counts as not installed, any other start error as
    // a failed start.
    case base::ChildRun::Ending::not_started:
        co_return tl::unexpected(detail::is_gone(child.start_error) ? OpError::NotInstalled()
                                                                    : OpError::Failed(op_step::could_not_start));
    case base::ChildRun::Ending::timed_out:
        co_return tl::unexpected(OpError::TimedOut());
    case base::ChildRun::Ending::wait_failed:
        co_return tl::unexpected(OpError::Failed(op_step::did_not_finish));
    case base::ChildRun::Ending::finished:
        break;
    }
    // A child killed by a signal has no exit status, so it too goes on to the classification
    // below.
    if (WIFEXITED(child.wait_status) && WEXITSTATUS(child.wait_status) == 0)
        co_return std::move(child.output);
    child.output.clear();
    co_return tl::unexpected(detail::classify_failure(child.errors.view()));
}

OpTask<OpResult<base::Secret>> Missing::run(std::vector<std::string>) const
{
    co_return tl::unexpected(OpError::NotInstalled());
}

}  // namespace tavelin::onepassword

// The half of agent detection that starts processes: the version probe. Each
// call runs its probes on a private io_context on the calling thread, so
// detection needs no runtime and holds no thread per probe.
#include "core/acp/acp.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>

#include "core/acp/version_line.h"
#include "core/base/child_process.h"

namespace tavelin::acp {

namespace {

namespace asio = boost::asio;

// `environment` with PATH replaced by (or, when missing, given) `path`.
std::vector<std::string> with_path(const Environment& environment, const std::string& path)
{
    std::vector<std::string> variables;
    variables.reserve(environment.variables.size() + 1);
    for (const std::string& entry : environment.variables) {
        if (!entry.starts_with("PATH="))
            variables.push_back(entry);
    }
    variables.push_back("PATH=" + path);
    return variables;
}

base::Task<std::optional<std::string>> probe_version(std::filesystem::path program, std::vector<std::string> variables,
                                                     std::chrono::steady_clock::duration limit)
{
    // Standard error goes nowhere; what a script left running is ended with it.
    // (Named first: g++ 12 mishandles braced temporaries inside co_await.)
    std::vector<std::string> args = {"--version"};
    base::RunOptions options = {.errors = base::ChildStream::null, .leftovers = base::Leftovers::kill};
    base::ChildRun run =
        co_await base::run_child(program.native(), std::move(args), std::move(variables), limit, options);
    if (run.ending != base::ChildRun::Ending::finished || !WIFEXITED(run.wait_status) ||
        WEXITSTATUS(run.wait_status) != 0)
        co_return std::nullopt;
    co_return detail::version_line(run.output.view());
}

base::Task<AgentAvailability> detect_one(AgentKind kind, std::span<const std::filesystem::path> folders,
                                         const Environment& environment, std::chrono::steady_clock::duration limit)
{
    AgentAvailability availability;
    availability.kind = kind;
    std::optional<std::filesystem::path> found = find_in(folders, program_name(kind));
    if (!found) {
        availability.detail = "not installed: " + std::string(install_hint(kind));
        co_return availability;
    }
    availability.detail = "found at " + found->native();
    availability.version = co_await probe_version(*found, with_path(environment, search_path(folders)), limit);
    availability.path = std::move(found);
    co_return availability;
}

// Runs the kinds' detections together on a private io_context; results in the
// order of `wanted`.
std::vector<AgentAvailability> detect_kinds(std::span<const AgentKind> wanted,
                                            std::span<const std::filesystem::path> folders,
                                            const Environment& environment, std::chrono::steady_clock::duration limit)
{
    asio::io_context context;
    std::vector<AgentAvailability> results(wanted.size());
    std::exception_ptr escaped;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        asio::co_spawn(context, detect_one(wanted[i], folders, environment, limit),
                       [&results, &escaped, i](std::exception_ptr error, AgentAvailability availability) {
                           if (error)
                               escaped = error;
                           results[i] = std::move(availability);
                       });
    }
    context.run();
    if (escaped)
        std::rethrow_exception(escaped);
    return results;
}

}  // namespace

AgentAvailability detect_kind_in(AgentKind kind, std::span<const std::filesystem::path> folders)
{
    return detect_kind_in(kind, folders, Environment::of_process());
}

AgentAvailability detect_kind_in(AgentKind kind, std::span<const std::filesystem::path> folders,
                                 const Environment& environment, std::chrono::steady_clock::duration probe_limit)
{
    return detect_kinds(std::span(&kind, 1), folders, environment, probe_limit).front();
}

std::vector<AgentAvailability> detect()
{
    return detect(Environment::of_process());
}

std::vector<AgentAvailability> detect(const Environment& environment, std::chrono::steady_clock::duration probe_limit)
{
    std::vector<std::filesystem::path> folders = search_dirs(environment);
    return detect_kinds(agent_kinds, folders, environment, probe_limit);
}

}  // namespace tavelin::acp

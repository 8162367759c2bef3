// Agent detection over four fake agents that print a version and exit at once,
// beside the floor: the same four programs spawned in parallel and awaited with
// bare posix_spawn and waitpid. Also the wall time of a detection in which one
// probe hangs until the 3-second limit.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/acp/acp.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tavelin::acp::AgentKind;

// A folder holding the four agents' programs; `hung` names one that never ends.
class Fakes {
public:
    // Writes one executable script per agent kind into the temporary folder. With no `hung`, the
    // comparison with the empty optional is false for each kind, so all the scripts print a
    // version.
    explicit Fakes(std::optional<AgentKind> hung = std::nullopt)
    {
        for (AgentKind kind : tavelin::acp::agent_kinds) {
            fs::path file = dir_.path() / tavelin::acp::program_name(kind);
            // The unnamed stream is flushed and closed at the end of this statement, so the script
            // is whole before anything can run it. `exec` turns the shell into the sleep itself,
            // so a hung probe is one process and not a shell with a child. The sleep has an
            // absolute path because the folder used as PATH below holds no such program.
            std::ofstream(file) << "#!/bin/sh\n" << (kind == hung ? "exec /bin/sleep 60\n" : "echo 1.2.3\n");
            fs::permissions(file, fs::perms::owner_all);
            programs_.push_back(file.string());
        }
        environment_.variables = {"PATH=" + dir_.path().string()};
    }

    const tavelin::acp::Environment& environment() const { return environment_; }
    const std::vector<std::string>& programs() const { return programs_; }

private:
    tavelin::test::TempDir dir_;
    tavelin::acp::Environment environment_;
    // In the order of agent_kinds; BM_SpawnFloor indexes it directly.
    std::vector<std::string> programs_;
};

void BM_Detect(benchmark::State& state)
{
    Fakes fakes;
    for (auto _ : state) {
        std::vector<tavelin::acp::AgentAvailability> found = tavelin::acp::detect(fakes.environment());
        // Looks at the last agent only. After SkipWithError the range-for loop has to be left by
        // hand.
        if (!found.back().version) {
            state.SkipWithError("no version");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
}
// Wall time, because the work happens in child processes and this process mostly waits.
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnFloor(benchmark::State& state)
{
    Fakes fakes;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string version = "--version";
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    for (auto _ : state) {
        // Must not be larger than the number of fake programs. The first loop starts them all
        // before the second waits for one, so an iteration lasts about as long as the slowest and
        // not the sum.
        std::array<pid_t, 4> pids{};
        for (std::size_t i = 0; i < pids.size(); ++i) {
            // A copy, since argv wants writable characters. It may go once posix_spawn returns, as
            // the child has its own image by then.
            std::string program = fakes.programs()[i];
            char* argv[] = {program.data(), version.data(), nullptr};
            if (::posix_spawn(&pids[i], program.c_str(), &actions, nullptr, argv, envp) != 0) {
                state.SkipWithError("posix_spawn failed");
                return;
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    ::posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_SpawnFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectWithOneHungProbe(benchmark::State& state)
{
    Fakes fakes(AgentKind::Codex);
    for (auto _ : state) {
        std::vector<tavelin::acp::AgentAvailability> found = tavelin::acp::detect(fakes.environment());
        benchmark::DoNotOptimize(found);
    }
}
// A fixed count, since each iteration sits out the limit: two take about 6 seconds.
BENCHMARK(BM_DetectWithOneHungProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

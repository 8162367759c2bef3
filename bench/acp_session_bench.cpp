// Agent-session costs beside floors measured in the same run:
//  - prompt round trips (p50, p99) against a tiny C++ peer that answers at
//    once, awaited by a coroutine on the runtime as the core's own callers
//    do, beside the same peer echoing the prompt's line to a bare loop over
//    pipes; the same round trips through block_on from a thread outside the
//    runtime, as the core interface's callers pay them, for comparison;
//    context switches of this process per round trip beside each;
//  - start to the first answered prompt with the scripted SDK agent, beside
//    the same agent spawned bare and fed the three requests over pipes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/acp/session.h"
#include "core/base/runtime.h"

extern char** environ;

namespace {

namespace acp = tavelin::acp;
namespace base = tavelin::base;
using Clock = std::chrono::steady_clock;

const std::string peer = std::string(TAVELIN_BIN_DIR) + "/../bench/acp_peer";
const std::string scripted = std::string(TAVELIN_SOURCE_DIR) + "/tests/e2e/agents/scripted-agent.mjs";

class NoEvents final : public acp::AgentEvents {
public:
    void on_message_chunk(const std::string&) override {}
    void on_thought_chunk(const std::string&) override {}
    void on_tool_call(const acp::ToolCallEvent&) override {}
    acp::PermissionDecision on_permission_request(const acp::PermissionPrompt&) override
    {
        return acp::PermissionDecision{acp::PermissionDecision::Cancelled{}};
    }
    void on_turn_end(acp::StopReason) override {}
    void on_error(const std::string&) override {}
};

// A child with its standard input and output piped, for the floors.
struct BareChild {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    std::string pending;

    explicit BareChild(std::vector<std::string> argv)
    {
        int to[2];
        int from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
    }

    ~BareChild()
    {
        ::close(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
    }

    void write_line(const std::string& line)
    {
        std::string text = line + "\n";
        if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
    }

    std::string read_line()
    {
        char chunk[65536];
        for (;;) {
            if (auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                std::abort();
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

std::string request(int id, const std::string& method, nlohmann::json params)
{
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Context switches of this whole process so far (every thread, not the peer).
long context_switches()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void report_switches(benchmark::State& state, long before)
{
    state.counters["switches"] =
        benchmark::Counter(static_cast<double>(context_switches() - before), benchmark::Counter::kAvgIterations);
}

acp::SessionStart setup(acp::AgentConfig config)
{
    acp::SessionStart start;
    start.config = std::move(config);
    start.cwd = "/tmp";
    start.events = std::make_shared<NoEvents>();
    return start;
}

// The timed loop runs as a coroutine on the runtime, so each round trip is
// one awaited prompt and nothing else.
base::Task<void> prompt_loop(benchmark::State& state, acp::AgentSession& session, std::vector<double>& micros)
{
    for (auto _ : state) {
        auto begin = Clock::now();
        auto reason = co_await session.prompt("hello", std::nullopt);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!reason) {
            state.SkipWithError(reason.error().display().c_str());
            break;
        }
    }
}

// Who awaits each prompt: a coroutine on the runtime, or a thread outside it through block_on.
enum class Caller { runtime_task, outside_thread };

void prompt_round_trips(benchmark::State& state, Caller caller)
{
    auto runtime = std::move(*base::Runtime::create());
    auto started = runtime->block_on(acp::AgentSession::start(*runtime, setup({peer, {}, {}})));
    if (!started) {
        state.SkipWithError(started.error().display().c_str());
        return;
    }
    std::unique_ptr<acp::AgentSession> session = std::move(*started);
    std::vector<double> micros;
    long switches = context_switches();
    if (caller == Caller::runtime_task) {
        runtime->block_on(prompt_loop(state, *session, micros));
    } else {
        for (auto _ : state) {
            auto begin = Clock::now();
            auto reason = runtime->block_on(session->prompt("hello", std::nullopt));
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            if (!reason) {
                state.SkipWithError(reason.error().display().c_str());
                break;
            }
        }
    }
    report_switches(state, switches);
    report_percentiles(state, micros);
    runtime->block_on(session->shutdown());
}

void BM_PromptRoundTrip(benchmark::State& state)
{
    prompt_round_trips(state, Caller::runtime_task);
}

void BM_PromptRoundTripBlockOn(benchmark::State& state)
{
    prompt_round_trips(state, Caller::outside_thread);
}

void BM_PromptRoundTripFloor(benchmark::State& state)
{
    BareChild child({peer, "echo"});
    nlohmann::json prompt = {{"sessionId", "bench"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}};
    std::string line = request(1, "session/prompt", prompt);
    std::vector<double> micros;
    long switches = context_switches();
    for (auto _ : state) {
        auto begin = Clock::now();
        child.write_line(line);
        benchmark::DoNotOptimize(child.read_line());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    report_switches(state, switches);
    report_percentiles(state, micros);
}

void BM_StartToFirstPrompt(benchmark::State& state)
{
    auto runtime = std::move(*base::Runtime::create());
    for (auto _ : state) {
        auto started = runtime->block_on(
            acp::AgentSession::start(*runtime, setup({"node", {scripted, "{}", "/dev/null"}, {}})));
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            break;
        }
        auto reason = runtime->block_on((*started)->prompt("hello", std::nullopt));
        if (!reason) {
            state.SkipWithError(reason.error().display().c_str());
            break;
        }
        state.PauseTiming();
        runtime->block_on((*started)->shutdown());
        started->reset();
        state.ResumeTiming();
    }
}

void BM_StartToFirstPromptFloor(benchmark::State& state)
{
    nlohmann::json init = {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::json::object()}};
    nlohmann::json created = {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}};
    nlohmann::json prompt = {{"sessionId", "scripted-session"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}};
    for (auto _ : state) {
        auto child = std::make_unique<BareChild>(std::vector<std::string>{"node", scripted, "{}", "/dev/null"});
        child->write_line(request(0, "initialize", init));
        benchmark::DoNotOptimize(child->read_line());
        child->write_line(request(1, "session/new", created));
        benchmark::DoNotOptimize(child->read_line());
        child->write_line(request(2, "session/prompt", prompt));
        benchmark::DoNotOptimize(child->read_line());
        state.PauseTiming();
        child.reset();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_PromptRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptRoundTripFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptRoundTripBlockOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartToFirstPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_StartToFirstPromptFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();

// Agent-session costs beside floors measured in the same run:
//  - prompt round trips (p50, p99) against a tiny C++ peer that answers at
//    once, awaited by a coroutine on the runtime as the core's own callers
//    do, beside the same peer echoing the prompt's line to a bare loop over
//    pipes; the same round trips through block_on from a thread outside the
//    runtime, as the core interface's callers pay them, for comparison;
//    context switches of this process per round trip beside each;
//  - start to the first answered prompt with the scripted SDK agent, beside
//    the same agent spawned bare the same way and fed the three requests
//    over its pipes, taking turns.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/acp/session.h"
#include "core/base/child_process.h"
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

// A child started as the connection starts its agent (the same spawn, a
// process group of its own, all three streams piped; nothing reads its
// standard error, where these children write nothing), driven by plain
// blocking reads and writes, for the floors.
struct BareChild {
    std::optional<base::ChildProcess> process;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    int err = -1;  // its standard error
    std::string pending;

    BareChild(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        auto spawned = base::ChildProcess::spawn(
            program, args, environment,
            base::ChildStreams{base::ChildStream::pipe, base::ChildStream::pipe, base::ChildStream::pipe});
        if (!spawned)
            std::abort();
        process.emplace(std::move(*spawned));
        in = process->take_input();
        out = process->take_output();
        err = process->take_errors();
    }

    ~BareChild()
    {
        ::close(in);
        process->reap();
        ::close(out);
        ::close(err);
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

// `name` looked up in PATH once, so that both sides start the same file.
std::string find_in_path(const std::string& name)
{
    std::string_view path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    for (;;) {
        std::size_t colon = path.find(':');
        std::string candidate = std::string(path.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            std::abort();
        path.remove_prefix(colon + 1);
    }
}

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
    rusage usage{};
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
    BareChild child(peer, {"echo"});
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One start through the session, to its first answered prompt, in milliseconds.
double start_through_session(base::Runtime& runtime, const std::string& node)
{
    auto begin = Clock::now();
    auto started =
        runtime.block_on(acp::AgentSession::start(runtime, setup({node, {scripted, "{}", "/dev/null"}, {}})));
    if (!started)
        return -1;
    auto reason = runtime.block_on((*started)->prompt("hello", std::nullopt));
    double millis = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    runtime.block_on((*started)->shutdown());
    return reason ? millis : -1;
}

// The same agent spawned bare and fed the three requests.
double start_bare(const std::string& node)
{
    nlohmann::json init = {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::json::object()}};
    nlohmann::json created = {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}};
    nlohmann::json prompt = {{"sessionId", "scripted-session"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}};
    auto begin = Clock::now();
    BareChild child(node, {scripted, "{}", "/dev/null"});
    child.write_line(request(0, "initialize", init));
    benchmark::DoNotOptimize(child.read_line());
    child.write_line(request(1, "session/new", created));
    benchmark::DoNotOptimize(child.read_line());
    child.write_line(request(2, "session/prompt", prompt));
    benchmark::DoNotOptimize(child.read_line());
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Start to the first answered prompt through the session beside the bare
// agent, taking turns (which goes first alternates) so that both meet the
// same load; an agent's start varies by tens of milliseconds, so medians.
// The reported time is the session's.
void BM_StartToFirstPrompt(benchmark::State& state)
{
    auto runtime = std::move(*base::Runtime::create());
    const std::string node = find_in_path("node");
    std::vector<double> ours;
    std::vector<double> bare;
    bool ours_first = true;
    for (auto _ : state) {
        double session = 0;
        if (!ours_first)
            bare.push_back(start_bare(node));
        session = start_through_session(*runtime, node);
        if (ours_first)
            bare.push_back(start_bare(node));
        ours_first = !ours_first;
        if (session < 0) {
            state.SkipWithError("the session did not start or answer");
            return;
        }
        ours.push_back(session);
        state.SetIterationTime(session / 1000);
    }
    state.counters["p50_ms"] = median(ours);
    state.counters["bare_p50_ms"] = median(bare);
    state.counters["ratio"] = median(ours) / median(bare);
}

}  // namespace

BENCHMARK(BM_PromptRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptRoundTripFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptRoundTripBlockOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartToFirstPrompt)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

BENCHMARK_MAIN();

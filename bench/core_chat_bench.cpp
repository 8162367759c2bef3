// An agent chat through the core interface: startAgent to the first
// onTurnEnd of a one-line prompt, with the scripted agent installed as
// Claude Code (it starts the bridge while answering "session/new"), split
// into the start (version probe, spawn, "initialize", up to "session/new"
// arriving), the bridge's admission and the turn; beside the same scripted
// agent spawned bare and fed the three requests over pipes. And a routine's
// run_now through the routine service to its run's "succeeded", the agent
// answering one line, split into the claim, the detection (the version probe
// and the agent's spawn), its start, the bridge, the turn and the close.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bindings_generated.h"
#include "core/base/child_process.h"
#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_events_recorder.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/scripted_agent_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tavelin::bindings;
using tavelin::test::AgentFiles;
using tavelin::test::FfiEventsRecorder;

// Used only by the bare benchmark, which runs it under node directly. The other two find their
// agent through the PATH set in main.
const std::string scripted = std::string(TAVELIN_SOURCE_DIR) + "/tests/e2e/agents/scripted-agent.mjs";

// Wall time rather than a steady clock, because it is subtracted from marks that the agent process
// writes and from the core's timestamps; a steady clock's epoch has no meaning outside this
// program.
double unix_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper
// middle: 30 samples give index 15, the 16th smallest. No samples give 0, which a counter then
// shows as 0 ms.
double p50(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_StartAgentToFirstTurnEnd(benchmark::State& state)
{
    // Declared first and so destroyed last, after the core that works in it.
    tavelin::test::TempDir dir;
    auto driver = std::make_shared<tavelin::test::FfiTestDriver>(std::make_shared<tavelin::test::FakeBrowserDriver>());
    // One core serves all iterations, so its creation is in none of the figures.
    auto core = TavelinCore::create(driver, {dir.path().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    std::vector<double> total, start, bridge, turn;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The running number gives each iteration its own scenario, transcript and timings file,
        // so marks of an earlier chat are never read again.
        AgentFiles files = AgentFiles::write(dir.path(), "chat-" + std::to_string(n++),
                                             {{"bridge", true}, {"timings", true}, {"prompts", {{}}}});
        // A fresh recorder each time; with a shared one, the wait for "end " could be met by the
        // previous chat's turn.
        auto events = std::make_shared<FfiEventsRecorder>();
        state.ResumeTiming();

        const double began = unix_ms();
        auto chat = core->startAgent(FfiAgentKind::Claude, files.scenario.string(), std::nullopt, events);
        const double started = unix_ms();
        chat->prompt("hello", std::nullopt);
        if (!events->log.wait_for("end "))
            state.SkipWithError("the turn did not end");
        const double ended = unix_ms();

        state.PauseTiming();
        std::ifstream in(files.transcript().string() + ".timings.json");
        // With exceptions off, a missing or half-written file parses to a discarded value. That is
        // no object, so the iteration is left out of the medians instead of ending the program.
        nlohmann::json marks = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
        if (marks.is_object()) {
            // Say began is 1000, sessionNew 1180, bridge 1230, started 1240 and ended 1300. Then
            // total is 300, start 180, bridge 50 and turn 60; the 10 ms between the bridge mark
            // and startAgent returning belong to no part. A missing sessionNew mark makes the
            // start 0.
            total.push_back(ended - began);
            start.push_back(marks.value("sessionNew", began) - began);
            bridge.push_back(marks.value("bridge", started) - marks.value("sessionNew", began));
            turn.push_back(ended - started);
        }
        // Shut down while timing is paused, so closing the agent is not charged to the chat.
        chat->shutdown();
        state.ResumeTiming();
    }
    // Each counter is a median of its own, so the parts need not add up to p50_ms.
    state.counters["p50_ms"] = p50(total);
    state.counters["start_ms"] = p50(start);
    state.counters["bridge_ms"] = p50(bridge);
    state.counters["turn_ms"] = p50(turn);
}

// Gives the same unit and epoch as unix_ms, so the two can be subtracted: 12 s and 500,000,000 ns
// become 12,500 ms.
double ms_of(const Timestamp& t)
{
    return static_cast<double>(t.seconds) * 1000.0 + static_cast<double>(t.nanoseconds) / 1e6;
}

void BM_RoutineRunNowToSucceeded(benchmark::State& state)
{
    tavelin::test::TempDir dir;
    auto driver = std::make_shared<tavelin::test::FfiTestDriver>(std::make_shared<tavelin::test::FakeBrowserDriver>());
    auto core = TavelinCore::create(driver, {dir.path().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    auto routines = RoutineService::create(core);
    // Saved once without timing; each iteration runs this same routine by its id.
    const FfiRoutine routine = routines->saveRoutine(
        {std::nullopt, "Bench", "hello", FfiAgentKind::Claude, std::nullopt, {}, false, true, FfiCatchUp::RunOnce});
    std::vector<double> total, claim, detection, start, bridge, turn, close;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The "done" message is needed for more than show: its transcript entry marks the end of
        // the turn, and without it the iteration would record nothing. The scenario's path goes
        // through the environment because runNow takes only the routine's id.
        AgentFiles files = AgentFiles::write(
            dir.path(), "routine-" + std::to_string(n++),
            {{"bridge", true},
             {"timings", true},
             {"prompts",
              {{{{"update",
                  {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "done"}}}}}}}}}});
        ::setenv("TAVELIN_AGENT_SCENARIO", files.scenario.c_str(), 1);
        state.ResumeTiming();

        const double began = unix_ms();
        const FfiRunSummary run = routines->runNow(routine.id);
        const double claimed = unix_ms();
        FfiRun ended = routines->getRun(run.id);
        // Polls every half millisecond. The delay does not enter the counters, since the end is
        // taken from the run's own finishedAt and not from when this loop notices it.
        while (ended.summary.status == FfiRunStatus::Running) {
            ::usleep(500);
            ended = routines->getRun(run.id);
        }

        state.PauseTiming();
        if (ended.summary.status != FfiRunStatus::Succeeded || !ended.summary.finishedAt) {
            state.SkipWithError("the run did not succeed");
            break;
        }
        std::ifstream in(files.transcript().string() + ".timings.json");
        nlohmann::json marks = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
        // Later agent entries overwrite earlier ones, so this ends up as the time of the last one,
        // or empty if the agent said nothing.
        std::optional<double> answered;
        for (const FfiTranscriptEntry& entry : ended.transcript)
            if (entry.role == FfiTranscriptRole::Agent)
                answered = ms_of(entry.at);
        if (marks.is_object() && answered) {
            const double finished = ms_of(*ended.summary.finishedAt);
            total.push_back(finished - began);
            claim.push_back(claimed - began);
            // Each part starts where the one before ended, so they add up to the total. With began
            // 0, claimed 5, started 105, sessionNew 205, bridge 235, answered 260 and finished
            // 270, they are 5, 100, 100, 30, 25 and 10. A missing mark falls back to claimed, so
            // without "started" the detection reads 0 and its time moves into the start.
            detection.push_back(marks.value("started", claimed) - claimed);
            start.push_back(marks.value("sessionNew", claimed) - marks.value("started", claimed));
            bridge.push_back(marks.value("bridge", claimed) - marks.value("sessionNew", claimed));
            turn.push_back(*answered - marks.value("bridge", claimed));
            close.push_back(finished - *answered);
        }
        state.ResumeTiming();
    }
    // Also reached after the break above, so the service is stopped on failure too.
    routines->stop();
    state.counters["p50_ms"] = p50(total);
    state.counters["claim_ms"] = p50(claim);
    state.counters["detection_ms"] = p50(detection);
    state.counters["start_ms"] = p50(start);
    state.counters["bridge_ms"] = p50(bridge);
    state.counters["turn_ms"] = p50(turn);
    state.counters["close_ms"] = p50(close);
}

// The scripted agent alone: spawn, "initialize", "session/new", one prompt.
void BM_ScriptedAgentStartToFirstAnswer(benchmark::State& state)
{
    // dump() without an indent escapes line breaks inside strings, so each request is exactly one
    // line and the newline ends it.
    auto request = [](int id, const char* method, nlohmann::json params) {
        return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
                   .dump() +
               "\n";
    };
    // All three can be built ahead, outside the timing, because the session id is fixed and need
    // not be read from the answer to "session/new".
    const std::string requests[] = {
        request(0, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::json::object()}}),
        request(1, "session/new", {{"cwd", "/tmp"}, {"mcpServers", nlohmann::json::array()}}),
        request(2, "session/prompt",
                {{"sessionId", "scripted-session"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}}),
    };
    std::vector<double> total;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    for (auto _ : state) {
        const double began = unix_ms();
        // Errors are discarded, so the agent cannot block on a full error pipe that nobody reads.
        auto child = tavelin::base::ChildProcess::spawn(TAVELIN_NODE, {scripted, "{}", "/dev/null"}, environment,
                                                        {.input = tavelin::base::ChildStream::pipe,
                                                         .output = tavelin::base::ChildStream::pipe,
                                                         .errors = tavelin::base::ChildStream::null});
        if (!child)
            std::abort();
        const int in = child->take_input();
        const int out = child->take_output();
        std::string pending;
        for (const std::string& line : requests) {
            // A short write counts as failure; these lines are far smaller than a pipe's buffer,
            // so one write takes the whole line.
            if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                std::abort();
            char chunk[65536];
            // Works in lockstep: the next request is sent only after a full line has come back. A
            // read may end mid-line or run past it, so bytes collect in pending.
            while (pending.find('\n') == std::string::npos) {
                ssize_t got = ::read(out, chunk, sizeof chunk);
                // Zero means the agent closed its output, normally by exiting, and no answer can
                // follow.
                if (got <= 0)
                    std::abort();
                pending.append(chunk, static_cast<std::size_t>(got));
            }
            // Drops one line and keeps the rest: "A\nB" leaves "B", which the next round continues
            // from.
            pending.erase(0, pending.find('\n') + 1);
        }
        total.push_back(unix_ms() - began);
        // The clean-up is not timed. Input is closed first, which gives the agent its end of input
        // before it is reaped.
        state.PauseTiming();
        ::close(in);
        (void)child->reap();
        ::close(out);
        state.ResumeTiming();
    }
    state.counters["p50_ms"] = p50(total);
}

}  // namespace

// Real time, because the work happens in other processes and threads that this thread's CPU time
// would miss. The fixed iteration counts set how many samples each median rests on.
BENCHMARK(BM_StartAgentToFirstTurnEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_RoutineRunNowToSucceeded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ScriptedAgentStartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// Written out instead of using BENCHMARK_MAIN so that PATH can be changed first. The agent
// directory goes in front, so its entry is found before an installed program of the same name.
int main(int argc, char** argv)
{
    // The scripted agent stands in for Claude Code; set before any thread starts.
    std::string path = std::string(TAVELIN_AGENT_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once
// For the benchmarks that drive the application's event loop: failing a
// run, elapsed time, waiting on the loop and percentiles.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

namespace tavelin::bench {

using Clock = std::chrono::steady_clock;

// Ends the run with `why`, named by the program.
[[noreturn]] inline void fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    std::exit(1);
}

inline double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which `share` (0 to 1) of `values` lie.
inline double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// The upper median.
inline double p50(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Offscreen, with the engine's sandbox off (benchmarks run as root in CI),
// and every per-user folder inside `folder`, so no run sees another's profile.
inline void runInFolder(const std::string& folder)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("HOME", folder.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, folder.c_str(), 1);
}

// Runs the event loop until `done`; fails the run after a minute. The loop
// sleeps between events as the application's own does: a spinning one would
// take a core from the engine's processes on a loaded machine.
inline void waitFor(const std::function<bool()>& done, const std::string& what = {})
{
    const auto until = Clock::now() + std::chrono::seconds(60);
    QTimer wake;
    wake.start(100);
    while (!done()) {
        if (Clock::now() > until)
            fail(what.empty() ? "timed out" : "timed out: " + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace tavelin::bench

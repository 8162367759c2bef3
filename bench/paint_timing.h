#pragma once
// For the widget benchmarks: the time from an action until a widget has
// painted again, one figure per round; percentiles of such figures come
// with loop_bench.h.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "bench/loop_bench.h"

namespace tavelin::bench {

// Counts the paints of one widget.
class PaintCounter final : public QObject {
public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// Microseconds from `run` until `painted` has painted, one per round;
// `after` (may be empty) runs once the paint came, outside the time. Exits
// the program when a paint takes over 20 s.
inline std::vector<double> paintTimes(QWidget& painted, int rounds, const std::function<void()>& run,
                                      const std::function<void()>& after = {})
{
    using Clock = std::chrono::steady_clock;
    PaintCounter counter(painted);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        QCoreApplication::processEvents();
        const int before = counter.paints;
        const Clock::time_point start = Clock::now();
        run();
        while (counter.paints == before) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (Clock::now() > start + std::chrono::seconds(20)) {
                std::fprintf(stderr, "no paint within 20 s\n");
                std::exit(1);
            }
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (after)
            after();
    }
    return times;
}

}  // namespace tavelin::bench

// The main loop while the phone pane's model switches the server on and off:
// 50 switches through PhoneSyncModel with a keep-alive client polling
// /v1/health, the lateness of a 1 ms timer (p99, max), beside the same timer
// with the model idle, in one run. A small driver, not Google Benchmark: the
// measure is the loop's own.
//
//   phone_pane_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/http_client.h"
#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/app/settings/phone_sync_model.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

struct Lateness {
    std::size_t ticks = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

Lateness summary(std::vector<double> late)
{
    std::sort(late.begin(), late.end());
    if (late.empty())
        return {};
    return {late.size(), late[late.size() * 99 / 100], late.back()};
}

// Runs a loop until `quit` is called, adding to `late` how late each tick
// of a 1 ms timer comes; `start` runs once the loop runs.
void measure(std::vector<double>& late, const std::function<void(const std::function<void()>& quit)>& start)
{
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    auto last = Clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last).count() - 1.0));
        last = now;
    });
    QTimer::singleShot(0, &loop, [&] {
        last = Clock::now();
        tick.start();
        start([&] { loop.quit(); });
    });
    loop.exec();
    tick.stop();
}

std::uint16_t free_port()
{
    test::HeldPort held;
    return held.port();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    test::TempDir dir;
    auto core = bindings::TavelinCore::create(
        std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
        bindings::FfiCoreConfig{(dir.path() / "data").string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    auto routines = bindings::RoutineService::create(core);
    auto service = bindings::SyncService::create(routines, "bench");
    const std::uint16_t port = free_port();
    auto model = std::make_unique<settings::PhoneSyncModel>(service, std::nullopt, nullptr, base::Log(),
                                                            settings::PhoneSyncOptions{port, {}});

    // One phone, paired once, polling health on one connection while the server runs.
    service->start({port, "127.0.0.1"});
    const auto offer = service->beginPairing();
    const std::string token = test::pair_with_curl(offer.address, offer.code, "bench");
    service->stop();
    std::atomic<bool> polling = true;
    std::thread phone([&] {
        test::HttpClient client;
        while (polling) {
            client.send({.method = "GET",
                         .url = "http://127.0.0.1:" + std::to_string(port) + "/v1/health",
                         .headers = {"Authorization: Bearer " + token},
                         .body = {},
                         .send_body = false,
                         .request_target = {}});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Rounds of 50 switches on and off, one after the other as each ends,
    // each followed by the loop idle for as long as the round took.
    constexpr int rounds = 20;
    std::vector<double> switchingLate;
    std::vector<double> idleLate;
    qint64 took = 0;
    for (int round = 0; round < rounds; ++round) {
        int switches = 0;
        QElapsedTimer span;
        span.start();
        measure(switchingLate, [&](const std::function<void()>& quit) {
            auto next = std::make_shared<std::function<void()>>();
            *next = [&, quit] {
                if (model->busy())
                    return;
                if (switches == 100) {
                    quit();
                    return;
                }
                ++switches;
                model->setEnabled(switches % 2 == 1);
            };
            QObject::connect(model.get(), &settings::PhoneSyncModel::changed, model.get(), [next] { (*next)(); });
            (*next)();
        });
        QObject::disconnect(model.get(), &settings::PhoneSyncModel::changed, nullptr, nullptr);
        const qint64 roundTook = span.elapsed();
        took += roundTook;
        measure(idleLate, [&](const std::function<void()>& quit) { QTimer::singleShot(roundTook, quit); });
    }
    const Lateness switching = summary(std::move(switchingLate));
    const Lateness idle = summary(std::move(idleLate));
    polling = false;
    phone.join();

    std::printf("switching (20 rounds of 50 on, 50 off, %lld ms, %zu ticks): timer lateness p99 %.3f ms, max %.3f ms\n",
                static_cast<long long>(took), switching.ticks, switching.p99_ms, switching.max_ms);
    std::printf("idle (same spans, %zu ticks):                             timer lateness p99 %.3f ms, max %.3f ms\n",
                idle.ticks, idle.p99_ms, idle.max_ms);
    std::printf("p99 ratio %.2f (target <= 2), max %.3f ms (target < 16)\n",
                idle.p99_ms > 0 ? switching.p99_ms / idle.p99_ms : 0.0, switching.max_ms);
    model.reset();
    service.reset();
    core->shutdown();
    routines->stop();
    return 0;
}

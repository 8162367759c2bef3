// A 256 MiB download from a loopback server in the browser window, through
// the downloads model with its list shown, beside the same download through a
// delegate that only returns a path; the arms alternate on one engine, after
// one uncounted download each. Prints the median of each arm, their ratio
// (target at most 1.05) and the model's time per update (p50, p99), which
// includes the list's rows following the item.
//
// Runs offscreen with the sandbox off, in a temporary home.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "bench/engine_bench.h"
#include "tests/support/temp_dir.h"
#include "ui/app/downloads/download_manager.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/page_view.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;
using Clock = std::chrono::steady_clock;

constexpr const char* program = "downloads_bench";
// MIB changes the size for a quicker look; the target is measured at 256.
const std::size_t downloadBytes = std::size_t(getenv("MIB") ? atoi(getenv("MIB")) : 256) << 20;
const int rounds = getenv("ROUNDS") ? atoi(getenv("ROUNDS")) : 5;

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "%s: %s\n", program, why);
    std::exit(1);
}

// The loop sleeps between events as the application's does.
void waitFor(const std::function<bool()>& done)
{
    const auto until = Clock::now() + std::chrono::minutes(2);
    QTimer wake;
    wake.start(100);
    while (!done()) {
        if (Clock::now() > until)
            fail("timed out");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// The engine's delegate for both arms: the model's, timing each update, or
// a bare one that only names a file.
class Arm final : public engine::VXDownloadDelegate {
public:
    Arm(downloads::DownloadManager& model, QString bareFolder) : model_(model), bareFolder_(std::move(bareFolder)) {}

    bool useModel = false;
    bool ended = false;
    QString path;
    std::vector<double> updateMicros;

    QString destinationForDownload(const engine::VXDownload& download, const QString& suggestedName) override
    {
        path = useModel ? model_.destinationForDownload(download, suggestedName) : bareFolder_ + "/" + suggestedName;
        return path;
    }

    void downloadDidUpdate(const engine::VXDownload& download) override
    {
        if (useModel) {
            const auto start = Clock::now();
            model_.downloadDidUpdate(download);
            updateMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        if (!download.inProgress) {
            if (!download.complete)
                fail("a download did not complete");
            ended = true;
        }
    }

private:
    downloads::DownloadManager& model_;
    QString bareFolder_;
};

}  // namespace

int main(int argc, char** argv)
{
    test::TempDir home;
    bench::useEngineHome(home.path());
    auto server = bench::startServer(program);
    server->route("/page.html", {.body = "<title>page</title>"});
    server->route("/big.bin", {.content_type = "application/octet-stream",
                               .body = std::string(downloadBytes, 'x'),
                               .headers = {{"Content-Disposition", "attachment; filename=\"big.bin\""}}});
    auto engine = bench::startEngine(program, argc, argv, std::make_shared<base::Logger>());
    const QString pageURL = QString::fromStdString(server->url("/page.html"));
    const QString bigURL = QString::fromStdString(server->url("/big.bin"));
    const std::filesystem::path bare = home.path() / "bare";
    std::filesystem::create_directories(bare);

    {
        shell::MainWindowController window(
            true, shell::WindowServices{.tabs = {.makePageView = tabs::makeEnginePageViews(*engine),
                                                 .history = tabs::noHistory(),
                                                 .notifications = std::make_shared<tabs::NotificationHub>(),
                                                 .logger = std::make_shared<base::Logger>()},
                                        .engine = engine.get()});
        window.show();
        tabs::Tab& tab =
            window.tabManager().open(pageURL, true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        waitFor([&] { return !tab.isLoading && tab.title == "page"; });
        auto arm = std::make_shared<Arm>(window.downloads(), QString::fromStdString(bare.string()));
        engine->setDownloadDelegate(arm);

        std::vector<double> modelMillis;
        std::vector<double> bareMillis;
        for (int round = 0; round <= rounds; ++round) {
            for (const bool useModel : {round % 2 == 0, round % 2 != 0}) {
                arm->useModel = useModel;
                arm->ended = false;
                const auto start = Clock::now();
                tab.browser()->startDownload(bigURL);
                waitFor([&] { return arm->ended; });
                // The engine may report the end a moment before the file has its name.
                const std::filesystem::path file = arm->path.toStdString();
                waitFor([&] {
                    std::error_code missing;
                    return std::filesystem::file_size(file, missing) == downloadBytes;
                });
                const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                std::filesystem::remove(file);
                if (useModel) {
                    if (!window.downloadsPopover() || !window.downloadsPopover()->isVisible())
                        fail("the list did not show");
                    window.downloads().clearFinished();
                }
                if (round == 0)
                    continue;  // the warm-up
                (useModel ? modelMillis : bareMillis).push_back(millis);
            }
        }
        const double model = percentile(modelMillis, 0.5);
        const double plain = percentile(bareMillis, 0.5);
        std::printf("download %zu MiB, median of %d: model with list %.1f ms, bare delegate %.1f ms, ratio %.3f "
                    "(target <= 1.05)\n",
                    downloadBytes >> 20, rounds, model, plain, model / plain);
        std::printf("model update: p50 %.1f us, p99 %.1f us over %zu updates\n", percentile(arm->updateMicros, 0.5),
                    percentile(arm->updateMicros, 0.99), arm->updateMicros.size());
        window.tabManager().close(tab);
        waitFor([&] { return engine->liveViewCount() == 0; });
    }
    engine->shutdown();
    return 0;
}

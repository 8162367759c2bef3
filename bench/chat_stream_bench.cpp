// Reply chunks from a core thread to the transcript's list model: 10,000
// chunks pushed into one chat's event sink from a worker thread, through the
// event queue into a chat of 500 rows, each timed from its push to the list
// model's row-change signal. The floor: the same chunks posted from the same
// thread, one queued call each, appended to one row of a QStringListModel.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QStringListModel>

#include "bench/quiet_backend.h"
#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/agent_event_sink.h"
#include "ui/app/panel/chat_items_model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int chunks = 10000;
constexpr int rows = 500;

using namespace tavelin::panel;

using bench::QuietBackend;

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double total = 0;
};

Figures figures(const std::vector<Clock::time_point>& pushed, const std::vector<Clock::time_point>& changed)
{
    std::vector<double> latencies;
    for (int i = 0; i < chunks; ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(changed[i] - pushed[i]).count());
    std::sort(latencies.begin(), latencies.end());
    return {latencies[chunks / 2], latencies[chunks * 99 / 100],
            std::chrono::duration<double, std::milli>(changed.back() - pushed.front()).count()};
}

void waitFor(const int& count)
{
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (count < chunks) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "chat_stream_bench: timed out\n");
            std::exit(1);
        }
    }
}

// Times each of `chunks` pushes made by `push` on a worker thread to the
// model's next row-change signal.
Figures measure(QAbstractItemModel& model, const std::function<void()>& push)
{
    std::vector<Clock::time_point> pushed(chunks), changed(chunks);
    int seen = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { changed[seen++] = Clock::now(); });
    std::thread worker([&] {
        for (int i = 0; i < chunks; ++i) {
            pushed[i] = Clock::now();
            push();
        }
    });
    waitFor(seen);
    worker.join();
    return figures(pushed, changed);
}

Figures throughTheChat()
{
    auto backend = std::make_shared<QuietBackend>();
    AgentChat chat([backend] { return backend; });
    chat.setDraft(QStringLiteral("go"));
    chat.send();
    auto sink = std::make_shared<AgentEventSink>(backend->stream);
    for (int i = 0; i < rows - 2; ++i)
        sink->onToolCall({tavelin::bindings::FfiToolCallPhase::Start, std::to_string(i), std::string("Read"),
                          std::nullopt, std::string("completed")});
    sink->onMessageChunk("Reply:");
    while (int(chat.items().size()) < rows)
        QCoreApplication::processEvents();

    ChatItemsModel model(chat);
    return measure(model, [&] { sink->onMessageChunk(" word"); });
}

Figures floor()
{
    QStringListModel model(QStringList(rows, QStringLiteral("row")));
    const QModelIndex last = model.index(rows - 1);
    return measure(model, [&] {
        QMetaObject::invokeMethod(
            &model, [&model, last] { model.setData(last, model.data(last).toString() + QStringLiteral(" word")); },
            Qt::QueuedConnection);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const Figures chat = throughTheChat();
    const Figures plain = floor();
    std::printf("%-32s %12s %12s %12s\n", "10000 chunks into 500 rows", "p50 us", "p99 us", "total ms");
    std::printf("%-32s %12.1f %12.1f %12.1f\n", "sink -> queue -> chat -> model", chat.p50, chat.p99, chat.total);
    std::printf("%-32s %12.1f %12.1f %12.1f\n", "posted calls -> QStringListModel", plain.p50, plain.p99, plain.total);
    std::printf("%-32s %12.2f %12.2f %12.2f\n", "ratio (target <= 2 for p99, total)", chat.p50 / plain.p50,
                chat.p99 / plain.p99, chat.total / plain.total);
    return 0;
}

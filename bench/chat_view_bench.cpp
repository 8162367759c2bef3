// Reply chunks from a core thread to the screen: 10,000 chunks with code
// spans and emphasis pushed into one chat's event sink from a worker thread,
// into a shown chat view whose transcript holds 500 earlier rows (offscreen).
// Each chunk is timed from its push to the end of the first paint of the
// reply row that shows it, as a burst and as a feed of 2,000 chunks a second.
// The floor: the same chunks posted from the same thread, one queued call
// each, appended to the last row of a QStringListModel of 500 rows shown in
// a word-wrapping QListView scrolled to that row, each timed to the first
// paint of the list after its change (generously: the list does not follow
// the row's end as it grows).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QListView>
#include <QMetaObject>
#include <QStringListModel>
#include <QTextBrowser>

#include "bench/quiet_backend.h"
#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/agent_event_sink.h"
#include "ui/app/panel/chat_row.h"
#include "ui/app/panel/chat_view.h"
#include "ui/app/panel/transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int chunks = 10000;
constexpr int rows = 500;
constexpr auto feedInterval = std::chrono::microseconds(500);  // 2,000 a second
const QString head = QStringLiteral("Reply:");

using namespace tavelin::panel;

using bench::QuietBackend;

QString chunk(int i)
{
    static const char* const pieces[] = {" word", " *stress*", " `code`", " **bold**", " plain text,", "\n"};
    return QString::fromLatin1(pieces[i % 6]);
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double total = 0;
};

enum class Pace { burst, feed };

// Calls `after` at the end of each paint of the widget it filters: the paint
// is sent on from inside the filter, then reported.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::function<void()> after) : after_(std::move(after)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || inside_)
            return false;
        inside_ = true;
        QCoreApplication::sendEvent(watched, event);
        inside_ = false;
        after_();
        return true;
    }

private:
    std::function<void()> after_;
    bool inside_ = false;
};

// Pushes the chunks with `push` from a worker at `pace` and times each to the
// first paint after which `shownLength` covers it.
Figures measure(QWidget& painted, const std::function<qsizetype()>& shownLength,
                const std::function<void(const QString&)>& push, Pace pace)
{
    std::vector<qsizetype> ends(chunks);
    qsizetype length = head.size();
    for (int i = 0; i < chunks; ++i)
        ends[i] = length += chunk(i).size();
    std::vector<Clock::time_point> pushed(chunks), shown(chunks);
    int seen = 0;
    PaintWatch watch([&] {
        const qsizetype now = shownLength();
        const auto at = Clock::now();
        while (seen < chunks && ends[seen] <= now)
            shown[seen++] = at;
    });
    painted.installEventFilter(&watch);
    std::thread worker([&] {
        const auto start = Clock::now();
        for (int i = 0; i < chunks; ++i) {
            if (pace == Pace::feed)
                std::this_thread::sleep_until(start + i * feedInterval);
            pushed[i] = Clock::now();
            push(chunk(i));
        }
    });
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while (seen < chunks) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "chat_view_bench: timed out with %d of %d chunks shown\n", seen, chunks);
            std::exit(1);
        }
    }
    worker.join();
    painted.removeEventFilter(&watch);
    std::vector<double> latencies;
    for (int i = 0; i < chunks; ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(shown[i] - pushed[i]).count());
    std::sort(latencies.begin(), latencies.end());
    return {latencies[chunks / 2], latencies[chunks * 99 / 100],
            std::chrono::duration<double, std::milli>(shown.back() - pushed.front()).count()};
}

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

Figures throughTheView(Pace pace)
{
    auto backend = std::make_shared<QuietBackend>();
    AgentChat chat([backend] { return backend; });
    chat.setDraft(QStringLiteral("go"));
    chat.send();
    auto sink = std::make_shared<AgentEventSink>(backend->stream);
    // Earlier rows: replies with inline syntax between finished steps.
    for (int i = 0; int(chat.items().size()) < rows; ++i) {
        if (i % 2 == 0) {
            sink->onMessageChunk("Step " + std::to_string(i) + ": open the **page**, read `main.cpp` and *check*.");
        } else {
            sink->onToolCall({tavelin::bindings::FfiToolCallPhase::Start, std::to_string(i),
                              std::string("mcp__tavelin__click"), std::nullopt, std::string("completed")});
        }
        QCoreApplication::processEvents();
    }
    sink->onToolCall({tavelin::bindings::FfiToolCallPhase::Start, "last", std::string("mcp__tavelin__snapshot"),
                      std::nullopt, std::string("completed")});
    sink->onMessageChunk(head.toStdString());
    while (int(chat.items().size()) < rows + 2)
        QCoreApplication::processEvents();

    AgentChatView view(chat, ChatPlacement::tab, nullptr, Motion(true));
    view.resize(900, 700);
    view.show();
    settle();
    Transcript& transcript = view.transcript();
    auto* reply = qobject_cast<AssistantRow*>(&transcript.row(transcript.rowCount() - 1));
    if (!reply) {
        std::fprintf(stderr, "chat_view_bench: the last row is no reply\n");
        std::exit(1);
    }
    const Figures figures = measure(
        *reply->textView().viewport(), [reply] { return reply->renderedText().size(); },
        [&](const QString& text) { sink->onMessageChunk(text.toStdString()); }, pace);
    std::printf("  (reply rendered %d times for %d chunks)\n", reply->renderCount(), chunks);
    return figures;
}

Figures floor(Pace pace)
{
    QStringList earlier(rows - 1, QStringLiteral("Step: open the page, read main.cpp and check."));
    earlier << head;
    QStringListModel model(earlier);
    QListView list;
    list.setWordWrap(true);
    list.setUniformItemSizes(false);
    list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.setModel(&model);
    list.resize(900, 700);
    list.show();
    list.scrollToBottom();
    settle();
    const QModelIndex last = model.index(rows - 1);
    return measure(
        *list.viewport(), [&] { return model.data(last).toString().size(); },
        [&](const QString& text) {
            QMetaObject::invokeMethod(
                &model, [&model, last, text] { model.setData(last, model.data(last).toString() + text); },
                Qt::QueuedConnection);
        },
        pace);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::printf("%-40s %12s %12s %12s\n", "10000 chunks after 500 rows, to paint", "p50 us", "p99 us", "total ms");
    for (const Pace pace : {Pace::burst, Pace::feed}) {
        const char* name = pace == Pace::burst ? "burst" : "feed of 2000/s";
        const Figures view = throughTheView(pace);
        const Figures plain = floor(pace);
        std::printf("%-40s %12.1f %12.1f %12.1f\n", (std::string(name) + ": sink -> chat view").c_str(), view.p50,
                    view.p99, view.total);
        std::printf("%-40s %12.1f %12.1f %12.1f\n", (std::string(name) + ": posted -> QListView").c_str(), plain.p50,
                    plain.p99, plain.total);
        std::printf("%-40s %12.2f %12.2f %12.2f\n", "ratio (targets: p99 <= 2, total <= 3)", view.p50 / plain.p50,
                    view.p99 / plain.p99, view.total / plain.total);
    }
    return 0;
}

// The address field's suggestion list and the History window over real
// store files, each beside a floor in the same run:
// (a) a keystroke (the text given to the list) until the list has painted,
//     over 10,000 pages and 1,000 bookmarks, beside the same suggest(text, 8)
//     followed by a bare QListView of those titles, in a window of the same
//     kind, until it has painted;
// (b) a reload of the History window with 100,000 visits paged in, until it
//     has painted, beside the same recentVisits followed by a bare QTreeView
//     over a plain table model of the rows, reset, until it has painted;
// (c) the time per keystroke over 100,000 pages.
// Rounds of the two sides are interleaved, so a change of load falls on both.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QThreadPool>
#include <QTreeView>
#include <QVBoxLayout>

#include "bench/paint_timing.h"
#include "tests/support/temp_dir.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/history_table_view.h"
#include "ui/app/library/history_window_controller.h"
#include "ui/app/shell/address/omnibox_suggestions.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavelin::bindings::FfiHistoryVisit;
using tavelin::bindings::FfiSuggestion;

// The page seeding divides this by 100 to space its visits: 86,400,000 / 100 = 864,000 ms, so one
// visit every 14.4 minutes.
constexpr std::int64_t dayMs = 24 * 3600 * 1000;
const char* const words[] = {"alpha", "bravo",  "charlie", "delta", "echo", "foxtrot",  "golf",  "hotel",
                             "india", "juliet", "kilo",    "lima",  "mike", "november", "oscar", "papa"};

using tavelin::bench::PaintCounter;

double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Microseconds from `change` until `viewport` has painted.
double untilPainted(QWidget& viewport, const std::function<void()>& change)
{
    PaintCounter counter(viewport);
    QCoreApplication::processEvents();
    const Clock::time_point start = Clock::now();
    change();
    // The deadline counts from the same start as the measurement, so the time spent inside the
    // change itself uses up part of the 30 seconds.
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    while (counter.paints == 0) {
        // Without WaitForMoreEvents this returns as soon as nothing is pending, so the loop polls
        // instead of sleeping and a paint is noticed without a wake-up delay.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "address_history_bench: no paint within 30 s\n");
            std::exit(1);
        }
    }
    // The clock is read after the whole processEvents pass, so other events handled in the same
    // pass as the paint are part of the result.
    return micros(Clock::now() - start);
}

// Sorts its own copy, so the caller's samples keep their order. The index is rounded down: for 300
// samples 0.5 gives 149 and 0.99 gives 296, and a share of 1 gives the largest sample. The samples
// must not be empty, since size() - 1 would wrap round.
double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Opens a profile on the given folder and fills its store through the same calls for both sizes.
// The process ends if there is no store, because every later measurement depends on the rows.
std::shared_ptr<tavelin::tabs::Profile> seeded(const std::filesystem::path& data, int pages, int bookmarks)
{
    auto profile = std::make_shared<tavelin::tabs::Profile>(data, std::make_shared<tavelin::base::Logger>());
    std::shared_ptr<tavelin::bindings::TavelinStore> store = profile->store();
    if (!store) {
        std::fprintf(stderr, "address_history_bench: the store did not open\n");
        std::exit(1);
    }
    store->setRemoteSuggestionsEnabled(false);
    // Read once, so the visits keep an exact distance from each other however long the seeding
    // takes.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < pages; ++i) {
        tavelin::bindings::FfiVisit visit;
        const std::string word = words[i % std::size(words)];
        visit.url = "https://" + word + std::to_string(i) + ".test/page/" + std::to_string(i);
        visit.title = "About " + word + " number " + std::to_string(i);
        visit.transition = tavelin::bindings::FfiTransition::Link;
        // A hundred a day, newest first.
        visit.visitedAtMs = now - std::int64_t(i) * (dayMs / 100);
        store->recordVisit(visit);
    }
    for (int i = 0; i < bookmarks; ++i) {
        // 7 and 16 have no common factor, so any 16 bookmarks in a row use every word once: alpha,
        // hotel, oscar, foxtrot and so on. The saved.test host keeps these addresses apart from
        // those of the pages.
        const std::string word = words[(i * 7) % std::size(words)];
        store->addBookmark(std::nullopt, "Saved " + word + " " + std::to_string(i),
                           "https://saved.test/" + word + "/" + std::to_string(i));
    }
    return profile;
}

// What a user types: each word's prefixes, one character at a time.
std::vector<QString> keystrokes(int count)
{
    std::vector<QString> texts;
    for (int i = 0; int(texts.size()) < count; ++i) {
        // The first word is "alpha0", which gives the six texts "a" to "alpha0". One lap of the 16
        // words is 98 texts, so 300 texts are three laps and then "alpha8", while 150 stop inside
        // the second lap at "in".
        const QString word = QString::fromLatin1(words[i % std::size(words)]) + QString::number(i % 10);
        for (int length = 1; length <= word.size() && int(texts.size()) < count; ++length)
            texts.push_back(word.left(length));
    }
    return texts;
}

// A field in a window and a list under it, as in a browser window.
struct FieldWindow {
    // Declared before the field, whose initializer takes this window as its parent. The window
    // then owns the field and deletes it.
    QWidget window;
    QLineEdit* field = new QLineEdit(&window);
    FieldWindow()
    {
        window.resize(900, 120);
        field->setGeometry(100, 20, 500, 28);
        window.show();
    }
};

// The three vectors run in step: the same index is the same keystroke in each. floorStore is the
// part of floor spent in the store call, not a time to add to it.
struct Times {
    std::vector<double> ours;
    std::vector<double> floor;
    std::vector<double> floorStore;
};

// Types the same texts into both sides, one keystroke on each in turn. Both windows, the list and
// the panel live through all rounds, so later samples measure an update and not a construction.
Times keystrokeRounds(const std::shared_ptr<tavelin::tabs::Profile>& profile, int count)
{
    FieldWindow ours;
    QThreadPool pool;
    // Declared after the window and the pool it is given, so it is destroyed before either of
    // them.
    tavelin::shell::OmniboxSuggestions list(*ours.field,
                                            {.profile = profile,
                                             .pool = &pool,
                                             .remote = [](const std::string&) { return std::vector<FfiSuggestion>(); },
                                             // No remote step during a measured keystroke.
                                             .remoteDelay = std::chrono::hours(1)});

    // The floor: the same store call and a bare list of the titles in the same kind of window.
    FieldWindow bare;
    // A child of bare.window that lives on the stack: it has to be declared after bare, so that it
    // is destroyed first and the parent does not try to delete it.
    QWidget panel(&bare.window, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    panel.setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* view = new QListView(&panel);
    // Lets the view take one row's size for all of them, which keeps the floor low.
    view->setUniformItemSizes(true);
    QStringListModel titles;
    view->setModel(&titles);
    layout->addWidget(view);
    std::shared_ptr<tavelin::bindings::TavelinStore> store = profile->store();

    Times times;
    for (const QString& text : keystrokes(count)) {
        times.ours.push_back(untilPainted(*list.table().viewport(), [&] { list.update(text); }));
        double storeTime = 0;
        times.floor.push_back(untilPainted(*view->viewport(), [&] {
            const Clock::time_point start = Clock::now();
            // Runs on this thread inside the timed change, so the floor contains the whole store
            // call as well as the painting.
            const std::vector<FfiSuggestion> rows = store->suggest(text.toStdString(), 8);
            storeTime = micros(Clock::now() - start);
            QStringList shown;
            for (const FfiSuggestion& row : rows)
                shown << QString::fromStdString(row.title.empty() ? row.url : row.title);
            titles.setStringList(shown);
            const QPoint origin = bare.field->mapToGlobal(QPoint(0, 0));
            // The panel sits 4 pixels under the field and is as wide as it, but at least 360.
            // Eight rows make it 30 * 8 + 8 = 248 high, where the last 8 are the layout's top and
            // bottom margins.
            panel.setGeometry(origin.x(), origin.y() + bare.field->height() + 4, std::max(bare.field->width(), 360),
                              30 * int(rows.size()) + 8);
            // True for the first keystroke only; the panel then stays up, so just the first floor
            // sample includes showing a window.
            if (!panel.isVisible())
                panel.show();
        }));
        // The change has run by the time untilPainted returns, so storeTime now holds this
        // keystroke's value.
        times.floorStore.push_back(storeTime);
    }
    return times;
}

// The rows as a plain table: title, address, time.
class PlainTable final : public QAbstractTableModel {
public:
    void reset(std::vector<FfiHistoryVisit> visits)
    {
        // The rows may change only between the begin and end calls, which tell the view to drop
        // its indexes and lay itself out again; that leads to the paint being timed.
        beginResetModel();
        visits_ = std::move(visits);
        endResetModel();
    }
    // A row has no children. The tree view asks for them with a valid parent, and any answer but 0
    // would nest the table inside itself.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(visits_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Fonts, colours, icons and sizes are left to the view's defaults, so it draws plain text.
        if (role != Qt::DisplayRole)
            return {};
        const FfiHistoryVisit& visit = visits_[std::size_t(index.row())];
        switch (index.column()) {
        case 0:
            return QString::fromStdString(visit.title);
        case 1:
            return QString::fromStdString(visit.url);
        default:
            // Texts are made when the view asks for a cell, not in reset, so the floor does not
            // pay for formatting every visit.
            return QLocale().toString(QDateTime::fromMSecsSinceEpoch(visit.visitedAtMs).time(), QLocale::ShortFormat);
        }
    }

private:
    std::vector<FfiHistoryVisit> visits_;
};

}  // namespace

// Two stores are seeded and three measurements follow: (a) uses the small one, (b) and (c) share
// the large one.
int main(int argc, char** argv)
{
    // Qt picks its platform while QApplication is constructed, so this has to come first. It also
    // replaces a value set by the caller.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();
    // Declared before the profiles, so the folder object outlives these handles to the stores
    // inside it.
    tavelin::test::TempDir dir;

    std::printf("seeding 10,000 pages and 1,000 bookmarks ...\n");
    // Seeding prints nothing more for a while, and a redirected stdout would hold this line back.
    std::fflush(stdout);
    const auto small = seeded(dir.path() / "small", 10'000, 1'000);
    std::printf("seeding 100,000 pages (one visit each, 100 a day) ...\n");
    std::fflush(stdout);
    const auto large = seeded(dir.path() / "large", 100'000, 0);

    // (a) Keystrokes.
    const Times keys = keystrokeRounds(small, 300);
    std::printf("\n(a) keystroke to painted list, 10,000 pages and 1,000 bookmarks, %zu keystrokes\n",
                keys.ours.size());
    std::printf("%-44s %10s %10s\n", "", "p50 us", "p99 us");
    std::printf("%-44s %10.1f %10.1f\n", "OmniboxSuggestions::update", percentile(keys.ours, 0.5),
                percentile(keys.ours, 0.99));
    std::printf("%-44s %10.1f %10.1f\n", "floor: suggest(text, 8) + bare QListView", percentile(keys.floor, 0.5),
                percentile(keys.floor, 0.99));
    std::printf("%-44s %10.1f %10.1f\n", "  of which suggest(text, 8)", percentile(keys.floorStore, 0.5),
                percentile(keys.floorStore, 0.99));
    // A ratio of two percentiles, not a percentile of per-keystroke ratios. The target is only
    // printed; missing it does not change the exit code.
    std::printf("%-44s %10.2f %10.2f   (target <= 1.25 each)\n", "ratio ours / floor",
                percentile(keys.ours, 0.5) / percentile(keys.floor, 0.5),
                percentile(keys.ours, 0.99) / percentile(keys.floor, 0.99));

    // (b) History reload with 100,000 visits paged in.
    auto hub = std::make_shared<tavelin::tabs::NotificationHub>();
    tavelin::library::HistoryWindowController history(
        {.profile = large, .notifications = hub, .settings = nullptr, .applicationActions = {}}, {});
    history.showWindow();
    const Clock::time_point pagingStart = Clock::now();
    // Each pass scrolls to the end to bring in more rows and lets the events run. The second
    // condition ends the loop if the controller runs out of rows before 100,000.
    while (history.model().itemCount() < 100'000 && history.canLoadMore()) {
        history.table().scrollToBottom();
        QCoreApplication::processEvents();
    }
    std::printf("\n(b) paged in %d visits in %.1f s\n", history.model().itemCount(),
                micros(Clock::now() - pagingStart) / 1e6);

    QWidget plainWindow;
    plainWindow.resize(760, 540);
    auto* plainLayout = new QVBoxLayout(&plainWindow);
    auto* plainView = new QTreeView(&plainWindow);
    plainView->setRootIsDecorated(false);
    // Without this the view would have to measure rows one by one, which would weigh on a floor of
    // this many rows.
    plainView->setUniformRowHeights(true);
    PlainTable plainModel;
    plainView->setModel(&plainModel);
    plainLayout->addWidget(plainView);
    plainWindow.show();
    std::shared_ptr<tavelin::bindings::TavelinStore> store = large->store();
    // Taken from what was really paged in, so the floor asks the store for as many rows as the
    // window holds.
    const auto limit = std::uint32_t(history.model().itemCount());

    std::vector<double> reloads, plain, plainStore;
    for (int round = 0; round < 15; ++round) {
        // An empty search text is what sets off the reload here; the filter stays empty
        // throughout.
        reloads.push_back(untilPainted(*history.table().viewport(), [&] { history.searchChanged(QString()); }));
        double storeTime = 0;
        plain.push_back(untilPainted(*plainView->viewport(), [&] {
            const Clock::time_point start = Clock::now();
            std::vector<FfiHistoryVisit> visits = store->recentVisits(std::nullopt, limit, true);
            storeTime = micros(Clock::now() - start);
            // Moved, not copied. This step counts towards the floor but not towards storeTime.
            plainModel.reset(std::move(visits));
        }));
        plainStore.push_back(storeTime);
    }
    std::printf("(b) reload until painted, %u visits, %zu rounds\n", limit, reloads.size());
    std::printf("%-44s %10s %10s\n", "", "p50 ms", "max ms");
    // Samples are kept in microseconds. With 15 rounds a share of 0.5 picks the eighth smallest
    // and a share of 1 the maximum.
    const auto ms = [](const std::vector<double>& v, double share) { return percentile(v, share) / 1000; };
    std::printf("%-44s %10.1f %10.1f\n", "HistoryWindowController reload", ms(reloads, 0.5), ms(reloads, 1));
    std::printf("%-44s %10.1f %10.1f\n", "floor: recentVisits + bare QTreeView reset", ms(plain, 0.5), ms(plain, 1));
    std::printf("%-44s %10.1f %10.1f\n", "  of which recentVisits", ms(plainStore, 0.5), ms(plainStore, 1));
    std::printf("%-44s %10.2f              (target <= 1.5)\n", "ratio ours / floor, p50",
                percentile(reloads, 0.5) / percentile(plain, 0.5));

    // (c) Keystrokes over 100,000 pages.
    const Times wide = keystrokeRounds(large, 150);
    // The bare list is timed in this run too, but only the store's share of it is printed.
    std::printf("\n(c) keystroke to painted list over 100,000 pages: p50 %.1f us, p99 %.1f us "
                "(suggest alone p50 %.1f us)\n",
                percentile(wide.ours, 0.5), percentile(wide.ours, 0.99), percentile(wide.floorStore, 0.5));
    return 0;
}

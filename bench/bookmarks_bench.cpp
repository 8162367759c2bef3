// The bookmarks window and menu over a real store of 20,000 bookmarks in 400
// folders. (a) The window's reload with 50 folders open (each bookmark change
// causes one), timed until its outline has painted again, beside the same
// store calls feeding a bare QTreeView over a QStandardItemModel of the same
// visible rows, reset, expanded and painted. (b) Opening the Bookmarks menu
// with 1,000 top-level items until it has painted, beside a bare QMenu of the
// same titles filled and opened. Each prints the store calls' share.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMenu>
#include <QStandardItemModel>
#include <QTreeView>

#include "bench/paint_timing.h"
#include "tests/support/temp_dir.h"
#include "ui/app/common/menu_text.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/bookmarks_window_controller.h"
#include "ui/app/library/keyed_outline_view.h"
#include "ui/app/shell/bookmarks_menu.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace {

using Clock = std::chrono::steady_clock;
// 400 folders of 50 make 20,000 bookmarks, or 20,400 rows with the folders. With 50 folders open
// the outline has 400 + 50 * 50 = 2,900 rows.
constexpr int folderCount = 400;
constexpr int perFolder = 50;
constexpr int openFolders = 50;
constexpr int menuItems = 1000;
// Per call of time() or timeOnly(). The paint comparisons run two halves, so each of their medians
// comes from 120 samples.
constexpr int rounds = 60;

double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// `after` is for undoing a round, such as closing a menu so that it can open again; the reloads
// need none.
std::vector<double> time(QWidget& painted, const std::function<void()>& run, const std::function<void()>& after = {})
{
    return tavelin::bench::paintTimes(painted, rounds, run, after);
}

// Times `run` alone with no paint to wait for, which is how the store calls' share is measured.
std::vector<double> timeOnly(const std::function<void()>& run)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        run();
        times.push_back(micros(Clock::now() - start));
    }
    return times;
}

double p50(const std::vector<double>& values)
{
    return tavelin::bench::percentile(values, 0.5);
}

// Writes through a connection of its own, beside the store's. A failure ends the program.
void sql(const std::filesystem::path& database, const std::string& text)
{
    sqlite3* db = nullptr;
    // SQLite normally sets the handle even when opening fails, so the message below can be read
    // from it in both cases.
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bookmarks_bench: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_close(db);
}

// A store in `folder` seeded by `rows` (one INSERT's VALUES list).
std::shared_ptr<tavelin::tabs::Profile> seeded(const std::filesystem::path& folder, const std::string& rows)
{
    // The profile comes first because the INSERT below needs the bookmarks table, which this
    // benchmark does not create itself.
    auto profile = std::make_shared<tavelin::tabs::Profile>(folder, std::make_shared<tavelin::base::Logger>());
    if (!profile->store()) {
        std::fprintf(stderr, "bookmarks_bench: the store did not open\n");
        std::exit(1);
    }
    // One statement in one transaction, so the rows are committed once and not one by one.
    sql(profile->databasePath(),
        "BEGIN; INSERT INTO bookmarks(id, parent_id, folder, title, url, position, created_at) VALUES " + rows +
            "; COMMIT;");
    return profile;
}

// One row of the INSERT's VALUES list; a folder has no address.
void addRow(std::string& rows, std::int64_t id, std::optional<std::int64_t> parent, const std::string& title,
            const std::string& url, int position)
{
    // A comma goes only between rows, so `rows` is a valid VALUES list after each call.
    if (!rows.empty())
        rows += ',';
    rows += '(';
    rows += std::to_string(id);
    // For folder 1 at the top, titled "Folder 0", the pieces make (1, NULL, 1, 'Folder 0', NULL,
    // 0, 0). An empty `url` is what marks a folder: it sets the third column to 1 and the address
    // to NULL.
    rows += parent ? ", " + std::to_string(*parent) : std::string(", NULL");
    rows += url.empty() ? ", 1, '" : ", 0, '";
    // Put between the quotes as it is, so neither a title nor an address may contain a single
    // quote.
    rows += title;
    rows += url.empty() ? std::string("', NULL, ") : "', '" + url + "', ";
    rows += std::to_string(position);
    rows += ", 0)";
}

std::string tree()
{
    std::string rows;
    std::int64_t id = 0;
    for (int f = 0; f < folderCount; ++f) {
        // Ids run on through folders and pages: folder 0 is id 1 with pages 2 to 51, folder 1 is
        // id 52. A folder's row comes before those of its pages, which name it as their parent.
        const std::int64_t folder = ++id;
        addRow(rows, folder, std::nullopt, "Folder " + std::to_string(f), {}, f);
        for (int b = 0; b < perFolder; ++b) {
            ++id;
            addRow(rows, id, folder, "Page " + std::to_string(id), "https://site" + std::to_string(id) + ".test/path",
                   b);
        }
    }
    return rows;
}

// Bookmarks with no parent, all at the top level. The "&" in the titles makes both menus deal with
// a character that QMenu would otherwise take as a shortcut mark.
std::string flat()
{
    std::string rows;
    for (int i = 1; i <= menuItems; ++i)
        addRow(rows, i, std::nullopt, "Bookmark " + std::to_string(i) + " & more",
               "https://site" + std::to_string(i) + ".test/", i);
    return rows;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt reads this when the application object is built, so it has to be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform says at every popup that it cannot raise or grab.
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    // The lambda captures nothing, as it must convert to a plain function pointer; `previous` is
    // static so that it can still be reached. Other messages go on to the earlier handler.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (!message.startsWith(QLatin1String("This plugin does not support")))
            previous(type, context, message);
    });
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();
    tavelin::test::TempDir dir;
    auto hub = std::make_shared<tavelin::tabs::NotificationHub>();

    // (a) The window's reload.
    const auto profile = seeded(dir.path() / "tree", tree());
    tavelin::library::BookmarksWindowController window({profile, hub, nullptr, {}}, [](const QString&) {});
    window.showWindow();
    tavelin::library::KeyedOutlineView& outline = window.outline();
    // Opens the first 50 of the 400 top-level rows.
    for (int f = 0; f < openFolders; ++f)
        outline.expand(window.model().index(f, 0));
    // Handles what showing and expanding have queued, before the open folders are read.
    QCoreApplication::processEvents();

    std::vector<std::int64_t> opened;
    for (const std::int64_t id : window.expanded())
        opened.push_back(id);
    // Fetches what one reload shows: levels[0] is the top level and levels[i] the children of
    // opened[i - 1]. With 50 open folders that is 51 calls.
    const auto storeCalls = [&] {
        std::vector<std::vector<tavelin::bindings::FfiBookmark>> levels;
        levels.push_back(profile->store()->bookmarkChildren(std::nullopt));
        for (const std::int64_t id : opened)
            levels.push_back(profile->store()->bookmarkChildren(id));
        return levels;
    };

    QWidget plainWindow;
    // The same window and view sizes as the real ones, so both paint a like area.
    plainWindow.resize(window.size());
    QStandardItemModel plainModel;
    auto* plain = new QTreeView(&plainWindow);
    plain->resize(outline.size());
    // Lets the view take one height for all rows instead of measuring each.
    plain->setUniformRowHeights(true);
    plain->setModel(&plainModel);
    plainWindow.show();
    const auto plainReload = [&] {
        const auto levels = storeCalls();
        // Clearing resets the view too, so the columns and the expanded folders have to be set
        // again in each round.
        plainModel.clear();
        plainModel.setColumnCount(2);
        // Index of the next unused entry in `levels`. Folder 1 matches opened[0], takes levels[1]
        // and moves `next` to 2, so folder 52 is compared with opened[1]. This single pass relies
        // on `opened` being in the order of the top-level rows.
        std::size_t next = 1;
        for (const tavelin::bindings::FfiBookmark& top : levels[0]) {
            QList<QStandardItem*> row{new QStandardItem(QString::fromStdString(top.title)), new QStandardItem()};
            const bool open = next < levels.size() && opened[next - 1] == top.id;
            if (open)
                for (const tavelin::bindings::FfiBookmark& child : levels[next])
                    row[0]->appendRow({new QStandardItem(QString::fromStdString(child.title)),
                                       new QStandardItem(QString::fromStdString(child.url.value_or("")))});
            plainModel.appendRow(row);
            if (open) {
                // Only after appendRow, because the row has no index in this model before that.
                plain->expand(plainModel.index(plainModel.rowCount() - 1, 0));
                ++next;
            }
        }
    };
    // Fills the model once untimed, so the first timed round already replaces a full tree, as the
    // window's reload does.
    plainReload();

    std::vector<double> windowTimes, plainTimes;
    // The two sides take turns in halves, so a slow drift in the machine's speed does not fall on
    // one alone.
    for (int half = 0; half < 2; ++half) {
        // Watches the viewport, since that is the widget on which a scrolling view draws its rows.
        auto a = time(*outline.viewport(), [&] { window.reload(); });
        auto b = time(*plain->viewport(), plainReload);
        windowTimes.insert(windowTimes.end(), a.begin(), a.end());
        plainTimes.insert(plainTimes.end(), b.begin(), b.end());
    }
    const double storeShare = p50(timeOnly([&] { (void)storeCalls(); }));

    // (b) Opening the Bookmarks menu.
    const auto menuProfile = seeded(dir.path() / "menu", flat());
    tavelin::shell::BookmarksMenu bookmarks(menuProfile);
    QMenu& menu = bookmarks.menu();
    QMenu bare;
    QStringList titles;
    // Fetched and converted once, outside the timing: the bare menu's figure holds no store call
    // and no text conversion.
    for (const tavelin::bindings::FfiBookmark& each : menuProfile->store()->bookmarkChildren(std::nullopt))
        titles << tavelin::common::menuItemText(QString::fromStdString(each.title));
    // Removes and adds all the actions in each round, so the bare figure covers filling as well as
    // opening. popup() returns at once, unlike exec(), which leaves the caller free to wait for
    // the paint.
    const auto fillBare = [&] {
        bare.clear();
        for (const QString& title : titles)
            bare.addAction(title);
        bare.popup(QPoint(10, 10));
    };
    std::vector<double> menuTimes, bareTimes;
    for (int half = 0; half < 2; ++half) {
        auto a = time(
            menu, [&] { menu.popup(QPoint(10, 10)); }, [&] { menu.close(); });
        auto b = time(bare, fillBare, [&] { bare.close(); });
        menuTimes.insert(menuTimes.end(), a.begin(), a.end());
        bareTimes.insert(bareTimes.end(), b.begin(), b.end());
    }
    // The single call that lists the top level, timed without a menu.
    const double menuStore = p50(timeOnly([&] { (void)menuProfile->store()->bookmarkChildren(std::nullopt); }));

    std::printf("%-58s %10s\n", "20,000 bookmarks in 400 folders, 50 open", "p50 us");
    std::printf("%-58s %10.0f\n", "(a) window reload() until painted", p50(windowTimes));
    std::printf("%-58s %10.0f\n", "    store calls + bare QTreeView reset, expanded, painted", p50(plainTimes));
    // Both shares divide medians: store calls of 2,000 us beside a reload of 8,000 us would print
    // 25%.
    std::printf("%-58s %10.0f   (%.0f%% of the window's)\n", "    of which the store calls", storeShare,
                100.0 * storeShare / p50(windowTimes));
    // Below 1 the window beats the bare view. The target is only printed, and a miss does not
    // change the exit status.
    std::printf("%-58s %10.2f   (target <= 1.5)\n", "    window / bare", p50(windowTimes) / p50(plainTimes));
    std::printf("%-58s %10.0f\n", "(b) Bookmarks menu of 1,000 items opened until painted", p50(menuTimes));
    std::printf("%-58s %10.0f\n", "    bare QMenu of the same titles filled and opened", p50(bareTimes));
    std::printf("%-58s %10.0f   (%.0f%% of the menu's)\n", "    of which the store call", menuStore,
                100.0 * menuStore / p50(menuTimes));
    std::printf("%-58s %10.2f   (target <= 1.5)\n", "    menu / bare", p50(menuTimes) / p50(bareTimes));
    return 0;
}

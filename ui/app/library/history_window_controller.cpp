/*
 * Runs the window that lists visits, or matching pages while there is a search text, and lets the
 * user open, copy, delete or clear them. reload() fetches the list anew and loadMore() adds the
 * next page of older visits; both hand their items to setItems(), which updates the model, the
 * headings' spans, the selection and the empty label. `query_` decides which of the two lists is
 * shown, and `canLoadMore_` whether another page is worth asking for. Changes announced by others
 * come in through historyChanged(), which delays and merges reloads. Callbacks that may outlive
 * the window hold it by QPointer.
 */
#include "ui/app/library/history_window_controller.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QTimer>
#include <QToolBar>

#include "ui/app/common/main_thread.h"
#include "ui/app/library/history_table_view.h"
#include "ui/app/library/text_cell.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library {

namespace {

// Strips spaces and tabs only, at both ends: "  a b\t" becomes "a b". For a blank text the first
// loop runs to the end, the second stops at once, and the result is empty.
QString trimmed(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

HistoryItem fromVisit(const bindings::FfiHistoryVisit& visit)
{
    // The cursor pairs time and id: loadMore() continues from it, and deleteSelected() takes the
    // id from it.
    return {bindings::FfiHistoryCursor{visit.visitedAtMs, visit.id}, QString::fromStdString(visit.url),
            QString::fromStdString(visit.title), visit.visitedAtMs, visit.agent};
}

std::vector<HistoryItem> fromVisits(const std::vector<bindings::FfiHistoryVisit>& visits)
{
    std::vector<HistoryItem> items;
    items.reserve(visits.size());
    for (const bindings::FfiHistoryVisit& visit : visits)
        items.push_back(fromVisit(visit));
    return items;
}

}  // namespace

HistoryWindowController::HistoryWindowController(LibraryServices services, std::function<void(const QString&)> open,
                                                 HistoryClearing::Clock clock)
    : LibraryWindow(std::move(services), QString::fromLatin1(frameKey)),
      open_(std::move(open)),
      clock_(std::move(clock)),
      model_(new HistoryModel(this)),
      reloadTimer_(new QTimer(this))
{
    common::checkMainThread("HistoryWindowController");
    setWindowTitle(QStringLiteral("History"));
    setObjectName(QStringLiteral("tavelin.historyWindow"));
    setMinimumSize(480, 300);
    makeContent();
    placeWindow({760, 540});

    // Single shot, so each start by historyChanged() gives one reload.
    reloadTimer_->setSingleShot(true);
    reloadTimer_->setInterval(reloadDelay);
    connect(reloadTimer_, &QTimer::timeout, this, &HistoryWindowController::reload);
    QPointer<HistoryWindowController> self(this);
    observer_ = this->services().notifications->observe(tabs::historyDidChange, [self] {
        if (self)
            self->historyChanged();
    });
}

HistoryWindowController::~HistoryWindowController()
{
    // Ends the calls into this window; the services belong to the base class and still exist at
    // this point.
    services().notifications->remove(observer_);
}

void HistoryWindowController::makeContent()
{
    toolbar_ = addToolBar(QStringLiteral("History"));
    toolbar_->setObjectName(QStringLiteral("tavelin.history"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // The toolbar's context menu would otherwise offer to hide it, and the search field with it.
    toolbar_->toggleViewAction()->setEnabled(false);
    QAction* clear = toolbar_->addAction(QStringLiteral("Clear History\u2026"));
    clear->setObjectName(QStringLiteral("tavelin.history.clear"));
    clear->setToolTip(QStringLiteral("Clear History"));
    connect(clear, &QAction::triggered, this, &HistoryWindowController::clearHistory);
    // Toolbar buttons take no focus by themselves; the keyboard must reach it.
    toolbar_->widgetForAction(clear)->setFocusPolicy(Qt::TabFocus);
    // An empty widget that takes the spare width and so pushes the search field to the far end.
    auto* space = new QWidget(toolbar_);
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(space);
    searchField_ = new QLineEdit(toolbar_);
    searchField_->setObjectName(QStringLiteral("tavelin.history.search"));
    searchField_->setPlaceholderText(QStringLiteral("Search History"));
    searchField_->setAccessibleName(QStringLiteral("Search history"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedWidth(260);
    toolbar_->addWidget(searchField_);
    connect(searchField_, &QLineEdit::textChanged, this, &HistoryWindowController::searchChanged);

    auto* content = new QWidget(this);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 0);
    table_ = new HistoryTableView(content);
    table_->setAccessibleName(QStringLiteral("History"));
    table_->setRootIsDecorated(false);
    table_->setItemsExpandable(false);
    table_->setExpandsOnDoubleClick(false);
    // Lets the view measure one row for all, which keeps long lists fast; headings and items must
    // therefore have the same height.
    table_->setUniformRowHeights(true);
    table_->setAllColumnsShowFocus(true);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setItemDelegate(new TextCell(table_));
    // The header has no sections until the view has a model, so the column widths can only be set
    // after this.
    table_->setModel(model_);
    QHeaderView* header = table_->header();
    header->setMinimumSectionSize(60);
    header->resizeSection(HistoryModel::titleColumn, 320);
    header->resizeSection(HistoryModel::addressColumn, 260);
    header->resizeSection(HistoryModel::timeColumn, 80);
    grid->addWidget(table_, 0, 0);

    emptyLabel_ = panel::plainLabel(QString(), panel::FontRole::body, panel::ColorRole::secondary, content);
    emptyLabel_->setObjectName(QStringLiteral("emptyLabel"));
    emptyLabel_->setAlignment(Qt::AlignCenter);
    // The label lies in the same grid cell as the table, over it, and must let clicks through.
    emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    grid->addWidget(emptyLabel_, 0, 0, Qt::AlignCenter);
    setCentralWidget(content);

    rowMenu_ = new QMenu(this);
    openAction_ = rowMenu_->addAction(QStringLiteral("Open"), this, &HistoryWindowController::openSelected);
    copyAction_ = rowMenu_->addAction(QStringLiteral("Copy Address"), this, &HistoryWindowController::copyAddress);
    rowMenu_->addSeparator();
    deleteAction_ = rowMenu_->addAction(QStringLiteral("Delete"), this, &HistoryWindowController::deleteSelected);
    // Judged afresh each time the menu opens, since the rows it would apply to may have changed.
    connect(rowMenu_, &QMenu::aboutToShow, this, [this] {
        const bool any = !selectedItems().empty();
        for (QAction* action : {openAction_, copyAction_, deleteAction_})
            action->setEnabled(any);
    });
    table_->setRowMenu(rowMenu_);
    QPointer<HistoryWindowController> self(this);
    table_->onOpen = [self] {
        if (self)
            self->openSelected();
    };
    table_->onDelete = [self] {
        if (self)
            self->deleteSelected();
    };
    table_->onDoubleClick = [self] {
        if (self)
            self->openSelected();
    };
    // Called while the view reads data, often in the middle of painting, so it only queues the
    // load.
    model_->nearEnd = [self] {
        if (self)
            self->queueLoadMore();
    };
    // Comes last because it uses the table, the model and the label. It gives the empty label its
    // first text.
    setItems({}, false);
}

QDateTime HistoryWindowController::now() const
{
    return clock_ ? clock_() : QDateTime::currentDateTime();
}

void HistoryWindowController::showWindow()
{
    common::checkMainThread("HistoryWindowController::showWindow");
    // Changes announced while the window was hidden were ignored, so the list may be out of date.
    reload();
    show();
    raise();
    activateWindow();
    searchField_->setFocus(Qt::OtherFocusReason);
}

void HistoryWindowController::reload()
{
    common::checkMainThread("HistoryWindowController::reload");
    // This call does the work of a delayed reload that is still waiting.
    reloadTimer_->stop();
    tabs::Profile* profile = services().profile.get();
    std::vector<HistoryItem> items;
    if (!query_.isEmpty()) {
        // A search gives one batch of at most pageSize pages, and its items carry no cursor to
        // continue from.
        canLoadMore_ = false;
        const std::string text = query_.toStdString();
        // Without a profile the result is empty, just as when the call gives none, and the list is
        // shown empty.
        const auto entries = profile ? profile->run("searching history",
                                                    [&](bindings::TavelinStore& store) {
                                                        return store.searchHistory(text, pageSize, true);
                                                    })
                                     : std::nullopt;
        if (entries) {
            items.reserve(entries->size());
            for (const bindings::FfiHistoryEntry& entry : *entries)
                items.push_back({std::nullopt, QString::fromStdString(entry.url), QString::fromStdString(entry.title),
                                 entry.lastAnyVisitMs, entry.agentOnly});
        }
        // The model starts a heading whenever the day changes from one item to the next, so pages
        // must be in order of time. Being stable, the sort keeps the store's order for equal
        // times.
        std::stable_sort(items.begin(), items.end(),
                         [](const HistoryItem& a, const HistoryItem& b) { return a.time > b.time; });
    } else {
        // Asks for at least as many visits as are listed now, so a reload does not shorten a list
        // the user has scrolled down: after two full pages it fetches two pages' worth at once.
        const auto limit = std::max<std::uint32_t>(std::uint32_t(model_->itemCount()), pageSize);
        const auto visits = profile ? profile->run("listing history",
                                                   [&](bindings::TavelinStore& store) {
                                                       return store.recentVisits(std::nullopt, limit, true);
                                                   })
                                    : std::nullopt;
        // A full answer means there may be more, a shorter one that the end is reached. If the
        // history ends exactly at the limit, the next loadMore() gets nothing and clears the flag.
        canLoadMore_ = visits && visits->size() == limit;
        if (visits)
            items = fromVisits(*visits);
    }
    setItems(items, false);
}

void HistoryWindowController::queueLoadMore()
{
    if (!canLoadMore_ || loadQueued_)
        return;
    // One per approach to the end: the view asks for many rows while it paints.
    loadQueued_ = true;
    // Queued, so the rows are not changed under a view that is painting. With `this` as context,
    // Qt drops the call if the window is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before loading, so that reads caused by the new rows can queue the next
            // page.
            loadQueued_ = false;
            loadMore();
        },
        Qt::QueuedConnection);
}

void HistoryWindowController::loadMore()
{
    common::checkMainThread("HistoryWindowController::loadMore");
    const HistoryItem* last = model_->item(model_->rows() - 1);
    // Checked again because a search or a reload may have run since the call was queued. An empty
    // list gives no last item, and a search result has no visit to continue from.
    if (!canLoadMore_ || !query_.isEmpty() || !last || !last->visit)
        return;
    const bindings::FfiHistoryCursor cursor = *last->visit;
    tabs::Profile* profile = services().profile.get();
    const auto visits = profile ? profile->run("listing history",
                                               [&](bindings::TavelinStore& store) {
                                                   return store.recentVisits(cursor, pageSize, true);
                                               })
                                : std::nullopt;
    // A failed call also ends the paging, until the next reload() sets the flag anew.
    canLoadMore_ = visits && visits->size() == pageSize;
    if (visits)
        setItems(fromVisits(*visits), true);
}

void HistoryWindowController::setItems(const std::vector<HistoryItem>& items, bool appending)
{
    // Remembered by key before the model changes, since a reset drops the selection and row
    // numbers may then mean other items.
    QSet<QString> keys;
    for (const QModelIndex& row : table_->selectedRowsInOrder())
        if (const std::optional<QString> key = model_->key(row.row()))
            keys.insert(*key);
    const int first = appending ? model_->rows() : 0;
    model_->setItems(items, appending, now().date());
    // The view keeps spans by row and not by content, so each new heading must be spanned after
    // the model has it. Appending leaves the earlier rows alone.
    for (int row = first; row < model_->rows(); ++row)
        if (model_->isHeading(row))
            table_->setFirstColumnSpanned(row, QModelIndex(), true);
    // Inserting rows at the end keeps the view's selection, so only a rebuilt list needs it
    // restored. Items that are gone simply find no match.
    if (!appending) {
        std::vector<int> reselected;
        if (!keys.isEmpty())
            for (int row = 0; row < model_->rows(); ++row)
                if (const std::optional<QString> key = model_->key(row); key && keys.contains(*key))
                    reselected.push_back(row);
        selectRows(reselected);
    }
    emptyLabel_->setText(query_.isEmpty()
                             ? QStringLiteral("No history")
                             : QStringLiteral("No pages match \u201c") + query_ + QStringLiteral("\u201d"));
    emptyLabel_->setVisible(model_->rows() == 0);
}

void HistoryWindowController::selectRows(const std::vector<int>& rows)
{
    QItemSelection selection;
    const int lastColumn = HistoryModel::columns - 1;
    // Joins neighbouring rows into one range: 2, 3, 4, 7 become 2 to 4 and 7. This relies on
    // `rows` being in ascending order without repeats.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        selection.select(model_->index(rows[i], 0), model_->index(rows[j], lastColumn));
        i = j + 1;
    }
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // Moves the keyboard's place to the first row; NoUpdate keeps this from altering the selection
    // just made.
    if (!rows.empty())
        table_->selectionModel()->setCurrentIndex(model_->index(rows.front(), 0), QItemSelectionModel::NoUpdate);
}

std::vector<HistoryItem> HistoryWindowController::selectedItems() const
{
    // Copies, not pointers into the model, so callers can go on using them after a reload has
    // replaced the rows. Headings have no item and drop out.
    std::vector<HistoryItem> items;
    for (const QModelIndex& row : table_->applicableRows())
        if (const HistoryItem* item = model_->item(row.row()))
            items.push_back(*item);
    return items;
}

bool HistoryWindowController::canDeleteSelection() const
{
    return !selectedItems().empty();
}

void HistoryWindowController::openSelected()
{
    common::checkMainThread("HistoryWindowController::openSelected");
    for (const HistoryItem& item : selectedItems())
        if (open_)
            open_(item.url);
}

void HistoryWindowController::copyAddress()
{
    common::checkMainThread("HistoryWindowController::copyAddress");
    QStringList addresses;
    for (const HistoryItem& item : selectedItems())
        addresses << item.url;
    // With nothing to copy, the clipboard keeps what it had.
    if (!addresses.isEmpty())
        QApplication::clipboard()->setText(addresses.join(QLatin1Char('\n')));
}

void HistoryWindowController::deleteSelected()
{
    common::checkMainThread("HistoryWindowController::deleteSelected");
    const std::vector<HistoryItem> items = selectedItems();
    if (items.empty())
        return;
    const QModelIndexList selected = table_->selectedRowsInOrder();
    // Taken before the reload, which renumbers the rows; without a selected row it starts from the
    // top.
    const int start = selected.isEmpty() ? 0 : selected.front().row();
    if (tabs::Profile* profile = services().profile.get()) {
        for (const HistoryItem& item : items) {
            // A listed visit is deleted alone by its id, while a search result stands for the
            // whole page and is deleted by address.
            if (item.visit) {
                const std::int64_t id = item.visit->id;
                (void)profile->run("deleting a visit",
                                   [&](bindings::TavelinStore& store) { return store.deleteVisit(id); });
            } else {
                const std::string url = item.url.toStdString();
                (void)profile->run("deleting a page from history",
                                   [&](bindings::TavelinStore& store) { return store.deleteHistoryUrl(url); });
            }
        }
    }
    // The results of the deletes are not looked at; fetching again shows what is really left.
    reload();
    // Near the old place: the first item at or after it, else the nearest before.
    const int from = std::min(start, model_->rows());
    // Headings are skipped. With a heading at 0 and items at 1 to 3, deleting row 2 leaves the old
    // row 3 at 2, which is selected. Deleting row 3 leaves nothing from 3 on, so the search turns
    // back and finds row 2.
    std::optional<int> next;
    for (int row = from; row < model_->rows() && !next; ++row)
        if (model_->item(row))
            next = row;
    for (int row = from - 1; row >= 0 && !next; --row)
        if (model_->item(row))
            next = row;
    selectRows(next ? std::vector<int>{*next} : std::vector<int>{});
    // Posted also when a delete failed or there is no profile. This window observes the same
    // notification, so it may reload once more after the delay; setItems() then finds the new
    // selection again by its key.
    services().notifications->post(tabs::historyDidChange);
}

void HistoryWindowController::clearHistory()
{
    common::checkMainThread("HistoryWindowController::clearHistory");
    QPointer<HistoryWindowController> self(this);
    // The clear posts its change before the completion runs, which may start the delayed reload
    // here; reload() stops that timer and shows the result at once.
    HistoryClearing::confirm(
        *this, services().profile, services().notifications,
        [self] {
            if (self)
                self->reload();
        },
        clock_);
}

void HistoryWindowController::searchChanged(const QString& text)
{
    // Runs on each change of the text, without delay. A text of blanks alone counts as no search
    // and lists the visits.
    query_ = trimmed(text);
    table_->scrollToTop();
    reload();
}

void HistoryWindowController::historyChanged()
{
    // Hidden, nothing: showing reloads anyway. A burst gives one reload.
    if (!isVisible() || reloadTimer_->isActive())
        return;
    // A running timer is not started again, so a steady stream of changes cannot put the reload
    // off for ever.
    reloadTimer_->start();
}

}  // namespace tavelin::library

/*
 * Turns a flat run of history items into the rows of a list, putting a heading row before each new
 * local day, and answers the view's questions about them. setItems() either rebuilds the rows or
 * adds to them, and in both cases rowsAfter() makes the new ones by looking at the last row
 * present and the cached span of its day. Items must therefore arrive with those of one day next
 * to each other, or a day gets a second heading. Reading a row near the end for display also calls
 * `nearEnd`, through which the owner can fetch more.
 */
#include "ui/app/library/history_model.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QLocale>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/text_cell.h"
#include "ui/app/panel/panel_records.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::library {

namespace {

// Each name serves both for the icon made once in the constructor and for the text that symbolRole
// returns.
const char agentSymbol[] = "sparkles";
const char pageSymbol[] = "globe";

}  // namespace

QString historyDayTitle(const QDate& day, const QDate& today)
{
    // Signed: with today 10 June, 9 June gives -1 and 11 June gives 1.
    const qint64 days = today.daysTo(day);
    if (days == 0)
        return QStringLiteral("Today");
    if (days == -1)
        return QStringLiteral("Yesterday");
    if (days == 1)
        return QStringLiteral("Tomorrow");
    return QLocale().toString(day, QLocale::LongFormat);
}

HistoryModel::HistoryModel(QObject* parent)
    : QAbstractItemModel(parent),
      agentIcon_(common::symbolIcon(QString::fromLatin1(agentSymbol))),
      pageIcon_(common::symbolIcon(QString::fromLatin1(pageSymbol)))
{
    common::checkMainThread("HistoryModel");
}

std::vector<HistoryModel::Row> HistoryModel::rowsAfter(const std::vector<HistoryItem>& items, const QDate& today)
{
    std::vector<Row> added;
    added.reserve(items.size() + 8);
    // New rows are numbered as they will stand in rows_, so the result is only right when placed
    // directly after the current rows.
    const int offset = int(rows_.size());
    // An empty span fits no time, so the first item starts a heading. Without this, a rebuilt list
    // could take its first item for a continuation of the day cached from the old rows.
    if (rows_.empty() || !rows_.back().heading.isEmpty())
        dayStart_ = dayEnd_ = 0;
    // Items that continue the last day shown fall under the heading already there.
    int headingRow = rows_.empty() ? 0 : rows_.back().headingRow;
    for (const HistoryItem& item : items) {
        // The span includes its start but not its end. With a heading and two items present (rows
        // 0 to 2), an appended item of the same day becomes row 3 under heading 0, and one of
        // another day after it gets its heading at row 4.
        if (dayStart_ == dayEnd_ || item.time < dayStart_ || item.time >= dayEnd_) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(item.time).date();
            dayStart_ = day.startOfDay().toMSecsSinceEpoch();
            // Taken from the calendar and not as 24 hours on, so days of 23 or 25 hours keep their
            // true length.
            dayEnd_ = day.addDays(1).startOfDay().toMSecsSinceEpoch();
            headingRow = offset + int(added.size());
            added.push_back({historyDayTitle(day, today), {}, headingRow});
        }
        added.push_back({QString(), item, headingRow});
    }
    return added;
}

void HistoryModel::setItems(const std::vector<HistoryItem>& items, bool appending, const QDate& today)
{
    common::checkMainThread("HistoryModel::setItems");
    if (!appending) {
        beginResetModel();
        // Must come before rowsAfter(), which reads rows_ for its offset and for the day to
        // continue.
        rows_.clear();
        rows_ = rowsAfter(items, today);
        itemCount_ = int(items.size());
        endResetModel();
        return;
    }
    // Built before the insertion is announced, because the announced range must count the new
    // headings too.
    std::vector<Row> added = rowsAfter(items, today);
    // beginInsertRows() needs a range of at least one row.
    if (added.empty())
        return;
    const int first = int(rows_.size());
    // The last row is inclusive: two rows added to three are announced as 3 to 4.
    beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    itemCount_ += int(items.size());
    endInsertRows();
}

bool HistoryModel::isHeading(int row) const
{
    return row >= 0 && row < int(rows_.size()) && !rows_[std::size_t(row)].heading.isEmpty();
}

const HistoryItem* HistoryModel::item(int row) const
{
    if (row < 0 || row >= int(rows_.size()) || isHeading(row))
        return nullptr;
    // Points into rows_, so it holds only until the next setItems().
    return &rows_[std::size_t(row)].item;
}

std::optional<QString> HistoryModel::key(int row) const
{
    const HistoryItem* found = item(row);
    if (!found)
        return std::nullopt;
    // A visit's id stays the same across reloads, so a selection can be found again after the rows
    // have moved. The prefixes keep ids and addresses apart.
    if (found->visit)
        return QStringLiteral("visit ") + QString::number(found->visit->id);
    return QStringLiteral("page ") + found->url;
}

QModelIndex HistoryModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= int(rows_.size()) || column < 0 || column >= columns)
        return {};
    return createIndex(row, column);
}

QModelIndex HistoryModel::parent(const QModelIndex&) const
{
    return {};
}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    // Nothing lies below a row; a count here for a valid parent would make a tree view descend
    // without end.
    return parent.isValid() ? 0 : int(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columns);
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case titleColumn:
        return QStringLiteral("Title");
    case addressColumn:
        return QStringLiteral("Address");
    case timeColumn:
        return QStringLiteral("Time");
    default:
        return {};
    }
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Enabled, so that the heading is not drawn greyed out, but not selectable.
    if (isHeading(index.row()))
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    // With 100 rows, reading row 80 or a later one calls it; with 20 or fewer, each row does. The
    // handler must not change the rows directly: a view may be painting, and `row` refers into
    // rows_ and is used after the call.
    if (role == Qt::DisplayRole && nearEnd && index.row() >= int(rows_.size()) - nearEndRows)
        nearEnd();
    // Answered before headings and items part ways, so it works for both kinds of row and in each
    // column.
    if (role == headingRowRole)
        return row.headingRow;
    if (!row.heading.isEmpty()) {
        if (index.column() != titleColumn)
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.heading;
        case Qt::FontRole:
            return panel::roleFont(panel::FontRole::headline);
        default:
            return {};
        }
    }
    const HistoryItem& item = row.item;
    switch (index.column()) {
    case titleColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // A page without a title shows its address here as well.
            return item.title.isEmpty() ? item.url : item.title;
        case Qt::DecorationRole:
            return item.agent ? agentIcon_ : pageIcon_;
        case symbolRole:
            return QString::fromLatin1(item.agent ? agentSymbol : pageSymbol);
        case Qt::AccessibleDescriptionRole:
            return item.agent ? QStringLiteral("Agent visit") : QString();
        case Qt::ToolTipRole:
            return item.agent ? panel::plainTooltip(QStringLiteral("Visited by an agent")) : QVariant();
        case TextCell::imageRole:
            return true;
        default:
            return {};
        }
    case addressColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return item.url;
        case Qt::ToolTipRole:
            return panel::addressTooltip(item.url);
        case TextCell::secondaryRole:
            return true;
        default:
            return {};
        }
    case timeColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return panel::clockTime(QDateTime::fromMSecsSinceEpoch(item.time).time());
        case TextCell::secondaryRole:
            return true;
        default:
            return {};
        }
    default:
        return {};
    }
}

}  // namespace tavelin::library

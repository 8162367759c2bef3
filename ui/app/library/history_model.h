#pragma once
// The History window's rows: visits (or, while searching, pages) newest
// first under one heading per local calendar day. Three columns (title,
// address, time) drawn by TextCell; headings span the row, are bold and
// cannot be selected. Appending a page of older visits inserts rows (no
// reset) and adds no heading for a day already shown last.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QDate>
#include <QIcon>
#include <QString>

#include "bindings_generated.h"

namespace tavelin::library {

struct HistoryItem {
    // A listed visit: its time and id (identity and paging cursor). None for
    // a search result, which stands for the whole page.
    std::optional<bindings::FfiHistoryCursor> visit;
    QString url;
    QString title;
    // Milliseconds since 1970: the visit's, or the page's latest by anyone.
    std::int64_t time = 0;
    // By an agent (for a page: only agents ever visited it).
    bool agent = false;
};

// A day's heading: "Today", "Yesterday", "Tomorrow", else the locale's long date.
[[nodiscard]] QString historyDayTitle(const QDate& day, const QDate& today);

class HistoryModel final : public QAbstractItemModel {
public:
    enum Column { titleColumn, addressColumn, timeColumn, columns };
    // The symbol's name ("sparkles" or "globe") of a title cell.
    static constexpr int symbolRole = Qt::UserRole + 0x7600;
    // int: the row of the heading a row falls under (a heading's own row).
    static constexpr int headingRowRole = symbolRole + 1;

    explicit HistoryModel(QObject* parent = nullptr);

    // Replaces the rows, or appends `items` below them. `today` names the
    // headings' relative days.
    void setItems(const std::vector<HistoryItem>& items, bool appending, const QDate& today);

    [[nodiscard]] bool isHeading(int row) const;
    // Null for a heading or a row out of range.
    [[nodiscard]] const HistoryItem* item(int row) const;
    // "visit {id}", "page {url}", none for a heading.
    [[nodiscard]] std::optional<QString> key(int row) const;
    // Item rows, headings not counted.
    [[nodiscard]] int itemCount() const { return itemCount_; }
    [[nodiscard]] int rows() const { return int(rows_.size()); }

    // Asked whenever a row within the last 20 is read for display.
    std::function<void()> nearEnd;

    [[nodiscard]] QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    [[nodiscard]] QModelIndex parent(const QModelIndex& child) const override;
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    static constexpr int nearEndRows = 20;

private:
    struct Row {
        // Empty for an item.
        QString heading;
        HistoryItem item;
        int headingRow = 0;
    };
    // The rows that follow the current ones for `items`: a heading before
    // each day that is not the last row's.
    [[nodiscard]] std::vector<Row> rowsAfter(const std::vector<HistoryItem>& items, const QDate& today);

    std::vector<Row> rows_;
    int itemCount_ = 0;
    // The local day of the last row, as a span of milliseconds, so that
    // most items need no time-zone conversion.
    std::int64_t dayStart_ = 0;
    std::int64_t dayEnd_ = 0;
    QIcon agentIcon_;
    QIcon pageIcon_;
};

}  // namespace tavelin::library

#pragma once
// The address field's suggestion rows: a list model over the store's
// suggestions and SuggestionCell, the painted row (icon, title, detail). Per
// kind: an address shows "globe" and no detail; history "clock" and its
// address; a bookmark "star" and its address; searches "magnifyingglass"
// and "Search". The title is the suggestion's, or its address when empty.
//
// Threads: main thread only (the functions are pure).

#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <QPair>
#include <QStyledItemDelegate>

#include "bindings_generated.h"

namespace tavelin::shell {

[[nodiscard]] QString suggestionSymbol(bindings::FfiSuggestionKind kind);
// Empty for none.
[[nodiscard]] QString suggestionDetail(const bindings::FfiSuggestion& suggestion);
[[nodiscard]] QString suggestionTitle(const bindings::FfiSuggestion& suggestion);
// The title, then ", " and the detail when there is one.
[[nodiscard]] QString suggestionAccessibleText(const bindings::FfiSuggestion& suggestion);

class SuggestionModel final : public QAbstractListModel {
public:
    // Beside the display (title) and accessible-text roles.
    static constexpr int symbolRole = Qt::UserRole + 0x7500;
    static constexpr int detailRole = symbolRole + 1;
    static constexpr int urlRole = symbolRole + 2;

    using QAbstractListModel::QAbstractListModel;

    void setSuggestions(std::vector<bindings::FfiSuggestion> suggestions);
    [[nodiscard]] const std::vector<bindings::FfiSuggestion>& suggestions() const { return suggestions_; }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<bindings::FfiSuggestion> suggestions_;
};

class SuggestionCell final : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 30;
    static constexpr int iconSide = 16;
    static constexpr int leading = 6;
    static constexpr int trailing = 6;
    static constexpr int spacing = 8;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // Each symbol is drawn once per colour.
    [[nodiscard]] const QIcon& icon(const QString& symbol, const QColor& color) const;

    mutable QHash<QPair<QString, QRgb>, QIcon> icons_;
};

}  // namespace tavelin::shell

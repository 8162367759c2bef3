/*
 * Turns the store's suggestions into painted rows. The free functions derive symbol, title, detail
 * and spoken text from one suggestion, and the model hands these out by role, so the view and the
 * delegate don't look at suggestion kinds themselves. For each row the delegate lets the style
 * draw the background, then paints icon, title and detail over it from those roles. Tinted icons
 * are kept between paints in a cache that const methods fill.
 */
#include "ui/app/shell/address/suggestion_cell.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::shell {

using bindings::FfiSuggestionKind;

// Both search kinds leave the switch for the shared return. Without a default label, compilers can
// warn when a new kind is not handled.
QString suggestionSymbol(FfiSuggestionKind kind)
{
    switch (kind) {
    case FfiSuggestionKind::Url:
        return QStringLiteral("globe");
    case FfiSuggestionKind::History:
        return QStringLiteral("clock");
    case FfiSuggestionKind::Bookmark:
        return QStringLiteral("star");
    case FfiSuggestionKind::Search:
    case FfiSuggestionKind::RemoteSearch:
        break;
    }
    return QStringLiteral("magnifyingglass");
}

// An empty result matters to the callers: paint() then reserves no room, and the accessible text
// leaves out the comma.
QString suggestionDetail(const bindings::FfiSuggestion& suggestion)
{
    switch (suggestion.kind) {
    case FfiSuggestionKind::Url:
        return {};
    case FfiSuggestionKind::History:
    case FfiSuggestionKind::Bookmark:
        return QString::fromStdString(suggestion.url);
    case FfiSuggestionKind::Search:
    case FfiSuggestionKind::RemoteSearch:
        break;
    }
    return QStringLiteral("Search");
}

QString suggestionTitle(const bindings::FfiSuggestion& suggestion)
{
    return QString::fromStdString(suggestion.title.empty() ? suggestion.url : suggestion.title);
}

QString suggestionAccessibleText(const bindings::FfiSuggestion& suggestion)
{
    const QString detail = suggestionDetail(suggestion);
    return detail.isEmpty() ? suggestionTitle(suggestion) : suggestionTitle(suggestion) + QStringLiteral(", ") + detail;
}

// The reset makes attached views drop their current row and selection, so a highlight that should
// survive has to be set again afterwards.
void SuggestionModel::setSuggestions(std::vector<bindings::FfiSuggestion> suggestions)
{
    beginResetModel();
    suggestions_ = std::move(suggestions);
    endResetModel();
}

int SuggestionModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent gives 0.
    return parent.isValid() ? 0 : int(suggestions_.size());
}

QVariant SuggestionModel::data(const QModelIndex& index, int role) const
{
    // Also covers an index kept from a longer list, which would otherwise read past the end.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const bindings::FfiSuggestion& suggestion = suggestions_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return suggestionTitle(suggestion);
    case Qt::AccessibleTextRole:
        return suggestionAccessibleText(suggestion);
    case symbolRole:
        return suggestionSymbol(suggestion.kind);
    case detailRole:
        return suggestionDetail(suggestion);
    case urlRole:
        return QString::fromStdString(suggestion.url);
    default:
        return {};
    }
}

// The reference points into the cache and may dangle after the next insertion, so use it before
// asking for another icon. The key includes the colour's alpha, and a changed theme or selection
// simply adds entries.
const QIcon& SuggestionCell::icon(const QString& symbol, const QColor& color) const
{
    const QPair<QString, QRgb> key(symbol, color.rgba());
    auto found = icons_.find(key);
    if (found == icons_.end())
        found = icons_.insert(key, common::tintedIcon(common::symbolIcon(symbol), color, iconSide));
    return *found;
}

// The fixed height is what the panel's height is reckoned from: eight rows take 240 pixels.
QSize SuggestionCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return {option.rect.width(), rowHeight};
}

void SuggestionCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // initStyleOption() filled in the title from the display role. It is removed here so that the
    // style draws just the background and selection, and the title isn't painted twice.
    background.text.clear();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    const QWidget* widget = option.widget;
    // A view may paint without naming a widget; the application's style stands in then.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    // On a selected row both texts and the icon take the highlight's text colour, as the usual
    // secondary colour is chosen for the normal background.
    const QColor secondary = selected ? palette.color(QPalette::HighlightedText)
                                      : panel::roleColor(panel::ColorRole::secondary, palette);
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QRect rect = option.rect.adjusted(leading, 0, -trailing, 0);

    const QRect iconRect(rect.left(), rect.top() + (rect.height() - iconSide) / 2, iconSide, iconSide);
    icon(index.data(SuggestionModel::symbolRole).toString(), secondary).paint(painter, iconRect);

    // The detail gives way first: the title keeps its width while both fit
    // and is cut at the tail only once the detail has nothing left.
    painter->save();
    painter->setFont(option.font);
    // The painter's metrics: the device's resolution can differ from the font's default.
    const QFontMetrics metrics = painter->fontMetrics();
    const QString title = index.data(Qt::DisplayRole).toString();
    const QString detail = index.data(SuggestionModel::detailRole).toString();
    // QRect::right() is the last pixel inside, hence the + 1. For a row 360 wide starting at 0,
    // the icon covers 6 to 21, the text starts at 30 and room is 354 - 30 = 324.
    const int left = iconRect.right() + 1 + spacing;
    const int room = std::max(0, rect.right() + 1 - left);
    // A title 100 wide takes 101 and leaves the detail 324 - 101 - 8 = 215. With a room of 74 the
    // title is cut to 74, and the detail's share, -8, becomes 0.
    const int titleWidth = std::min(metrics.horizontalAdvance(title) + 1, room);
    const int detailRoom = detail.isEmpty() ? 0 : std::max(0, room - titleWidth - spacing);

    painter->setPen(primary);
    const QRect titleRect(left, rect.top(), titleWidth, rect.height());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      metrics.elidedText(title, Qt::ElideRight, titleRect.width()));
    if (detailRoom > 0) {
        painter->setPen(secondary);
        const QRect detailRect(titleRect.right() + 1 + spacing, rect.top(), detailRoom, rect.height());
        // Cut in the middle, so the start of an address, with its host, and its end both stay
        // readable.
        painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(detail, Qt::ElideMiddle, detailRect.width()));
    }
    // The view paints its other rows with the same painter, so font and pen go back to what they
    // were.
    painter->restore();
}

}  // namespace tavelin::shell

/*
 * Draws a cell in two layers: the style paints the row's background, then the icon and one line of
 * text go on top at places computed here. The same text rectangle positions an editor, so editing
 * does not shift the text. Tinted icons are kept in a hash that painting fills as it goes.
 */
#include "ui/app/library/text_cell.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyle>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::library {

TextCell::TextCell(QObject* parent) : QStyledItemDelegate(parent)
{
    common::checkMainThread("TextCell");
}

QRect TextCell::imageRect(const QRect& rect)
{
    // Centred by height: in a cell 24 high the icon starts 4 below the top.
    return {rect.left() + imageInset, rect.top() + (rect.height() - imageSide) / 2, imageSide, imageSide};
}

QRect TextCell::textRect(const QRect& rect, bool image)
{
    // The text starts at 2 + 16 + 6 = 24 with an image, else at 2.
    const int left = image ? imageInset + imageSide + imageGap : textInset;
    return rect.adjusted(left, 0, -textInset, 0);
}

void TextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem background = option;
    // This fills in the index's text and icon, so both have to be cleared after it, or the style
    // would draw them a second time.
    initStyleOption(&background, index);
    // The style draws the row's selection and hover; the text and image are ours.
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasDisplay & ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const bool image = index.data(imageRole).toBool();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    const QColor secondary = panel::roleColor(panel::ColorRole::secondary, palette);
    if (image) {
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        if (!icon.isNull()) {
            const QColor tint = selected ? palette.color(QPalette::HighlightedText) : secondary;
            tinted(icon, tint).paint(painter, imageRect(option.rect));
        }
    }

    QColor color = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    if (!selected && index.data(secondaryRole).toBool())
        color = secondary;
    const QVariant font = index.data(Qt::FontRole);
    // The view uses one painter for many cells, so the font and pen set here must not leak into
    // the next.
    painter->save();
    painter->setFont(font.isValid() ? qvariant_cast<QFont>(font) : option.font);
    painter->setPen(color);
    const QRect place = textRect(option.rect, image);
    // One line: a line break in a title would otherwise show as a box.
    QString text = index.data(Qt::DisplayRole).toString();
    for (QChar& each : text)
        if (each == QLatin1Char('\n') || each == QLatin1Char('\r'))
            each = QLatin1Char(' ');
    painter->drawText(place, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(text, Qt::ElideRight, place.width()));
    painter->restore();
}

// The result points into the hash and holds only until the next insertion, so use it at once. The
// colour is part of the key because a selected row needs another tint of the same icon.
const QIcon& TextCell::tinted(const QIcon& icon, const QColor& color) const
{
    const QPair<qint64, QRgb> key(icon.cacheKey(), color.rgba());
    auto found = tinted_.find(key);
    if (found == tinted_.end())
        found = tinted_.insert(key, common::tintedIcon(icon, color, imageSide));
    return *found;
}

void TextCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    editor->setGeometry(textRect(option.rect, index.data(imageRole).toBool()));
}

}  // namespace tavelin::library

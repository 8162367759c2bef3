#pragma once
// TextCell: the library windows' one cell delegate. A single line of text,
// cut at the tail, centred vertically, 2 pixels from the right edge; with an
// image, a 16 × 16 icon 2 pixels from the left edge tinted in the secondary
// text colour and the text 6 pixels after it, else the text 2 pixels from
// the left. The model answers the display, decoration (a QIcon), font and
// tooltip roles as usual, and the two roles below. An editor opened on the
// cell covers the text's place.
//
// Threads: main thread only.

#include <QHash>
#include <QIcon>
#include <QPair>
#include <QStyledItemDelegate>

namespace tavelin::library {

class TextCell final : public QStyledItemDelegate {
public:
    // bool: the cell keeps room for an image (drawn when the index has a
    // decoration). A column keeps one choice for all its item rows.
    static constexpr int imageRole = Qt::UserRole + 0x7400;
    // bool: the text is drawn in the secondary text colour.
    static constexpr int secondaryRole = imageRole + 1;

    static constexpr int imageSide = 16;
    static constexpr int imageInset = 2;
    static constexpr int imageGap = 6;
    static constexpr int textInset = 2;

    explicit TextCell(QObject* parent = nullptr);

    // Where the text goes in a cell of `rect`.
    [[nodiscard]] static QRect textRect(const QRect& rect, bool image);
    // Where the image goes in a cell of `rect`.
    [[nodiscard]] static QRect imageRect(const QRect& rect);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    // Tinting draws the icon anew: each icon is tinted once per colour.
    [[nodiscard]] const QIcon& tinted(const QIcon& icon, const QColor& color) const;

    mutable QHash<QPair<qint64, QRgb>, QIcon> tinted_;
};

}  // namespace tavelin::library

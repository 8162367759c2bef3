#pragma once
// One line of outside text (a host, a page or chat title, a file name) shown
// as plain text: whole whenever the room it is given holds it, cut at its
// tail with an ellipsis only when it does not. Every place that shortens
// such a text to its room uses this label or `fitText`, so they agree on
// what fits.
//
// Threads: main thread only.

#include <QLabel>
#include <QString>

class QFont;

namespace tavelin::common {

// The advance of `text` as one line in `font`, unrounded: what a painter
// needs to draw it whole.
[[nodiscard]] qreal lineAdvance(const QString& text, const QFont& font);

// `text` as one line (line breaks read as spaces), whole when its advance is
// at most `width`, else its longest prefix of whole user-perceived
// characters followed by "…" that fits (only "…", or nothing, when no
// character does).
[[nodiscard]] QString fitText(const QString& text, const QFont& font, qreal width);

class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // Shows `text` as one line, fitted to the label's room at every size it
    // is given. QLabel::text() is what is shown; assistive technology reads
    // the whole text.
    void setFullText(const QString& text);
    [[nodiscard]] const QString& fullText() const { return full_; }

    // As wide as the whole text (rounded up), so a layout that gives a label
    // its size hint shows it whole; it may be squeezed to nothing.
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void measure();
    void fit();

    QString full_;
    QString line_;
    qreal advance_ = 0;
};

}  // namespace tavelin::common

/*
 * Flattens a text to one line, measures it once, and picks what to show for a width: the whole
 * line, Qt's own eliding, or a cut made here. `fitText` does this in one go. The label keeps the
 * line and its advance between calls, so a resize only picks again, while a new text or font
 * measures first.
 */
#include "ui/app/common/elided_label.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>

#include "ui/app/common/main_thread.h"

namespace tavelin::common {

namespace {

constexpr QChar ellipsis = QChar(0x2026);

QString oneLine(QString text)
{
    // One space for each break keeps the length the same; "\r\n" becomes two spaces.
    for (QChar& each : text) {
        if (each == QLatin1Char('\n') || each == QLatin1Char('\r') || each == QChar::LineSeparator ||
            each == QChar::ParagraphSeparator)
            each = QLatin1Char(' ');
    }
    return text;
}

// Qt's own eliding leaves texts of fewer than four characters whole, fitting
// or not, so a cut is made here: the longest prefix of whole characters that
// fits with its ellipsis.
QString cutToFit(const QString& line, const QFontMetricsF& metrics, qreal width)
{
    QString best;
    if (metrics.horizontalAdvance(ellipsis) <= width)
        best = QString(ellipsis);
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, line);
    // The whole line is left out because the caller has found it too wide; for "ab" the only
    // candidate is "a…". The finder's -1 at the end also stops the loop.
    for (qsizetype end = boundaries.toNextBoundary(); end > 0 && end < line.size(); end = boundaries.toNextBoundary()) {
        const QString candidate = line.left(end) + ellipsis;
        if (metrics.horizontalAdvance(candidate) > width)
            break;
        best = candidate;
    }
    return best;
}

QString fitLine(const QString& line, qreal advance, const QFontMetricsF& metrics, qreal width)
{
    if (advance <= width)
        return line;
    const QString elided = metrics.elidedText(line, Qt::ElideRight, width);
    // Qt's result counts only if it was really cut and fits by these metrics; otherwise the cut is
    // made by hand.
    if (elided != line && metrics.horizontalAdvance(elided) <= width)
        return elided;
    return cutToFit(line, metrics, width);
}

}  // namespace

qreal lineAdvance(const QString& text, const QFont& font)
{
    return QFontMetricsF(font).horizontalAdvance(oneLine(text));
}

QString fitText(const QString& text, const QFont& font, qreal width)
{
    const QString line = oneLine(text);
    const QFontMetricsF metrics(font);
    return fitLine(line, metrics.horizontalAdvance(line), metrics, width);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    checkMainThread("ElidedLabel");
    // Outside text may look like markup; plain format shows it literally.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text)
{
    // Every tab switch shows the texts again; the same text changes nothing.
    if (text == full_)
        return;
    full_ = text;
    line_ = oneLine(text);
    setAccessibleName(text);
    measure();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up because an advance of 41.2 in a width of 41 would be cut by fit().
    const QMargins margins = contentsMargins();
    return {int(std::ceil(advance_)) + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    return {0, fontMetrics().height() + margins.top() + margins.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        measure();
}

// Laying the whole text out is the dear part: once per text or font.
void ElidedLabel::measure()
{
    advance_ = QFontMetricsF(font(), this).horizontalAdvance(line_);
    fit();
    // The size hint follows `advance_`, not the shown text, so layouts must hear of a change even
    // when fit() left the shown text alone.
    updateGeometry();
}

void ElidedLabel::fit()
{
    const QString shown = fitLine(line_, advance_, QFontMetricsF(font(), this), contentsRect().width());
    // Setting an equal text again would only cost another update on each resize.
    if (shown != text())
        setText(shown);
}

}  // namespace tavelin::common

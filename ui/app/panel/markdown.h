#pragma once
// The agent's replies read as inline Markdown only: emphasis, strong,
// strikethrough, code spans and links (inline `[text](address)` and
// `<address>`). Block syntax is not read, so headings, lists, quotes and
// fences keep their marker characters, and every space and line break stays
// as written. What the reader cannot match stays plain text: an unclosed
// "**", a bracket without an address, HTML tags, images. Inline syntax does
// not reach across a blank line.
//
// The result is written into a QTextDocument through a cursor with character
// formats; no HTML is ever made from the text.
//
// Threads: readInlineMarkdown is pure; writing a document is for the thread
// that owns it.

#include <optional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QString>
#include <QUrl>

class QTextDocument;

namespace tavelin::panel {

struct InlineStyle {
    bool emphasis = false;
    bool strong = false;
    bool strikethrough = false;
    bool code = false;
    // Only http, https and mailto addresses are links; the text of a link to
    // anything else is shown without one.
    std::optional<QUrl> link;

    friend bool operator==(const InlineStyle&, const InlineStyle&) = default;
};

struct InlineRun {
    QString text;
    InlineStyle style;

    friend bool operator==(const InlineRun&, const InlineRun&) = default;
};

// The runs of `text`, in order; their texts joined are the text as shown
// (markers that were read are gone, escaped punctuation loses its
// backslash). Neighbouring runs of equal style are merged.
[[nodiscard]] std::vector<InlineRun> readInlineMarkdown(const QString& text);

struct MarkdownLook {
    QFont font;  // the body text's font
    QFont codeFont;
    QColor codeBackground;
    QColor linkColor;
    qreal lineSpacing = 0;  // added between lines
};

// Replaces `document`'s content with `text` read as above.
void writeInlineMarkdown(QTextDocument& document, const QString& text, const MarkdownLook& look);

// Keeps one document showing a text that changes mostly at its end, such as
// a reply that streams in: each write reads the whole text again but edits
// the document only from the first run that changed, so only the end is
// laid out again. The document must be written by this writer alone.
class InlineMarkdownWriter {
public:
    void write(QTextDocument& document, const QString& text, const MarkdownLook& look);

private:
    std::vector<InlineRun> runs_;  // as the document shows them
    const QTextDocument* written_ = nullptr;
};

}  // namespace tavelin::panel

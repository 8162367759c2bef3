/*
 * Reads inline markers into styled runs and writes those runs into a QTextDocument.
 * readInlineMarkdown cuts the text into paragraphs, an InlineReader builds a list of nodes for
 * each one, and flatten turns that tree into runs. InlineMarkdownWriter compares the new runs with
 * those of its last write and edits the document from the first difference on. Delimiters and
 * brackets hold iterators into the node list, so the reader relies on std::list keeping them valid
 * while nodes are inserted, erased and spliced into a child list.
 */
#include "ui/app/panel/markdown.h"

#include <cstdint>
#include <list>
#include <map>
#include <tuple>

#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace tavelin::panel {

namespace {

// Text and code nodes hold characters, the other kinds hold children. A link node whose address
// was refused has an empty `link`, and flatten then shows its children without one.
struct Node {
    enum class Kind { text, code, emphasis, strong, strikethrough, link };
    Kind kind = Kind::text;
    QString text{};  // of text and code nodes
    std::optional<QUrl> link{};
    std::list<Node> children{};
    // A delimiter run or a bracket: never merged with the text beside it.
    bool marker = false;
};
using Nodes = std::list<Node>;

// `node` is the text node showing the run. `remaining` and that node's text shrink together, so
// markers left over show as typed; `length` keeps the written value, which the rule of three
// needs.
struct Delimiter {
    Nodes::iterator node;
    QChar marker;
    int length = 0;     // as written
    int remaining = 0;  // not yet used by a match
    bool canOpen = false;
    bool canClose = false;
    std::uint64_t order = 0;  // position among the delimiters, in text order
};
using Delimiters = std::list<Delimiter>;

// Once a later bracket pair has become a link, `active` is false: the next "]" still takes this
// bracket, but makes plain text of it.
struct Bracket {
    Nodes::iterator node;
    std::uint64_t firstInside = 0;  // order of the first delimiter after it
    bool active = true;
};

bool isAsciiPunctuation(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2f) || (u >= 0x3a && u <= 0x40) || (u >= 0x5b && u <= 0x60) || (u >= 0x7b && u <= 0x7e);
}

// Symbols count too: isPunct alone is false for $, + and ~, and the flanking tests would then
// treat them like letters.
bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

// Has to list each character that read() has a case for. One missing here would be swallowed by a
// plain stretch begun before it.
bool isSpecial(QChar c)
{
    switch (c.unicode()) {
    case '\\':
    case '`':
    case '*':
    case '_':
    case '~':
    case '[':
    case ']':
    case '!':
    case '<':
        return true;
    default:
        return false;
    }
}

// http, https with a host, and mailto; nothing else is opened from a reply.
std::optional<QUrl> linkTarget(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return url;
    // QUrl keeps a mailto's recipient in its path, so a bare "mailto:" is refused.
    if (scheme == QLatin1String("mailto") && !url.path().isEmpty())
        return url;
    return std::nullopt;
}

QString unescaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\\') && i + 1 < text.size() && isAsciiPunctuation(text[i + 1]))
            ++i;
        out += text[i];
    }
    return out;
}

// One paragraph's inline syntax, read the way CommonMark reads it: code
// spans and autolinks first as they are met, delimiter runs and brackets
// onto stacks, emphasis resolved inside each link and once at the end.
class InlineReader {
public:
    explicit InlineReader(QStringView text) : s_(text) {}

    // Each branch moves pos_ on by at least one, which ends the loop. The nodes are moved out at
    // the end, so a reader serves one call and its text must live until then.
    Nodes read()
    {
        while (pos_ < s_.size()) {
            const QChar c = s_[pos_];
            switch (c.unicode()) {
            case '\\':
                readEscape();
                break;
            case '`':
                readCode();
                break;
            case '*':
            case '_':
            case '~':
                readDelimiterRun();
                break;
            case '[':
                openBracket();
                break;
            case ']':
                closeBracket();
                break;
            case '!':
                // Images are not read: "![" stays text, and so does what
                // follows it.
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == QLatin1Char('[')) {
                    appendText(s_.mid(pos_, 2));
                    pos_ += 2;
                } else {
                    appendText(s_.mid(pos_++, 1));
                }
                break;
            case '<':
                readAutolink();
                break;
            default: {
                qsizetype end = pos_ + 1;
                while (end < s_.size() && !isSpecial(s_[end]))
                    ++end;
                appendText(s_.mid(pos_, end - pos_));
                pos_ = end;
            }
            }
        }
        // Runs inside links were resolved and dropped at their closing brackets; order 0 takes in
        // what is left. Unmatched brackets already stand in the list as text.
        resolveEmphasis(0);
        return std::move(nodes_);
    }

private:
    // A marker node must not grow: if "*a" were one node, cutting the used marker off its end in
    // resolveEmphasis would remove the "a".
    void appendText(QStringView text)
    {
        if (!nodes_.empty() && nodes_.back().kind == Node::Kind::text && !nodes_.back().marker)
            nodes_.back().text += text;
        else
            nodes_.push_back({.text = text.toString()});
    }

    Nodes::iterator appendMarker(QStringView text)
    {
        nodes_.push_back({.text = text.toString(), .marker = true});
        return std::prev(nodes_.end());
    }

    // The escaped character goes in as ordinary text, so \* cannot open or close anything. Before
    // a letter or a line break the backslash itself is shown.
    void readEscape()
    {
        if (pos_ + 1 < s_.size() && isAsciiPunctuation(s_[pos_ + 1])) {
            appendText(s_.mid(pos_ + 1, 1));
            pos_ += 2;
        } else {
            appendText(s_.mid(pos_++, 1));
        }
    }

    qsizetype runLength(qsizetype at, QChar c) const
    {
        qsizetype end = at;
        while (end < s_.size() && s_[end] == c)
            ++end;
        return end - at;
    }

    // A span ends at the next backtick run of exactly the opening length. In "`` a ` b ``" the
    // opening is 2, the run of 1 is stepped over and the last run of 2 closes, leaving "a ` b"
    // once the padding is gone.
    void readCode()
    {
        const qsizetype opening = runLength(pos_, QLatin1Char('`'));
        qsizetype at = pos_ + opening;
        while (at < s_.size()) {
            if (s_[at] != QLatin1Char('`')) {
                ++at;
                continue;
            }
            const qsizetype closing = runLength(at, QLatin1Char('`'));
            if (closing == opening) {
                QString content = s_.mid(pos_ + opening, at - pos_ - opening).toString();
                // One space on both sides is padding, unless the span is
                // nothing but spaces; line breaks are kept like all others.
                const QChar space(u' ');
                if (content.size() >= 2 && content.front() == space && content.back() == space &&
                    !content.trimmed().isEmpty())
                    content = content.mid(1, content.size() - 2);
                nodes_.push_back({.kind = Node::Kind::code, .text = content});
                pos_ = at + closing;
                return;
            }
            at += closing;
        }
        // The whole run becomes text and reading goes on behind it. Taking one backtick at a time
        // would let the second one of "``a`" open a span.
        appendText(s_.mid(pos_, opening));
        pos_ += opening;
    }

    // The run's node is added in any case, but a Delimiter only when the run can open or close;
    // any other run is plain text from here on.
    void readDelimiterRun()
    {
        const QChar c = s_[pos_];
        const qsizetype length = runLength(pos_, c);
        // Start and end of the text count as whitespace.
        const QChar before = pos_ > 0 ? s_[pos_ - 1] : QChar(u'\n');
        const QChar after = pos_ + length < s_.size() ? s_[pos_ + length] : QChar(u'\n');
        const Nodes::iterator node = appendMarker(s_.mid(pos_, length));
        pos_ += length;
        if (c == QLatin1Char('~') && length > 2)
            return;  // only ~ and ~~ strike through
        // A run opens towards text that follows it and closes towards text before it. In "2 * 3"
        // there is a space on both sides, so neither holds.
        const bool leftFlanking = !after.isSpace() &&
                                  (!isPunctuation(after) || before.isSpace() || isPunctuation(before));
        const bool rightFlanking = !before.isSpace() &&
                                   (!isPunctuation(before) || after.isSpace() || isPunctuation(after));
        Delimiter delimiter{
            .node = node, .marker = c, .length = int(length), .remaining = int(length), .order = order_++};
        // Underscores inside a word do nothing: in snake_case the run flanks both ways with no
        // punctuation beside it, so both flags are false. A star there could open and close.
        if (c == QLatin1Char('_')) {
            delimiter.canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
            delimiter.canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
        } else {
            delimiter.canOpen = leftFlanking;
            delimiter.canClose = rightFlanking;
        }
        if (delimiter.canOpen || delimiter.canClose)
            delimiters_.push_back(delimiter);
    }

    // order_ is the number the next run will get, so the runs read after this bracket are those of
    // order firstInside or more.
    void openBracket() { brackets_.push_back({.node = appendMarker(s_.mid(pos_++, 1)), .firstInside = order_}); }

    // Makes a link of the nodes since the last open bracket when an address follows. The bracket
    // is popped even if that fails, so each "]" uses up one "[".
    void closeBracket()
    {
        if (brackets_.empty()) {
            appendText(s_.mid(pos_++, 1));
            return;
        }
        const Bracket opener = brackets_.back();
        brackets_.pop_back();
        const auto tail = opener.active ? readLinkTail(pos_ + 1) : std::nullopt;
        if (!tail) {
            appendText(s_.mid(pos_++, 1));
            return;
        }
        // Must come before the nodes move: a run left over inside the link could otherwise pair
        // with one outside it, and the splice between them would span two lists.
        resolveEmphasis(opener.firstInside);
        Node link{.kind = Node::Kind::link, .link = linkTarget(tail->first)};
        // Brackets still on the stack were read earlier and lie before this range, so their nodes
        // do not move.
        link.children.splice(link.children.end(), nodes_, std::next(opener.node), nodes_.end());
        nodes_.insert(opener.node, std::move(link));
        nodes_.erase(opener.node);
        // No link inside a link: earlier brackets can no longer make one.
        for (Bracket& earlier : brackets_)
            earlier.active = false;
        pos_ = tail->second;
    }

    // "(address "title")" at `at`: the address and the index after ")".
    std::optional<std::pair<QString, qsizetype>> readLinkTail(qsizetype at) const
    {
        // Any mismatch returns nothing and leaves pos_ alone, so closeBracket can show the "]" as
        // text and read on behind it.
        const auto skipSpace = [&](qsizetype i) {
            while (i < s_.size() && s_[i].isSpace())
                ++i;
            return i;
        };
        if (at >= s_.size() || s_[at] != QLatin1Char('('))
            return std::nullopt;
        qsizetype i = skipSpace(at + 1);
        QString address;
        if (i < s_.size() && s_[i] == QLatin1Char('<')) {
            const qsizetype start = ++i;
            while (i < s_.size() && s_[i] != QLatin1Char('>')) {
                if (s_[i] == QLatin1Char('\n') || s_[i] == QLatin1Char('<'))
                    return std::nullopt;
                i += s_[i] == QLatin1Char('\\') && i + 1 < s_.size() ? 2 : 1;
            }
            if (i >= s_.size())
                return std::nullopt;
            address = unescaped(s_.mid(start, i - start).toString());
            ++i;
        } else {
            const qsizetype start = i;
            int depth = 0;
            // Parentheses in a bare address must balance. In "javascript:alert(1))" the "(" raises
            // depth to 1, the first ")" lowers it to 0, and the second, met at depth 0, ends the
            // address.
            while (i < s_.size() && !s_[i].isSpace() && s_[i].unicode() >= 0x20) {
                if (s_[i] == QLatin1Char('\\') && i + 1 < s_.size() && isAsciiPunctuation(s_[i + 1])) {
                    i += 2;
                    continue;
                }
                if (s_[i] == QLatin1Char('('))
                    ++depth;
                else if (s_[i] == QLatin1Char(')') && depth-- == 0)
                    break;
                ++i;
            }
            // A space or the end of the text came inside an open parenthesis. After a normal end
            // at ")" depth is -1, which passes.
            if (depth > 0)
                return std::nullopt;
            address = unescaped(s_.mid(start, i - start).toString());
        }
        const qsizetype afterAddress = i;
        i = skipSpace(i);
        // A title needs white space before it. It is checked and skipped, not kept.
        if (i < s_.size() && i > afterAddress &&
            (s_[i] == QLatin1Char('"') || s_[i] == QLatin1Char('\'') || s_[i] == QLatin1Char('('))) {
            const QChar close = s_[i] == QLatin1Char('(') ? QChar(u')') : s_[i];
            ++i;
            while (i < s_.size() && s_[i] != close)
                i += s_[i] == QLatin1Char('\\') && i + 1 < s_.size() ? 2 : 1;
            if (i >= s_.size())
                return std::nullopt;
            i = skipSpace(i + 1);
        }
        if (i >= s_.size() || s_[i] != QLatin1Char(')'))
            return std::nullopt;
        return std::pair{address, i + 1};
    }

    // Takes a scheme of 2 to 32 characters, a colon and no spaces up to ">". Otherwise, or when
    // linkTarget refuses the address, just the "<" becomes text and reading goes on behind it, so
    // <b> stays as typed.
    void readAutolink()
    {
        qsizetype i = pos_ + 1;
        const qsizetype schemeStart = i;
        if (i < s_.size() && s_[i].isLetter() && s_[i].unicode() < 0x80) {
            while (i < s_.size() && s_[i].unicode() < 0x80 &&
                   (s_[i].isLetterOrNumber() || s_[i] == QLatin1Char('+') || s_[i] == QLatin1Char('.') ||
                    s_[i] == QLatin1Char('-')))
                ++i;
        }
        const qsizetype schemeLength = i - schemeStart;
        if (schemeLength >= 2 && schemeLength <= 32 && i < s_.size() && s_[i] == QLatin1Char(':')) {
            while (i < s_.size() && s_[i] != QLatin1Char('>') && s_[i] != QLatin1Char('<') && !s_[i].isSpace() &&
                   s_[i].unicode() >= 0x20)
                ++i;
            if (i < s_.size() && s_[i] == QLatin1Char('>')) {
                const QString address = s_.mid(pos_ + 1, i - pos_ - 1).toString();
                if (const auto target = linkTarget(address)) {
                    Node link{.kind = Node::Kind::link, .link = target};
                    link.children.push_back({.text = address});
                    nodes_.push_back(std::move(link));
                    pos_ = i + 1;
                    return;
                }
            }
        }
        appendText(s_.mid(pos_++, 1));
    }

    // Matches the delimiters from order `bottom` on, innermost first, and
    // drops them all afterwards; unmatched runs stay as text.
    void resolveEmphasis(std::uint64_t bottom)
    {
        // Where the search for an opener stopped last time, per kind of
        // closer, so that a long run of closers stays linear.
        std::map<std::tuple<char16_t, bool, int>, std::uint64_t> openersFloor;
        auto closer = delimiters_.begin();
        while (closer != delimiters_.end() && closer->order < bottom)
            ++closer;
        while (closer != delimiters_.end()) {
            if (!closer->canClose) {
                ++closer;
                continue;
            }
            // Holds what matches() looks at on the closer's side. A ~ run here has length 1 or 2,
            // so the remainder tells those apart as well.
            const auto key = std::tuple{closer->marker.unicode(), closer->canOpen, closer->length % 3};
            const auto floorAt = openersFloor.find(key);
            const std::uint64_t floor = std::max(bottom, floorAt == openersFloor.end() ? 0 : floorAt->second);
            auto opener = closer;
            bool found = false;
            while (opener != delimiters_.begin() && std::prev(opener)->order >= floor) {
                --opener;
                if (opener->marker == closer->marker && opener->canOpen && matches(*opener, *closer)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                // Nothing before this run fits its kind of closer, so the next one of that kind
                // need not look further back. The run itself stays in reach, as it may open.
                openersFloor[key] = closer->order;
                const auto next = std::next(closer);
                if (!closer->canOpen)
                    delimiters_.erase(closer);
                closer = next;
                continue;
            }
            const bool strike = closer->marker == QLatin1Char('~');
            // For "***both***" the first round uses 2 and makes strong, leaving 1 on each side.
            // The closer is then visited again, and the second round uses 1 to put emphasis around
            // it.
            const int used = strike ? closer->remaining : (closer->remaining >= 2 && opener->remaining >= 2 ? 2 : 1);
            Node wrapper{.kind = strike      ? Node::Kind::strikethrough
                                 : used == 2 ? Node::Kind::strong
                                             : Node::Kind::emphasis};
            opener->remaining -= used;
            opener->node->text.chop(used);
            closer->remaining -= used;
            closer->node->text.remove(0, used);
            wrapper.children.splice(wrapper.children.end(), nodes_, std::next(opener->node), closer->node);
            nodes_.insert(closer->node, std::move(wrapper));
            // Runs between the pair now lie inside the wrapper and must not match outside it. In
            // "*a _b* c_" the first underscore is dropped here, so both show as text.
            delimiters_.erase(std::next(opener), closer);
            if (opener->remaining == 0) {
                nodes_.erase(opener->node);
                delimiters_.erase(opener);
            }
            // A closer with markers left is kept for another round: in "*a **b***" it closes
            // strong with 2 and then emphasis with its last 1.
            if (closer->remaining == 0) {
                const auto next = std::next(closer);
                nodes_.erase(closer->node);
                delimiters_.erase(closer);
                closer = next;
            }
        }
        // Orders rise along the list, so popping from the back leaves the runs in front of a link
        // for a later call.
        while (!delimiters_.empty() && delimiters_.back().order >= bottom)
            delimiters_.pop_back();
    }

    // In "*a**b*" the middle run can open and close, and 1 + 2 is 3, so it does not close the
    // first star. The last star skips it for the same reason and matches the first, which gives
    // emphasis over "a**b".
    static bool matches(const Delimiter& opener, const Delimiter& closer)
    {
        if (closer.marker == QLatin1Char('~'))
            return opener.remaining == closer.remaining;
        // CommonMark's rule of three: a run that can both open and close
        // matches only when the lengths do not sum to a multiple of three,
        // unless both are multiples of three.
        if ((opener.canClose || closer.canOpen) && (opener.length + closer.length) % 3 == 0 &&
            !(opener.length % 3 == 0 && closer.length % 3 == 0))
            return false;
        return true;
    }

    QStringView s_;
    qsizetype pos_ = 0;
    Nodes nodes_;
    Delimiters delimiters_;
    std::vector<Bracket> brackets_;
    // Never set back, so an order stored in a bracket stays comparable.
    std::uint64_t order_ = 0;
};

// Each level hands a copy of its style down, so styles add up with depth and siblings do not
// affect one another: "**a `b` c**" gives strong, strong with code, strong.
void flatten(const Nodes& nodes, const InlineStyle& style, std::vector<InlineRun>& runs)
{
    for (const Node& node : nodes) {
        InlineStyle inner = style;
        switch (node.kind) {
        case Node::Kind::text:
            break;
        case Node::Kind::code:
            inner.code = true;
            break;
        case Node::Kind::emphasis:
            inner.emphasis = true;
            break;
        case Node::Kind::strong:
            inner.strong = true;
            break;
        case Node::Kind::strikethrough:
            inner.strikethrough = true;
            break;
        case Node::Kind::link:
            inner.link = node.link;
            break;
        }
        if (node.kind == Node::Kind::text || node.kind == Node::Kind::code) {
            if (node.text.isEmpty())
                continue;
            // Markers that matched nothing are nodes of their own; here "a * b" becomes one run
            // again instead of three.
            if (!runs.empty() && runs.back().style == inner)
                runs.back().text += node.text;
            else
                runs.push_back({node.text, inner});
        } else {
            flatten(node.children, inner, runs);
        }
    }
}

void appendPlain(std::vector<InlineRun>& runs, QStringView text)
{
    if (text.isEmpty())
        return;
    if (!runs.empty() && runs.back().style == InlineStyle{})
        runs.back().text += text;
    else
        runs.push_back({text.toString(), {}});
}

// Carriage returns count as blank, so an empty line ended by \r\n still separates paragraphs.
bool isBlankLine(QStringView line)
{
    for (const QChar c : line)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r'))
            return false;
    return true;
}

}  // namespace

// In "*a\n\nb*" the paragraphs are [0, 2) and [4, 6), and the two line breaks at [2, 4) are added
// as plain text between them.
std::vector<InlineRun> readInlineMarkdown(const QString& text)
{
    std::vector<InlineRun> runs;
    // Paragraphs are the stretches of non-blank lines; what lies between
    // them (line breaks and blank lines) is kept as it is.
    const QStringView all(text);
    qsizetype lineStart = 0;
    qsizetype paragraphStart = -1;
    qsizetype paragraphEnd = 0;  // end of the paragraph's last line
    qsizetype plainFrom = 0;
    // Adds the text before the paragraph, then the paragraph through a reader of its own, which
    // keeps markers from matching across a blank line. plainFrom then marks where the next plain
    // stretch begins.
    const auto closeParagraph = [&] {
        if (paragraphStart < 0)
            return;
        appendPlain(runs, all.mid(plainFrom, paragraphStart - plainFrom));
        flatten(InlineReader(all.mid(paragraphStart, paragraphEnd - paragraphStart)).read(), {}, runs);
        plainFrom = paragraphEnd;
        paragraphStart = -1;
    };
    // The loop also runs with lineStart equal to the size, for the empty line after a final line
    // break.
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        if (isBlankLine(all.mid(lineStart, lineEnd - lineStart))) {
            closeParagraph();
        } else {
            if (paragraphStart < 0)
                paragraphStart = lineStart;
            paragraphEnd = lineEnd;
        }
        lineStart = lineEnd + 1;
    }
    closeParagraph();
    appendPlain(runs, all.mid(plainFrom));
    return runs;
}

namespace {

// The format starts empty, so nothing carries over from the run before. The cursor inserts the
// text literally: <b> stays three characters, and a line break starts a new block.
void insertRun(QTextCursor& cursor, QStringView text, const InlineStyle& style, const MarkdownLook& look)
{
    QTextCharFormat format;
    if (style.strong)
        format.setFontWeight(QFont::Bold);
    if (style.emphasis)
        format.setFontItalic(true);
    if (style.strikethrough)
        format.setFontStrikeOut(true);
    if (style.code) {
        format.setFontFamilies(look.codeFont.families());
        format.setFontFixedPitch(true);
        format.setBackground(look.codeBackground);
    }
    if (style.link) {
        format.setAnchor(true);
        format.setAnchorHref(style.link->toString(QUrl::FullyEncoded));
        format.setForeground(look.linkColor);
        format.setFontUnderline(true);
    }
    cursor.insertText(text.toString(), format);
}

}  // namespace

// Text that is kept keeps the formats it was written with, and font and line spacing are set on a
// fresh document only, so a changed `look` takes full effect only through a new writer.
void InlineMarkdownWriter::write(QTextDocument& document, const QString& text, const MarkdownLook& look)
{
    QString normalized = text;
    // A carriage return before a line break would show as a glyph.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    std::vector<InlineRun> runs = readInlineMarkdown(normalized);

    // Keep what is shown up to the first change: the runs that are equal,
    // and the common start of the first differing run when its style is
    // the same.
    std::size_t same = 0;
    // A line break takes one position in the document just as it is one character in a run, so run
    // lengths add up to a cursor position.
    int position = 0;
    const bool fresh = !written_ || written_ != &document;
    if (!fresh) {
        while (same < runs.size() && same < runs_.size() && runs[same] == runs_[same])
            position += int(runs[same++].text.size());
    }
    qsizetype keptOfRun = 0;
    // From "Hello **wor" to "Hello **world** and" no run is equal, but the first ones share 6
    // characters. The edit starts at position 6, removes "**wor" and inserts a strong "world" and
    // a plain " and".
    if (!fresh && same < runs.size() && same < runs_.size() && runs[same].style == runs_[same].style) {
        const QString& before = runs_[same].text;
        const QString& after = runs[same].text;
        while (keptOfRun < before.size() && keptOfRun < after.size() && before[keptOfRun] == after[keptOfRun])
            ++keptOfRun;
    }

    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    if (fresh) {
        // Otherwise the edits of a growing text would pile up as undo steps.
        document.setUndoRedoEnabled(false);
        document.setDefaultFont(look.font);
        document.clear();
        // Every block made by a line break takes this block's format.
        QTextBlockFormat block;
        block.setLineHeight(look.lineSpacing, QTextBlockFormat::LineDistanceHeight);
        cursor.setBlockFormat(block);
    } else {
        cursor.setPosition(position + int(keptOfRun));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    // The first run goes in without its kept part, which may be the whole run; later ones go in
    // whole.
    for (std::size_t i = same; i < runs.size(); ++i) {
        const QStringView shown = QStringView(runs[i].text).mid(i == same ? keptOfRun : 0);
        if (!shown.isEmpty())
            insertRun(cursor, shown, runs[i].style, look);
    }
    cursor.endEditBlock();
    // Has to match what the document now shows, as the next write takes its positions from these
    // runs.
    runs_ = std::move(runs);
    written_ = &document;
}

// A writer made for this one call has no earlier runs, so the document is cleared and written
// anew.
void writeInlineMarkdown(QTextDocument& document, const QString& text, const MarkdownLook& look)
{
    InlineMarkdownWriter().write(document, text, look);
}

}  // namespace tavelin::panel

/*
 * Turns source text into tokens on demand: each call of next() resumes at the end of the current
 * token, skips white space and comments, and classifies what follows. Where the meaning depends on
 * the grammar, it takes the simple reading, and the parser then asks for a rescan of the same
 * token as a regular expression, a template part or a longer operator starting with `>`. Words are
 * matched against tables built at compile time. Text that forms no token ends the scan by an
 * exception from refuse, while legacy octal forms and bad template escapes are only flagged on the
 * token for a later decision.
 */
#include "core/ts/scanner.h"

#include <array>

#include <unicode/uchar.h>

#include "core/base/text.h"

namespace tavelin::ts::detail {
namespace {

struct Word {
    std::string_view text;
    Keyword kw;
};

// Keywords and the contextual words the parser asks about.
constexpr std::array words{
    Word{"abstract", Keyword::k_abstract},
    Word{"accessor", Keyword::k_accessor},
    Word{"arguments", Keyword::k_arguments},
    Word{"as", Keyword::k_as},
    Word{"assert", Keyword::k_assert},
    Word{"asserts", Keyword::k_asserts},
    Word{"async", Keyword::k_async},
    Word{"await", Keyword::k_await},
    Word{"break", Keyword::k_break},
    Word{"case", Keyword::k_case},
    Word{"catch", Keyword::k_catch},
    Word{"class", Keyword::k_class},
    Word{"const", Keyword::k_const},
    Word{"constructor", Keyword::k_constructor},
    Word{"continue", Keyword::k_continue},
    Word{"debugger", Keyword::k_debugger},
    Word{"declare", Keyword::k_declare},
    Word{"default", Keyword::k_default},
    Word{"defer", Keyword::k_defer},
    Word{"delete", Keyword::k_delete},
    Word{"do", Keyword::k_do},
    Word{"else", Keyword::k_else},
    Word{"enum", Keyword::k_enum},
    Word{"eval", Keyword::k_eval},
    Word{"export", Keyword::k_export},
    Word{"extends", Keyword::k_extends},
    Word{"false", Keyword::k_false},
    Word{"finally", Keyword::k_finally},
    Word{"for", Keyword::k_for},
    Word{"from", Keyword::k_from},
    Word{"function", Keyword::k_function},
    Word{"get", Keyword::k_get},
    Word{"global", Keyword::k_global},
    Word{"if", Keyword::k_if},
    Word{"implements", Keyword::k_implements},
    Word{"import", Keyword::k_import},
    Word{"in", Keyword::k_in},
    Word{"infer", Keyword::k_infer},
    Word{"instanceof", Keyword::k_instanceof},
    Word{"interface", Keyword::k_interface},
    Word{"is", Keyword::k_is},
    Word{"keyof", Keyword::k_keyof},
    Word{"let", Keyword::k_let},
    Word{"meta", Keyword::k_meta},
    Word{"module", Keyword::k_module},
    Word{"namespace", Keyword::k_namespace},
    Word{"new", Keyword::k_new},
    Word{"null", Keyword::k_null},
    Word{"of", Keyword::k_of},
    Word{"out", Keyword::k_out},
    Word{"override", Keyword::k_override},
    Word{"package", Keyword::k_package},
    Word{"private", Keyword::k_private},
    Word{"protected", Keyword::k_protected},
    Word{"public", Keyword::k_public},
    Word{"readonly", Keyword::k_readonly},
    Word{"require", Keyword::k_require},
    Word{"return", Keyword::k_return},
    Word{"satisfies", Keyword::k_satisfies},
    Word{"set", Keyword::k_set},
    Word{"source", Keyword::k_source},
    Word{"static", Keyword::k_static},
    Word{"super", Keyword::k_super},
    Word{"switch", Keyword::k_switch},
    Word{"target", Keyword::k_target},
    Word{"this", Keyword::k_this},
    Word{"throw", Keyword::k_throw},
    Word{"true", Keyword::k_true},
    Word{"try", Keyword::k_try},
    Word{"type", Keyword::k_type},
    Word{"typeof", Keyword::k_typeof},
    Word{"undefined", Keyword::k_undefined},
    Word{"unique", Keyword::k_unique},
    Word{"using", Keyword::k_using},
    Word{"var", Keyword::k_var},
    Word{"void", Keyword::k_void},
    Word{"while", Keyword::k_while},
    Word{"with", Keyword::k_with},
    Word{"yield", Keyword::k_yield},
};

// The words of each length and first letter stand together in `by_shape`,
// so a lookup compares against one or two of them.
constexpr std::size_t max_word = 11;
// Collects the words by length, then by first letter, at compile time. A word shorter than 2
// letters, longer than max_word or not starting with a lower-case letter would be dropped without
// notice and leave an empty entry at the end, so a longer keyword needs max_word raised first.
constexpr auto by_shape = [] {
    std::array<Word, words.size()> sorted{};
    std::size_t at = 0;
    for (std::size_t length = 2; length <= max_word; ++length)
        for (char letter = 'a'; letter <= 'z'; ++letter)
            for (const Word& w : words)
                if (w.text.size() == length && w.text[0] == letter)
                    sorted[at++] = w;
    return sorted;
}();

// For each length and first letter, where its words start in `by_shape` (and
// the next shape's start where they end).
constexpr auto shape_start = [] {
    // A shape is length * 26 + letter, so `if`, `in` and `is` share 2 * 26 + 8 = 60. With lengths
    // up to 11 the last shape is 311, and the extra entry 312 marks where it ends. The one-byte
    // offsets hold as long as there are at most 255 words.
    std::array<std::uint8_t, (max_word + 1) * 26 + 1> index{};
    std::size_t w = 0;
    for (std::size_t shape = 0; shape < index.size() - 1; ++shape) {
        index[shape] = static_cast<std::uint8_t>(w);
        const std::size_t length = shape / 26;
        const char letter = static_cast<char>('a' + shape % 26);
        // A shape without words does not advance `w`, so its start equals the next one's and a
        // lookup there finds an empty range.
        while (w < by_shape.size() && by_shape[w].text.size() == length && by_shape[w].text[0] == letter)
            ++w;
    }
    index.back() = static_cast<std::uint8_t>(w);
    return index;
}();

// Exact and case-sensitive: `If` is no keyword. The first test also keeps `shape` and `shape + 1`
// inside the index, so it cannot be dropped as a mere shortcut.
inline Keyword keyword_of(std::string_view text)
{
    if (text.size() < 2 || text.size() > max_word || text[0] < 'a' || text[0] > 'z')
        return Keyword::none;
    const std::size_t shape = text.size() * 26 + static_cast<std::size_t>(text[0] - 'a');
    for (std::size_t w = shape_start[shape]; w < shape_start[shape + 1]; ++w) {
        const std::string_view word = by_shape[w].text;
        // Length and first letter already match by shape, so comparing starts at the second letter
        // and needs no bounds check on `text`.
        std::size_t i = 1;
        while (i < word.size() && word[i] == text[i])
            ++i;
        if (i == word.size())
            return by_shape[w].kw;
    }
    return Keyword::none;
}

constexpr bool ascii_ident_start(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}
constexpr bool ascii_ident_part(unsigned char c)
{
    return ascii_ident_start(c) || (c >= '0' && c <= '9');
}
constexpr bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// What a byte may be, by table: the scanner's inner loops test one entry.
enum : std::uint8_t { ident_part_bit = 1, trivia_bit = 2 };
// The trivia bit marks bytes that only might be skipped: `/` may be an operator and a byte from
// 0x80 up may begin a letter. skip_trivia makes the decision, and may well skip nothing.
constexpr auto byte_class = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        if (ascii_ident_part(static_cast<unsigned char>(c)))
            table[c] |= ident_part_bit;
        // What skip_trivia may step over: white space, line breaks, comments, non-ASCII.
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r' || c == '/' || c >= 0x80)
            table[c] |= trivia_bit;
    }
    return table;
}();

bool is_hex(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What may begin and what may continue an identifier: Unicode's ID_Start and
// ID_Continue, with `$` and `_`, and the two joiners inside.
bool identifier_start(char32_t c)
{
    if (c < 0x80)
        return ascii_ident_start(static_cast<unsigned char>(c));
    // The upper bound matters because an escape's value is clamped to 0x110000 when it is too
    // large, which is no code point to look up.
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
}

bool identifier_part(char32_t c)
{
    if (c < 0x80)
        return ascii_ident_part(static_cast<unsigned char>(c));
    return c == 0x200C || c == 0x200D ||
           (c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE));
}

}  // namespace

// Throws and so does not come back; callers go on as if the condition they tested cannot hold
// afterwards. The offsets are bytes of the source, and an empty range marks a position, such as
// the end of the text.
void refuse(std::string message, std::size_t start, std::size_t end)
{
    throw Refusal{Finding{Severity::error, std::move(message), {Label{start, end, true}}}};
}

// Reads one UTF-8 sequence at `at`, which must lie inside the text. A malformed one yields 0xFFFD
// and moves a single byte, so a loop over the text still makes progress.
char32_t decode_at(std::string_view s, std::size_t& at)
{
    const auto b0 = static_cast<unsigned char>(s[at]);
    auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    if (b0 < 0x80) {
        ++at;
        return b0;
    }
    // The range starts at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in two bytes.
    if (b0 >= 0xC2 && b0 < 0xE0 && cont(at + 1)) {
        char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[at + 1]) & 0x3Fu);
        at += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && cont(at + 1) && cont(at + 2)) {
        // For the bytes E2 80 A8 this gives 0x2000 + 0 + 0x28 = 0x2028, the line separator.
        char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[at + 1]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(s[at + 2]) & 0x3Fu);
        at += 3;
        return c;
    }
    if (b0 >= 0xF0 && b0 < 0xF5 && cont(at + 1) && cont(at + 2) && cont(at + 3)) {
        char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[at + 1]) & 0x3Fu) << 12) |
                     ((static_cast<unsigned char>(s[at + 2]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(s[at + 3]) & 0x3Fu);
        at += 4;
        return c;
    }
    ++at;
    return 0xFFFD;
}

bool is_line_terminator(char32_t c)
{
    return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// Gives the text with its escapes resolved, or nothing if the result would not be ASCII. Callers
// use it to compare spellings, so the escapes must have been checked before: malformed ones are
// not reported here.
std::optional<std::string> ascii_spelling(std::string_view text)
{
    std::string word;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
            return std::nullopt;
        if (c != '\\') {
            word += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= text.size())
            return std::nullopt;
        const char e = text[i + 1];
        if (e != 'u' && e != 'x') {
            // Digits and line continuations spell nothing a caller compares with.
            if ((e >= '0' && e <= '9') || e == '\n' || e == '\r' || static_cast<unsigned char>(e) >= 0x80)
                return std::nullopt;
            // Pairs of a letter and what it stands for, so a match counts only at an even index:
            // `n` is found at 4 and yields the line feed at 5. Any other escaped character stands
            // for itself.
            constexpr std::string_view simple = "b\bf\fn\nr\rt\tv\v";
            const std::size_t at = simple.find(e);
            word += at != std::string_view::npos && at % 2 == 0 ? simple[at + 1] : e;
            ++i;
            continue;
        }
        // \xXX, \uXXXX or \u{X...}, checked when scanned.
        std::size_t from = i + 2, to = e == 'x' ? i + 4 : i + 6;
        if (e == 'u' && from < text.size() && text[from] == '{') {
            ++from;
            to = text.find('}', from);
        }
        std::uint32_t value = 0;
        for (std::size_t k = from; k < to && k < text.size(); ++k) {
            const char d = text[k];
            // Clamping keeps a long run of digits from wrapping round to a small value that would
            // pass for ASCII.
            value = std::min<std::uint32_t>(0x110000, value * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10));
        }
        if (value >= 0x80)
            return std::nullopt;
        word += static_cast<char>(value);
        i = e == 'u' && text[i + 2] == '{' ? to : to - 1;
    }
    return word;
}

Keyword escaped_keyword(std::string_view text)
{
    const auto word = ascii_spelling(text);
    return word ? keyword_of(*word) : Keyword::none;
}

// Returns the offset of the first backslash that opens a legacy escape: `\1` to `\9`, or `\0`
// before another digit. Zero means none, which is unambiguous as long as the literal is passed
// with its opening quote.
std::size_t legacy_escape_at(std::string_view literal)
{
    for (std::size_t i = 0; i + 1 < literal.size(); ++i) {
        if (literal[i] != '\\')
            continue;
        const char e = literal[i + 1];
        if ((e >= '1' && e <= '9') ||
            (e == '0' && i + 2 < literal.size() && is_digit(static_cast<unsigned char>(literal[i + 2]))))
            return i;
        // Steps over the escaped character, so in `\\1` the second backslash does not pair with
        // the digit.
        ++i;
    }
    return 0;
}

// `at` is the letter after the backslash and must lie inside the text. The result points at the
// first offending character, possibly at the end of the text; escapes other than `x` and `u` have
// no fault here.
std::optional<EscapeFault> escape_fault(std::string_view s, std::size_t at)
{
    const std::size_t n = s.size();
    auto hex_at = [&](std::size_t i) { return i < n && is_hex(static_cast<unsigned char>(s[i])); };
    constexpr std::string_view hex_expected = "expected a hexadecimal digit";
    if (s[at] == 'x') {
        for (std::size_t i = at + 1; i < at + 3; ++i) {
            if (!hex_at(i))
                return EscapeFault{i, hex_expected};
        }
        return std::nullopt;
    }
    if (s[at] != 'u')
        return std::nullopt;
    if (at + 1 < n && s[at + 1] == '{') {
        const std::size_t digits = at + 2;
        std::size_t i = digits;
        std::uint32_t value = 0;
        while (hex_at(i)) {
            const char c = s[i++];
            const std::uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            value = std::min<std::uint32_t>(0x110000, value * 16 + digit);
        }
        if (i == digits)
            return EscapeFault{i, hex_expected};
        // Reported at the first digit rather than at the end, since the number as a whole is at
        // fault. This comes before the check for `}`.
        if (value > 0x10FFFF)
            return EscapeFault{digits, "a Unicode escape cannot be above 0x10FFFF"};
        if (i >= n || s[i] != '}')
            return EscapeFault{i, "expected `}`"};
        return std::nullopt;
    }
    for (std::size_t i = at + 1; i < at + 5; ++i) {
        if (!hex_at(i))
            return EscapeFault{i, hex_expected};
    }
    return std::nullopt;
}

// Takes over a vector from earlier use for its capacity. Its contents are cleared, then space is
// reserved for about one token per three bytes: 300 bytes of source give room for 116.
Scanner::Scanner(std::string_view source, std::vector<std::uint32_t> room)
    : source_(source), token_starts_(std::move(room))
{
    token_starts_.clear();
    token_starts_.reserve(source.size() / 3 + 16);
    // A hashbang line is a comment.
    if (source_.substr(0, 2) == "#!") {
        std::size_t at = 2;
        while (at < source_.size() && source_[at] != '\n' && source_[at] != '\r')
            ++at;
        // next() starts from token_.end, so setting it is enough to skip the line. The line break
        // itself stays unread, and the first token is therefore marked as following one.
        token_.end = static_cast<std::uint32_t>(at);
    }
}

// Begins in the middle of a source, so there is no hashbang test. Offsets still count from the
// start of the whole text.
Scanner::Scanner(std::string_view source, std::size_t start) : source_(source)
{
    token_.end = static_cast<std::uint32_t>(start);
}

// Moves `at` to the first byte that is neither white space nor comment. `newline` is only ever set
// here, so the caller has to start it at false.
void Scanner::skip_trivia(std::size_t& at, bool& newline)
{
    const std::size_t n = source_.size();
    while (at < n) {
        const auto c = static_cast<unsigned char>(source_[at]);
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            ++at;
        } else if (c == '\n' || c == '\r') {
            newline = true;
            ++at;
        } else if (c == '/' && at + 1 < n && source_[at + 1] == '/') {
            // A line comment stops before its line break and leaves it to the next round, which
            // sets `newline`. The bytes E2 80 A8 and E2 80 A9 are the two Unicode line
            // terminators.
            at += 2;
            while (at < n && source_[at] != '\n' && source_[at] != '\r') {
                if (static_cast<unsigned char>(source_[at]) == 0xE2 && source_.substr(at, 2) == "\xE2\x80" &&
                    at + 2 < n && (source_[at + 2] == '\xA8' || source_[at + 2] == '\xA9'))
                    break;
                ++at;
            }
        } else if (c == '/' && at + 1 < n && source_[at + 1] == '*') {
            const std::size_t close = source_.find("*/", at + 2);
            if (close == std::string_view::npos)
                refuse("unterminated comment", n, n);
            // A block comment that contains a line terminator counts as a line break, which
            // matters for automatic semicolons and for words that must share a line with the next
            // token.
            for (std::size_t i = at + 2; i < close; ++i) {
                const char d = source_[i];
                if (d == '\n' || d == '\r' ||
                    (d == '\xE2' && source_.substr(i, 2) == "\xE2\x80" && i + 2 < close &&
                     (source_[i + 2] == '\xA8' || source_[i + 2] == '\xA9')))
                    newline = true;
            }
            at = close + 2;
        } else if (c >= 0x80) {
            // Decodes on a copy of the position, so a letter such as `é` leaves `at` where it is
            // and next() can scan it as an identifier.
            std::size_t next = at;
            const char32_t cp = decode_at(source_, next);
            if (cp == 0x2028 || cp == 0x2029) {
                newline = true;
            } else if (!(cp == 0xFEFF || base::is_white_space(cp))) {
                return;
            }
            at = next;
        } else {
            return;
        }
    }
}

// The start is not touched: next() has set it, and the rescans extend a token from where it
// already began.
void Scanner::finish(TokenType type, std::size_t end)
{
    token_.type = type;
    token_.end = static_cast<std::uint32_t>(end);
}

// Whitespace first, then names, then numbers, then a switch on the remaining characters that takes
// the longest operator. At the end of the source it returns eof as often as it is called, without
// recording a token start.
const Token& Scanner::next()
{
    std::size_t at = token_.end;
    bool newline = false;
    if (at < source_.size() && (byte_class[static_cast<unsigned char>(source_[at])] & trivia_bit)) {
        // Most often one space and the token.
        if (source_[at] == ' ' && at + 1 < source_.size() &&
            !(byte_class[static_cast<unsigned char>(source_[at + 1])] & trivia_bit))
            ++at;
        else
            skip_trivia(at, newline);
    }
    // Clears the keyword and the flags for escapes and legacy octals, so none carry over from the
    // last token. token_.end has been read by then.
    token_ = Token{};
    token_.newline_before = newline;
    token_.start = static_cast<std::uint32_t>(at);
    token_.end = static_cast<std::uint32_t>(at);
    const std::size_t n = source_.size();
    if (at >= n) {
        token_.type = TokenType::eof;
        return token_;
    }
    token_starts_.push_back(static_cast<std::uint32_t>(at));
    const auto c = static_cast<unsigned char>(source_[at]);
    // Gives a zero byte past the end, which matches none of the operator characters, so the cases
    // below need no bounds checks.
    auto peek = [&](std::size_t k) -> char { return at + k < n ? source_[at + k] : '\0'; };
    if (ascii_ident_start(c)) {
        // Plain ASCII names here; escapes and other letters in scan_identifier.
        std::size_t end = at + 1;
        while (end < n && (byte_class[static_cast<unsigned char>(source_[end])] & ident_part_bit))
            ++end;
        // The fast loop stopped inside a name it may not understand, so the name is scanned again
        // from its first character rather than from here.
        if (end < n && (source_[end] == '\\' || static_cast<unsigned char>(source_[end]) >= 0x80)) {
            scan_identifier(at);
            return token_;
        }
        token_.type = TokenType::ident;
        token_.end = static_cast<std::uint32_t>(end);
        token_.kw = keyword_of(source_.substr(at, end - at));
        return token_;
    }
    if (c == '\\' || c >= 0x80) {
        scan_identifier(at);
        return token_;
    }
    // Has to come before the switch, or `.5` would become a dot and a number.
    if (is_digit(c) || (c == '.' && is_digit(static_cast<unsigned char>(peek(1))))) {
        scan_number(at);
        return token_;
    }
    switch (c) {
    case '"':
    case '\'':
        scan_string(at, static_cast<char>(c));
        break;
    case '`':
        scan_template(at + 1, true);
        break;
    case '#':
        if (ascii_ident_start(static_cast<unsigned char>(peek(1))) || static_cast<unsigned char>(peek(1)) >= 0x80 ||
            peek(1) == '\\') {
            // The name after `#` goes through the same checks as any other. Its start is then
            // moved back onto the `#` and the keyword cleared, so `#if` is a private name and not
            // the keyword.
            scan_identifier(at + 1);
            token_.start = static_cast<std::uint32_t>(at);
            token_.type = TokenType::private_name;
            token_.kw = Keyword::none;
        } else {
            refuse("unexpected `#`", at, at + 1);
        }
        break;
    case '{':
        finish(TokenType::lbrace, at + 1);
        break;
    // A `}` that closes a template's substitution is also scanned this way; template_continuation
    // then asks for the rescan.
    case '}':
        finish(TokenType::rbrace, at + 1);
        break;
    case '(':
        finish(TokenType::lparen, at + 1);
        break;
    case ')':
        finish(TokenType::rparen, at + 1);
        break;
    case '[':
        finish(TokenType::lbracket, at + 1);
        break;
    case ']':
        finish(TokenType::rbracket, at + 1);
        break;
    case ';':
        finish(TokenType::semi, at + 1);
        break;
    case ',':
        finish(TokenType::comma, at + 1);
        break;
    case ':':
        finish(TokenType::colon, at + 1);
        break;
    case '~':
        finish(TokenType::tilde, at + 1);
        break;
    case '@':
        finish(TokenType::at, at + 1);
        break;
    case '.':
        if (peek(1) == '.' && peek(2) == '.')
            finish(TokenType::ellipsis, at + 3);
        else
            finish(TokenType::dot, at + 1);
        break;
    case '?':
        if (peek(1) == '?')
            peek(2) == '=' ? finish(TokenType::question2_assign, at + 3) : finish(TokenType::question2, at + 2);
        else if (peek(1) == '.' && !is_digit(static_cast<unsigned char>(peek(2))))
            finish(TokenType::question_dot, at + 2);
        else
            finish(TokenType::question, at + 1);
        break;
    case '<':
        if (peek(1) == '<')
            peek(2) == '=' ? finish(TokenType::shl_assign, at + 3) : finish(TokenType::shl, at + 2);
        else
            peek(1) == '=' ? finish(TokenType::le, at + 2) : finish(TokenType::lt, at + 1);
        break;
    case '>':
        // Stays a single `>` so that nested type arguments can close one by one. rescan_greater
        // joins it with what follows where an operator is meant.
        finish(TokenType::gt, at + 1);
        break;
    case '=':
        if (peek(1) == '=')
            peek(2) == '=' ? finish(TokenType::eq3, at + 3) : finish(TokenType::eq2, at + 2);
        else
            peek(1) == '>' ? finish(TokenType::arrow, at + 2) : finish(TokenType::assign, at + 1);
        break;
    case '!':
        if (peek(1) == '=')
            peek(2) == '=' ? finish(TokenType::ne2, at + 3) : finish(TokenType::ne, at + 2);
        else
            finish(TokenType::bang, at + 1);
        break;
    case '+':
        peek(1) == '+'   ? finish(TokenType::inc, at + 2)
        : peek(1) == '=' ? finish(TokenType::plus_assign, at + 2)
                         : finish(TokenType::plus, at + 1);
        break;
    case '-':
        peek(1) == '-'   ? finish(TokenType::dec, at + 2)
        : peek(1) == '=' ? finish(TokenType::minus_assign, at + 2)
                         : finish(TokenType::minus, at + 1);
        break;
    case '*':
        if (peek(1) == '*')
            peek(2) == '=' ? finish(TokenType::star2_assign, at + 3) : finish(TokenType::star2, at + 2);
        else
            peek(1) == '=' ? finish(TokenType::star_assign, at + 2) : finish(TokenType::star, at + 1);
        break;
    // Comments were skipped before, so what is left is taken as division. Where a regular
    // expression may stand, rescan_regex reads it again from this slash.
    case '/':
        peek(1) == '=' ? finish(TokenType::slash_assign, at + 2) : finish(TokenType::slash, at + 1);
        break;
    case '%':
        peek(1) == '=' ? finish(TokenType::percent_assign, at + 2) : finish(TokenType::percent, at + 1);
        break;
    case '^':
        peek(1) == '=' ? finish(TokenType::caret_assign, at + 2) : finish(TokenType::caret, at + 1);
        break;
    case '&':
        if (peek(1) == '&')
            peek(2) == '=' ? finish(TokenType::amp2_assign, at + 3) : finish(TokenType::amp2, at + 2);
        else
            peek(1) == '=' ? finish(TokenType::amp_assign, at + 2) : finish(TokenType::amp, at + 1);
        break;
    case '|':
        if (peek(1) == '|')
            peek(2) == '=' ? finish(TokenType::bar2_assign, at + 3) : finish(TokenType::bar2, at + 2);
        else
            peek(1) == '=' ? finish(TokenType::bar_assign, at + 2) : finish(TokenType::bar, at + 1);
        break;
    default:
        refuse("unexpected character", at, at + 1);
    }
    return token_;
}

// `at` is the first character of the name, which for a private name lies after the `#`. The first
// character is held to a stricter rule than the later ones, hence the comparisons with `start`.
void Scanner::scan_identifier(std::size_t at)
{
    const std::size_t start = at;
    const std::size_t n = source_.size();
    bool escaped = false;
    while (at < n) {
        const auto c = static_cast<unsigned char>(source_[at]);
        if (ascii_ident_part(c)) {
            ++at;
        } else if (c == '\\') {
            // \uXXXX or \u{X...}
            if (at + 1 >= n || source_[at + 1] != 'u')
                refuse("invalid escape in an identifier", at, at + 1);
            std::size_t i = at + 2;
            char32_t value = 0;
            auto add_digit = [&](char d) {
                // Clamped so that many digits cannot overflow; 0x110000 then fails the identifier
                // test.
                value = std::min<char32_t>(0x110000, value * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10));
            };
            if (i < n && source_[i] == '{') {
                ++i;
                const std::size_t digits = i;
                while (i < n && is_hex(static_cast<unsigned char>(source_[i])))
                    add_digit(source_[i++]);
                if (i == digits || i >= n || source_[i] != '}')
                    refuse("invalid escape in an identifier", at, i);
                ++i;
            } else {
                for (int k = 0; k < 4; ++k, ++i) {
                    if (i >= n || !is_hex(static_cast<unsigned char>(source_[i])))
                        refuse("invalid escape in an identifier", at, i);
                    add_digit(source_[i]);
                }
            }
            if (!(at == start ? identifier_start(value) : identifier_part(value)))
                refuse("`" + std::string(source_.substr(at, i - at)) + "` is not a character of an identifier here", at,
                       i);
            escaped = true;
            at = i;
        } else if (c >= 0x80) {
            std::size_t next = at;
            const char32_t cp = decode_at(source_, next);
            // A malformed sequence or a non-letter ends the name. If nothing was read before it,
            // the check after the loop refuses it.
            if (cp == 0xFFFD || !(at == start ? identifier_start(cp) : identifier_part(cp)))
                break;
            at = next;
        } else {
            break;
        }
    }
    if (at == start)
        refuse("unexpected character", start, start + 1);
    token_.type = TokenType::ident;
    token_.end = static_cast<std::uint32_t>(at);
    token_.escaped = escaped;
    // A keyword written with an escape is not treated as one here; escaped_keyword finds it for
    // those who must know.
    token_.kw = escaped ? Keyword::none : keyword_of(source_.substr(start, at - start));
}

void Scanner::scan_number(std::size_t at)
{
    const std::size_t start = at;
    const std::size_t n = source_.size();
    // Advances `at` over digits that `ok` accepts and tells whether there were any. An underscore
    // is taken only between two digits, so `1_000` is read whole, while `1__0` and `1_` stop at
    // the first underscore and are refused further down.
    auto digits = [&](auto ok) {
        const std::size_t from = at;
        while (at < n &&
               (ok(static_cast<unsigned char>(source_[at])) ||
                (source_[at] == '_' && at > from && at + 1 < n && ok(static_cast<unsigned char>(source_[at + 1])))))
            ++at;
        return at > from;
    };
    bool integer_only = false;
    // Setting bit 0x20 folds the case, so `0X1F` is accepted like `0x1f`.
    if (source_[at] == '0' && at + 1 < n && (source_[at + 1] | 0x20) == 'x') {
        at += 2;
        if (!digits(is_hex))
            refuse("expected a hexadecimal digit", at, at);
        integer_only = true;
    } else if (source_[at] == '0' && at + 1 < n && (source_[at + 1] | 0x20) == 'o') {
        at += 2;
        if (!digits([](unsigned char c) { return c >= '0' && c <= '7'; }))
            refuse("expected an octal digit", at, at);
        integer_only = true;
    } else if (source_[at] == '0' && at + 1 < n && (source_[at + 1] | 0x20) == 'b') {
        at += 2;
        if (!digits([](unsigned char c) { return c == '0' || c == '1'; }))
            refuse("expected a binary digit", at, at);
        integer_only = true;
    } else if (source_[at] == '0' && at + 1 < n && is_digit(static_cast<unsigned char>(source_[at + 1]))) {
        // 017 (octal) or 089 (decimal), both refused in strict code.
        token_.legacy_octal = true;
        while (at < n && is_digit(static_cast<unsigned char>(source_[at])))
            ++at;
        integer_only = true;
    } else {
        if (source_[at] == '0' && at + 1 < n && source_[at + 1] == '_')
            refuse("a numeric separator cannot follow a leading 0", at + 1, at + 2);
        // The result is ignored because `.5` has no digits before the point and `5.` has none
        // after it.
        digits(is_digit);
        if (at < n && source_[at] == '.') {
            ++at;
            digits(is_digit);
        }
        if (at < n && (source_[at] | 0x20) == 'e') {
            std::size_t e = at + 1;
            if (e < n && (source_[e] == '+' || source_[e] == '-'))
                ++e;
            // The sign is optional but a digit is not: `1e` and `1e+` are refused at the place
            // where the digit should stand.
            if (e >= n || !is_digit(static_cast<unsigned char>(source_[e])))
                refuse("expected a digit of the exponent", e, e);
            at = e;
            digits(is_digit);
        }
    }
    TokenType type = TokenType::number;
    if (at < n && source_[at] == 'n') {
        const auto text = source_.substr(start, at - start);
        // integer_only guards the search for an exponent, since `e` is an ordinary digit in
        // `0xen`. `1.5n` and `1e3n` are refused.
        if (token_.legacy_octal || (!integer_only && text.find_first_of(".eE") != std::string_view::npos))
            refuse("invalid BigInt literal", start, at + 1);
        ++at;
        type = TokenType::bigint;
    }
    if (at + 1 < n && source_[at] == '_' && source_[at + 1] == '_')
        refuse("numeric separators cannot stand side by side", at + 1, at + 2);
    // Refuses `3in` as well as a digit outside the base: for `0b12` the digits stop after the 1
    // and the 2 is caught here.
    if (at < n && (ascii_ident_start(static_cast<unsigned char>(source_[at])) ||
                   is_digit(static_cast<unsigned char>(source_[at]))))
        refuse("an identifier cannot follow a number", at, at + 1);
    finish(type, at);
}

// `at` is the opening quote, and the token ends after the closing one. Only a line feed or
// carriage return breaks the string; U+2028 and U+2029 may stand in it.
void Scanner::scan_string(std::size_t at, char quote)
{
    const std::size_t n = source_.size();
    ++at;
    while (true) {
        // Reported where the line ends, as the reference parsers do.
        if (at >= n || source_[at] == '\n' || source_[at] == '\r')
            refuse("unterminated string literal", at, at);
        const char c = source_[at];
        if (c == quote) {
            ++at;
            break;
        }
        if (c == '\\') {
            ++at;
            if (at >= n)
                refuse("unterminated string literal", at, at);
            const char e = source_[at];
            if ((e >= '1' && e <= '9') ||
                (e == '0' && at + 1 < n && is_digit(static_cast<unsigned char>(source_[at + 1]))))
                token_.legacy_octal = true;
            if (e == 'x' || e == 'u') {
                if (const auto fault = escape_fault(source_, at))
                    refuse(std::string(fault->message), fault->at, fault->at + 1);
            }
            // A backslash before CR LF continues the line over both bytes. Without the extra step
            // the line feed would look like an unterminated string.
            if (e == '\r' && at + 1 < n && source_[at + 1] == '\n')
                ++at;
            ++at;
            continue;
        }
        ++at;
    }
    finish(TokenType::string, at);
}

// `at` is the first character after the backtick or the `}`. A template like `a${b}c${d}e` gives a
// head, a middle and a tail, with `head` true only for the first; a part's token includes its
// closing `${` or backtick.
void Scanner::scan_template(std::size_t at, bool head)
{
    const std::size_t n = source_.size();
    while (true) {
        if (at >= n)
            refuse("unterminated template literal", n, n);
        const char c = source_[at];
        if (c == '`') {
            finish(head ? TokenType::template_full : TokenType::template_tail, at + 1);
            return;
        }
        if (c == '$' && at + 1 < n && source_[at + 1] == '{') {
            finish(head ? TokenType::template_head : TokenType::template_middle, at + 2);
            return;
        }
        if (c == '\\') {
            // Refused later unless the template is tagged.
            const char e = at + 1 < n ? source_[at + 1] : '\0';
            if ((e >= '1' && e <= '9') ||
                (e == '0' && at + 2 < n && is_digit(static_cast<unsigned char>(source_[at + 2]))))
                token_.legacy_octal = true;
            if ((e == 'x' || e == 'u') && escape_fault(source_, at + 1))
                token_.bad_escape = true;
            // Skips an escaped backtick or `$` so that it neither ends the part nor opens a
            // substitution. If this steps past the end, the next round refuses the template.
            at += 2;
            continue;
        }
        ++at;
    }
}

void Scanner::rescan_template_continuation()
{
    // The "}" was recorded as a token start already; the template part keeps it.
    scan_template(token_.start + 1, false);
}

void Scanner::rescan_regex()
{
    const std::size_t n = source_.size();
    // Starting one past the token's first byte also covers a token scanned as `/=`: its `=`
    // becomes the first character of the pattern.
    std::size_t at = token_.start + 1;
    bool in_class = false;
    while (true) {
        if (at >= n || source_[at] == '\n' || source_[at] == '\r')
            refuse("unterminated regular expression", token_.start, at);
        const char c = source_[at];
        if (c == '\\') {
            at += 2;
            continue;
        }
        // Inside a class a slash is plain text, so `/[/]/` ends at the last slash.
        if (c == '[')
            in_class = true;
        else if (c == ']')
            in_class = false;
        else if (c == '/' && !in_class)
            break;
        ++at;
    }
    ++at;
    std::string_view seen;  // the flags read so far, a view of the source
    const std::size_t flags = at;
    while (at < n && ascii_ident_part(static_cast<unsigned char>(source_[at]))) {
        const char flag = source_[at];
        if (std::string_view("dgimsuvy").find(flag) == std::string_view::npos)
            refuse(std::string("unknown regular expression flag `") + flag + "`", at, at + 1);
        if (seen.find(flag) != std::string_view::npos)
            refuse(std::string("duplicate regular expression flag `") + flag + "`", at, at + 1);
        if ((flag == 'u' && seen.find('v') != std::string_view::npos) ||
            (flag == 'v' && seen.find('u') != std::string_view::npos))
            refuse("the `u` and `v` flags cannot be used together", at, at + 1);
        ++at;
        // Updated after the checks, so each flag is compared only with those before it: in `gg`
        // the second one is the duplicate.
        seen = source_.substr(flags, at - flags);
    }
    finish(TokenType::regex, at);
}

// Expects the current token to be a single `>`, and leaves it alone if nothing joins it. For
// `>>>=` the tests pass at offsets 1, 2 and 3 from the start, and the token grows to four bytes.
void Scanner::rescan_greater()
{
    const std::size_t n = source_.size();
    std::size_t at = token_.start + 1;
    auto is = [&](std::size_t i, char c) { return i < n && source_[i] == c; };
    if (is(at, '>')) {
        if (is(at + 1, '>'))
            is(at + 2, '=') ? finish(TokenType::ushr_assign, at + 3) : finish(TokenType::ushr, at + 2);
        else
            is(at + 1, '=') ? finish(TokenType::shr_assign, at + 2) : finish(TokenType::shr, at + 1);
    } else if (is(at, '=')) {
        finish(TokenType::ge, at + 1);
    }
}

}  // namespace tavelin::ts::detail

/*
 * Checks selector text with a recursive-descent parser that answers yes or no and builds no tree.
 * A SelectorParser moves one cursor forward: a list splits into complex selectors, these into
 * compounds, and a functional pseudo-class can lead back to a nested list. Each step stops just
 * past what it took and leaves the next character for its caller to judge. A false result ends the
 * whole parse, so cursor and depth are not restored and a parser serves for one text.
 */
#include "core/adblock/css_selector.h"

#include <algorithm>
#include <array>
#include <string>

namespace tavelin::adblock::detail {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_start(char c)
{
    // Every byte of a multi-byte UTF-8 character passes, so "é" is taken as two name characters.
    // Where char is signed such a byte is negative, hence the cast before the comparison.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-';
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Names valid without parentheses, in lower case because pseudo_class() lowers what it read before
// the search. The search is linear, so order is free, but an addition needs the array's count
// raised.
constexpr std::array<std::string_view, 37> plain_pseudo_classes{
    "active",
    "any-link",
    "autofill",
    "checked",
    "default",
    "defined",
    "disabled",
    "empty",
    "enabled",
    "first-child",
    "first-of-type",
    "focus",
    "focus-visible",
    "focus-within",
    "fullscreen",
    "hover",
    "in-range",
    "indeterminate",
    "invalid",
    "last-child",
    "last-of-type",
    "link",
    "only-child",
    "only-of-type",
    "optional",
    "out-of-range",
    "placeholder-shown",
    "read-only",
    "read-write",
    "required",
    "root",
    "scope",
    "target",
    "valid",
    "visited",
    "-webkit-any-link",
    "-webkit-autofill",
};

class SelectorParser {
public:
    explicit SelectorParser(std::string_view text) : s_(text) {}

    bool parse_all()
    {
        if (!selector_list(false))
            return false;
        return pos_ == s_.size();
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' past the end, so callers can compare with an expected character without testing
    // for the end first.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool skip_space()
    {
        std::size_t start = pos_;
        while (!at_end() && is_space(s_[pos_]))
            ++pos_;
        return pos_ != start;
    }

    // An escape after the backslash: 1 to 6 hex digits and one optional
    // space, or any character but a line break.
    bool escape()
    {
        ++pos_;  // the backslash
        if (at_end() || peek() == '\n' || peek() == '\r' || peek() == '\f')
            return false;
        if (is_hex(peek())) {
            for (int i = 0; i < 6 && !at_end() && is_hex(peek()); ++i)
                ++pos_;
            // The space belongs to the escape: in "#\31 23" it ends the code "31", and "23"
            // continues the same name. Left in place it would read as a descendant combinator, and
            // no compound starts with "23".
            if (!at_end() && is_space(peek()))
                ++pos_;
            return true;
        }
        ++pos_;
        return true;
    }

    bool name_chars(bool need_one)
    {
        std::size_t start = pos_;
        while (!at_end()) {
            if (peek() == '\\') {
                if (!escape())
                    return false;
            } else if (is_name_char(peek())) {
                ++pos_;
            } else {
                break;
            }
        }
        return !need_one || pos_ != start;
    }

    // After one leading '-' a name start or an escape is required, so "-" and "-1" fail. A leading
    // "--" is enough by itself, and digits may follow it directly.
    bool ident()
    {
        if (peek() == '-') {
            if (peek(1) == '-') {
                pos_ += 2;
                return name_chars(false);
            }
            ++pos_;
        }
        if (peek() == '\\') {
            if (!escape())
                return false;
        } else if (is_name_start(peek())) {
            ++pos_;
        } else {
            return false;
        }
        return name_chars(false);
    }

    bool string()
    {
        char quote = peek();
        ++pos_;
        while (!at_end() && peek() != quote) {
            if (peek() == '\n' || peek() == '\r' || peek() == '\f')
                return false;
            if (peek() == '\\') {
                // The increment below then takes the escaped character unseen, so an escaped quote
                // does not close the string and an escaped line break is allowed.
                ++pos_;
                if (at_end())
                    return false;
            }
            ++pos_;
        }
        if (at_end())
            return false;
        ++pos_;
        return true;
    }

    bool attribute()
    {
        ++pos_;  // [
        skip_space();
        if (!ident())
            return false;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        if (peek() == '=') {
            ++pos_;
        } else if (std::string_view("~|^$*").find(peek()) != std::string_view::npos && peek() != '\0' &&
                   peek(1) == '=') {
            pos_ += 2;
        } else {
            return false;
        }
        skip_space();
        if (peek() == '"' || peek() == '\'') {
            if (!string())
                return false;
        } else if (!ident()) {
            return false;
        }
        // The flag counts only after a space. Right behind an unquoted value ident() would already
        // have taken the 'i' as part of it; right behind a quoted one it fails the test for ']'.
        bool spaced = skip_space();
        if (spaced && (peek() == 'i' || peek() == 'I')) {
            ++pos_;
            skip_space();
        }
        if (peek() != ']')
            return false;
        ++pos_;
        return true;
    }

    // an+b, odd or even, spaces around.
    bool nth()
    {
        skip_space();
        std::size_t start = pos_;
        while (!at_end() && peek() != ')')
            ++pos_;
        std::string text;
        for (char c : s_.substr(start, pos_ - start))
            if (!is_space(c))
                text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        if (text == "odd" || text == "even")
            return true;
        std::size_t i = 0;
        auto digits = [&] {
            std::size_t from = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9')
                ++i;
            return i - from;
        };
        // For "-n + 3", squeezed to "-n+3", the sign is skipped, digits() finds none, 'n' and '+'
        // are taken, and digits() reads "3" to the end. "2n+1 of .a" becomes "2n+1of.a" and fails
        // because text remains after the 1.
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t a_digits = digits();
        if (i == text.size())
            return a_digits > 0;
        if (text[i] != 'n')
            return false;
        ++i;
        if (i == text.size())
            return true;
        if (text[i] != '+' && text[i] != '-')
            return false;
        ++i;
        return digits() > 0 && i == text.size();
    }

    // The name decides how the argument is read. A function without a branch below leaves ok
    // false, and so does a plain name given parentheses, so "a:dir(rtl)" and "a:hover()" both
    // fail.
    bool pseudo_class()
    {
        ++pos_;  // :
        if (peek() == ':')
            return false;  // pseudo-elements
        std::size_t start = pos_;
        if (!ident())
            return false;
        std::string name = lower(s_.substr(start, pos_ - start));
        // Counted before the argument is read, because selector_list() can come back here through
        // complex() and compound(), and this limit bounds that recursion. The decrement at the end
        // makes it a depth, not a total: ":not([class]):not([id])" reaches only 1.
        if (peek() == '(' && ++depth_ > max_depth)
            return false;
        if (peek() != '(')
            return std::find(plain_pseudo_classes.begin(), plain_pseudo_classes.end(), name) !=
                   plain_pseudo_classes.end();
        ++pos_;
        bool ok = false;
        if (name == "not" || name == "is" || name == "where") {
            skip_space();
            ok = selector_list(true);
        } else if (name == "-webkit-any") {
            skip_space();
            // Combinators are not read here: ":-webkit-any(a > b)" stops at '>', which then fails
            // the test for ')'.
            ok = compound_list();
        } else if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
                   name == "nth-last-of-type") {
            ok = nth();
        } else if (name == "lang") {
            skip_space();
            ok = (peek() == '"' || peek() == '\'') ? string() : ident();
            skip_space();
        }
        if (!ok || peek() != ')')
            return false;
        ++pos_;
        --depth_;
        return true;
    }

    // One compound selector; false when nothing is there.
    bool compound()
    {
        bool any = false;
        if (peek() == '*') {
            ++pos_;
            any = true;
        } else if (is_name_start(peek()) || peek() == '-' || peek() == '\\') {
            if (!ident())
                return false;
            any = true;
        }
        if (peek() == '|')
            return false;  // namespaces
        while (!at_end()) {
            char c = peek();
            if (c == '#') {
                ++pos_;
                if (!name_chars(true))
                    return false;
            } else if (c == '.') {
                ++pos_;
                if (!ident())
                    return false;
            } else if (c == '[') {
                if (!attribute())
                    return false;
            } else if (c == ':') {
                if (!pseudo_class())
                    return false;
            } else {
                break;
            }
            any = true;
        }
        return any;
    }

    bool compound_list()
    {
        while (true) {
            if (!compound())
                return false;
            skip_space();
            if (peek() != ',')
                return true;
            ++pos_;
            skip_space();
        }
    }

    bool complex()
    {
        if (!compound())
            return false;
        while (true) {
            // White space is a combinator only when another compound follows, so it is remembered
            // until the next character is seen. "a , b" stops at the comma, "div p" reads a second
            // compound, and "div >" fails because nothing follows the '>'.
            bool spaced = skip_space();
            char c = peek();
            if (c == '>' || c == '+' || c == '~') {
                ++pos_;
                skip_space();
            } else if (!spaced || at_end() || c == ',' || c == ')') {
                return true;
            }
            if (!compound())
                return false;
        }
    }

    // Nested lists end at ')', the outer one at the end of the text.
    bool selector_list(bool nested)
    {
        while (true) {
            if (!complex())
                return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            // A nested list leaves the ')' for pseudo_class() to take. In the outer list a stray
            // ')' ends complex() too, but is refused here because text remains.
            return nested ? peek() == ')' : at_end();
        }
    }

    // Nesting of :not(), :is() and the like that is read at all.
    static constexpr int max_depth = 16;

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

bool is_supported_selector(std::string_view selector)
{
    if (selector.empty() || selector.size() > 4096)
        return false;
    return SelectorParser(selector).parse_all();
}

bool is_plain_class_or_id(std::string_view selector)
{
    // The size test comes first because front() needs a character, and a lone '.' or '#' names
    // nothing. Escapes do not count as plain: ".a\:b" is supported but fails here, as a backslash
    // is no name character.
    if (selector.size() < 2 || (selector.front() != '.' && selector.front() != '#'))
        return false;
    return std::all_of(selector.begin() + 1, selector.end(), [](char c) { return is_name_char(c); });
}

}  // namespace tavelin::adblock::detail

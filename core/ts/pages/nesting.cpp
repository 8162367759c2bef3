// The nesting check: one pass over the bytes, before any parsing, that refuses
// sources whose brackets, unmatched "<" or counted operators in one expression
// would nest the parser too deeply. It knows strings, comments, template text
// and regular expressions so that what they hold is not counted, and where a
// line break ends a statement, so that semicolon-free code counts as it would
// with its semicolons.

#include "core/ts/pages/ts_pages.h"

#include <array>
#include <utility>

namespace tavelin::ts_pages {

namespace {

constexpr int none = -1;
constexpr int word = 256;  // last significant token was a name or keyword

bool in_s1(int c)
{
    constexpr std::string_view s1 = "(,=:[!&|?{};+-*%<>~^";
    return c >= 0 && c < 256 && s1.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_space(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool starts_word(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool in_word(char c)
{
    return starts_word(c) || (c >= '0' && c <= '9');
}

// Words that go on the expression before them across a line break.
bool continues_expression(std::string_view w)
{
    return w == "in" || w == "of" || w == "as" || w == "instanceof" || w == "satisfies" || w == "extends" ||
           w == "implements";
}

bool counted_keyword(std::string_view w)
{
    static constexpr std::array<std::string_view, 18> words = {
        "if",    "do",    "for",   "new",    "else",   "with",   "void",   "while",   "await",
        "yield", "keyof", "infer", "typeof", "delete", "return", "unique", "extends", "readonly"};
    for (auto k : words)
        if (k == w)
            return true;
    return false;
}

std::string brackets_message()
{
    return "TypeScript nested more than " + std::to_string(tavelin::ts::max_nesting) + " brackets deep";
}

std::string operators_message()
{
    return "TypeScript nests more than " + std::to_string(tavelin::ts::max_nesting) +
           " operators or statements in one expression";
}

struct Entry {
    bool template_substitution = false;
    std::size_t saved_count = 0;
};

class Scan {
public:
    explicit Scan(std::string_view s) : s_(s) {}

    std::optional<std::string> run()
    {
        bool in_template = false;
        while (i_ < s_.size()) {
            if (in_template) {
                // Template text: ends at a backquote or opens a substitution.
                if (!template_text())
                    return std::nullopt;  // runs to the end of the text
                in_template = false;
                if (stack_.size() > tavelin::ts::max_nesting)
                    return brackets_message();
                continue;
            }
            if (stack_.size() > tavelin::ts::max_nesting)
                return brackets_message();
            auto step = ordinary(in_template);
            if (step == Step::accept)
                return std::nullopt;
            if (step == Step::brackets)
                return brackets_message();
            if (count_ > tavelin::ts::max_nesting)
                return operators_message();
        }
        return std::nullopt;
    }

private:
    enum class Step { go_on, accept, brackets };

    int next() const { return i_ + 1 < s_.size() ? static_cast<unsigned char>(s_[i_ + 1]) : none; }
    bool prefix() const { return last_ == none || in_s1(last_) || last_ == '/'; }

    // Returns false when the text ends inside the template.
    bool template_text()
    {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == '`') {
                ++i_;
                last_ = '`';
                operand_end_ = true;
                return true;
            } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
                stack_.push_back(Entry{true, count_});
                count_ = 0;
                i_ += 2;
                last_ = '{';
                return true;
            } else {
                ++i_;
            }
        }
        return false;
    }

    bool skip_string(char quote)
    {
        ++i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == quote) {
                ++i_;
                last_ = quote;
                return true;
            } else if (c == '\n') {
                last_ = quote;
                return true;
            } else {
                ++i_;
            }
        }
        return false;
    }

    bool skip_regex()
    {
        ++i_;
        bool in_class = false;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == '\n') {
                last_ = '/';
                return true;
            } else if (c == '[') {
                in_class = true;
                ++i_;
            } else if (c == ']') {
                in_class = false;
                ++i_;
            } else if (c == '/' && !in_class) {
                ++i_;
                last_ = '/';
                return true;
            } else {
                ++i_;
            }
        }
        return false;
    }

    // Where an inserted ";" would go: the count and the unmatched "<" restart.
    void end_statement()
    {
        count_ = 0;
        angle_ = 0;
    }

    // A character that cannot go on the expression before it, so that after
    // a line break it begins a statement: "!", "~", "@", "#", a digit, a
    // quotation mark, "++" or "--". Words are judged when read.
    static bool starts_statement(char c, int n)
    {
        return (c == '!' && n != '=') || c == '~' || c == '@' || c == '#' || (c >= '0' && c <= '9') || c == '"' ||
               c == '\'' || ((c == '+' || c == '-') && n == static_cast<unsigned char>(c));
    }

    Step ordinary(bool& in_template)
    {
        char c = s_[i_];
        int n = next();
        auto uc = static_cast<unsigned char>(c);
        if (is_space(c)) {
            line_break_ |= c == '\n';
            ++i_;
            return Step::go_on;
        }
        // After a line break that follows the end of an operand, a token that
        // cannot go on the expression starts the next statement, as an
        // inserted ";" would: the count restarts.
        const bool was_line_break = std::exchange(line_break_, false);
        const bool was_operand_end = std::exchange(operand_end_, false);
        if (was_line_break && was_operand_end && starts_statement(c, n))
            end_statement();
        if (c == '"' || c == '\'') {
            operand_end_ = true;
            return skip_string(c) ? Step::go_on : Step::accept;
        }
        if (c == '`') {
            ++i_;
            in_template = true;
            return Step::go_on;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (stack_.size() >= tavelin::ts::max_nesting)
                return Step::brackets;
            stack_.push_back(Entry{false, count_});
            count_ = 0;
            if (c == '{')
                angle_ = 0;
            last_ = uc;
            ++i_;
            return Step::go_on;
        }
        if (c == ')' || c == ']' || c == '}') {
            ++i_;
            last_ = uc;
            operand_end_ = true;
            if (!stack_.empty()) {
                Entry top = stack_.back();
                stack_.pop_back();
                count_ = top.saved_count;
                if (top.template_substitution) {
                    in_template = true;
                    return Step::go_on;
                }
            }
            if (c == '}') {
                count_ = 0;
                angle_ = 0;
            }
            return Step::go_on;
        }
        if (c == '/') {
            // A comment keeps what the token before it was.
            if (n == '/') {
                line_break_ = was_line_break;
                operand_end_ = was_operand_end;
                auto end = s_.find('\n', i_);
                i_ = end == std::string_view::npos ? s_.size() : end;
                return Step::go_on;
            }
            if (n == '*') {
                operand_end_ = was_operand_end;
                auto end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos)
                    return Step::accept;
                line_break_ = was_line_break || s_.substr(i_, end - i_).find('\n') != std::string_view::npos;
                i_ = end + 2;
                return Step::go_on;
            }
            if (last_ == none || in_s1(last_)) {
                operand_end_ = true;
                return skip_regex() ? Step::go_on : Step::accept;
            }
            last_ = '/';
            ++i_;
            return Step::go_on;
        }
        if (starts_word(c)) {
            std::size_t start = i_;
            while (i_ < s_.size() && in_word(s_[i_]))
                ++i_;
            const std::string_view w = s_.substr(start, i_ - start);
            if (was_line_break && was_operand_end && !continues_expression(w))
                end_statement();
            const bool counted = counted_keyword(w);
            if (counted)
                ++count_;
            operand_end_ = !counted && !continues_expression(w);
            last_ = word;
            return Step::go_on;
        }
        if (c >= '0' && c <= '9')
            operand_end_ = true;
        bool counts = false;
        std::size_t width = 1;
        switch (c) {
        case '!':
            counts = n != '=';
            break;
        case ':':
        case '~':
            counts = true;
            break;
        case '?':
            if (n == '.' || n == '?')
                width = 2;
            else
                counts = true;
            break;
        case '*':
            if (n == '*') {
                width = 2;
                counts = true;
            }
            break;
        case '=':
            if (n == '=') {
                width = i_ + 2 < s_.size() && s_[i_ + 2] == '=' ? 3 : 2;
            } else if (n == '>') {
                width = 2;
                counts = true;
            } else {
                counts = !(last_ == '!' || last_ == '<' || last_ == '=' || last_ == '>');
            }
            break;
        case '+':
        case '-': {
            // The second character of a postfix `++` or `--` ends the operand.
            operand_end_ = std::exchange(postfix_pending_, n == uc && was_operand_end);
            counts = n != uc && prefix();
            break;
        }
        case '<':
            if (n != '=') {
                counts = prefix() && n != '<' && last_ != '<';
                if (++angle_ > tavelin::ts::max_nesting)
                    return Step::brackets;
            }
            break;
        case '>':
            if (n != '=' && angle_ > 0)
                --angle_;
            break;
        case ',':
            count_ = 0;
            break;
        case ';':
            count_ = 0;
            angle_ = 0;
            break;
        default:
            break;
        }
        if (counts)
            ++count_;
        i_ += width;
        last_ = static_cast<unsigned char>(s_[i_ - 1]);
        return Step::go_on;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Entry> stack_;
    std::size_t count_ = 0;
    std::size_t angle_ = 0;
    int last_ = none;
    bool line_break_ = false;       // a line feed since the last token
    bool operand_end_ = false;      // the last token can end an operand
    bool postfix_pending_ = false;  // this "+" or "-" is the first of a postfix pair
};

}  // namespace

std::optional<std::string> check_nesting(std::string_view source)
{
    return Scan(source).run();
}

}  // namespace tavelin::ts_pages

#pragma once
// The TypeScript scanner: tokens with byte spans, driven by the parser, which
// says where a "/" starts a regular expression, where a "}" resumes a
// template and where ">" joins the characters after it. Internal to core/ts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace tavelin::ts::detail {

// Thrown inside the parser and its passes to give up at the first error,
// caught before transform() returns; it never leaves the component.
struct Refusal {
    Finding finding;
};

[[noreturn]] void refuse(std::string message, std::size_t start, std::size_t end);

// The token kinds and keywords stand grouped by kind, several to a line.
// clang-format off
enum class TokenType : std::uint8_t {
    eof, ident, private_name, number, bigint, string, template_full, template_head, template_middle,
    template_tail, regex,
    lbrace, rbrace, lparen, rparen, lbracket, rbracket, dot, ellipsis, semi, comma, question_dot,
    lt, gt, le, ge, eq2, ne, eq3, ne2, plus, minus, star, star2, slash, percent, inc, dec,
    shl, shr, ushr, amp, bar, caret, bang, tilde, amp2, bar2, question, question2, colon, at, arrow,
    assign, plus_assign, minus_assign, star_assign, star2_assign, slash_assign, percent_assign,
    shl_assign, shr_assign, ushr_assign, amp_assign, bar_assign, caret_assign, amp2_assign,
    bar2_assign, question2_assign,
};

// Keywords and the contextual words the parser asks about.
enum class Keyword : std::uint8_t {
    none,
    // reserved
    k_break, k_case, k_catch, k_class, k_const, k_continue, k_debugger, k_default, k_delete, k_do,
    k_else, k_enum, k_export, k_extends, k_false, k_finally, k_for, k_function, k_if, k_import, k_in,
    k_instanceof, k_new, k_null, k_return, k_super, k_switch, k_this, k_throw, k_true, k_try,
    k_typeof, k_var, k_void, k_while, k_with,
    // reserved in strict code
    k_implements, k_interface, k_let, k_package, k_private, k_protected, k_public, k_static, k_yield,
    // contextual
    k_abstract, k_accessor, k_as, k_assert, k_asserts, k_async, k_await, k_constructor, k_declare, k_from,
    k_get, k_global, k_infer, k_is, k_keyof, k_module, k_namespace, k_of, k_out, k_override,
    k_readonly, k_require, k_satisfies, k_set, k_type, k_unique, k_using, k_arguments, k_eval,
    k_target, k_meta, k_defer, k_source, k_undefined,
};
// clang-format on

inline bool is_reserved(Keyword k)
{
    return k >= Keyword::k_break && k <= Keyword::k_with;
}
inline bool is_strict_reserved(Keyword k)
{
    return k >= Keyword::k_implements && k <= Keyword::k_yield;
}

struct Token {
    TokenType type = TokenType::eof;
    Keyword kw = Keyword::none;
    bool newline_before = false;
    bool escaped = false;       // an identifier written with \u escapes
    bool legacy_octal = false;  // 010, 08, or "\01" in a string or template
    bool bad_escape = false;    // a template's \x or \u escape without its digits
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

class Scanner {
public:
    // `room` is a used vector whose capacity the token starts may take.
    explicit Scanner(std::string_view source, std::vector<std::uint32_t> room = {});
    // Reads `source` from `start`, a token boundary.
    Scanner(std::string_view source, std::size_t start);

    // Reads the next token after `end` of the current one.
    const Token& next();
    const Token& token() const { return token_; }

    // The current "/" or "/=" token read again as a regular expression.
    void rescan_regex();
    // The current "}" read again as the middle or tail of a template.
    void rescan_template_continuation();
    // The current ">" joined with the ">" and "=" right after it.
    void rescan_greater();

    std::string_view text(const Token& t) const { return source_.substr(t.start, t.end - t.start); }
    std::string_view source() const { return source_; }

    struct State {
        Token token;
        std::size_t starts;
    };
    State save() const { return {token_, token_starts_.size()}; }
    void restore(const State& s)
    {
        token_ = s.token;
        token_starts_.resize(s.starts);
    }

    // Start offsets of every token read, in order (for the source map).
    const std::vector<std::uint32_t>& token_starts() const { return token_starts_; }
    std::vector<std::uint32_t> take_token_starts() { return std::move(token_starts_); }

private:
    void skip_trivia(std::size_t& at, bool& newline);
    void scan_identifier(std::size_t at);
    void scan_number(std::size_t at);
    void scan_string(std::size_t at, char quote);
    void scan_template(std::size_t at, bool head);
    void finish(TokenType type, std::size_t end);

    std::string_view source_;
    Token token_;
    std::vector<std::uint32_t> token_starts_;
};

// What is wrong with the \x or \u escape whose letter is at `at`, if anything:
// the offset the fault is reported at and its message.
struct EscapeFault {
    std::size_t at;
    std::string_view message;
};
std::optional<EscapeFault> escape_fault(std::string_view s, std::size_t at);

// Where the first legacy octal escape (`\01`, `\7`, `\8`) of a string
// literal's text begins: the offset of its reverse solidus in the text.
std::size_t legacy_escape_at(std::string_view literal);

// What an identifier or a string literal's body spells, its \u and \x
// escapes and simple escapes decoded, when that is all ASCII; nothing when it
// is not, or holds an octal escape or a line continuation.
std::optional<std::string> ascii_spelling(std::string_view text);
// The keyword an identifier written with \u escapes spells, if any.
Keyword escaped_keyword(std::string_view text);

// Decodes one UTF-8 sequence at `at` (advancing it); invalid bytes give U+FFFD.
char32_t decode_at(std::string_view s, std::size_t& at);
bool is_line_terminator(char32_t c);

}  // namespace tavelin::ts::detail

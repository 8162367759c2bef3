// Expressions: precedence climbing, arrow functions told from parentheses by
// a look at what follows the closing one, type arguments and assertions blanked.
#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {

// Records the scanner position, a copy of `state_` and the lengths of the lists that parsing
// appends to, not their contents, so a speculative parse can be undone by cutting each list back.
// It reads `scopes_.back()`, so at least one scope must be open. A new list that grows during
// parsing needs an entry here and in restore() if a failed attempt must leave no trace in it.
Parser::Snapshot Parser::snapshot() const
{
    return {s_.save(),
            state_,
            out_.edits.list.size(),
            out_.early_errors.size(),
            module_only_.size(),
            script_only_.size(),
            scopes_.size(),
            scopes_.back().refs.size(),
            functions_.size(),
            namespaces_.size(),
            literal_faults_.size(),
            private_names_.size(),
            private_names_.empty() ? 0 : private_names_.back().used.size(),
            param_names_.size()};
}

// Undoes what was done since the matching snapshot(). It can only shorten lists, so entries that
// stood before the mark must still be in place. This is also what removes the scopes and functions
// left open when a Refusal unwinds out of the middle of a parse.
void Parser::restore(const Snapshot& s)
{
    s_.restore(s.scanner);
    state_ = s.state;
    out_.edits.list.resize(s.edits);
    out_.early_errors.resize(s.early);
    module_only_.resize(s.module_only);
    script_only_.resize(s.script_only);
    while (scopes_.size() > s.scopes)
        scopes_.pop_back();
    // Only the innermost surviving scope has its references cut back. The min keeps resize() from
    // growing the list with blank entries when it is already shorter than the mark; the same guard
    // is used for the private uses and the parameter names below.
    scopes_.back().refs.resize(std::min(scopes_.back().refs.size(), s.refs));
    functions_.resize(s.functions);
    namespaces_.resize(s.namespaces);
    literal_faults_.resize(s.literal_faults);
    private_names_.resize(s.private_classes);
    if (!private_names_.empty())
        private_names_.back().used.resize(std::min(private_names_.back().used.size(), s.private_uses));
    param_names_.resize(std::min(param_names_.size(), s.param_names));
}

// Tells whether an operand can begin at `t`, judged by that token alone. `yield`, `await` and type
// arguments use it to see whether something follows them. The words listed first continue or end
// what came before: in `yield in x` the `in` is an operator, so this `yield` has no operand.
bool Parser::starts_expression(const Token& t) const
{
    switch (t.type) {
    case TokenType::ident:
        switch (t.kw) {
        case Keyword::k_in:
        case Keyword::k_instanceof:
        case Keyword::k_else:
        case Keyword::k_case:
        case Keyword::k_catch:
        case Keyword::k_finally:
        case Keyword::k_extends:
        case Keyword::k_default:
        case Keyword::k_as:
        case Keyword::k_satisfies:
            return false;
        default:
            return true;
        }
    case TokenType::number:
    case TokenType::bigint:
    case TokenType::string:
    case TokenType::template_full:
    case TokenType::template_head:
    case TokenType::lparen:
    case TokenType::lbracket:
    case TokenType::lbrace:
    case TokenType::plus:
    case TokenType::minus:
    case TokenType::tilde:
    case TokenType::bang:
    case TokenType::inc:
    case TokenType::dec:
    // A slash here can only open a regular expression, since the question is asked where an
    // operand may stand. `<` counts because a type assertion or a generic arrow begins with it,
    // and `@` because a decorated class does.
    case TokenType::slash:
    case TokenType::slash_assign:
    case TokenType::lt:
    case TokenType::at:
    case TokenType::private_name:
        return true;
    default:
        return false;
    }
}

// A token that begins an operand and cannot go on the expression before it,
// so a name right before it on the same line cannot be an operand itself.
bool Parser::only_starts_operand(const Token& t) const
{
    switch (t.type) {
    case TokenType::ident:
        // `of` is left out although it is an ordinary name, so `await of` does not turn `await`
        // into an operator.
        return t.kw != Keyword::k_of && starts_expression(t);
    case TokenType::number:
    case TokenType::bigint:
    case TokenType::string:
    case TokenType::private_name:
    case TokenType::bang:
    case TokenType::tilde:
        return true;
    // `(`, `[`, `+`, `-`, `/`, `<` and templates end up here. After a name they can also be a
    // call, an index, an operator or a tagged template, so `await (x)` may still be a call of
    // something named `await`.
    default:
        return false;
    }
}

// Gives the binding strength of the current token as a binary operator, higher binding tighter, or
// -1 when it is none. It may change the current token: a lone `>` is first joined with the
// characters after it, so callers must read cur() after this call and not before.
int Parser::binary_precedence()
{
    if (at(TokenType::gt))
        s_.rescan_greater();
    switch (cur()) {
    case TokenType::question2:
        return 1;
    case TokenType::bar2:
        return 2;
    case TokenType::amp2:
        return 3;
    case TokenType::bar:
        return 4;
    case TokenType::caret:
        return 5;
    case TokenType::amp:
        return 6;
    case TokenType::eq2:
    case TokenType::ne:
    case TokenType::eq3:
    case TokenType::ne2:
        return 7;
    case TokenType::lt:
    case TokenType::gt:
    case TokenType::le:
    case TokenType::ge:
        return 8;
    case TokenType::shl:
    case TokenType::shr:
    case TokenType::ushr:
        return 9;
    case TokenType::plus:
    case TokenType::minus:
        return 10;
    case TokenType::star:
    case TokenType::slash:
    case TokenType::percent:
        return 11;
    case TokenType::star2:
        return 12;
    // With `no_in` set, `in` gets -1 and so ends the expression, leaving the word to whoever set
    // the flag, as the head of a `for (x in y)` needs.
    case TokenType::ident:
        if (tok().kw == Keyword::k_instanceof || (tok().kw == Keyword::k_in && !state_.no_in))
            return 8;
        // On a new line `as` or `satisfies` is a plain name that begins the next statement, so
        // only one on the same line is taken as an operator.
        if ((tok().kw == Keyword::k_as || tok().kw == Keyword::k_satisfies) && !tok().newline_before)
            return 8;
        return -1;
    default:
        return -1;
    }
}

// Without a comma the inner Expr is handed back untouched, so its kind still tells callers whether
// it can be assigned to. With one, the result is of kind `other` and spans from the first operand
// to the last.
Expr Parser::expression()
{
    Expr e = assignment();
    if (!at(TokenType::comma))
        return e;
    while (eat(TokenType::comma))
        assignment();
    return Expr{Expr::Kind::other, false, false, false, e.start, state_.prev_end, {}};
}

namespace {
// Relies on the order of the TokenType enum: the assignment operators must stand together, from
// `assign` to `question2_assign`. An enumerator put between them would be taken for an assignment.
bool is_assign_op(TokenType t)
{
    return t >= TokenType::assign && t <= TokenType::question2_assign;
}
}  // namespace

namespace {
// Characters that end an operand where no operator, call, member or
// assignment follows it.
bool ends_operand(char c)
{
    // A character left out of this list only sends the operand down the longer path in
    // assignment(); one wrongly added would cut an expression short.
    return c == ',' || c == ')' || c == ';' || c == ']' || c == '}' || c == ':';
}
}  // namespace

// Reads one expression up to a comma. `allow_cover` says that the caller may still turn an object
// or array literal into a pattern; then `{a = 1}` and the recorded literal faults are left for the
// caller to judge. Without it both are settled before returning.
Expr Parser::assignment(bool allow_cover)
{
    Nest nest(*this);
    const std::uint32_t start = tok().start;
    // A lone name or literal, as most arguments and initializers are, needs
    // no walk down the operators.
    if (const Token t = tok();
        (t.type == TokenType::ident || t.type == TokenType::number || t.type == TokenType::string) &&
        t.kw == Keyword::none && !t.escaped && !t.legacy_octal && ends_operand(char_after_token())) {
        // Words with a keyword, escaped names and old octal literals do not come this way, because
        // primary() has checks and meanings for them. A single arrow parameter cannot be missed
        // either: in `x => x` the `=` does not end an operand.
        next();
        if (t.type != TokenType::ident)
            return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
        if (!enum_member_reference(t))
            reference(text(t));
        return Expr{Expr::Kind::ident, false, false, false, start, state_.prev_end, text(t)};
    }
    // Marks where this expression's faults begin, so that settling them below leaves alone those
    // recorded earlier for a literal still being read around it.
    const std::size_t faults = literal_faults_.size();
    if (at_kw(Keyword::k_yield) && (in_generator() || in_generator_parameters())) {
        if (state_.in_class_field)
            error("`yield` is not allowed here", tok().start, tok().end);
        else if (functions_.back().in_params)
            error("`yield` is not allowed in parameters", tok().start, tok().end);
        next();
        // The operand is optional. In `yield` followed by a line break or by `)` the expression
        // ends at the word itself, and what stands on the next line is a new statement.
        if (!tok().newline_before && (at(TokenType::star) || starts_expression(tok()))) {
            eat(TokenType::star);
            assignment();
        }
        return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
    }
    Expr e = conditional(allow_cover);
    if (at(TokenType::gt))
        s_.rescan_greater();
    if (is_assign_op(cur())) {
        // Only a plain `=` may have a pattern on its left. `[a] += b` has `simple` true and is
        // reported as an invalid target.
        const bool simple = !at(TokenType::assign);
        // Must come before the right side is read, while the literal on the left is the last thing
        // parsed. It is also where `{a = 1} = b` becomes legal: the Expr returned below no longer
        // carries `cover_init`, so nothing reports the shorthand.
        check_assignment_target(e, simple);
        next();
        assignment();
        // `pattern_ok` on an Expr of kind `other` marks an assignment. valid_pattern_element()
        // accepts it as an element with a default, as `a = 1` in `[a = 1] = b`.
        return Expr{Expr::Kind::other, true, false, false, start, state_.prev_end, {}};
    }
    // No `=` followed, so the literal stays a literal, and a shorthand with an initializer has no
    // meaning in it.
    if (e.cover_init && !allow_cover)
        report_cover_init(e);
    if (!allow_cover)
        settle_literal_faults(faults);
    return e;
}

// At the `=` of the first `{a = 1}` inside `e`, as esbuild reports it.
void Parser::report_cover_init(const Expr& e)
{
    // `cover_at_` also holds positions from other literals, so the search is limited to the range
    // of `e`. If none lies in it, the start of `e` is used.
    const auto it =
        std::find_if(cover_at_.begin(), cover_at_.end(), [&](std::uint32_t at) { return at >= e.start && at < e.end; });
    const std::uint32_t at = it == cover_at_.end() ? e.start : *it;
    error("invalid shorthand property initializer", at, at + 1);
}

// Called once the literals recorded from `from` on are known to stay literals. Only a repeated
// `__proto__` is wrong there: `({__proto__: a, __proto__: b})` is reported, while `[...a, b]` and
// `[eval]` are legal as values, so their entries are dropped without a word.
void Parser::settle_literal_faults_from(std::size_t from)
{
    for (std::size_t i = from; i < literal_faults_.size(); ++i) {
        if (literal_faults_[i].kind == LiteralFault::Kind::repeated_proto)
            error("`__proto__` is set more than once in an object literal", literal_faults_[i].start,
                  literal_faults_[i].end);
    }
    literal_faults_.resize(std::min(from, literal_faults_.size()));
}

// The counterpart of settling: the literal turned out to be an assignment pattern, so the opposite
// faults count. In `[a, eval] = b` the entry for `eval` is reported now, in `[...a, b] = c` the
// one for the comma, and a repeated `__proto__` is dropped because a pattern may have it.
void Parser::literal_became_pattern(const Expr& pattern)
{
    std::erase_if(literal_faults_, [&](const LiteralFault& f) {
        // Entries outside the pattern belong to a literal around or before it, whose role is not
        // yet known, so they stay in the list.
        if (f.start < pattern.start || f.start >= pattern.end)
            return false;
        if (f.kind == LiteralFault::Kind::strict_target) {
            const std::string name(s_.source().substr(f.start, f.end - f.start));
            strict_error("`" + name + "` cannot be assigned in strict code", f.start, f.end);
        } else if (f.kind == LiteralFault::Kind::rest_not_last) {
            error("a rest element must come last, with no comma after it", f.start, f.end);
        }
        return true;
    });
}

// `eval` or `arguments` read as an element of a literal that may become a pattern.
void Parser::note_strict_target(const Expr& e)
{
    // Recorded and not reported, because `[eval]` is a legal value. Whether it becomes an error
    // depends on an `=` that may come much later.
    if (e.kind == Expr::Kind::ident && !e.parenthesized && (e.name == "eval" || e.name == "arguments"))
        literal_faults_.push_back({e.start, e.end, LiteralFault::Kind::strict_target});
}

// Accepts a plain name, a member access and, unless `simple` is set, an unparenthesized literal
// whose elements can all be targets. Calls and optional chains are of other kinds and reach the
// error at the end, so `f() = 1` and `a?.b = 1` are both refused.
void Parser::check_assignment_target(const Expr& e, bool simple)
{
    if (e.kind == Expr::Kind::ident) {
        if (e.name == "eval" || e.name == "arguments")
            strict_error("`" + std::string(e.name) + "` cannot be assigned in strict code", e.start, e.end);
        return;
    }
    if (e.kind == Expr::Kind::member)
        return;
    // The parentheses matter here but not for names: `(a) = 1` passes above, while `({a}) = b`
    // does not pass as a pattern.
    if (!simple && !e.parenthesized && (e.kind == Expr::Kind::object || e.kind == Expr::Kind::array) && e.pattern_ok) {
        literal_became_pattern(e);
        return;
    }
    error("invalid assignment target", e.start, e.end);
}

Expr Parser::conditional(bool allow_cover)
{
    Expr e = binary(0, allow_cover);
    if (!at(TokenType::question))
        return e;
    next();
    // Between `?` and `:` an `in` cannot belong to an enclosing `for` head, so it is allowed
    // there. The part after the colon is read with the caller's setting again. If a Refusal leaves
    // this function early, the two flags are put back by the restore() of whoever catches it, as
    // they live in `state_`.
    const bool saved = state_.no_in;
    const bool saved_true = state_.in_conditional_true;
    state_.no_in = false;
    // parenthesized_or_arrow() needs to know that a `:` may still be owed to this conditional
    // before it takes one as a return type.
    state_.in_conditional_true = true;
    assignment();
    state_.in_conditional_true = saved_true;
    state_.no_in = saved;
    expect(TokenType::colon, ":");
    assignment();
    return Expr{Expr::Kind::other, false, false, false, e.start, state_.prev_end, {}};
}

// Precedence climbing: reads an operand, then takes operators as long as they bind at least as
// tightly as `min_precedence`. In `a + b * c` the `+` (10) calls binary(11), which reads `b`,
// takes `*` (11) and returns with both operands, so the sum gets the whole product as its right
// side.
Expr Parser::binary(int min_precedence, bool allow_cover)
{
    Expr left = unary(allow_cover);
    TokenType left_op = TokenType::eof;  // the operator that made `left`, if any
    while (true) {
        const int precedence = binary_precedence();
        if (precedence < 0 || precedence < min_precedence)
            return left;
        check_operator_mix(cur(), left_op, left, min_precedence);
        // These operators leave no trace in the output: the text from the keyword to the end of
        // the type is blanked. `left` keeps its kind and only its end moves, so `(x as T) = 1` is
        // still an assignment to a name.
        if (tok().kw == Keyword::k_as || tok().kw == Keyword::k_satisfies) {
            const std::uint32_t start = tok().start;
            const bool is_as = tok().kw == Keyword::k_as;
            next();
            // `const` is no type, so `as const` has to be stepped over before type() would see it.
            if (is_as && at_kw(Keyword::k_const))
                next();
            else
                type();
            blank(start, state_.prev_end);
            left.end = state_.prev_end;
            continue;
        }
        // A literal that is an operand can no longer become a pattern, so `{a = 1} + b` is
        // reported here, even where the caller allows a cover.
        if (left.cover_init)
            report_cover_init(left);
        const TokenType op = cur();
        next();
        // `**` groups to the right by letting its right side take another `**` of the same
        // strength. The others ask for one level more, so in `a - b - c` the inner call stops at
        // the second `-` and the loop joins it to `a - b`.
        if (op == TokenType::star2)
            binary(precedence, false);
        else
            binary(precedence + 1, false);
        left = Expr{Expr::Kind::other, false, false, false, left.start, state_.prev_end, {}};
        left_op = op;
    }
}

// `??` mixes with `||` and `&&` only in parentheses, and the base of `**`
// cannot be a unary expression.
void Parser::check_operator_mix(TokenType op, TokenType left_op, const Expr& left, int min_precedence)
{
    // Only records errors and changes nothing else, so the operator is still consumed by the
    // caller. It must run while that operator is the current token, since the error is placed
    // there.
    const bool logical = op == TokenType::bar2 || op == TokenType::amp2;
    // Only `??` reads its right operand from this precedence up.
    constexpr int right_of_coalesce = 2;
    if ((op == TokenType::question2 && (left_op == TokenType::bar2 || left_op == TokenType::amp2)) ||
        (logical && (left_op == TokenType::question2 || min_precedence == right_of_coalesce)))
        error("`??` cannot be mixed with `||` or `&&` without parentheses", tok().start, tok().end);
    // `left_op` being `eof` means that `left` came straight from unary(), and `unary_at_` is where
    // the last prefix operator began. `-a ** b` matches both; `(-a) ** b` is excused by its
    // parentheses, and in `-a * b ** c` the base is `b`, which starts elsewhere.
    if (op == TokenType::star2 && left_op == TokenType::eof && !left.parenthesized && left.start == unary_at_)
        error("a unary expression cannot be the base of `**`: add parentheses", left.start, left.end);
}

Expr Parser::unary(bool allow_cover)
{
    const Token t = tok();
    switch (t.type) {
    case TokenType::plus:
    case TokenType::minus:
    case TokenType::tilde:
    case TokenType::bang: {
        Nest nest(*this);
        next();
        unary(false);
        // Set after the operand is read, because a prefix operator inside it sets the same field.
        // In `-!a` the outer `-` must win, as the whole expression starts there.
        unary_at_ = t.start;
        return Expr{Expr::Kind::other, false, false, false, t.start, state_.prev_end, {}};
    }
    case TokenType::inc:
    case TokenType::dec: {
        Nest nest(*this);
        next();
        // `++` needs a name or a member after it; passing true to the check rules patterns out.
        const Expr e = unary(false);
        check_assignment_target(e, true);
        return Expr{Expr::Kind::other, false, false, false, t.start, state_.prev_end, {}};
    }
    case TokenType::lt: {
        Nest nest(*this);
        Expr arrow;
        std::optional<Refusal> as_arrow;
        // `<T>(x: T) => x` and `<T>(x)` begin alike, so the arrow is tried first. When that fails
        // the tokens are back at `<` and the reason is kept in `as_arrow`, in case the assertion
        // fails too.
        if (try_generic_arrow(arrow, false, t.start, &as_arrow))
            return arrow;
        try {
            next();
            type();
            expect(TokenType::gt, ">");
        } catch (const Refusal& as_assertion) {
            // Neither reads: the reading that got further says what is wrong.
            const auto place = [](const Refusal& r) {
                return r.finding.labels.empty() ? 0 : r.finding.labels[0].start;
            };
            // On a tie the assertion's own message is thrown. A refusal without labels counts as
            // position 0 and so loses to one that has a place.
            if (as_arrow && place(*as_arrow) > place(as_assertion))
                throw *as_arrow;
            throw;
        }
        // The assertion is erased and the operand's own Expr is returned, so `<T>x` can be
        // assigned to wherever `x` can.
        blank(t.start, state_.prev_end);
        return unary(allow_cover);
    }
    case TokenType::ident:
        switch (t.kw) {
        case Keyword::k_delete: {
            Nest nest(*this);
            next();
            // The operand's kind decides: `delete x` is an error only in strict code, and
            // parentheses do not change that, since `(x)` is still of kind `ident`.
            const Expr e = unary(false);
            if (e.kind == Expr::Kind::ident)
                strict_error("`delete` of a plain name is not allowed in strict code", e.start, e.end);
            // call_tail() leaves here the private name that the last step of a chain ended in, or
            // 0 for both. So `delete a.#x` is an error and `delete a.#x.y` is not. A 0 fails the
            // comparison with `e.start`, as the operand comes after the word `delete`.
            const std::uint32_t tail_at = state_.private_tail_at, tail_end = state_.private_tail_end;
            if ((e.kind == Expr::Kind::member || e.kind == Expr::Kind::optional_member) && tail_at >= e.start)
                error("`" + std::string(s_.source().substr(tail_at, tail_end - tail_at)) + "` cannot be deleted",
                      tail_at, tail_end);
            unary_at_ = t.start;
            return Expr{Expr::Kind::other, false, false, false, t.start, state_.prev_end, {}};
        }
        case Keyword::k_void:
        case Keyword::k_typeof: {
            Nest nest(*this);
            next();
            unary(false);
            unary_at_ = t.start;
            return Expr{Expr::Kind::other, false, false, false, t.start, state_.prev_end, {}};
        }
        case Keyword::k_await: {
            const Token after = peek();
            if (await_is_keyword()) {
                // In a script read as "detect", `await` alone is still a name.
                if (!in_async() && !starts_expression(after) && kind_ != ScriptKind::module)
                    break;
                // An async function decides for itself, wherever it stands.
                if (functions_.back().in_params)
                    error("`await` is not allowed in parameters", t.start, t.end);
                else if (functions_.back().static_block)
                    error("`await` is not allowed in a class static block", t.start, t.end);
                else if (!in_async() && functions_.size() == 1)
                    script_error("top-level `await` needs a module", t.start, t.end);
                else if (!in_async())
                    error("`await` can only be used inside an `async` function", t.start, t.end);
            } else if (after.newline_before || !only_starts_operand(after)) {
                // Here `await` is no keyword, and the next token is on another line or could go on
                // from a name, as in `await + 1` or `await(x)`. Leaving the switch lets postfix()
                // read it as a plain name.
                break;
            } else if (functions_.size() == 1 && !state_.in_class_field) {
                // `await x` at the top of a script, where `await` can only be a name.
                script_error("top-level `await` needs a module", t.start, t.end);
            } else {
                error("`await` can only be used inside an `async` function", t.start, t.end);
            }
            // Reached after a reported misuse as well: the operand is still read, so parsing can
            // go on behind it.
            Nest nest(*this);
            next();
            unary(false);
            return Expr{Expr::Kind::other, false, false, false, t.start, state_.prev_end, {}};
        }
        default:
            break;
        }
        break;
    default:
        break;
    }
    return postfix(allow_cover);
}

Expr Parser::postfix(bool allow_cover)
{
    Expr e = left_hand_side(allow_cover);
    // A `++` on the next line belongs to what follows it: `a`, line break, `++b` are two
    // statements.
    if ((at(TokenType::inc) || at(TokenType::dec)) && !tok().newline_before) {
        check_assignment_target(e, true);
        next();
        return Expr{Expr::Kind::other, false, false, false, e.start, state_.prev_end, {}};
    }
    return e;
}

Expr Parser::left_hand_side(bool allow_cover)
{
    return call_tail(primary(allow_cover), true);
}

// Applies members, calls, tagged templates, `!` and type arguments to `e`, one per turn of the
// loop, until a token fits none. With `allow_calls` false it reads the callee of `new`, so it
// stops at the first `(` and leaves those arguments to the `new`.
Expr Parser::call_tail(Expr e, bool allow_calls)
{
    // Parentheses end an optional chain: `(a?.b).c` is a plain member access.
    bool optional_chain = e.kind == Expr::Kind::optional_member && !e.parenthesized;
    while (true) {
        // Both are reset for each step. A token with equal start and end means that this step had
        // no private name.
        Token private_name{};
        bool non_null = false;
        switch (cur()) {
        case TokenType::dot:
            next();
            if (!at(TokenType::ident) && !at(TokenType::private_name))
                expect(TokenType::ident, "a property name");
            if (at(TokenType::private_name))
                private_name = tok();
            next();
            e.kind = optional_chain ? Expr::Kind::optional_member : Expr::Kind::member;
            break;
        case TokenType::question_dot:
            if (!allow_calls)
                refuse("an optional chain cannot follow `new`", tok().start, tok().end);
            // Stays set for the rest of the chain, so in `a?.b.c` the plain `.c` also yields
            // `optional_member`, and assigning to the whole is refused.
            optional_chain = true;
            next();
            if (at(TokenType::lparen)) {
                arguments();
            } else if (at(TokenType::lbracket)) {
                next();
                expression();
                expect(TokenType::rbracket, "]");
            } else if (at(TokenType::lt)) {
                // Type arguments directly after `?.` can only introduce a call, as in `a?.<T>(x)`,
                // so failing to read them is an error here and not a comparison.
                if (!try_type_arguments())
                    unexpected();
                arguments();
            } else if (at(TokenType::ident) || at(TokenType::private_name)) {
                if (at(TokenType::private_name))
                    private_name = tok();
                next();
            } else {
                unexpected();
            }
            e.kind = Expr::Kind::optional_member;
            break;
        case TokenType::lbracket: {
            next();
            // Inside brackets an `in` is an operator whatever surrounds them, so the flag is
            // lifted for the index and put back after it.
            const bool saved = state_.no_in;
            state_.no_in = false;
            expression();
            state_.no_in = saved;
            expect(TokenType::rbracket, "]");
            e.kind = optional_chain ? Expr::Kind::optional_member : Expr::Kind::member;
            break;
        }
        case TokenType::lparen:
            if (!allow_calls)
                return e;
            arguments();
            e.kind = optional_chain ? Expr::Kind::optional_member : Expr::Kind::call;
            break;
        case TokenType::template_full:
        case TokenType::template_head:
            if (optional_chain)
                refuse("a tagged template cannot be part of an optional chain", tok().start, tok().end);
            template_literal(true);
            e.kind = Expr::Kind::other;
            break;
        case TokenType::bang:
            // On a new line `!` starts the next statement as a negation.
            if (tok().newline_before)
                return e;
            // Erased from the output while `e.kind` stays as it is, so `a.b! = 1` remains an
            // assignment to a member.
            blank(tok().start, tok().end);
            next();
            non_null = true;
            break;
        // Type arguments are blanked by try_type_arguments() and leave the kind unchanged; a call
        // after them is read by the next turn. If the `<` is a comparison, the tokens are where
        // they were and binary() takes it from there.
        case TokenType::lt:
            if (!try_type_arguments())
                return e;
            break;
        default:
            e.end = state_.prev_end;
            return e;
        }
        e.end = state_.prev_end;
        // After another step the parentheses no longer enclose the whole expression: `(a).b` is
        // not a parenthesized one.
        e.parenthesized = false;
        e.cover_init = false;
        if (non_null)
            continue;  // `a.#x!` still ends in the private name
        if (private_name.end > private_name.start) {
            use_private(private_name);
            if (optional_chain)
                error("a private name cannot be read in an optional chain", private_name.start, private_name.end);
        }
        // Written on each step that gets here, with zeros when there was no private name, so an
        // earlier `#x` in the chain is not mistaken for its end.
        state_.private_tail_at = private_name.start;
        state_.private_tail_end = private_name.end;
    }
}

// A quick look from "<" over the tokens alone: false when no type argument
// list can close there (a token no type holds outside brackets, or "<" nested
// past max_speculative_angles), so comparisons cost no speculative parse.
bool Parser::type_arguments_may_follow()
{
    // Works on the scanner alone and puts it back at the end, so nothing is recorded whatever the
    // answer. A true answer is only permission to try: the full parse may still refuse.
    const auto state = s_.save();
    // `angles` starts at 1 for the `<` already under the cursor. In `f<Map<K, V>>(x)` it goes to 2
    // at the inner `<` and back to 0 over the two closing ones. In `a < b && c > d` the `&&` ends
    // the search first.
    int angles = 1, brackets = 0;
    bool answer = false;
    while (true) {
        const Token& t = s_.next();
        switch (t.type) {
        case TokenType::lt:
            if (++angles > max_speculative_angles)
                goto done;
            continue;
        case TokenType::gt:
            if (--angles == 0) {
                // A `>` that closes the list while a bracket is still open cannot be its real end.
                answer = brackets == 0;
                goto done;
            }
            continue;
        case TokenType::lparen:
        case TokenType::lbracket:
        case TokenType::lbrace:
            ++brackets;
            continue;
        case TokenType::rparen:
        case TokenType::rbracket:
        case TokenType::rbrace:
            // A closing bracket that was not opened after the `<` ends the expression around it,
            // as in `(a < b)`.
            if (brackets-- == 0)
                goto done;
            continue;
        case TokenType::template_head:
            // The text after a template's first part cannot be scanned as ordinary tokens here, so
            // the search stops and lets the full parse decide.
            answer = true;
            goto done;  // left to the parse
        case TokenType::eof:
            goto done;
        case TokenType::semi:
        case TokenType::assign:
        case TokenType::plus:
        case TokenType::star2:
        case TokenType::slash:
        case TokenType::percent:
        case TokenType::eq2:
        case TokenType::ne:
        case TokenType::eq3:
        case TokenType::ne2:
        case TokenType::amp2:
        case TokenType::bar2:
        case TokenType::question2:
        case TokenType::inc:
        case TokenType::dec:
        case TokenType::bang:
        case TokenType::tilde:
        case TokenType::le:
        case TokenType::shl:
            // Inside brackets these tokens may be part of a type, as the `;` in `f<{a: X; b:
            // Y}>()`.
            if (brackets == 0)
                goto done;
            continue;
        default:
            continue;
        }
    }
done:
    s_.restore(state);
    return answer;
}

// At `<` after an expression: reads a type argument list, blanks it and returns true, or returns
// false with everything as it was, for the `<` to be read as a comparison. The list itself proves
// too little, so the token after `>` has the last word.
bool Parser::try_type_arguments()
{
    if (!type_arguments_may_follow())
        return false;
    const Snapshot saved = snapshot();
    const std::uint32_t start = tok().start;
    // Not part of a Snapshot, so it has to be counted down by hand on the ways out.
    // `state_.angles` below is in `state_` and is rolled back by restore() when the attempt fails.
    ++speculating_;
    try {
        next();
        // Cheap first look: what cannot start a type is a comparison.
        if (!(at(TokenType::ident) || at(TokenType::lparen) || at(TokenType::lbracket) || at(TokenType::lbrace) ||
              at(TokenType::string) || at(TokenType::number) || at(TokenType::minus) || at(TokenType::template_full) ||
              at(TokenType::template_head) || at(TokenType::lt) || at(TokenType::bigint) || at(TokenType::bar) ||
              at(TokenType::amp))) {
            --speculating_;
            restore(saved);
            return false;
        }
        ++state_.angles;
        while (true) {
            type();
            if (!eat(TokenType::comma))
                break;
        }
        --speculating_;
        --state_.angles;
        // The types were readable but the list does not close, so this was a comparison after all.
        if (!at(TokenType::gt)) {
            restore(saved);
            return false;
        }
        next();
    } catch (const Refusal&) {
        --speculating_;
        restore(saved);
        return false;
    }
    const Token& t = tok();
    bool ok;
    switch (t.type) {
    case TokenType::lparen:
    case TokenType::template_full:
    case TokenType::template_head:
        ok = true;
        break;
    case TokenType::lt:
    case TokenType::gt:
    case TokenType::plus:
    case TokenType::minus:
        ok = false;
        break;
    default:
        // Here the token after `>` is neither a call nor one of the signs above. `f<T>;`, `f<T> &&
        // x` and a line break after `>` keep the type arguments. In `a < b > c` the name `c`
        // starts an operand on the same line, so the whole is read as two comparisons.
        ok = t.newline_before || binary_precedence() >= 0 || !starts_expression(t);
    }
    if (!ok) {
        restore(saved);
        return false;
    }
    blank(start, state_.prev_end);
    return true;
}

// Tries an arrow function from the current token. On failure the parser stands where it did and
// `result` is untouched, since the exception comes before the assignment. `why`, when given,
// receives the refusal so that the caller can weigh it against another reading.
bool Parser::try_generic_arrow(Expr& result, bool is_async, std::uint32_t start, std::optional<Refusal>* why)
{
    const Snapshot saved = snapshot();
    try {
        result = arrow_function(start, is_async, false);
        return true;
    } catch (const Refusal& refusal) {
        restore(saved);
        if (why)
            *why = refusal;
        return false;
    }
}

namespace {
// Used to tell a division from a regular expression: after a token that ends an operand, `/`
// divides. Reserved words such as `return` or `typeof` expect an operand next, but `this`,
// `super`, `true`, `false` and `null` are operands themselves.
bool ends_expression(const Token& t)
{
    switch (t.type) {
    case TokenType::ident:
        return !(is_reserved(t.kw) && t.kw != Keyword::k_this && t.kw != Keyword::k_super && t.kw != Keyword::k_true &&
                 t.kw != Keyword::k_false && t.kw != Keyword::k_null);
    case TokenType::number:
    case TokenType::bigint:
    case TokenType::string:
    case TokenType::template_full:
    case TokenType::template_tail:
    case TokenType::regex:
    case TokenType::rparen:
    case TokenType::rbracket:
    case TokenType::rbrace:
    case TokenType::inc:
    case TokenType::dec:
    case TokenType::private_name:
        return true;
    default:
        return false;
    }
}
}  // namespace

// At "(": 1 when an arrow function's parameters start here, 2 when a ":"
// follows the matching ")" (a return type, or the else of a conditional), 0 otherwise.
int Parser::paren_lookahead()
{
    // Only the scanner moves, and it is put back at the end, so nothing has to be undone in the
    // parser. Running out of input leaves the answer at 0.
    const auto state = s_.save();
    // The brackets still open, innermost last. A `$` stands for the hole of a template, because
    // the `}` that closes it must resume the template's text and not be taken for an ordinary
    // brace.
    std::vector<char> open;
    open.push_back('(');
    Token last = tok();
    int answer = 0;
    while (true) {
        Token t = s_.next();
        // Without this a bracket inside a regular expression would upset the matching: in `(a =
        // /[)]/) => a` the first `)` is part of the pattern.
        if (t.type == TokenType::slash || t.type == TokenType::slash_assign) {
            if (!ends_expression(last)) {
                s_.rescan_regex();
                t = s_.token();
            }
        }
        if (t.type == TokenType::eof)
            break;
        if (t.type == TokenType::lparen || t.type == TokenType::lbracket || t.type == TokenType::lbrace) {
            // Deeper than the parser goes: no arrow parameters can be there.
            if (open.size() > max_nesting)
                break;
            open.push_back(t.type == TokenType::lparen ? '(' : t.type == TokenType::lbracket ? '[' : '{');
        } else if (t.type == TokenType::template_head) {
            open.push_back('$');
        } else if (t.type == TokenType::rparen || t.type == TokenType::rbracket) {
            // The kind of bracket is not compared; a mismatch is left for the real parse to
            // report.
            open.pop_back();
            if (open.empty()) {
                const Token after = s_.next();
                answer = after.type == TokenType::arrow ? 1 : after.type == TokenType::colon ? 2 : 0;
                break;
            }
        } else if (t.type == TokenType::rbrace) {
            if (!open.empty() && open.back() == '$') {
                // After the hole the template either ends, which removes the `$`, or opens another
                // hole, which keeps it for the next `}`.
                s_.rescan_template_continuation();
                t = s_.token();
                if (t.type == TokenType::template_tail)
                    open.pop_back();
            } else if (!open.empty()) {
                open.pop_back();
            }
            if (open.empty())
                break;
        }
        // `t` may have been rescanned above, so the next slash is judged by the whole regular
        // expression or template part and not by its first character.
        last = t;
    }
    s_.restore(state);
    return answer;
}

// At `(`: returns an arrow function or a parenthesized expression. For `async (` that is no arrow
// it consumes nothing and returns the name `async`, whose kind `ident` tells primary() that the
// arguments are still to be read.
Expr Parser::parenthesized_or_arrow(bool is_async, std::uint32_t start)
{
    const int look = paren_lookahead();
    if (look == 1)
        return arrow_function(start, is_async, false);
    if (look == 2) {
        // In `a ? (b) : c => d` the ":" is the conditional's unless an arrow
        // with a return type leaves a ":" for it after its body.
        const Snapshot saved = snapshot();
        const bool in_true_branch = state_.in_conditional_true;
        try {
            Expr arrow = arrow_function(start, is_async, false);
            // For `a ? (b) : c => d` the arrow reading takes `(b): c => d` whole and finds no `:`
            // behind it, so it is undone and `(b)` becomes the true branch. In `a ? (b): c => d :
            // e` a `:` is left, so the arrow stands.
            if (!in_true_branch || at(TokenType::colon))
                return arrow;
        } catch (const Refusal&) {
        }
        restore(saved);
    }
    if (is_async)  // a call of a function named async
        return Expr{Expr::Kind::ident, false, false, false, start, state_.prev_end, "async"};
    next();
    const bool saved = state_.no_in;
    state_.no_in = false;
    Expr e = expression();
    state_.no_in = saved;
    expect(TokenType::rparen, ")");
    // The kind is kept, so `(a)` can still be assigned to, while the flag stops `({a})` and
    // `([a])` from serving as patterns. The range is widened to take in both parentheses.
    e.parenthesized = true;
    e.cover_init = false;  // reported inside already
    e.start = start;
    e.end = state_.prev_end;
    return e;
}

// Reads parameters, an optional return type, `=>` and the body. The current token must be the
// parameter's name when `single_param` is set, otherwise `(` or `<`; `start` lies earlier when
// `async` was consumed. It may be a mere trial: callers that are not sure take a snapshot first
// and catch the Refusal.
Expr Parser::arrow_function(std::uint32_t start, bool is_async, bool single_param)
{
    const Function& outer = functions_.back();
    Function f;
    f.is_async = is_async;
    f.arrow = true;
    // An arrow has no `super` of its own and takes the permission from the function around it.
    // These reads must come before the push_back below, which may move the elements that `outer`
    // refers into.
    f.super_property = outer.super_property;
    f.super_call = outer.super_call;
    f.new_target = outer.new_target || functions_.size() > 1;
    functions_.push_back(f);
    // Opened before the parameters are read, so they are declared in the arrow's own scope and go
    // away with it.
    push_scope(true);
    if (single_param) {
        const Token name = tok();
        check_binding_name(name, Bind::param);
        declare(text(name), Bind::param, name.start, name.end);
        next();
    } else {
        if (at(TokenType::lt)) {
            const std::uint32_t tp = tok().start;
            type_parameters();
            blank(tp, state_.prev_end);
        }
        parameters(false, nullptr, true);
        if (at(TokenType::colon)) {
            const std::uint32_t params_end = state_.prev_end;
            const std::uint32_t colon = tok().start;
            next();
            return_type(true);
            blank(colon, state_.prev_end);
            // A line break left between ")" and "=>" would end the statement there.
            if (at(TokenType::arrow) && !tok().newline_before &&
                s_.source().substr(params_end, tok().start - params_end).find_first_of("\n\r") !=
                    std::string_view::npos) {
                // For a return type spread over lines, as in `(x): {` with its `}` further down,
                // the arrow is written again directly behind `)` and the one in its old place is
                // blanked, so no line break comes before it in the output.
                insert(params_end, " =>");
                blank(tok().start, tok().end);
            }
        }
    }
    if (!at(TokenType::arrow))
        expect(TokenType::arrow, "=>");
    // In the source itself a line break before `=>` is refused. During a trial this makes the
    // arrow reading fail, and the caller goes on with its other one.
    if (tok().newline_before)
        refuse("a line break cannot come before `=>`", tok().start, tok().end);
    next();
    if (at(TokenType::lbrace)) {
        // Inside braces `in` is free again. A body without braces belongs to the surrounding
        // expression, so the assignment() below keeps the caller's `no_in`.
        const bool saved = state_.no_in;
        state_.no_in = false;
        function_body(functions_.back(), nullptr, false);
        state_.no_in = saved;
    } else {
        assignment();
    }
    // Not reached when a Refusal is thrown above; then restore() removes the scope and the
    // function entry.
    pop_scope();
    functions_.pop_back();
    return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
}

// At `async` before `of`: whether `async of => ...` follows, not `for (async of x)`.
bool Parser::of_starts_arrow()
{
    const auto state = s_.save();
    s_.next();
    const bool arrow = s_.next().type == TokenType::arrow;
    s_.restore(state);
    return arrow;
}

// The current token must be `function`; for an async one the caller has consumed `async` and
// `start` points at it. The name is checked but not declared here.
Expr Parser::function_expression(std::uint32_t start, bool is_async)
{
    next();  // function
    const bool generator = eat(TokenType::star);
    if (at(TokenType::ident) && !at(TokenType::lparen)) {
        const Token name = tok();
        if (name.kw == Keyword::k_yield && generator)
            error("`yield` cannot name a generator", name.start, name.end);
        else if (name.kw == Keyword::k_await && is_async)
            error("`await` cannot name an async function", name.start, name.end);
        else
            check_binding_name(name, Bind::var);
        next();
    }
    bool has_body = false;
    function_rest(start, {.is_async = is_async, .generator = generator}, &has_body);
    // A signature without a body is no expression, so the missing `{` is demanded here.
    if (!has_body)
        expect(TokenType::lbrace, "{");
    return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
}

// Reads one operand without what may follow it; call_tail() adds members and calls. It either
// consumes the operand or ends in unexpected().
Expr Parser::primary(bool allow_cover)
{
    const Token t = tok();
    const std::uint32_t start = t.start;
    // Takes the end from `state_.prev_end` at the moment of the call, so it must be called after
    // the operand's last token is consumed.
    auto other = [&] { return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}}; };
    switch (t.type) {
    case TokenType::ident:
        switch (t.kw) {
        case Keyword::k_this:
            next();
            return other();
        case Keyword::k_null:
        case Keyword::k_true:
        case Keyword::k_false:
            next();
            return other();
        case Keyword::k_function:
            return function_expression(start, false);
        case Keyword::k_class:
            return class_tail(start, {});
        case Keyword::k_async: {
            const Token after = peek();
            // `async` followed by a line break is an ordinary name, as it is when none of the
            // forms below fits; both fall through to the name handling at the end of this case.
            if (!after.newline_before) {
                if (after.kw == Keyword::k_function) {
                    next();
                    return function_expression(start, true);
                }
                if (after.type == TokenType::lparen) {
                    next();
                    Expr e = parenthesized_or_arrow(true, start);
                    if (e.kind != Expr::Kind::ident)
                        return e;
                    // The usual path for names is not taken here, so the use of `async` as a
                    // function's name has to be recorded by hand.
                    reference("async");
                    return e;  // the call's arguments follow
                }
                if (after.type == TokenType::lt) {
                    next();
                    Expr arrow;
                    if (try_generic_arrow(arrow, true, start))
                        return arrow;
                    unexpected();
                }
                if (after.type == TokenType::ident && !is_reserved(after.kw) &&
                    !(after.kw == Keyword::k_of && !of_starts_arrow())) {
                    next();
                    return arrow_function(start, true, true);
                }
            }
            break;
        }
        case Keyword::k_new: {
            next();
            if (eat(TokenType::dot)) {
                expect_word(Keyword::k_target, "target");
                if (!functions_.back().new_target && !state_.in_class_field)
                    error("`new.target` is only allowed in functions", start, state_.prev_end);
                return other();
            }
            if (at_kw(Keyword::k_import))
                refuse("`import(...)` cannot be called with `new`", tok().start, tok().end);
            Expr callee = at_kw(Keyword::k_new) ? primary(false) : primary(false);
            // Run only to move past the callee; its result is not needed. In `new a.b(c).d` it
            // stops at `(`, the arguments go to the `new`, and `.d` is read by the caller's own
            // call_tail() on the finished object.
            call_tail(callee, false);
            if (at(TokenType::lparen))
                arguments();
            return other();
        }
        case Keyword::k_super: {
            next();
            // Looks at what follows `super` without consuming it, since call_tail() reads the call
            // or member. Standing alone, `super` is refused.
            if (at(TokenType::lparen)) {
                if (!functions_.back().super_call)
                    error("`super()` is only allowed in the constructor of a derived class", start, state_.prev_end);
            } else if (at(TokenType::dot) || at(TokenType::lbracket)) {
                if (!functions_.back().super_property && !state_.in_class_field)
                    error("`super` is only allowed in methods", start, state_.prev_end);
            } else {
                expect(TokenType::lparen, "(");
            }
            return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
        }
        case Keyword::k_import: {
            next();
            if (eat(TokenType::dot)) {
                expect_word(Keyword::k_meta, "meta");
                if (kind_ == ScriptKind::classic)
                    error("`import.meta` is only allowed in modules", start, state_.prev_end);
                return other();
            }
            if (!at(TokenType::lparen))
                expect(TokenType::lparen, "(");
            arguments();
            return other();
        }
        default:
            break;
        }
        if (is_reserved(t.kw))
            unexpected();
        // The character test is a cheap filter: the scanner looks a whole token ahead only when an
        // `=` may follow, as in `x => x`.
        if (next_char_may_be('=') && peek().type == TokenType::arrow)
            return arrow_function(start, false, true);
        check_reference_name(t);
        check_arguments(t);
        next();
        if (!enum_member_reference(t))
            reference(text(t));
        return Expr{Expr::Kind::ident, false, false, false, start, state_.prev_end, text(t)};
    case TokenType::number:
    case TokenType::string:
        if (t.legacy_octal && t.type == TokenType::number) {
            strict_error("legacy octal literals are not allowed in strict code", t.start, t.end);
        } else if (t.legacy_octal) {
            // The error points into the string, at the backslash of the offending escape, and
            // covers two characters: for `'a\07'` the backslash and the 0.
            const auto at = t.start + static_cast<std::uint32_t>(legacy_escape_at(text(t)));
            strict_error("legacy octal escapes are not allowed in strict code", at, at + 2);
        }
        next();
        return other();
    case TokenType::bigint:
        next();
        return other();
    case TokenType::template_full:
    case TokenType::template_head:
        template_literal(false);
        return other();
    case TokenType::lparen:
        return parenthesized_or_arrow(false, start);
    case TokenType::lbracket:
        return array_literal();
    case TokenType::lbrace:
        return object_literal();
    case TokenType::slash:
    case TokenType::slash_assign:
        // The scanner delivered a division sign. As an operand is due here, it is told to read the
        // token again as a regular expression.
        s_.rescan_regex();
        next();
        return other();
    case TokenType::private_name:
        use_private(t);
        next();
        // As an operand a private name serves the test `#x in obj`. The `in` is left in place for
        // binary(), which takes it as the operator.
        if (!at_kw(Keyword::k_in))
            expect(TokenType::ident, "in");
        return other();
    case TokenType::at:
        decorators();
        return class_tail(start, {});
    default:
        break;
    }
    (void)allow_cover;
    unexpected();
}

// An earlier member named inside an enum initializer reads as `E.member`.
bool Parser::enum_member_reference(const Token& t)
{
    // Null outside enum initializers, where a name needs no such treatment.
    if (!state_.enum_members)
        return false;
    for (std::string_view member : *state_.enum_members) {
        if (member == text(t)) {
            Text qualified = new_text();
            qualified.name(enum_name_, enum_name_at_).add(".");
            // In `enum E { A = 1, B = A }` the text `E.` goes in before the second `A`. The true
            // result tells the caller that the name is dealt with and must not be recorded as a
            // reference to a variable.
            insert(t.start, qualified);
            return true;
        }
    }
    return false;
}

void Parser::template_literal(bool tagged)
{
    if (!tagged)
        check_template_escapes(tok());
    if (at(TokenType::template_full)) {
        next();
        return;
    }
    next();
    template_continuation(false, !tagged);
}

// A tagged template may hold any escape; others no octal one, nor `\8` or `\9`,
// nor a \x or \u without its digits.
void Parser::check_template_escapes(const Token& part)
{
    // The scanner has already flagged parts with a doubtful escape, so the others are not walked
    // through again.
    if (!part.legacy_octal && !part.bad_escape)
        return;
    const std::string_view source = s_.source();
    for (std::uint32_t at = part.start; at + 1 < part.end; ++at) {
        if (source[at] != '\\')
            continue;
        const char e = source[at + 1];
        const bool digit_after = at + 2 < part.end && source[at + 2] >= '0' && source[at + 2] <= '9';
        // `\0` alone is the NUL character and allowed; followed by a digit, as in `\01`, it would
        // be an octal escape.
        if ((e >= '1' && e <= '9') || (e == '0' && digit_after)) {
            error("legacy octal escapes are not allowed in template literals", at, at + 2);
            return;
        }
        if (const auto fault = escape_fault(source, at + 1)) {
            const auto place = static_cast<std::uint32_t>(fault->at);
            error(std::string(fault->message), place, place + 1);
            return;
        }
        // Without this step the second backslash of `\\1` would be taken as the start of an escape
        // `\1`.
        ++at;  // the escaped character
    }
}

// Consumes everything from `(` to `)`. A trailing comma is fine: after `f(a,` the loop sees `)`
// and ends. `no_in` is lifted inside, as the parentheses shield an `in` from an enclosing `for`
// head.
void Parser::arguments()
{
    expect(TokenType::lparen, "(");
    const bool saved = state_.no_in;
    state_.no_in = false;
    while (!at(TokenType::rparen)) {
        eat(TokenType::ellipsis);
        assignment();
        if (!at(TokenType::rparen))
            expect(TokenType::comma, ",");
    }
    state_.no_in = saved;
    next();
}

namespace {
bool valid_pattern_element(const Expr& e)
{
    // The last case is an assignment, that is, an element with a default value. Names and members
    // may be parenthesized, as in `[(a)] = b`; nested patterns may not.
    return e.kind == Expr::Kind::ident || e.kind == Expr::Kind::member ||
           ((e.kind == Expr::Kind::object || e.kind == Expr::Kind::array) && e.pattern_ok && !e.parenthesized) ||
           (e.kind == Expr::Kind::other && e.pattern_ok && !e.parenthesized);
}
}  // namespace

// Reads the elements as expressions and gathers on the way whether the whole could be a pattern.
// Whether it is one shows only at a later `=`, so faults that depend on it are recorded and not
// reported here.
Expr Parser::array_literal()
{
    const std::uint32_t start = tok().start;
    next();
    const bool saved = state_.no_in;
    state_.no_in = false;
    bool pattern_ok = true, cover = false;
    while (!at(TokenType::rbracket)) {
        // A comma with no element before it is a hole, as in `[, a]`, allowed in literals and
        // patterns alike.
        if (eat(TokenType::comma))
            continue;
        const bool rest = eat(TokenType::ellipsis);
        const std::size_t faults = literal_faults_.size();
        const Expr e = assignment(true);
        // An element of another kind, such as `{...}.x` or a call, holds literals that can no
        // longer become patterns, so their faults are settled at once. For a bare literal they
        // wait for the outcome of this array.
        if (e.kind != Expr::Kind::object && e.kind != Expr::Kind::array)
            settle_literal_faults(faults);
        note_strict_target(e);
        // The last part rules out a rest element with a default: `[...a = 1]` is a legal value but
        // no pattern.
        pattern_ok = pattern_ok && valid_pattern_element(e) && !(rest && e.pattern_ok && e.kind == Expr::Kind::other);
        cover = cover || e.cover_init;
        if (!at(TokenType::rbracket)) {
            // The comma is enough: `[...a, b]` and `[...a,]` are both fine as values and wrong as
            // patterns.
            if (rest && at(TokenType::comma))
                literal_faults_.push_back({tok().start, tok().end, LiteralFault::Kind::rest_not_last});
            expect(TokenType::comma, ",");
        }
    }
    next();
    state_.no_in = saved;
    return Expr{Expr::Kind::array, pattern_ok, cover, false, start, state_.prev_end, {}};
}

void Parser::property_name(bool allow_private)
{
    switch (cur()) {
    case TokenType::ident:
    case TokenType::string:
    case TokenType::number:
    case TokenType::bigint:
        // The keyword is not looked at, so reserved words serve as keys: `{if: 1}`.
        next();
        return;
    case TokenType::private_name:
        if (!allow_private)
            unexpected();
        next();
        return;
    case TokenType::lbracket: {
        next();
        const bool saved = state_.no_in;
        state_.no_in = false;
        assignment();
        state_.no_in = saved;
        expect(TokenType::rbracket, "]");
        return;
    }
    default:
        unexpected();
    }
}

namespace {
// A property key that is `__proto__`, escapes read as what they spell.
bool names_proto(const Token& key, std::string_view text)
{
    // Cuts off the quotes, so `"__proto__"` and `__proto__` count as the same key. A computed key
    // begins with `[` and is turned away by the second test, whatever it evaluates to.
    if (key.type == TokenType::string)
        text = text.substr(1, text.size() - 2);
    else if (key.type != TokenType::ident)
        return false;
    if (text.find('\\') == std::string_view::npos)
        return text == "__proto__";
    return ascii_spelling(text) == "__proto__";
}
}  // namespace

// Like array_literal(), reads a value that may yet prove to be a pattern. `pattern_ok` says
// whether it could be one, and `cover` that it must be, because a shorthand has an initializer.
Expr Parser::object_literal()
{
    const std::uint32_t start = tok().start;
    next();
    const bool saved = state_.no_in;
    state_.no_in = false;
    bool pattern_ok = true, cover = false, proto = false;
    // After `get`, `set` or `async` these tokens show that the word is the key itself, as in
    // `{get: 1}`, `{async}` or `{set() {}}`. Before anything else it modifies the member that
    // follows.
    auto is_name_follow = [](const Token& t) {
        return t.type == TokenType::comma || t.type == TokenType::colon || t.type == TokenType::lparen ||
               t.type == TokenType::rbrace || t.type == TokenType::assign || t.type == TokenType::lt ||
               t.type == TokenType::question;
    };
    while (!at(TokenType::rbrace)) {
        const std::uint32_t member_start = tok().start;
        if (eat(TokenType::ellipsis)) {
            const Expr e = assignment(true);
            // Narrower than for arrays: in an object pattern only a name or a member can follow
            // `...`, not a nested pattern.
            pattern_ok = pattern_ok && (e.kind == Expr::Kind::ident || e.kind == Expr::Kind::member);
            if (at(TokenType::comma))
                literal_faults_.push_back({tok().start, tok().end, LiteralFault::Kind::rest_not_last});
            cover = cover || e.cover_init;
        } else {
            bool is_async = false, generator = false, accessor = false;
            Keyword accessor_kind = Keyword::none;
            if (at_kw(Keyword::k_async)) {
                const Token after = peek();
                if (!is_name_follow(after) && !after.newline_before) {
                    is_async = true;
                    next();
                }
            }
            if (eat(TokenType::star))
                generator = true;
            if (!is_async && !generator && (at_kw(Keyword::k_get) || at_kw(Keyword::k_set)) &&
                !is_name_follow(peek())) {
                accessor = true;
                accessor_kind = tok().kw;
                next();
            }
            // Kept before property_name() moves on, since the checks below need the key's text and
            // place. For a computed key it is just the `[`.
            const Token key = tok();
            property_name(false);
            if (at(TokenType::question)) {
                error("a member of an object literal cannot be optional", tok().start, tok().end);
                blank(tok().start, tok().end);
                next();
            }
            if (at(TokenType::lparen) || at(TokenType::lt)) {
                bool has_body = false;
                // Set for plain methods too, then to Keyword::none, so that nothing is left over
                // from an accessor read earlier.
                accessor_ = accessor_kind;
                accessor_name_ = key;
                function_rest(member_start, {.is_async = is_async, .generator = generator, .method = true}, &has_body);
                if (!has_body)
                    expect(TokenType::lbrace, "{");
                pattern_ok = false;
            } else if (is_async || generator || accessor) {
                expect(TokenType::lparen, "(");
            } else if (eat(TokenType::colon)) {
                // Only the form `key: value` counts towards a repeated `__proto__`; methods and
                // shorthands of that name do not come through here. The first one sets the flag,
                // and each later one is recorded at its key.
                if (names_proto(key, text(key))) {
                    if (proto)
                        literal_faults_.push_back({key.start, key.end, LiteralFault::Kind::repeated_proto});
                    proto = true;
                }
                const std::size_t faults = literal_faults_.size();
                const Expr e = assignment(true);
                if (e.kind != Expr::Kind::object && e.kind != Expr::Kind::array)
                    settle_literal_faults(faults);
                note_strict_target(e);
                pattern_ok = pattern_ok && valid_pattern_element(e);
                cover = cover || e.cover_init;
            } else {
                // A shorthand is key and variable in one, so it must be usable as a name: `{if}`
                // and `{"a"}` are refused, though both could stand before a colon.
                if (key.type != TokenType::ident || is_reserved(key.kw))
                    unexpected();
                check_reference_name(key);
                check_arguments(key);
                note_strict_target(Expr{Expr::Kind::ident, false, false, false, key.start, key.end, text(key)});
                reference(text(key));
                if (!namespaces_.empty())
                    shorthand_at_.insert(key.start);
                if (at(TokenType::assign)) {
                    // `{a = 1}` makes sense only as a pattern. The flag travels outward with the
                    // Expr until an `=` makes it legal or report_cover_init() looks up the place
                    // noted here.
                    cover = true;
                    cover_at_.push_back(tok().start);
                    next();
                    assignment();
                }
            }
        }
        if (!at(TokenType::rbrace))
            expect(TokenType::comma, ",");
    }
    next();
    state_.no_in = saved;
    return Expr{Expr::Kind::object, pattern_ok, cover, false, start, state_.prev_end, {}};
}

// Reads any number of decorators and stops at the first token that is not `@`. Each is either
// `@(expression)` or a dotted name with optional type arguments and call, such as `@a.b<T>(x)`.
void Parser::decorators()
{
    while (at(TokenType::at)) {
        next();
        if (at(TokenType::lparen)) {
            next();
            expression();
            expect(TokenType::rparen, ")");
        } else {
            const Token name = tok();
            if (name.type != TokenType::ident)
                unexpected();
            next();
            // Only the first name refers to a variable; those after the dots are properties, so
            // they are merely stepped over.
            reference(text(name));
            while (eat(TokenType::dot)) {
                if (!at(TokenType::ident) && !at(TokenType::private_name))
                    unexpected();
                next();
            }
            if (at(TokenType::lt))
                try_type_arguments();
            if (at(TokenType::lparen))
                arguments();
        }
    }
}

}  // namespace tavelin::ts::detail

// Types: read only to be blanked, so nothing here records bindings.
#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {

// Does nothing when no colon stands here, so it can be tried wherever an annotation is optional.
// Otherwise the blanked range runs from the colon to where the type's last token ended.
void Parser::type_annotation_blank()
{
    if (!at(TokenType::colon))
        return;
    // The colon opens the range to blank, so its offset is kept before next() moves past it.
    const std::uint32_t start = tok().start;
    next();
    type();
    blank(start, state_.prev_end);
}

void Parser::type()
{
    type_allowing(true);
}

// The extends clause of a conditional type, where `extends` starts no second one.
void Parser::type_no_conditional()
{
    type_allowing(false);
}

namespace {

// Words that read as a plain type name, as any other name does.
bool plain_type_word(Keyword k)
{
    // Words such as `keyof`, `typeof` or `infer` answer false because they may open a longer type
    // and need the full grammar. A false for a word that is a plain name after all costs only the
    // slower path.
    return k == Keyword::none || k == Keyword::k_undefined || k == Keyword::k_void || k == Keyword::k_null ||
           k == Keyword::k_true || k == Keyword::k_false;
}

// Characters that end a type after a name: no `.`, `<`, `[`, `|`, `&` or
// `extends` can continue it.
bool ends_type(char c)
{
    // A character that could continue a type must stay out of this list, or type_allowing would
    // stop too early. One that is merely absent sends the name down the full grammar, which reads
    // it just the same.
    switch (c) {
    case ';':
    case ',':
    case ')':
    case '>':
    case '=':
    case '}':
    case ']':
    case '{':
    case '?':
    case ':':
        return true;
    default:
        return false;
    }
}

}  // namespace

// Tries a lone name first, then a function type, then a union that may prove to be the left side
// of a conditional type. `conditional` says whether an `extends` after that union may be taken
// here or is left to the caller.
void Parser::type_allowing(bool conditional)
{
    Nest nest(*this);
    // Most types are one name: read without the walk down the type grammar.
    if (at(TokenType::ident) && plain_type_word(tok().kw) && ends_type(char_after_token())) {
        next();
        return;
    }
    // Tested before the union because `(` opens both `(a: T) => U` and `(A | B)`. It returns
    // without looking for `extends`: in `() => A extends B ? C : D` the return type has already
    // taken the conditional.
    if (at_function_type()) {
        function_type();
        return;
    }
    // type_operator reads this flag to decide what an `extends` after `infer U` belongs to. Nested
    // types set it for their own extent, so the old value has to be put back for the enclosing
    // one.
    const bool saved = state_.no_conditional_type;
    state_.no_conditional_type = !conditional;
    union_type();
    // For `A extends B ? C : D`, A has been read by now and B is read with conditionals off, which
    // leaves the `?` for this level. Both branches are full types, so chains nest in the last one.
    // An `extends` on a new line does not continue the type.
    if (conditional && at_kw(Keyword::k_extends) && !tok().newline_before) {
        next();
        type_no_conditional();
        expect(TokenType::question, "?");
        type();
        expect(TokenType::colon, ":");
        type();
    }
    state_.no_conditional_type = saved;
}

void Parser::union_type()
{
    // The separator may also come first, as in `| A | B`. Members are intersections, so `&` binds
    // tighter: `A | B & C` is A or `B & C`.
    eat(TokenType::bar);
    intersection_type();
    while (eat(TokenType::bar))
        intersection_type();
}

void Parser::intersection_type()
{
    eat(TokenType::amp);
    type_operator();
    while (eat(TokenType::amp))
        type_operator();
}

void Parser::type_operator()
{
    // These words are operators only when an operand follows. Before a token that ends or joins a
    // type, as in `keyof;` or `readonly | A`, the word is itself a type name and falls through to
    // postfix_type.
    if ((at_kw(Keyword::k_keyof) || at_kw(Keyword::k_unique) || at_kw(Keyword::k_readonly))) {
        const Token after = peek();
        if (after.type != TokenType::comma && after.type != TokenType::rparen && after.type != TokenType::rbracket &&
            after.type != TokenType::gt && after.type != TokenType::semi && after.type != TokenType::bar &&
            after.type != TokenType::amp && after.type != TokenType::assign && after.type != TokenType::rbrace &&
            after.type != TokenType::colon && after.type != TokenType::question && after.type != TokenType::dot &&
            after.type != TokenType::eof) {
            // This recursion does not pass through type_allowing, so each operator in a chain like
            // `keyof readonly T[]` takes a Nest of its own.
            Nest nest(*this);
            next();
            type_operator();
            return;
        }
    }
    if (at_kw(Keyword::k_infer)) {
        const Token after = peek();
        if (after.type == TokenType::ident) {
            next();
            next();
            // In `T extends infer U extends string ? A : B` the flag is set, so `string` is U's
            // constraint and the `?` is left for the outer conditional. In `(infer U extends
            // string ? A : B)` the flag is clear and a `?` follows, so the reading is undone back
            // to `extends` and type_allowing takes the conditional.
            if (at_kw(Keyword::k_extends)) {
                // A constraint, unless it reads as the extends of a conditional type.
                const Snapshot saved = snapshot();
                next();
                type_no_conditional();
                if (!state_.no_conditional_type && at(TokenType::question))
                    restore(saved);
            }
            return;
        }
    }
    postfix_type();
}

void Parser::postfix_type()
{
    primary_type();
    // Each round takes one suffix, `[]` for an array or `[K]` for an indexed access, so `T[K][]`
    // takes two. A `[` on a new line is not a suffix: in an object type without separators it
    // begins the next member.
    while (at(TokenType::lbracket) && !tok().newline_before) {
        Nest nest(*this);
        next();
        if (eat(TokenType::rbracket))
            continue;
        type();
        expect(TokenType::rbracket, "]");
    }
}

// Reads `A.B.C`. A private name is accepted only after a dot, as in `typeof this.#x`. The first
// name may be any word, so primary_type turns reserved words away before it comes here.
void Parser::skip_entity_name()
{
    if (!at(TokenType::ident))
        unexpected();
    next();
    while (at(TokenType::dot)) {
        next();
        if (!at(TokenType::ident) && !at(TokenType::private_name))
            unexpected();
        next();
    }
}

// Forms with their own opening token are read and returned inside the switch. Words leave it and
// are sorted below, where the special ones come before the general case of a dotted name with
// optional type arguments.
void Parser::primary_type()
{
    switch (cur()) {
    case TokenType::lparen:
        // The inner type() allows conditionals again even inside an extends clause, so `A extends
        // (B extends C ? D : E) ? F : G` reads as written.
        next();
        type();
        expect(TokenType::rparen, ")");
        return;
    case TokenType::lbracket:
        tuple_type();
        return;
    case TokenType::lbrace:
        object_type();
        return;
    case TokenType::string:
    case TokenType::number:
    case TokenType::bigint:
    case TokenType::template_full:
        next();
        return;
    case TokenType::template_head:
        template_type();
        return;
    case TokenType::minus:
        next();
        if (!at(TokenType::number) && !at(TokenType::bigint))
            unexpected();
        next();
        return;
    case TokenType::question:
    case TokenType::star:
        next();
        return;  // JSDoc's unknown and any types
    case TokenType::ident:
        break;
    default:
        unexpected();
    }
    if (at_kw(Keyword::k_typeof)) {
        next();
        // `typeof import("m")` goes back into this method, whose import branch reads the argument,
        // the dotted names and the type arguments.
        if (at_kw(Keyword::k_import)) {
            primary_type();
            return;
        }
        skip_entity_name();
        optional_type_arguments();
        return;
    }
    if (at_kw(Keyword::k_import)) {
        next();
        expect(TokenType::lparen, "(");
        type();
        // The second argument is an object such as `{ with: { ... } }`, read with the object type
        // grammar since string literals are types too. The inner test lets a trailing comma stand
        // right before `)`.
        if (eat(TokenType::comma)) {
            if (!at(TokenType::rparen)) {
                object_type();
                eat(TokenType::comma);
            }
        }
        expect(TokenType::rparen, ")");
        while (eat(TokenType::dot)) {
            if (!at(TokenType::ident))
                unexpected();
            next();
        }
        optional_type_arguments();
        return;
    }
    if (at_kw(Keyword::k_this)) {
        next();
        return;
    }
    // The other reserved words cannot name a type, so `A | if` is refused here, while `void`,
    // `null`, `true` and `false` go on as plain names.
    if (is_reserved(tok().kw) && tok().kw != Keyword::k_void && tok().kw != Keyword::k_null &&
        tok().kw != Keyword::k_true && tok().kw != Keyword::k_false && tok().kw != Keyword::k_this)
        unexpected();
    skip_entity_name();
    optional_type_arguments();
}

// Type arguments right after a name on its line, if any.
void Parser::optional_type_arguments()
{
    // In an object type, a `<` on the next line starts a call signature, not the arguments of the
    // type before it.
    if (at(TokenType::lt) && !tok().newline_before)
        type_arguments();
}

void Parser::type_arguments()
{
    // The depth is counted only while speculating, and a list that goes over the limit is refused
    // before its `<` is read. The decrement at the end pairs with this, so lists side by side do
    // not add up.
    if (speculating_ > 0 && ++state_.angles > max_speculative_angles)
        refuse("type arguments nested too deeply", tok().start, tok().end);
    expect(TokenType::lt, "<");
    // The scanner hands out `>` one at a time, so the `>>` of `A<B<C>>` closes two lists without
    // being split. A trailing comma is accepted.
    while (!at(TokenType::gt)) {
        type();
        if (!at(TokenType::gt))
            expect(TokenType::comma, ",");
    }
    next();
    if (speculating_ > 0)
        --state_.angles;
}

void Parser::type_parameters(bool variance)
{
    Nest nest(*this);
    expect(TokenType::lt, "<");
    while (!at(TokenType::gt)) {
        // `in`, `out` and `const` are modifiers when a name follows them.
        while ((at_kw(Keyword::k_in) || at_kw(Keyword::k_out) || at_kw(Keyword::k_const)) &&
               peek().type == TokenType::ident) {
            if (!variance && !at_kw(Keyword::k_const))
                error("`" + std::string(text(tok())) +
                          "` is only allowed on the type parameters of a class, an "
                          "interface or a type alias",
                      tok().start, tok().end);
            next();
        }
        if (!at(TokenType::ident))
            unexpected();
        next();
        if (at_kw(Keyword::k_extends)) {
            next();
            type();
        }
        if (eat(TokenType::assign))
            type();
        if (!at(TokenType::gt))
            expect(TokenType::comma, ",");
    }
    next();
}

// Looks ahead with the scanner alone and puts it back, so nothing is consumed. `()`, `(...` and a
// first parameter followed by `:`, `,`, `?` or `=` settle the question; `(a)` could also be a
// parenthesized type, so there the `=>` decides.
bool Parser::at_function_type()
{
    if (at(TokenType::lt) || at_kw(Keyword::k_new))
        return true;
    if (at_kw(Keyword::k_abstract))
        return peek().kw == Keyword::k_new;
    if (!at(TokenType::lparen))
        return false;
    const auto state = s_.save();
    bool answer = false;
    Token t = s_.next();
    if (t.type == TokenType::rparen || t.type == TokenType::ellipsis) {
        answer = true;
    } else {
        bool skipped = false;
        if (t.type == TokenType::ident) {
            skipped = true;
        } else if (t.type == TokenType::lbrace || t.type == TokenType::lbracket) {
            // A destructured parameter: skip to its matching bracket.
            int depth = 0;
            // Braces and brackets share one counter, which is enough to find the end of `{ a: [b]
            // }`. If the source ends first, the depth stays above zero and the answer is false.
            while (t.type != TokenType::eof) {
                if (t.type == TokenType::lbrace || t.type == TokenType::lbracket)
                    ++depth;
                else if (t.type == TokenType::rbrace || t.type == TokenType::rbracket)
                    --depth;
                if (depth == 0)
                    break;
                t = s_.next();
            }
            skipped = depth == 0;
        }
        if (skipped) {
            t = s_.next();
            if (t.type == TokenType::colon || t.type == TokenType::comma || t.type == TokenType::question ||
                t.type == TokenType::assign) {
                answer = true;
            } else if (t.type == TokenType::rparen) {
                answer = s_.next().type == TokenType::arrow;
            }
        }
    }
    s_.restore(state);
    return answer;
}

void Parser::function_type()
{
    if (at_kw(Keyword::k_abstract))
        next();
    if (at_kw(Keyword::k_new))
        next();
    // The parameters' names and patterns stay local to the type.
    push_scope(true);
    functions_.push_back(Function{});
    if (at(TokenType::lt))
        type_parameters();
    parameters(false, nullptr, false);
    functions_.pop_back();
    scopes_.pop_back();
    expect(TokenType::arrow, "=>");
    return_type(false);
}

// Besides a plain type this reads `asserts x`, `asserts x is T` and `x is T`. The words count only
// on the same line as what precedes them; otherwise the name is read as an ordinary type. `this is
// T` works too, as the scanner gives every word the type ident.
void Parser::return_type(bool arrow)
{
    (void)arrow;
    if (at_kw(Keyword::k_asserts)) {
        const Token after = peek();
        if ((after.type == TokenType::ident) && !after.newline_before) {
            next();
            next();
            if (at_kw(Keyword::k_is) && !tok().newline_before) {
                next();
                type();
            }
            return;
        }
    }
    if (at(TokenType::ident)) {
        const Token after = peek();
        if (after.kw == Keyword::k_is && !after.newline_before) {
            next();
            next();
            type();
            return;
        }
    }
    type();
}

void Parser::object_type()
{
    expect(TokenType::lbrace, "{");
    // A mapped type: { readonly [K in T as U]?: V }
    {
        // A scanner-only look ahead tells the two bracket forms apart: `{ -readonly [K in T]: V }`
        // reaches `in` after the name and is mapped, while `{ [key: string]: V }` reaches a colon
        // and is left to index_signature.
        const auto state = s_.save();
        Token t = tok();
        if (t.type == TokenType::plus || t.type == TokenType::minus)
            t = s_.next();
        if (t.kw == Keyword::k_readonly)
            t = s_.next();
        bool mapped = false;
        if (t.type == TokenType::lbracket) {
            t = s_.next();
            if (t.type == TokenType::ident)
                mapped = s_.next().kw == Keyword::k_in;
        }
        s_.restore(state);
        if (mapped) {
            if (at(TokenType::plus) || at(TokenType::minus))
                next();
            if (at_kw(Keyword::k_readonly))
                next();
            next();  // [
            next();  // name
            next();  // in
            type();
            if (at_kw(Keyword::k_as)) {
                next();
                type();
            }
            expect(TokenType::rbracket, "]");
            // A sign must be followed by `?`, as in `-?`, while a bare `?` is optional. A mapped
            // type holds this one entry, so `}` has to follow its separator.
            if (at(TokenType::plus) || at(TokenType::minus)) {
                next();
                expect(TokenType::question, "?");
            } else {
                eat(TokenType::question);
            }
            if (eat(TokenType::colon))
                type();
            if (!eat(TokenType::semi))
                eat(TokenType::comma);
            expect(TokenType::rbrace, "}");
            return;
        }
    }
    while (!at(TokenType::rbrace)) {
        if (at(TokenType::lparen) || at(TokenType::lt)) {
        // Shared tail for call signatures, construct signatures and methods, entered once any
        // `new` or name has been read. As in function_type, the scope and function entry are gone
        // before the return type.
        function_type_members:
            push_scope(true);
            functions_.push_back(Function{});
            if (at(TokenType::lt))
                type_parameters();
            parameters(false, nullptr, false);
            functions_.pop_back();
            scopes_.pop_back();
            if (eat(TokenType::colon))
                return_type(false);
        } else {
            // `new` opens a construct signature only before `(` or `<`; in `{ new: T }` it is a
            // property name. Likewise `readonly`, `get` and `set` below are modifiers only when a
            // member's name or a `[` follows.
            if (at_kw(Keyword::k_new)) {
                const Token after = peek();
                if (after.type == TokenType::lparen || after.type == TokenType::lt) {
                    next();
                    goto function_type_members;
                }
            }
            if (at_kw(Keyword::k_readonly) || at_kw(Keyword::k_get) || at_kw(Keyword::k_set)) {
                const Token after = peek();
                if (after.type == TokenType::ident || after.type == TokenType::string ||
                    after.type == TokenType::number || after.type == TokenType::lbracket)
                    next();
            }
            // Has to come before property_name, because a computed name such as
            // `[Symbol.iterator]` opens with the same bracket. It reads nothing when it answers
            // false.
            if (index_signature()) {
                if (!eat(TokenType::semi))
                    eat(TokenType::comma);
                continue;
            }
            property_name(false);
            eat(TokenType::question);
            if (at(TokenType::lparen) || at(TokenType::lt))
                goto function_type_members;
            if (eat(TokenType::colon))
                type();
        }
        if (eat(TokenType::semi) || eat(TokenType::comma))
            continue;
        // A line break or the closing brace may stand in for the separator. With neither, expect
        // reports the missing `;`.
        if (!at(TokenType::rbrace) && !tok().newline_before)
            expect(TokenType::semi, ";");
    }
    next();
}

void Parser::tuple_type()
{
    expect(TokenType::lbracket, "[");
    while (!at(TokenType::rbracket)) {
        eat(TokenType::ellipsis);
        if (at(TokenType::ident)) {
            // `[a: T]` and `[a?: T]` name their element, while `[A?]` is an optional element of
            // type A. For `?` the look ahead therefore goes one token further and asks whether a
            // colon stands there.
            const Token after = peek();
            if (after.type == TokenType::colon || after.type == TokenType::question) {
                const auto state = s_.save();
                s_.next();
                if (after.type == TokenType::question)
                    s_.next();
                const bool named = s_.token().type == TokenType::colon;
                s_.restore(state);
                if (named) {
                    next();
                    eat(TokenType::question);
                    expect(TokenType::colon, ":");
                    type();
                    if (!at(TokenType::rbracket))
                        expect(TokenType::comma, ",");
                    continue;
                }
            }
        }
        type();
        eat(TokenType::question);
        if (!at(TokenType::rbracket))
            expect(TokenType::comma, ",");
    }
    next();
}

void Parser::template_type()
{
    next();
    template_continuation(true, false);
}

void Parser::type_members()
{
    object_type();
}

// `[key: K]: V`, read whole; false (and nothing read) for anything else at "[".
bool Parser::index_signature()
{
    if (!at(TokenType::lbracket))
        return false;
    const auto state = s_.save();
    const Token name = s_.next();
    // The second token is scanned only if the first was a name. The three next() calls below then
    // pass `[`, the name and `:` without checking them again.
    const bool index = name.type == TokenType::ident && s_.next().type == TokenType::colon;
    s_.restore(state);
    if (!index)
        return false;
    next();
    next();
    next();
    type();
    expect(TokenType::rbracket, "]");
    // Blanks just the value's annotation; the bracketed part is left for the caller to blank. A
    // signature without an annotation is accepted as well.
    type_annotation_blank();
    return true;
}

// After a template's substitution: its next part; `types` reads them as types.
void Parser::template_continuation(bool types, bool check_escapes)
{
    while (true) {
        if (types) {
            type();
        } else {
            // A ban on `in`, as in the head of a for loop, does not reach inside `${ }`, so it is
            // lifted for the substitution and put back afterwards.
            const bool saved = state_.no_in;
            state_.no_in = false;
            expression();
            state_.no_in = saved;
        }
        // The `}` is checked but not consumed. The rescan starts from the current token, and
        // next() would first scan the template's text as if it were code.
        if (!at(TokenType::rbrace))
            expect(TokenType::rbrace, "}");
        s_.rescan_template_continuation();
        if (check_escapes)
            check_template_escapes(tok());
        // Noted before next() replaces the token. A middle part is followed by another
        // substitution, so the loop goes round again.
        const bool tail = at(TokenType::template_tail);
        next();
        if (tail)
            return;
    }
}

}  // namespace tavelin::ts::detail

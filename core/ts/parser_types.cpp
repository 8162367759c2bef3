// Types: read only to be blanked, so nothing here records bindings.
#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {

void Parser::type_annotation_blank()
{
    if (!at(T::colon))
        return;
    const std::uint32_t start = tok().start;
    next();
    type();
    blank(start, state_.prev_end);
}

void Parser::type() { type_allowing(true); }

// The extends clause of a conditional type, where `extends` starts no second one.
void Parser::type_no_conditional() { type_allowing(false); }

namespace {

// Words that read as a plain type name, as any other name does.
bool plain_type_word(K k)
{
    return k == K::none || k == K::k_undefined || k == K::k_void || k == K::k_null || k == K::k_true ||
           k == K::k_false;
}

// Characters that end a type after a name: no `.`, `<`, `[`, `|`, `&` or
// `extends` can continue it.
bool ends_type(char c)
{
    switch (c) {
    case ';': case ',': case ')': case '>': case '=': case '}': case ']': case '{': case '?': case ':': return true;
    default: return false;
    }
}

}  // namespace

void Parser::type_allowing(bool conditional)
{
    Nest nest(*this);
    // Most types are one name: read without the walk down the type grammar.
    if (at(T::ident) && plain_type_word(tok().kw) && ends_type(char_after_token())) {
        next();
        return;
    }
    if (at_function_type()) {
        function_type();
        return;
    }
    const bool saved = state_.no_conditional_type;
    state_.no_conditional_type = !conditional;
    union_type();
    if (conditional && at_kw(K::k_extends) && !tok().newline_before) {
        next();
        type_no_conditional();
        expect(T::question, "?");
        type();
        expect(T::colon, ":");
        type();
    }
    state_.no_conditional_type = saved;
}

void Parser::union_type()
{
    eat(T::bar);
    intersection_type();
    while (eat(T::bar))
        intersection_type();
}

void Parser::intersection_type()
{
    eat(T::amp);
    type_operator();
    while (eat(T::amp))
        type_operator();
}

void Parser::type_operator()
{
    if ((at_kw(K::k_keyof) || at_kw(K::k_unique) || at_kw(K::k_readonly))) {
        const Token after = peek();
        if (after.type != T::comma && after.type != T::rparen && after.type != T::rbracket && after.type != T::gt &&
            after.type != T::semi && after.type != T::bar && after.type != T::amp && after.type != T::assign &&
            after.type != T::rbrace && after.type != T::colon && after.type != T::question &&
            after.type != T::dot && after.type != T::eof) {
            Nest nest(*this);
            next();
            type_operator();
            return;
        }
    }
    if (at_kw(K::k_infer)) {
        const Token after = peek();
        if (after.type == T::ident) {
            next();
            next();
            if (at_kw(K::k_extends)) {
                // A constraint, unless it reads as the extends of a conditional type.
                const Snapshot saved = snapshot();
                next();
                type_no_conditional();
                if (!state_.no_conditional_type && at(T::question))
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
    while (at(T::lbracket) && !tok().newline_before) {
        Nest nest(*this);
        next();
        if (eat(T::rbracket))
            continue;
        type();
        expect(T::rbracket, "]");
    }
}

void Parser::skip_entity_name()
{
    if (!at(T::ident))
        unexpected();
    next();
    while (at(T::dot)) {
        next();
        if (!at(T::ident) && !at(T::private_name))
            unexpected();
        next();
    }
}

void Parser::primary_type()
{
    switch (cur()) {
    case T::lparen:
        next();
        type();
        expect(T::rparen, ")");
        return;
    case T::lbracket: tuple_type(); return;
    case T::lbrace: object_type(); return;
    case T::string: case T::number: case T::bigint: case T::template_full: next(); return;
    case T::template_head: template_type(); return;
    case T::minus:
        next();
        if (!at(T::number) && !at(T::bigint))
            unexpected();
        next();
        return;
    case T::question: case T::star: next(); return;  // JSDoc's unknown and any types
    case T::ident: break;
    default: unexpected();
    }
    if (at_kw(K::k_typeof)) {
        next();
        if (at_kw(K::k_import)) {
            primary_type();
            return;
        }
        skip_entity_name();
        optional_type_arguments();
        return;
    }
    if (at_kw(K::k_import)) {
        next();
        expect(T::lparen, "(");
        type();
        if (eat(T::comma)) {
            if (!at(T::rparen)) {
                object_type();
                eat(T::comma);
            }
        }
        expect(T::rparen, ")");
        while (eat(T::dot)) {
            if (!at(T::ident))
                unexpected();
            next();
        }
        optional_type_arguments();
        return;
    }
    if (at_kw(K::k_this)) {
        next();
        return;
    }
    if (is_reserved(tok().kw) && tok().kw != K::k_void && tok().kw != K::k_null && tok().kw != K::k_true &&
        tok().kw != K::k_false && tok().kw != K::k_this)
        unexpected();
    skip_entity_name();
    optional_type_arguments();
}

// Type arguments right after a name on its line, if any.
void Parser::optional_type_arguments()
{
    if (at(T::lt) && !tok().newline_before)
        type_arguments();
}

void Parser::type_arguments()
{
    if (speculating_ > 0 && ++state_.angles > max_speculative_angles)
        refuse("type arguments nested too deeply", tok().start, tok().end);
    expect(T::lt, "<");
    while (!at(T::gt)) {
        type();
        if (!at(T::gt))
            expect(T::comma, ",");
    }
    next();
    if (speculating_ > 0)
        --state_.angles;
}

void Parser::type_parameters(bool variance)
{
    Nest nest(*this);
    expect(T::lt, "<");
    while (!at(T::gt)) {
        // `in`, `out` and `const` are modifiers when a name follows them.
        while ((at_kw(K::k_in) || at_kw(K::k_out) || at_kw(K::k_const)) && peek().type == T::ident) {
            if (!variance && !at_kw(K::k_const))
                error("`" + std::string(text(tok())) + "` is only allowed on the type parameters of a class, an "
                      "interface or a type alias", tok().start, tok().end);
            next();
        }
        if (!at(T::ident))
            unexpected();
        next();
        if (at_kw(K::k_extends)) {
            next();
            type();
        }
        if (eat(T::assign))
            type();
        if (!at(T::gt))
            expect(T::comma, ",");
    }
    next();
}

bool Parser::at_function_type()
{
    if (at(T::lt) || at_kw(K::k_new))
        return true;
    if (at_kw(K::k_abstract))
        return peek().kw == K::k_new;
    if (!at(T::lparen))
        return false;
    const auto state = s_.save();
    bool answer = false;
    Token t = s_.next();
    if (t.type == T::rparen || t.type == T::ellipsis) {
        answer = true;
    } else {
        bool skipped = false;
        if (t.type == T::ident) {
            skipped = true;
        } else if (t.type == T::lbrace || t.type == T::lbracket) {
            // A destructured parameter: skip to its matching bracket.
            int depth = 0;
            while (t.type != T::eof) {
                if (t.type == T::lbrace || t.type == T::lbracket)
                    ++depth;
                else if (t.type == T::rbrace || t.type == T::rbracket)
                    --depth;
                if (depth == 0)
                    break;
                t = s_.next();
            }
            skipped = depth == 0;
        }
        if (skipped) {
            t = s_.next();
            if (t.type == T::colon || t.type == T::comma || t.type == T::question || t.type == T::assign) {
                answer = true;
            } else if (t.type == T::rparen) {
                answer = s_.next().type == T::arrow;
            }
        }
    }
    s_.restore(state);
    return answer;
}

void Parser::function_type()
{
    if (at_kw(K::k_abstract))
        next();
    if (at_kw(K::k_new))
        next();
    // The parameters' names and patterns stay local to the type.
    push_scope(true);
    functions_.push_back(Function{});
    if (at(T::lt))
        type_parameters();
    parameters(false, nullptr, false);
    functions_.pop_back();
    scopes_.pop_back();
    expect(T::arrow, "=>");
    return_type(false);
}

void Parser::return_type(bool arrow)
{
    (void)arrow;
    if (at_kw(K::k_asserts)) {
        const Token after = peek();
        if ((after.type == T::ident) && !after.newline_before) {
            next();
            next();
            if (at_kw(K::k_is) && !tok().newline_before) {
                next();
                type();
            }
            return;
        }
    }
    if (at(T::ident)) {
        const Token after = peek();
        if (after.kw == K::k_is && !after.newline_before) {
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
    expect(T::lbrace, "{");
    // A mapped type: { readonly [K in T as U]?: V }
    {
        const auto state = s_.save();
        Token t = tok();
        if (t.type == T::plus || t.type == T::minus)
            t = s_.next();
        if (t.kw == K::k_readonly)
            t = s_.next();
        bool mapped = false;
        if (t.type == T::lbracket) {
            t = s_.next();
            if (t.type == T::ident)
                mapped = s_.next().kw == K::k_in;
        }
        s_.restore(state);
        if (mapped) {
            if (at(T::plus) || at(T::minus))
                next();
            if (at_kw(K::k_readonly))
                next();
            next();  // [
            next();  // name
            next();  // in
            type();
            if (at_kw(K::k_as)) {
                next();
                type();
            }
            expect(T::rbracket, "]");
            if (at(T::plus) || at(T::minus)) {
                next();
                expect(T::question, "?");
            } else {
                eat(T::question);
            }
            if (eat(T::colon))
                type();
            if (!eat(T::semi))
                eat(T::comma);
            expect(T::rbrace, "}");
            return;
        }
    }
    while (!at(T::rbrace)) {
        if (at(T::lparen) || at(T::lt)) {
            function_type_members:
            push_scope(true);
            functions_.push_back(Function{});
            if (at(T::lt))
                type_parameters();
            parameters(false, nullptr, false);
            functions_.pop_back();
            scopes_.pop_back();
            if (eat(T::colon))
                return_type(false);
        } else {
            if (at_kw(K::k_new)) {
                const Token after = peek();
                if (after.type == T::lparen || after.type == T::lt) {
                    next();
                    goto function_type_members;
                }
            }
            if (at_kw(K::k_readonly) || at_kw(K::k_get) || at_kw(K::k_set)) {
                const Token after = peek();
                if (after.type == T::ident || after.type == T::string || after.type == T::number ||
                    after.type == T::lbracket)
                    next();
            }
            if (index_signature()) {
                if (!eat(T::semi))
                    eat(T::comma);
                continue;
            }
            property_name(false);
            eat(T::question);
            if (at(T::lparen) || at(T::lt))
                goto function_type_members;
            if (eat(T::colon))
                type();
        }
        if (eat(T::semi) || eat(T::comma))
            continue;
        if (!at(T::rbrace) && !tok().newline_before)
            expect(T::semi, ";");
    }
    next();
}

void Parser::tuple_type()
{
    expect(T::lbracket, "[");
    while (!at(T::rbracket)) {
        eat(T::ellipsis);
        if (at(T::ident)) {
            const Token after = peek();
            if (after.type == T::colon || after.type == T::question) {
                const auto state = s_.save();
                s_.next();
                if (after.type == T::question)
                    s_.next();
                const bool named = s_.token().type == T::colon;
                s_.restore(state);
                if (named) {
                    next();
                    eat(T::question);
                    expect(T::colon, ":");
                    type();
                    if (!at(T::rbracket))
                        expect(T::comma, ",");
                    continue;
                }
            }
        }
        type();
        eat(T::question);
        if (!at(T::rbracket))
            expect(T::comma, ",");
    }
    next();
}

void Parser::template_type()
{
    next();
    template_continuation(true, false);
}

void Parser::type_members() { object_type(); }

// `[key: K]: V`, read whole; false (and nothing read) for anything else at "[".
bool Parser::index_signature()
{
    if (!at(T::lbracket))
        return false;
    const auto state = s_.save();
    const Token name = s_.next();
    const bool index = name.type == T::ident && s_.next().type == T::colon;
    s_.restore(state);
    if (!index)
        return false;
    next();
    next();
    next();
    type();
    expect(T::rbracket, "]");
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
            const bool saved = state_.no_in;
            state_.no_in = false;
            expression();
            state_.no_in = saved;
        }
        if (!at(T::rbrace))
            expect(T::rbrace, "}");
        s_.rescan_template_continuation();
        if (check_escapes)
            check_template_escapes(tok());
        const bool tail = at(T::template_tail);
        next();
        if (tail)
            return;
    }
}

}  // namespace tavelin::ts::detail

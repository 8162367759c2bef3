// Declarations: functions, classes with parameter properties, enums and
// namespaces as function wrappers, imports and exports.
#include <algorithm>
#include <span>
#include <utility>

#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {
namespace {

// Strips the quotes by looking at the first character only and leaves escapes as written, so two
// spellings of one string stay different here. Text that doesn't start with a quote comes back
// unchanged, which lets callers pass identifiers and string keys alike: `"a"` and `a` both give
// `a`.
std::string unquote(std::string_view literal)
{
    if (literal.size() >= 2 && (literal.front() == '"' || literal.front() == '\''))
        return std::string(literal.substr(1, literal.size() - 2));
    return std::string(literal);
}

}  // namespace

// ---- functions

bool Parser::function_declaration(std::uint32_t start, bool is_async, DeclarationOptions options)
{
    // Starts at the `function` word; an `async` before it was consumed by the caller and comes in
    // as is_async. The result says whether code is left in the output, and the export code relies
    // on that to decide whether there is a name to export.
    next();  // function
    const bool generator = eat(TokenType::star);
    Token name{};
    if (at(TokenType::ident) && !at(TokenType::lparen)) {
        name = tok();
        check_binding_name(name, Bind::var);
        next();
    } else if (!options.is_default) {
        expect(TokenType::ident, "a function name");
    }
    // function_rest reports through this flag whether a `{` followed the signature. Its absence is
    // what tells an overload signature or an ambient function from an implementation.
    bool has_body = false;
    function_rest(start, {.is_async = is_async, .generator = generator, .ambient = options.ambient || state_.ambient},
                  &has_body);
    // Set after the body was read, since function declarations in the body set it too.
    // export_declaration reads it when it turns an exported function into a namespace member.
    last_name_ = name;
    if (!has_body) {
        // An overload signature, or a declaration without code.
        semicolon();
        // The blanked range runs from `start`, so words before `function` go too. The name is not
        // declared on this path, so `function f(a); function f(a) {}` declares `f` once.
        blank_statement(start, state_.prev_end);
        return false;
    }
    // An unnamed default export leaves the token zeroed, so an empty range means there is no name
    // to bind.
    if (name.end > name.start) {
        const bool module_top = scopes_.size() == 1 && kind_ == ScriptKind::module;
        // A function binds like `var` at the top of a script and directly inside a function, where
        // it may be repeated. At the top of a module or in a block it binds like `let`, so a
        // second one of that name is a conflict.
        const Bind kind = scope().function_scope && !module_top ? Bind::var : Bind::lexical;
        declare(text(name), kind, name.start, name.end);
    }
    return true;
}

// Reads from `<` or `(` to the end of the body, for function declarations and class members alike.
// It pushes one Function and one scope that hold for the parameters and the body, and pops both at
// the end. Type parameters and the return type are blanked; the parameters and the body stay. The
// semicolon of a signature without a body is left to the caller.
void Parser::function_rest(std::uint32_t start, FunctionKind kind, bool* has_body)
{
    (void)start;
    // class_member leaves the accessor kind in a field just before the call. It is taken and
    // cleared at once, so a function nested in a default value or in the body is not taken for a
    // getter or setter.
    const Keyword accessor = std::exchange(accessor_, Keyword::none);
    Function f;
    f.is_async = kind.is_async;
    f.generator = kind.generator;
    // `super.x` is allowed in any method, but `super(...)` only in the constructor of a class with
    // an `extends` clause.
    f.super_property = kind.method;
    f.super_call = kind.ctor && kind.derived;
    f.new_target = true;
    functions_.push_back(f);
    push_scope(true);
    // A function starts afresh inside a field initializer or a `for` header: in `for (var f =
    // function () { return a in b; };;)` the `in` of the body is an ordinary operator. Both flags
    // are put back at the end, because the surrounding text is still being read under them.
    const bool saved_field = state_.in_class_field;
    state_.in_class_field = false;
    const bool saved_no_in = state_.no_in;
    state_.no_in = false;
    if (at(TokenType::lt)) {
        const std::uint32_t tp = tok().start;
        type_parameters();
        blank(tp, state_.prev_end);
    }
    std::vector<ParamProperty> props;
    parameters(kind.ctor, &props, kind.method);
    if (at(TokenType::colon)) {
        const std::uint32_t colon = tok().start;
        next();
        return_type(false);
        blank(colon, state_.prev_end);
    }
    *has_body = at(TokenType::lbrace);
    // Checked only when a body follows, so a signature without one, such as an abstract accessor,
    // passes unchecked. The check needs the counts that parameters() has just stored in the
    // Function.
    if (*has_body && accessor != Keyword::none)
        check_accessor_parameters(accessor, accessor_name_, functions_.back());
    // The collected properties go on only for a constructor; with a null pointer function_body
    // inserts no assignments.
    if (*has_body)
        function_body(functions_.back(), kind.ctor ? &props : nullptr, kind.derived);
    state_.no_in = saved_no_in;
    state_.in_class_field = saved_field;
    pop_scope();
    functions_.pop_back();
}

void Parser::parameters(bool ctor, std::vector<ParamProperty>* props, bool strict_list)
{
    // Reads the list from `(` through `)`, declares each name in the scope function_rest pushed,
    // and blanks the type syntax. Along the way it fills in the Function's count, its first two
    // parameters, its rest token and simple_params. A comma before `)` is accepted, since the loop
    // tests for `)` again after each comma.
    expect(TokenType::lparen, "(");
    functions_.back().in_params = true;
    // This list's names, on a stack shared with the lists nested in its defaults.
    const std::size_t first_name = param_names_.size();
    bool simple = true;
    bool first = true;
    while (!at(TokenType::rparen)) {
        const std::uint32_t start = tok().start;
        if (at(TokenType::at)) {
            // Only the legacy decorators' transform gives a parameter's decorator
            // a meaning; written as it stands it would not parse in a browser.
            error("parameter decorators are not supported: they need the legacy experimental decorators", tok().start,
                  tok().end);
            decorators();
        }
        bool property = false;
        // A modifier word counts as one only if a name or a pattern follows, so `(readonly, x)`
        // has a parameter called `readonly`. In `(private readonly x)` the loop runs twice:
        // `private` is followed by the identifier `readonly`, then `readonly` by `x`, and both
        // words are blanked.
        while ((at_kw(Keyword::k_public) || at_kw(Keyword::k_private) || at_kw(Keyword::k_protected) ||
                at_kw(Keyword::k_readonly) || at_kw(Keyword::k_override))) {
            const Token after = peek();
            if (!(after.type == TokenType::ident || after.type == TokenType::lbrace ||
                  after.type == TokenType::lbracket))
                break;
            if (!ctor)
                error("a parameter property is only allowed in a constructor", tok().start, tok().end);
            blank(tok().start, tok().end);
            next();
            property = true;
        }
        // A leading `this` parameter exists for the type checker alone and would not parse in
        // JavaScript, so it is blanked together with its comma. The `continue` skips the counting
        // below, so a getter written `get x(this: T)` still has no parameters.
        if (first && at_kw(Keyword::k_this)) {
            const Token after = peek();
            if (after.type == TokenType::colon || after.type == TokenType::comma || after.type == TokenType::rparen) {
                next();
                type_annotation_blank();
                eat(TokenType::comma);
                blank(start, state_.prev_end);
                first = false;
                continue;
            }
        }
        first = false;
        // The reference is used only up to the count below, before a pattern or default value is
        // read, because those can push and pop entries of functions_. Code after them calls back()
        // again.
        Function& f = functions_.back();
        if (at(TokenType::ellipsis))
            f.rest = tok();
        const bool rest = eat(TokenType::ellipsis);
        if (rest)
            simple = false;
        // Two tokens are enough: check_accessor_parameters points at the first for a getter and at
        // the second for a setter. The count itself goes on past two. For a rest parameter the
        // token kept is the one after `...`.
        if (f.params < 2)
            f.param[f.params] = tok();
        ++f.params;
        if (at(TokenType::ident)) {
            const Token name = tok();
            check_binding_name(name, Bind::param);
            next();
            declare(text(name), Bind::param, name.start, name.end);
            param_names_.push_back(name);
            // The name is kept with its offset, since function_body later writes it again as a
            // field and as an assignment.
            if (property && props)
                props->push_back({text(name), name.start});
        } else {
            if (property)
                error("a parameter property cannot be a pattern", tok().start, tok().end);
            simple = false;
            // binding_target hands back the names of the pattern as views into the source, so
            // subtracting the start of the source gives each one's offset: a view that begins 12
            // characters in gets start 12. A copied string here would make the subtraction
            // meaningless.
            std::vector<std::string_view> bound;
            binding_target(Bind::param, &bound, false);
            for (std::string_view b : bound) {
                const auto at = static_cast<std::uint32_t>(b.data() - s_.source().data());
                Token t;
                t.start = at;
                t.end = at + static_cast<std::uint32_t>(b.size());
                param_names_.push_back(t);
            }
        }
        // The `?` of an optional parameter has to go by itself, because it stands before the colon
        // where the annotation starts.
        if (at(TokenType::question)) {
            blank(tok().start, tok().end);
            next();
        }
        type_annotation_blank();
        if (rest && at(TokenType::assign))
            error("a rest parameter cannot have a default value", tok().start, tok().end);
        if (eat(TokenType::assign)) {
            simple = false;
            assignment();
        }
        // A comma after a rest parameter is an error even when `)` follows it, unlike after other
        // parameters.
        if (rest && at(TokenType::comma))
            error("a rest parameter must come last, with no comma after it", tok().start, tok().end);
        if (!at(TokenType::rparen))
            expect(TokenType::comma, ",");
    }
    next();
    functions_.back().in_params = false;
    // False once the list holds a rest parameter, a pattern or a default value. Such a list may
    // not repeat a name even in sloppy code, which is why the test below looks at it too.
    functions_.back().simple_params = simple;
    const std::span<const Token> names = std::span(param_names_).subspan(first_name);
    if (state_.strict || strict_list || !simple || functions_.back().arrow) {
        // Each name is compared with those before it and reported at its own place, at most once.
        // In `(a, a, a)` the second and the third `a` each give one error, as the break stops the
        // third after it matches the first.
        for (std::size_t i = 1; i < names.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (text(names[i]) == text(names[j])) {
                    error("duplicate parameter `" + std::string(text(names[i])) + "`", names[i].start, names[i].end);
                    break;
                }
            }
        }
    } else if (maybe_strict_) {
        // A simple list in sloppy code may repeat a name. While it is still open whether the text
        // is strict, the repeat goes through strict_error instead of being reported outright.
        for (std::size_t i = 1; i < names.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (text(names[i]) == text(names[j]))
                    strict_error("duplicate parameter `" + std::string(text(names[i])) + "`", names[i].start,
                                 names[i].end);
            }
        }
    }
    // Drops this list's names from the shared stack, so an enclosing list whose default value held
    // this function finds its own names at the end again.
    param_names_.resize(first_name);
}

void Parser::check_accessor_parameters(Keyword kind, const Token& name, const Function& f)
{
    // The tests run from the plainest mistake on, and one error is reported per accessor. A setter
    // without parameters has no token of its own to point at, so the error goes to the accessor's
    // name. A rest parameter is known by its non-empty token.
    if (kind == Keyword::k_get && f.params > 0)
        error("a getter cannot have parameters", f.param[0].start, f.param[0].end);
    else if (kind == Keyword::k_set && f.params == 0)
        error("a setter must have exactly one parameter", name.start, name.end);
    else if (kind == Keyword::k_set && f.params > 1)
        error("a setter must have exactly one parameter", f.param[1].start, f.param[1].end);
    else if (kind == Keyword::k_set && f.rest.end > f.rest.start)
        error("a setter's parameter cannot be a rest parameter", f.rest.start, f.rest.end);
}

// Names a class member cannot take; a computed key is checked only when it runs.
void Parser::check_member_name(const Token& key, bool is_static, bool method)
{
    // Private names live apart from ordinary ones, so `#prototype` is fine even when static, and
    // `#constructor` is the one name ruled out.
    if (key.type == TokenType::private_name) {
        if (text(key) == "#constructor")
            error("`#constructor` is not a valid private name", key.start, key.end);
        return;
    }
    if (key.type != TokenType::ident && key.type != TokenType::string)
        return;
    // A quoted key names the same member as the bare word, so `"constructor" = 1` is caught like
    // `constructor = 1`.
    const std::string name = key.type == TokenType::string ? unquote(text(key)) : std::string(text(key));
    // As a method, `constructor` is either the class's constructor or, when static, an ordinary
    // method, so that name is rejected for fields alone.
    if (is_static && name == "prototype")
        error("a static member cannot be named `prototype`", key.start, key.end);
    else if (!method && name == "constructor")
        error("a field cannot be named `constructor`", key.start, key.end);
}

// Modifiers only a field takes, and `async` on an accessor.
void Parser::check_method_modifiers(const Token& key, Keyword accessor, bool is_async, const Token& declare_word,
                                    const Token& accessor_word)
{
    // The word tokens start out zeroed, and a non-empty range means the modifier was read. The
    // caller calls this only after seeing `(` or `<` behind the key, which makes the member a
    // method.
    if (accessor != Keyword::none && is_async)
        error("a getter or setter cannot be async", key.start, key.end);
    if (declare_word.end > declare_word.start)
        error("`declare` cannot be used on a method", declare_word.start, declare_word.end);
    if (accessor_word.end > accessor_word.start)
        error("`accessor` cannot be used on a method", tok().start, tok().end);
}

// Records a private name of the innermost class and reports a clash. After `get #x`, a `set #x` of
// the same staticness is added as a second entry; another `get #x` matches the first entry and is
// an error. Fields and plain methods come in with Keyword::none, which clashes with every earlier
// use of the name. A name that clashes is not added again.
void Parser::declare_private(const Token& key, Keyword accessor, bool is_static)
{
    PrivateNames& names = private_names_.back();
    const std::string_view name = text(key);
    for (const PrivateNames::Declared& d : names.declared) {
        // Only a getter and a setter, both static or neither, share a name.
        if (d.name == name && (d.accessor == Keyword::none || accessor == Keyword::none || d.accessor == accessor ||
                               d.is_static != is_static)) {
            error("`" + std::string(name) + "` has already been declared", key.start, key.end);
            return;
        }
    }
    names.declared.push_back({name, accessor, is_static});
}

// A use is only noted here, by its offsets, since a class may declare the name further down. It is
// resolved in close_private_names. Outside every class there is nothing to wait for, so the error
// comes at once.
void Parser::use_private(const Token& name)
{
    if (private_names_.empty())
        error("`" + std::string(text(name)) + "` must be declared in an enclosing class", name.start, name.end);
    else
        private_names_.back().used.emplace_back(name.start, name.end);
}

// At the end of a class body its uses resolve, or pass to the enclosing class.
void Parser::close_private_names()
{
    // The frame is taken off before the uses are looked at, so that back() below means the
    // enclosing class. If an inner class uses `#a` and only the outer one declares it, the use
    // moves to the outer frame and resolves when that class closes. A use that is still open at
    // the outermost class is an error.
    PrivateNames names = std::move(private_names_.back());
    private_names_.pop_back();
    for (const auto& [start, end] : names.used) {
        const std::string_view name = s_.source().substr(start, end - start);
        const bool declared = std::any_of(names.declared.begin(), names.declared.end(),
                                          [&](const PrivateNames::Declared& d) { return d.name == name; });
        if (declared)
            continue;
        if (private_names_.empty())
            error("`" + std::string(name) + "` must be declared in an enclosing class", start, end);
        else
            private_names_.back().used.emplace_back(start, end);
    }
}

// Reads the body from `{` through `}` and then, for a constructor with parameter properties,
// inserts the code that gives them their effect: assignments in the body and field declarations at
// the top of the class. For other functions `props` is null and nothing is inserted.
void Parser::function_body(const Function& f, std::vector<ParamProperty>* props, bool derived)
{
    (void)f;
    expect(TokenType::lbrace, "{");
    const std::uint32_t body_open = state_.prev_end;
    // A directive such as "use strict" holds for this body alone, so the strictness is put back
    // after the closing brace.
    const bool saved_strict = state_.strict;
    directives(true);
    std::uint32_t super_end = 0;
    while (!at(TokenType::rbrace)) {
        if (at(TokenType::eof))
            expect(TokenType::rbrace, "}");
        // The first statement of the body's top level that begins with `super(` in a derived class
        // is the one looked for. It has to be recognised before it is read, while its end is known
        // only afterwards. Zero stands for none, which no real end can be, since the `{` comes
        // before it.
        const bool super_call = props && derived && super_end == 0 && at_kw(Keyword::k_super) &&
                                peek().type == TokenType::lparen;
        statement_list_item(false);
        if (super_call)
            super_end = state_.prev_end;
    }
    next();
    state_.strict = saved_strict;
    if (props && !props->empty()) {
        Text assign = new_text();
        // After a `super(...)` statement written without its `;`, one keeps
        // the assignments from running into the call.
        if (super_end && s_.source()[super_end - 1] != ';')
            assign.add(";");
        // `constructor(private a, public b) {}` gets ` this.a = a; this.b = b;`, in the order of
        // the parameters.
        for (const ParamProperty& p : *props)
            assign.add(" this.").name(p.name, p.offset).add(" = ").name(p.name, p.offset).add(";");
        // In a derived class `this` does not exist until `super(...)` has returned, so the
        // assignments go right after that statement. Otherwise they go right after `{` and run
        // before the rest of the body, which may already read the properties.
        insert(super_end ? super_end : body_open, assign);
        // The fields are declared too: `class A { constructor(public x, public y) {} }` gets ` x;
        // y;` right after the brace of the class. class_body_open is that place; class_tail
        // restores it after each nested class, so here it belongs to the class of this
        // constructor.
        Text fields = new_text();
        for (const ParamProperty& p : *props)
            fields.add(" ").name(p.name, p.offset).add(";");
        insert(state_.class_body_open, fields);
    }
}

// ---- classes

Expr Parser::class_tail(std::uint32_t start, ClassOptions options)
{
    next();  // class
    // All code of a class is strict, its name and its `extends` expression included, so strictness
    // is switched on before the name is read.
    const bool saved_strict = state_.strict;
    state_.strict = true;
    Token name{};
    // `extends` can't be a class name, but `implements` is taken as the clause only if an
    // identifier follows. So `class implements Foo {}` in expression position has no name.
    if (at(TokenType::ident) && !at_kw(Keyword::k_extends) &&
        !(at_kw(Keyword::k_implements) && peek().type == TokenType::ident)) {
        name = tok();
        check_binding_name(name, Bind::class_);
        next();
    } else if (options.declaration && !options.is_default) {
        expect(TokenType::ident, "a class name");
    }
    // A class expression's name is not bound in the surrounding scope, so only a declaration
    // declares it. That happens before the body is read.
    if (options.declaration && name.end > name.start)
        declare(text(name), Bind::class_, name.start, name.end);
    last_name_ = name;
    if (at(TokenType::lt)) {
        const std::uint32_t tp = tok().start;
        type_parameters(true);
        blank(tp, state_.prev_end);
    }
    bool derived = false;
    if (at_kw(Keyword::k_extends)) {
        next();
        derived = true;
        // The base class is a run-time expression and stays; only the type arguments after it are
        // blanked, so `extends Base<T>` becomes `extends Base`.
        left_hand_side(false);
        if (at(TokenType::lt)) {
            const std::uint32_t args = tok().start;
            type_arguments();
            blank(args, state_.prev_end);
        }
    }
    // The whole clause is type syntax, so it is read just to find its end and then blanked in one
    // piece.
    if (at_kw(Keyword::k_implements)) {
        const std::uint32_t from = tok().start;
        next();
        do {
            skip_entity_name();
            if (at(TokenType::lt))
                type_arguments();
        } while (eat(TokenType::comma));
        blank(from, state_.prev_end);
    }
    expect(TokenType::lbrace, "{");
    // Classes nest, in methods and in field initializers, so the outer class's position is kept
    // and put back once this body has been read.
    const std::uint32_t saved_open = state_.class_body_open;
    state_.class_body_open = state_.prev_end;
    bool constructor_seen = false;
    // Pushed after the `extends` clause, so a private name used there belongs to the enclosing
    // class. close_private_names takes the frame off again after the `}`.
    private_names_.emplace_back();
    while (!at(TokenType::rbrace)) {
        if (at(TokenType::eof))
            expect(TokenType::rbrace, "}");
        if (eat(TokenType::semi))
            continue;
        class_member(derived, constructor_seen, state_.ambient);
    }
    next();
    close_private_names();
    state_.class_body_open = saved_open;
    state_.strict = saved_strict;
    return Expr{Expr::Kind::other, false, false, false, start, state_.prev_end, {}};
}

// Reads one member in a fixed order: decorators, modifiers, then a static block, an index
// signature, or an optional `get` or `set`, `*`, the key, and a method or field. Type syntax is
// blanked as it is met. A member that leaves no code is blanked from `start`, which takes its
// decorators and modifiers along. constructor_seen is shared by all members of one class.
void Parser::class_member(bool derived, bool& constructor_seen, bool ambient)
{
    Nest nest(*this);
    const std::uint32_t start = tok().start;
    if (at(TokenType::at))
        decorators();
    bool is_static = false, is_abstract = false, is_declare = false, is_async = false;
    Token declare_word{}, accessor_word{};
    // Tells a modifier from a member that has the same name: `static x` has a modifier, while
    // `static = 1` and `static() {}` name a member `static`, because `=` and `(` can't begin a
    // key. A `{` counts only after `static`, where it opens a static block.
    auto modifier_follows = [&](bool same_line) {
        const Token after = peek();
        if (same_line && after.newline_before)
            return false;
        return after.type == TokenType::ident || after.type == TokenType::string || after.type == TokenType::number ||
               after.type == TokenType::bigint || after.type == TokenType::lbracket || after.type == TokenType::star ||
               after.type == TokenType::private_name || (after.type == TokenType::lbrace && at_kw(Keyword::k_static));
    };
    // Modifiers are taken in whatever order they come. Those that exist only in TypeScript are
    // blanked at once; `static`, `accessor` and `async` stay in the output.
    while (at(TokenType::ident)) {
        const Keyword k = tok().kw;
        if (k == Keyword::k_public || k == Keyword::k_private || k == Keyword::k_protected ||
            k == Keyword::k_readonly || k == Keyword::k_override || k == Keyword::k_abstract ||
            k == Keyword::k_declare) {
            if (!modifier_follows(false))
                break;
            is_abstract = is_abstract || k == Keyword::k_abstract;
            is_declare = is_declare || k == Keyword::k_declare;
            if (k == Keyword::k_declare)
                declare_word = tok();
            blank(tok().start, tok().end);
            next();
        } else if (k == Keyword::k_static || k == Keyword::k_accessor) {
            if (!modifier_follows(k == Keyword::k_accessor))
                break;
            if (k == Keyword::k_static && is_static)
                error("`static` is repeated", tok().start, tok().end);
            is_static = is_static || k == Keyword::k_static;
            if (k == Keyword::k_accessor)
                accessor_word = tok();
            next();
        } else if (k == Keyword::k_async) {
            // `async` has to stand on the line of the key. With a line break after it, it is a
            // field called `async` and the next line starts another member.
            if (!modifier_follows(true))
                break;
            is_async = true;
            next();
        } else {
            break;
        }
    }
    // A static block runs like a method of its own: it has its own `var` scope, and `super.x` and
    // `new.target` are allowed in it. The Function and the scope are pushed here because
    // block_statement alone doesn't mark that boundary for functions_.
    if (is_static && at(TokenType::lbrace)) {
        Function f;
        f.super_property = true;
        f.new_target = true;
        f.static_block = true;
        functions_.push_back(f);
        push_scope(true);
        block_statement();
        pop_scope();
        functions_.pop_back();
        return;
    }
    // `[key: string]: T` only describes types and is removed whole. It is tried before the key is
    // read, because a computed key also begins with `[`.
    if (index_signature()) {
        semicolon();
        blank_statement(start, state_.prev_end);
        return;
    }
    Keyword accessor = Keyword::none;
    // `get` and `set` are accessors only if a key follows. In `get() {}`, `get = 1` and `get;` the
    // word is the member's own name.
    if ((at_kw(Keyword::k_get) || at_kw(Keyword::k_set))) {
        const Token after = peek();
        if (after.type == TokenType::ident || after.type == TokenType::string || after.type == TokenType::number ||
            after.type == TokenType::lbracket || after.type == TokenType::private_name ||
            after.type == TokenType::bigint) {
            accessor = tok().kw;
            next();
        }
    }
    const bool generator = eat(TokenType::star);
    const Token key = tok();
    property_name(true);
    // `"constructor"() {}` is the constructor as well, but `["constructor"]() {}` is an ordinary
    // method: its first token is the bracket, so neither test matches. A static member of that
    // name is ordinary too.
    const bool ctor = !is_static && ((key.type == TokenType::ident && key.kw == Keyword::k_constructor) ||
                                     (key.type == TokenType::string && unquote(text(key)) == "constructor"));
    if (at(TokenType::question) || at(TokenType::bang)) {
        blank(tok().start, tok().end);
        next();
    }
    // After the key and an optional `?` or `!`, a `(` or `<` is what makes the member a method;
    // anything else makes it a field. The same test is used in the steps that follow.
    check_member_name(key, is_static, at(TokenType::lparen) || at(TokenType::lt));
    if (at(TokenType::lparen) || at(TokenType::lt))
        check_method_modifiers(key, accessor, is_async, declare_word, accessor_word);
    if (key.type == TokenType::private_name)
        declare_private(key, at(TokenType::lparen) || at(TokenType::lt) ? accessor : Keyword::none, is_static);
    if (at(TokenType::lparen) || at(TokenType::lt)) {
        bool has_body = false;
        // Handed to function_rest through fields, and set only now, after the key was read: a
        // function inside a computed key would otherwise have taken the accessor kind for itself.
        accessor_ = accessor;
        accessor_name_ = key;
        function_rest(start,
                      {.is_async = is_async,
                       .generator = generator,
                       .method = true,
                       .ctor = ctor,
                       .derived = derived,
                       .ambient = ambient},
                      &has_body);
        if (ctor && (accessor != Keyword::none || is_async || generator))
            error("a constructor cannot be a getter, a setter, async or a generator", key.start, key.end);
        if (ctor && has_body) {
            // Overloads have no body; only one implementation may.
            if (constructor_seen)
                error("a class cannot have more than one constructor", key.start, key.end);
            constructor_seen = true;
        }
        // An overload, an abstract method or an ambient one leaves no code, so the member goes as
        // a whole, its semicolon included.
        if (!has_body) {
            semicolon();
            blank_statement(start, state_.prev_end);
        }
        return;
    }
    type_annotation_blank();
    if (at(TokenType::assign)) {
        next();
        // An initializer runs as if it were a method of its own when the object is built, so it
        // gets its own Function and scope. `super.x` and `new.target` are allowed there, and names
        // bound inside don't reach the scope around the class.
        Function f;
        f.super_property = true;
        f.new_target = true;
        functions_.push_back(f);
        push_scope(true);
        const bool saved = state_.in_class_field;
        state_.in_class_field = true;
        assignment();
        state_.in_class_field = saved;
        pop_scope();
        functions_.pop_back();
    }
    semicolon();
    // A plain `x: number;` stays as the field `x;`, which creates the property at run time. With
    // `declare` or `abstract`, or in an ambient class, there must be no such property, so the
    // whole member goes.
    if (is_declare || is_abstract || ambient)
        blank_statement(start, state_.prev_end);
}

// ---- enums

void Parser::wrapper_tail(Text& t, std::string_view name, std::uint32_t name_at, bool exported_in_namespace)
{
    // Closes the function that the header opened and calls it with the object, creating that on
    // first use. For an enum E it gives `})(E || (E = {}));`, and if E is exported from namespace
    // N, `})(E = N.E || (N.E = {}));`, so that the local variable and the member are one object.
    // In the second case the enclosing namespace must be the last entry of namespaces_.
    t.add("})(");
    if (exported_in_namespace) {
        const NamespaceFrame outer = namespaces_.back();
        t.name(name, name_at).add(" = ").name(outer.name, outer.at).add(".").name(name, name_at).add(" || (");
        t.name(outer.name, outer.at).add(".");
        t.name(name, name_at).add(" = {}));");
    } else {
        t.name(name, name_at).add(" || (").name(name, name_at).add(" = {}));");
    }
}

// Rewrites the enum in place: everything through `{` becomes the header, each member an
// assignment, and `}` the call. `enum E { A, B = 5 }` at the top becomes `var E; (function (E) {
// E[E["A"]  = 0] = "A"; ... })(E || (E = {}));`. An ambient enum goes through the same checks but
// is blanked instead. The result says whether code is left.
bool Parser::enum_declaration(std::uint32_t start, bool exported, bool ambient)
{
    next();  // enum
    const Token name = tok();
    check_binding_name(name, Bind::enum_);
    next();
    const bool removed = ambient || state_.ambient;
    // Looked up before this enum is declared, or it would find itself. An earlier value of that
    // name in the same scope already has its variable, so the header must not declare another. An
    // earlier type or ambient name has left no variable behind and doesn't count.
    const Binding* before = find(scope(), text(name));
    const bool merged = before && before->kind != Bind::type && before->kind != Bind::ambient;
    declare(text(name), Bind::enum_, name.start, name.end);
    last_name_ = name;
    expect(TokenType::lbrace, "{");
    const std::string_view e = text(name);
    const bool in_namespace = !namespaces_.empty() && scopes_.size() > 1;
    if (!removed) {
        Text header = new_text();
        if (!merged) {
            // Inside a namespace the export happens in the wrapper's tail, as `N.E`; an `export`
            // word is valid only at the top of a module.
            if (exported && !in_namespace)
                header.add("export ");
            header.add(scopes_.size() == 1 ? "var " : "let ").name(e, name.start).add("; ");
        }
        header.add("(function (").name(e, name.start).add(") {");
        replace(start, state_.prev_end, header);
    }
    std::vector<EnumMember> members;
    std::vector<std::string_view> names;
    // The value a member without an initializer gets. It starts at 0, moves on by one after each
    // number, and is empty after a string or a computed value.
    std::optional<double> next_value = 0;
    while (!at(TokenType::rbrace)) {
        const Token member = tok();
        std::string member_name;
        if (member.type == TokenType::ident) {
            member_name = std::string(text(member));
        } else if (member.type == TokenType::string) {
            member_name = unquote(text(member));
        } else if (member.type == TokenType::lbracket || member.type == TokenType::number) {
            refuse("an enum member must be named by an identifier or a string", member.start, member.end);
        } else {
            unexpected();
        }
        // Names are compared without quotes, so `A` and `"A"` count as the same member.
        if (std::any_of(members.begin(), members.end(),
                        [&](const EnumMember& m) { return unquote(m.name) == member_name; }))
            error("`" + member_name + "` is already a member of this enum", member.start, member.end);
        next();
        std::optional<EnumValue> value;
        std::uint32_t init_start = 0, init_end = 0;
        if (eat(TokenType::assign)) {
            init_start = tok().start;
            const auto* saved_members = state_.enum_members;
            const auto saved_name = enum_name_;
            const auto saved_at = enum_name_at_;
            // While the initializer is read, the parser sees this enum's name and the members
            // before this one; the current member is added only at the end of the loop. The old
            // values are kept because the initializer can itself hold a function with another enum
            // in it.
            state_.enum_members = &names;
            enum_name_ = e;
            enum_name_at_ = name.start;
            assignment();
            state_.enum_members = saved_members;
            enum_name_ = saved_name;
            enum_name_at_ = saved_at;
            init_end = state_.prev_end;
            // assignment() has checked the syntax and found the end; the value is now worked out
            // from the source text of that range. Earlier members are passed in, and members of
            // other enums are reached through known_enum. An empty result means the value is known
            // only at run time.
            value = fold_enum_initializer(s_.source(), init_start, init_end, e, members,
                                          [this](std::string_view n) { return known_enum(n); });
            // In `A = 4, B` the member B gets 5. In `A = "x", B` nothing follows from a string, so
            // B is an error.
            next_value = value && !value->is_string ? std::optional<double>(value->number + 1) : std::nullopt;
        } else if (next_value) {
            value = EnumValue{false, *next_value, {}};
            next_value = *next_value + 1;
        } else {
            error("an enum member after a computed or string value needs an initializer", member.start, member.end);
        }
        if (!removed) {
            const std::string key = js_string(member_name);
            Text t = new_text();
            if (value && value->is_string) {
                // A string member is written one way only, as `E["A"] = "x";`, with no entry from
                // the value back to the name.
                t.name(e, name.start).add("[").add(key).add("] = ").add(js_string(value->string)).add(";");
                replace(member.start, init_end ? init_end : member.end, t);
            } else if (value) {
                // The inner assignment yields the number, which becomes the key of the outer one:
                // `E[E["A"] = 4] = "A";` sets both `E.A` to 4 and `E[4]` to "A". Without an
                // initializer init_end is 0, and just the name is replaced.
                t.name(e, name.start).add("[").name(e, name.start).add("[").add(key).add("] = ");
                t.add(number_text(value->number)).add("] = ").add(key).add(";");
                replace(member.start, init_end ? init_end : member.end, t);
            } else if (init_end) {
                // A computed initializer stays where it is, with the edits made inside it, and
                // text is put around it: `A = f()` becomes `E[E["A"] = f()] = "A";`.
                t.name(e, name.start).add("[").name(e, name.start).add("[").add(key).add("] = ");
                replace(member.start, init_start, t);
                Text rest = new_text();
                rest.add("] = ").add(key).add(";");
                insert(init_end, rest);
            }
        }
        members.push_back(EnumMember{text(member), value});
        // A member with a quoted name adds an empty view, so this list keeps the same positions as
        // `members`.
        names.push_back(member.type == TokenType::ident ? text(member) : std::string_view{});
        if (at(TokenType::comma)) {
            // Each assignment brings its own `;`, so the commas between the members go.
            if (!removed)
                blank(tok().start, tok().end);
            next();
        } else if (!at(TokenType::rbrace)) {
            expect(TokenType::comma, ",");
        }
    }
    // The scope's id is part of the key, so enums of the same name in different scopes stay apart.
    // A second declaration in the same scope adds its members to the first one's, and later
    // initializers can use both.
    std::vector<EnumMember>& declared = enums_[std::to_string(scope().id) + ':' + std::string(e)];
    declared.insert(declared.end(), members.begin(), members.end());
    if (!removed) {
        Text tail = new_text();
        wrapper_tail(tail, e, name.start, exported && in_namespace);
        replace(tok().start, tok().end, tail);
    }
    next();
    if (removed)
        blank_statement(start, state_.prev_end);
    return !removed;
}

// Searches from the innermost scope outwards, and the first binding of the name settles it. If a
// local variable hides an outer enum, the result is null and not that enum's members, since their
// values would be wrong there.
const std::vector<EnumMember>* Parser::known_enum(std::string_view name) const
{
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        if (const Binding* b = find(*it, name)) {
            if (b->kind != Bind::enum_)
                return nullptr;
            const auto found = enums_.find(std::to_string(it->id) + ':' + std::string(name));
            return found == enums_.end() ? nullptr : &found->second;
        }
    }
    return nullptr;
}

// ---- namespaces

bool Parser::namespace_declaration(std::uint32_t start, bool exported, bool ambient)
{
    next();  // namespace or module
    // A quoted name, as in `declare module "x" { }`, describes another module, so it leaves no
    // code. state_.ambient carries that to everything inside the body.
    const bool removed = ambient || state_.ambient || at(TokenType::string);
    std::vector<Token> names;
    if (at(TokenType::string)) {
        next();
    } else {
        while (true) {
            const Token n = tok();
            check_binding_name(n, Bind::namespace_);
            next();
            names.push_back(n);
            if (!eat(TokenType::dot))
                break;
        }
    }
    const bool in_namespace = !namespaces_.empty();
    bool merged = false;
    if (!names.empty()) {
        // Of a dotted name only the first part is bound in this scope, so it alone decides whether
        // the variable exists already.
        const Binding* before = find(scope(), text(names.front()));
        merged = before && before->kind != Bind::type && before->kind != Bind::ambient;
        last_name_ = names.front();
    }
    if (!at(TokenType::lbrace)) {
        // `declare module "x";` has no body.
        semicolon();
        blank_statement(start, state_.prev_end);
        return false;
    }
    const bool saved_ambient = state_.ambient;
    state_.ambient = removed;
    next();
    const std::uint32_t body_open = state_.prev_end;
    // The key joins the id of the surrounding scope with the dotted name, as in `3:A:B`, so a
    // later `namespace A.B` in the same scope finds the members of the earlier one. It has to be
    // built before the body's scope is pushed.
    std::string key = std::to_string(scope().id);
    for (const Token& n : names) {
        // One frame for each part of the name. The last one is the innermost, and exports in the
        // body become members of that.
        namespaces_.push_back(NamespaceFrame{text(n), n.start});
        key += ':';
        key += text(n);
    }
    push_scope(true);
    std::vector<std::string_view>& earlier = namespace_members_[key];
    // What earlier bodies of this namespace exported has no local variable in this one. Binding
    // those names as exported members lets a plain use of `x` here be read as `N.x`.
    for (std::string_view member : earlier)
        add(scope(), Binding{member, Bind::ns_export, -1});
    namespace_exported_.emplace_back();
    bool value = false;
    while (!at(TokenType::rbrace)) {
        if (at(TokenType::eof))
            expect(TokenType::rbrace, "}");
        // One statement that leaves code is enough for the namespace to need an object at run
        // time.
        value |= statement_list_item(false);
    }
    const std::uint32_t close = tok().start;
    pop_scope();
    {
        std::vector<std::string_view>& members = namespace_members_[key];
        members.insert(members.end(), namespace_exported_.back().begin(), namespace_exported_.back().end());
    }
    namespace_exported_.pop_back();
    // All the frames of the dotted name go before the tail is written, since wrapper_tail takes
    // the last frame for the namespace around this one.
    namespaces_.resize(namespaces_.size() - names.size());
    next();
    state_.ambient = saved_ambient;
    // Declared only after the body, because its kind depends on it: a namespace that holds nothing
    // but types is itself bound as a type and leaves no variable.
    if (!names.empty())
        declare(text(names.front()), value && !removed ? Bind::namespace_ : Bind::type, names.front().start,
                names.front().end);
    if (!value || removed) {
        blank_statement(start, state_.prev_end);
        return false;
    }
    Text header = new_text();
    // One function is opened for each part. `namespace A.B {` at the top becomes `var A; (function
    // (A) {let B; (function (B) {`. If A has a variable already, the first declaration is left
    // out.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view n = text(names[i]);
        if (i == 0) {
            if (!merged) {
                if (exported && !in_namespace)
                    header.add("export ");
                header.add(scopes_.size() == 1 ? "var " : "let ").name(n, names[i].start).add("; ");
            }
        } else {
            header.add("let ").name(n, names[i].start).add("; ");
        }
        header.add("(function (").name(n, names[i].start).add(") {");
    }
    replace(start, body_open, header);
    Text tail = new_text();
    // The functions close in the reverse order, innermost first: `})(B = A.B || (A.B = {}));` and
    // then `})(A || (A = {}));`. The inner parts are always exported to their parent, whose frame
    // is pushed just for the call because wrapper_tail reads it from there.
    for (std::size_t i = names.size(); i-- > 0;) {
        const std::string_view n = text(names[i]);
        if (i > 0) {
            namespaces_.push_back(NamespaceFrame{text(names[i - 1]), names[i - 1].start});
            wrapper_tail(tail, n, names[i].start, true);
            namespaces_.pop_back();
        } else {
            wrapper_tail(tail, n, names[i].start, exported && in_namespace);
        }
    }
    replace(close, close + 1, tail);
    return true;
}

void Parser::namespace_exports(const std::vector<std::string_view>& names, const std::vector<std::uint32_t>& offsets)
{
    // Puts ` N.f = f;` after the declaration just read, for each name. The names are also noted,
    // so that a later body of the same namespace can use them. `offsets` runs parallel to `names`
    // and must be as long.
    Text t = new_text();
    const NamespaceFrame ns = namespaces_.back();
    auto& exported = namespace_exported_.back();
    exported.insert(exported.end(), names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i)
        t.add(" ")
            .name(ns.name, ns.at)
            .add(".")
            .name(names[i], offsets[i])
            .add(" = ")
            .name(names[i], offsets[i])
            .add(";");
    insert(state_.prev_end, t);
}

// ---- type declarations

// `type N<T>` or `interface N<T>`: the name is a type's.
Token Parser::type_declaration_head()
{
    next();
    const Token name = tok();
    next();
    declare(text(name), Bind::type, name.start, name.end);
    if (at(TokenType::lt))
        type_parameters(true);
    return name;
}

bool Parser::type_alias(std::uint32_t start)
{
    // The type is read in full merely to find where the statement ends; then all of it is blanked.
    // False tells the caller that no code is left.
    type_declaration_head();
    expect(TokenType::assign, "=");
    type();
    semicolon();
    blank_statement(start, state_.prev_end);
    return false;
}

bool Parser::interface_declaration(std::uint32_t start)
{
    type_declaration_head();
    if (at_kw(Keyword::k_extends)) {
        next();
        do {
            skip_entity_name();
            if (at(TokenType::lt))
                type_arguments();
        } while (eat(TokenType::comma));
    }
    object_type();
    blank_statement(start, state_.prev_end);
    return false;
}

bool Parser::ambient_declaration(std::uint32_t start)
{
    next();  // declare
    // While this is set, the nested declarations know that they leave no code. It is restored
    // because `declare` covers just this one declaration.
    const bool saved = state_.ambient;
    state_.ambient = true;
    if (at_kw(Keyword::k_global)) {
        next();
        block_statement();
    } else {
        declaration_after_modifiers(start, false, false);
    }
    state_.ambient = saved;
    eat(TokenType::semi);
    // `start` is where the statement began, so for `export declare` the `export` is blanked along
    // with the rest.
    blank_statement(start, state_.prev_end);
    return false;
}

// A declaration after `export` or `declare`; returns whether it leaves code.
bool Parser::declaration_after_modifiers(std::uint32_t start, bool exported, bool is_default)
{
    const Token t = tok();
    switch (t.kw) {
    case Keyword::k_var:
        next();
        return variable_statement(start, Bind::var, state_.ambient);
    case Keyword::k_let:
    case Keyword::k_using:
        next();
        return variable_statement(start, Bind::lexical, state_.ambient, t.kw);
    case Keyword::k_const:
        next();
        // A `const enum` is rewritten like any other enum and has its object at run time. The
        // header replaces the text from `start`, so the `const` disappears with it. The ambient
        // argument can be false, since enum_declaration looks at state_.ambient itself.
        if (at_kw(Keyword::k_enum))
            return enum_declaration(start, exported, false);
        return variable_statement(start, Bind::lexical, state_.ambient, Keyword::k_const);
    case Keyword::k_function:
        return function_declaration(start, false,
                                    {.exported = exported, .is_default = is_default, .ambient = state_.ambient});
    case Keyword::k_async:
        next();
        return function_declaration(start, true,
                                    {.exported = exported, .is_default = is_default, .ambient = state_.ambient});
    case Keyword::k_class:
        class_tail(start,
                   {.declaration = true, .exported = exported, .is_default = is_default, .ambient = state_.ambient});
        return !state_.ambient;
    case Keyword::k_abstract:
        blank(t.start, t.end);
        next();
        class_tail(start, {.declaration = true,
                           .exported = exported,
                           .is_default = is_default,
                           .abstract = true,
                           .ambient = state_.ambient});
        return !state_.ambient;
    case Keyword::k_enum:
        return enum_declaration(start, exported, false);
    case Keyword::k_namespace:
    case Keyword::k_module:
        return namespace_declaration(start, exported, false);
    case Keyword::k_interface:
        return interface_declaration(start);
    case Keyword::k_type:
        return type_alias(start);
    case Keyword::k_global:
        // `global { }` is a declaration only in ambient code; elsewhere it falls through to the
        // syntax error below.
        if (state_.ambient) {
            next();
            block_statement();
            return false;
        }
        break;
    default:
        break;
    }
    if (t.type == TokenType::at) {
        decorators();
        return declaration_after_modifiers(start, exported, is_default);
    }
    unexpected();
}

// ---- modules

void Parser::module_specifier_tail()
{
    expect_word(Keyword::k_from, "from");
    if (!at(TokenType::string))
        expect(TokenType::string, "a module specifier");
    next();
    // Either word opens the import attributes only if `{` follows. `assert` is also an ordinary
    // name, so after a line break it starts a new statement.
    if ((at_kw(Keyword::k_with) || (at_kw(Keyword::k_assert) && !tok().newline_before)) &&
        peek().type == TokenType::lbrace) {
        next();
        object_literal();
    }
}

void Parser::export_name(std::string name, std::uint32_t start, std::uint32_t end)
{
    if (!exported_.insert(name))
        error("`" + name + "` is exported more than once", start, end);
}

bool Parser::import_declaration(std::uint32_t start)
{
    // Reads one import and returns whether code is left. Type-only names are blanked on the spot.
    // For the others it keeps their source ranges, because whether an import is used is known only
    // after the rest of the source was read.
    next();  // import
    // `import "x"` binds nothing and is there for its effects, so it stays.
    if (at(TokenType::string)) {
        next();
        if ((at_kw(Keyword::k_with) || at_kw(Keyword::k_assert)) && peek().type == TokenType::lbrace) {
            next();
            object_literal();
        }
        semicolon();
        return true;
    }
    bool type_only = false;
    // `type` is a modifier before `{`, `*` or another name. `import type from "x"` instead imports
    // a default called `type`, and telling that from `import type from from "x"` takes two tokens
    // of look-ahead, so the scanner is run ahead and then set back.
    if (at_kw(Keyword::k_type)) {
        const Token after = peek();
        if (after.type == TokenType::lbrace || after.type == TokenType::star ||
            (after.type == TokenType::ident && after.kw != Keyword::k_from)) {
            type_only = true;
            next();
        } else if (after.kw == Keyword::k_from) {
            // `import type from "x"` (a default import named type) or `import type from from "x"`.
            const auto state = s_.save();
            s_.next();
            const bool two = s_.next().kw == Keyword::k_from;
            s_.restore(state);
            if (two) {
                type_only = true;
                next();
            }
        }
    }
    if ((at_kw(Keyword::k_defer) || at_kw(Keyword::k_source)) && peek().type == TokenType::star)
        next();
    if (at(TokenType::ident) && !at_kw(Keyword::k_from) && peek().type == TokenType::assign)
        return import_equals(start, false, tok());
    if (at(TokenType::ident) && peek().type == TokenType::assign)
        return import_equals(start, false, tok());
    Import im;
    im.start = start;
    // Binds one imported name and returns its index in import_bindings_, which links the binding
    // to its range in `parts`. A type gets -1 and no range, since its text is blanked directly or
    // with the whole statement.
    auto bind = [&](const Token& name, bool is_type) {
        check_binding_name(name, Bind::import);
        if (is_type || type_only) {
            declare(text(name), Bind::type, name.start, name.end);
            return -1;
        }
        const int index = static_cast<int>(import_bindings_.size());
        import_bindings_.push_back({});
        declare(text(name), Bind::import, name.start, name.end, index);
        return index;
    };
    bool any = false;
    if (at(TokenType::ident) && !at_kw(Keyword::k_from)) {
        const Token name = tok();
        next();
        any = true;
        const int b = bind(name, false);
        std::uint32_t end = state_.prev_end;
        if (at(TokenType::comma) && type_only)
            error("a type-only import names a default or a list, not both", tok().start, tok().end);
        // The comma belongs to the default's range, so that removing `a` from `import a, { b }
        // from "x"` takes the comma too. braces_start also begins at the comma, so the list can be
        // removed along with it.
        if (at(TokenType::comma)) {
            im.braces_start = tok().start;
            next();
            end = state_.prev_end;
        }
        if (b >= 0)
            im.parts.push_back({name.start, end, b});
    } else if (at_kw(Keyword::k_from) && peek().type != TokenType::string) {
        const Token name = tok();
        next();
        const int b = bind(name, false);
        if (b >= 0)
            im.parts.push_back({name.start, state_.prev_end, b});
        if (at(TokenType::comma)) {
            im.braces_start = tok().start;
            next();
        }
        any = true;
    }
    if (at(TokenType::star)) {
        next();
        expect_word(Keyword::k_as, "as");
        const Token name = tok();
        next();
        const int b = bind(name, false);
        // After a default import the range starts at the comma, so `, * as ns` can go as one
        // piece. There are no braces in this form, hence the reset below.
        const std::uint32_t from = im.braces_start ? im.braces_start : name.start;
        if (b >= 0)
            im.parts.push_back({from, state_.prev_end, b});
        im.braces_start = 0;
        any = true;
    } else if (at(TokenType::lbrace)) {
        if (!im.braces_start)
            im.braces_start = tok().start;
        next();
        while (!at(TokenType::rbrace)) {
            const std::uint32_t spec = tok().start;
            bool is_type = false;
            if (at_kw(Keyword::k_type)) {
                const Token after = peek();
                if (after.type == TokenType::ident || after.type == TokenType::string) {
                    is_type = true;
                    next();
                }
            }
            Token name = tok();
            if (!at(TokenType::ident) && !at(TokenType::string))
                unexpected();
            next();
            if (at_kw(Keyword::k_as)) {
                next();
                name = tok();
                next();
            } else if (name.type == TokenType::string) {
                expect(TokenType::ident, "as");
            }
            const int b = bind(name, is_type);
            // The comma is consumed first, so the specifier's range includes it and blanking one
            // leaves no stray comma.
            if (!at(TokenType::rbrace))
                expect(TokenType::comma, ",");
            if (is_type || type_only)
                blank(spec, state_.prev_end);
            else if (b >= 0) {
                im.parts.push_back({spec, state_.prev_end, b});
                ++im.named_parts;
            }
        }
        next();
        im.braces_end = state_.prev_end;
        any = true;
    }
    if (!any)
        unexpected();
    module_specifier_tail();
    semicolon();
    im.end = state_.prev_end;
    if (type_only) {
        blank_statement(start, state_.prev_end);
        return false;
    }
    // Zero marks a list without a value in it. `import {} from "x"` and `import { type A } from
    // "x"` both end up with no parts and no braces, and are dropped below.
    if (im.named_parts == 0)
        im.braces_end = 0;
    if (im.parts.empty() && im.braces_end == 0) {
        // Only type specifiers: nothing is imported.
        blank_statement(start, state_.prev_end);
        return false;
    }
    if (im.parts.empty()) {
        blank_statement(start, state_.prev_end);
        return false;
    }
    imports_.push_back(std::move(im));
    return true;
}

bool Parser::import_equals(std::uint32_t start, bool exported, Token name)
{
    const std::uint32_t keyword = start;
    check_binding_name(name, Bind::import);
    next();  // name
    next();  // =
    // The statement is still read to its end, so that one such import doesn't stop the parse. It
    // is reported as something a browser can't run, apart from the syntax errors.
    if (at_kw(Keyword::k_require) && peek().type == TokenType::lparen) {
        const Token r = tok();
        next();
        next();
        expect(TokenType::string, "a module specifier");
        expect(TokenType::rparen, ")");
        semicolon();
        out_.transform_errors.push_back(
            Finding{Severity::error,
                    "`import ... = require(...)` cannot run in a browser module: use `import` instead",
                    {Label{start, r.end, true}}});
        return true;
    }
    const Token first = tok();
    skip_entity_name();
    // In `B.C` just the first name is looked up in a scope; the rest are members. Counting it as a
    // use keeps the import of `B`, if it is one, from being dropped.
    reference(text(first));
    semicolon();
    if (exported) {
        // `export import A = B.C` keeps the alias as an exported variable.
        replace(keyword, keyword + 6, "var");
        declare(text(name), Bind::lexical, name.start, name.end);
        export_name(std::string(text(name)), name.start, name.end);
        return true;
    }
    const std::string_view source = s_.source();
    const std::size_t at_import = source.find("import", keyword);
    replace(static_cast<std::uint32_t>(at_import), static_cast<std::uint32_t>(at_import + 6), "var");
    const int index = static_cast<int>(import_bindings_.size());
    import_bindings_.push_back({});
    declare(text(name), Bind::import, name.start, name.end, index);
    Import im;
    im.start = start;
    im.end = state_.prev_end;
    im.parts.push_back({name.start, name.end, index});
    // Used: nothing to blank; unused: the whole statement goes.
    im.parts.back().start = im.parts.back().end;
    imports_.push_back(std::move(im));
    return true;
}

void Parser::export_specifiers(bool type_only, std::uint32_t start, bool* any_value)
{
    (void)start;
    expect(TokenType::lbrace, "{");
    struct Spec {
        Token local, exported;
        std::uint32_t start, end;
        bool is_type;
    };
    // The specifiers are collected first, because whether they name local bindings or another
    // module's exports is known only when `from` does or doesn't follow the `}`.
    std::vector<Spec> specs;
    while (!at(TokenType::rbrace)) {
        const std::uint32_t spec = tok().start;
        bool is_type = type_only;
        if (at_kw(Keyword::k_type)) {
            const Token after = peek();
            if (after.type == TokenType::ident || after.type == TokenType::string) {
                is_type = true;
                next();
            }
        }
        if (!at(TokenType::ident) && !at(TokenType::string))
            unexpected();
        const Token local = tok();
        next();
        Token exported = local;
        if (at_kw(Keyword::k_as)) {
            next();
            if (!at(TokenType::ident) && !at(TokenType::string))
                unexpected();
            exported = tok();
            next();
        }
        if (!at(TokenType::rbrace))
            expect(TokenType::comma, ",");
        specs.push_back({local, exported, spec, state_.prev_end, is_type});
    }
    next();
    const bool reexport = at_kw(Keyword::k_from);
    if (reexport)
        module_specifier_tail();
    for (const Spec& s : specs) {
        if (s.is_type) {
            // With `export type { ... }` the caller blanks the whole statement, so single
            // specifiers are blanked only in a mixed list.
            if (!type_only)
                blank(s.start, s.end);
            continue;
        }
        *any_value = true;
        // A repeated re-export is reported at the name it re-exports, as esbuild does.
        const Token& place = reexport ? s.local : s.exported;
        // Compared without quotes, so `export { a, b as "a" }` counts as exporting `a` twice.
        export_name(unquote(text(s.exported)), place.start, place.end);
        if (!reexport) {
            if (s.local.type == TokenType::string)
                refuse("a string can only name what another module exports", s.local.start, s.local.end);
            // Noted rather than looked up now, since `export { a }` may stand before the
            // declaration of `a`. The range includes the comma.
            local_exports_.push_back({text(s.local), s.start, s.end});
        }
    }
}

bool Parser::export_declaration(std::uint32_t start)
{
    // Tries the forms of `export` one after another and returns whether code is left. At the top
    // of a module the declaration keeps its `export` and its names are recorded; inside a
    // namespace the word goes and the names become members of the namespace object.
    const Token export_token = tok();
    if (at(TokenType::at))
        decorators();
    if (at_kw(Keyword::k_export))
        next();
    const bool in_namespace = !namespaces_.empty();
    if (at(TokenType::assign)) {
        const Token t = tok();
        next();
        expression();
        semicolon();
        out_.transform_errors.push_back(
            Finding{Severity::error,
                    "`export =` cannot run in a browser module: use `export default` instead",
                    {Label{start, t.end, true}}});
        return true;
    }
    if (at_kw(Keyword::k_as)) {
        next();
        expect_word(Keyword::k_namespace, "namespace");
        const Token name = tok();
        skip_entity_name();
        semicolon();
        out_.transform_errors.push_back(Finding{Severity::error,
                                                "`export as namespace` has no meaning in a browser module",
                                                {Label{start, name.end, true}}});
        return true;
    }
    if (at_kw(Keyword::k_import)) {
        const std::uint32_t import_at = tok().start;
        next();
        const Token name = tok();
        if (peek().type != TokenType::assign)
            unexpected();
        if (in_namespace) {
            // `export import A = B.C` inside a namespace: `N.A = B.C`, and
            // every later use of A reads N.A, as an exported variable's does.
            check_binding_name(name, Bind::ns_export);
            next();
            next();
            const Token first = tok();
            skip_entity_name();
            reference(text(first));
            semicolon();
            Text t = new_text();
            t.name(namespaces_.back().name, namespaces_.back().at).add(".").name(text(name), name.start).add(" =");
            // `export import A = B.C` in namespace N becomes `N.A =B.C`, with no local variable
            // for A.
            replace(start, first.start, t);
            declare(text(name), Bind::ns_export, name.start, name.end);
            namespace_exported_.back().push_back(text(name));
            return true;
        }
        (void)import_at;
        return import_equals(start, true, name);
    }
    // `export type` is a list or a re-export only if `{` or `*` follows. Otherwise it begins an
    // alias such as `export type T = ...`, which is handled further down.
    if (at_kw(Keyword::k_type) && (peek().type == TokenType::lbrace || peek().type == TokenType::star)) {
        next();
        if (eat(TokenType::star)) {
            if (at_kw(Keyword::k_as)) {
                next();
                next();
            }
            module_specifier_tail();
        } else {
            bool any = false;
            export_specifiers(true, start, &any);
        }
        semicolon();
        blank_statement(start, state_.prev_end);
        return false;
    }
    // `export * from` adds no name of its own to check for repeats; `export * as ns from` adds
    // `ns`.
    if (at(TokenType::star)) {
        next();
        if (at_kw(Keyword::k_as)) {
            next();
            const Token name = tok();
            if (!at(TokenType::ident) && !at(TokenType::string))
                unexpected();
            next();
            export_name(unquote(text(name)), name.start, name.end);
        }
        module_specifier_tail();
        semicolon();
        return true;
    }
    if (at(TokenType::lbrace)) {
        bool any = false;
        export_specifiers(false, start, &any);
        // The statement stays even if every specifier in it was a blanked type. An empty `export {
        // }` is valid and still makes the text a module.
        semicolon();
        return true;
    }
    if (at_kw(Keyword::k_default)) {
        const Token d = tok();
        next();
        if (at_kw(Keyword::k_interface) && peek().type == TokenType::ident)
            return interface_declaration(start);
        // An overload signature is a type: only the function with a body is the default.
        const bool async_function = at_kw(Keyword::k_async) && peek().kw == Keyword::k_function &&
                                    !peek().newline_before;
        if (at_kw(Keyword::k_function) || async_function) {
            if (async_function)
                next();
            const bool value = function_declaration(start, async_function, {.exported = true, .is_default = true});
            if (value)
                export_name("default", d.start, d.end);
            return value;
        }
        export_name("default", d.start, d.end);
        if (at_kw(Keyword::k_abstract) && peek().kw == Keyword::k_class) {
            blank(tok().start, tok().end);
            next();
        }
        if (at(TokenType::at))
            decorators();
        if (at_kw(Keyword::k_class)) {
            class_tail(start, {.declaration = true, .exported = true, .is_default = true});
            return true;
        }
        assignment();
        semicolon();
        return true;
    }
    if (at_kw(Keyword::k_declare)) {
        const Token after = peek();
        if (after.type == TokenType::ident && !after.newline_before)
            return ambient_declaration(start);
    }
    if (at_kw(Keyword::k_interface) || at_kw(Keyword::k_type))
        return declaration_after_modifiers(start, true, false);

    if (!in_namespace) {
        // Bindings are added at the end of the scope's list, so those past this count are what the
        // declaration bound. This covers patterns without a case of their own: `export const { a,
        // b: [c] } = o` exports `a` and `c`.
        const std::size_t names_before = scope().bindings.size();
        const bool value = declaration_after_modifiers(start, true, false);
        if (!value)
            return false;
        // Every name the declaration bound is exported.
        Scope& s = scope();
        for (std::size_t i = names_before; i < s.bindings.size(); ++i) {
            const Binding& b = s.bindings[i];
            // Types leave nothing to export at run time.
            if (b.kind == Bind::passthrough || b.kind == Bind::type)
                continue;
            const auto at_name = static_cast<std::uint32_t>(b.name.data() - s_.source().data());
            export_name(std::string(b.name), at_name, at_name + static_cast<std::uint32_t>(b.name.size()));
        }
        return true;
    }

    // Inside a namespace: the declaration stays local and its names become
    // members of the namespace object.
    blank(export_token.start, export_token.end);
    const Token t = tok();
    if (t.kw == Keyword::k_var || t.kw == Keyword::k_let || t.kw == Keyword::k_const) {
        const Token after = peek();
        if (t.kw == Keyword::k_const && after.kw == Keyword::k_enum) {
            next();
            return enum_declaration(start, true, false);
        }
        // `export let a = 1, { b } = o` reads as `;(N.a = 1, { b: N.b } = o)`, and every use of a as N.a.
        (void)after;
        // The leading `;` keeps the parenthesis from being read as a call of whatever the line
        // before ends with. The parentheses make a pattern such as `{ b } = o` an expression,
        // where a bare `{` would open a block.
        replace(t.start, t.end, ";(");
        next();
        const NamespaceFrame ns = namespaces_.back();
        std::vector<std::string_view> names;
        do {
            binding_target(Bind::ns_export, &names, false);
            declarator_tail();
        } while (eat(TokenType::comma));
        insert(state_.prev_end, ")");
        semicolon();
        for (std::string_view name : names) {
            const auto at = static_cast<std::uint32_t>(name.data() - s_.source().data());
            Text n = new_text();
            // In a shorthand pattern the name is both the key and the target, so the key has to be
            // written out: `{ b }` becomes `{ b: N.b }`. Elsewhere the name alone becomes `N.b`.
            if (shorthand_at_.count(at))
                n.name(name, at).add(": ");
            n.name(ns.name, ns.at).add(".").name(name, at);
            replace(at, at + static_cast<std::uint32_t>(name.size()), n);
            namespace_exported_.back().push_back(name);
        }
        return true;
    }
    if (t.kw == Keyword::k_enum || t.kw == Keyword::k_namespace || t.kw == Keyword::k_module) {
        // Cleared first, so that a name left by an earlier declaration isn't exported if this one
        // sets none.
        last_name_ = Token{};
        const bool value = declaration_after_modifiers(start, true, false);
        // The name is noted without adding an assignment, because wrapper_tail has already written
        // the one to `N.E`.
        if (value && last_name_.end > last_name_.start)
            namespace_exported_.back().push_back(text(last_name_));
        return value;
    }
    // A function or class stays as a local declaration, followed by ` N.f = f;`. The start passed
    // on is that of the declaration itself, as the `export` was blanked separately. An overload
    // signature or a type returns false and adds no member.
    const bool value = declaration_after_modifiers(tok().start, true, false);
    if (value && last_name_.end > last_name_.start)
        namespace_exports({text(last_name_)}, {last_name_.start});
    return value;
}

}  // namespace tavelin::ts::detail

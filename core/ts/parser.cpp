/*
 * Parses TypeScript statements in one forward pass and, instead of building a tree, records edits
 * to the source text together with early errors. run reads statements to the end of the file, then
 * settles what only the whole file can tell: script or module, exported names and unused imports.
 * Names used in a scope wait there until pop_scope, which resolves them against that scope's
 * declarations or hands them outward, so a declaration may follow its use. A fault noted through
 * error lets parsing go on, while the code after refuse relies on it not returning.
 */
#include "core/ts/parser.h"

#include <algorithm>

#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {

// The label covers the token where parsing stood when the limit was hit, because the construct
// that nests too deeply has not been read to its end.
void Nest::too_deep() const
{
    refuse("nested more than 1000 levels deep", p.tok().start, p.tok().end);
}

// Takes over the caller's `room` so that its memory serves this parse too. Strictness starts from
// the kind: a module is strict from its first token, while classic and detect start sloppy.
Parser::Parser(Scanner& scanner, ScriptKind kind, Edits room) : s_(scanner), kind_(kind)
{
    out_.edits = std::move(room);
    // Clearing drops the entries of an earlier use but keeps the memory, so the reserve calls
    // below allocate only when this source needs more room than is already there.
    out_.edits.list.clear();
    out_.edits.texts.clear();
    out_.edits.marks.clear();
    // About one edit in 20 bytes of TypeScript: room for them all, so none is moved.
    out_.edits.list.reserve(scanner.source().size() / 24 + 16);
    out_.edits.texts.reserve(scanner.source().size() / 16 + 64);
    out_.edits.marks.reserve(scanner.source().size() / 128 + 16);
    state_.strict = kind == ScriptKind::module;
    // With detect a sloppy reading may still turn out to be a module, which is strict. This flag
    // makes strict_error keep such faults aside instead of dropping them.
    maybe_strict_ = kind == ScriptKind::detect;
}

ParseOutput parse(Scanner& scanner, ScriptKind kind, Edits room)
{
    Parser parser(scanner, kind, std::move(room));
    return parser.run();
}

// May run once per Parser, since it moves out_ away at the end. The steps after the statement loop
// depend on their order: exports and top-level names must mark the imports they use before the
// import loop decides what to blank.
ParseOutput Parser::run()
{
    // This bottom entry stands for the top level. return_statement refuses when it is the only
    // entry, and await_is_keyword treats reaching it as having left every enclosing function.
    functions_.push_back(Function{});
    // The top level counts as a function scope, so that the outward walk of a `var` in declare
    // stops here.
    push_scope(true);
    next();
    // Directives come before the other statements because "use strict" must take effect before the
    // code it governs is read.
    directives(false);
    while (!at(TokenType::eof))
        statement_list_item(true);
    settle_literal_faults(0);  // from literals read outside any assignment

    // Under detect, one top-level import or export makes the file a module; its absence makes it a
    // script.
    out_.is_module = kind_ == ScriptKind::module || (kind_ == ScriptKind::detect && out_.first_module_statement);
    // Under detect a top-level `await` is read as an operator before the kind is known. For `await
    // (x)` in a file without import or export that reading followed module rules although the file
    // is a script, so the flag says the text has to be read again as one.
    out_.read_again_as_script = module_await_ && !out_.is_module;
    if (kind_ == ScriptKind::detect) {
        // Faults that depend on the kind were held in two lists while it was unknown. Only the
        // list for the kind now settled joins the errors; the other is dropped.
        const std::vector<Finding>& found = out_.is_module ? module_only_ : script_only_;
        out_.early_errors.insert(out_.early_errors.end(), found.begin(), found.end());
    }

    // Local exports name a value, a type (whose specifier goes) or nothing.
    Scope& top = scopes_.front();
    // This waits for the end of the file because `export { x }` may stand above the declaration of
    // `x`. It must also come before pop_scope, which empties the top scope's bindings.
    for (const LocalExport& e : local_exports_) {
        const Binding* b = find(top, e.name);
        if (!b) {
            error("`" + std::string(e.name) + "` is exported but not declared", e.start, e.end);
        } else if (b->kind == Bind::type) {
            // A type has no value at run time, so an export specifier left in place would name
            // something the JavaScript does not declare.
            blank(e.start, e.end);
        } else if (b->kind == Bind::import) {
            // Exporting an imported name counts as a use and keeps its import, even if nothing
            // else in the file reads it.
            import_bindings_[static_cast<std::size_t>(b->import)].used = true;
        }
    }
    // Resolving the top scope's remaining names marks the imports they refer to. The loop below
    // would otherwise see those imports as unused and remove them.
    pop_scope();

    // Imports never read as values go; a declaration left without bindings goes whole.
    for (const Import& im : imports_) {
        if (im.keep)
            continue;
        std::size_t used = 0, named_used = 0;
        for (const auto& part : im.parts) {
            if (import_bindings_[static_cast<std::size_t>(part.binding)].used) {
                ++used;
            }
        }
        // The names from the braces are the last named_parts entries of parts. For `import d, { a,
        // b } from "m"` there are 3 parts and 2 named ones, so the loop starts at index 1 and
        // counts only `a` and `b`. If just `d` is used, used is 1 and named_used is 0: the
        // declaration stays and the braces go.
        for (std::size_t i = im.parts.size() - im.named_parts; i < im.parts.size(); ++i)
            named_used += import_bindings_[static_cast<std::size_t>(im.parts[i].binding)].used ? 1 : 0;
        if (used == 0) {
            blank_statement(im.start, im.end);
            continue;
        }
        if (im.named_parts > 0 && named_used == 0 && im.braces_end != 0) {
            blank(im.braces_start, im.braces_end);
        }
        for (std::size_t i = 0; i < im.parts.size(); ++i) {
            const auto& part = im.parts[i];
            const bool named = i >= im.parts.size() - im.named_parts;
            if (import_bindings_[static_cast<std::size_t>(part.binding)].used)
                continue;
            if (named && named_used == 0)
                continue;  // blanked with the braces
            blank(part.start, part.end);
        }
    }
    // Errors were added out of source order, as held findings and export checks come last. Sorting
    // by the first label restores it, and the stable sort keeps errors at the same position in the
    // order they were found. Every finding needs at least one label, or front() is undefined.
    std::stable_sort(out_.early_errors.begin(), out_.early_errors.end(), [](const Finding& a, const Finding& b) {
        return a.labels.front().start < b.labels.front().start;
    });
    return std::move(out_);
}

// ---- tokens

void Parser::expected(std::string_view what) const
{
    // The label is at least one position wide even if the token is empty: a token from 10 to 10
    // gives a label from 10 to 11.
    refuse("expected `" + std::string(what) + "`", tok().start, std::max(tok().end, tok().start + 1));
}

// False when the character after the current token, past white space, is
// surely not `c`: a cheap test before a full look at the next token.
bool Parser::next_char_may_be(char c) const
{
    const std::string_view source = s_.source();
    for (std::size_t i = tok().end; i < source.size(); ++i) {
        const char d = source[i];
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r')
            continue;
        // A slash may open a comment and a byte from 0x80 up may begin other white space, and `c`
        // could follow either. Both therefore give true, so true means only that the caller must
        // look at the real token.
        return d == c || d == '/' || static_cast<unsigned char>(d) >= 0x80;
    }
    return false;
}

void Parser::expect_word(Keyword k, std::string_view word)
{
    // Any other word is as wrong as any other token.
    if (!at_kw(k))
        refuse("expected `" + std::string(word) + "`", tok().start, std::max(tok().end, tok().start + 1));
    next();
}

// Scans one token ahead and puts the scanner back, so the current token stays as it was. The
// result is not kept and next() scans the same text again. To look two tokens ahead, callers save
// and restore the scanner themselves.
Token Parser::peek()
{
    const auto state = s_.save();
    const Token t = s_.next();
    s_.restore(state);
    return t;
}

void Parser::unexpected()
{
    // The end of the file has no text to quote, so it gets its own message and a label of zero
    // width.
    if (at(TokenType::eof))
        refuse("unexpected end of file", tok().start, tok().start);
    refuse("unexpected `" + std::string(text(tok())) + "`", tok().start, tok().end);
}

// These are JavaScript's conditions for a semicolon that may be left out: before a closing brace,
// at the end of the file, or where a line break precedes the current token.
bool Parser::can_insert_semicolon() const
{
    return at(TokenType::rbrace) || at(TokenType::eof) || tok().newline_before;
}

void Parser::semicolon()
{
    if (eat(TokenType::semi))
        return;
    if (!can_insert_semicolon())
        refuse("expected `;`", tok().start, tok().end);
}

// ---- edits

// ---- findings

void Parser::error(std::string message, std::uint32_t start, std::uint32_t end)
{
    // The fault is only recorded and parsing continues, so one run can report several. The single
    // label given here is what the final sort in run reads.
    out_.early_errors.push_back(Finding{Severity::error, std::move(message), {Label{start, end, true}}});
}

void Parser::module_error(std::string message, std::uint32_t start, std::uint32_t end)
{
    // Under detect the finding waits in module_only_ until run knows the kind, and for a classic
    // script it is dropped, since the rule does not apply there. script_error is the mirror image
    // of this.
    if (kind_ == ScriptKind::module)
        error(std::move(message), start, end);
    else if (kind_ == ScriptKind::detect)
        module_only_.push_back(Finding{Severity::error, std::move(message), {Label{start, end, true}}});
}

void Parser::script_error(std::string message, std::uint32_t start, std::uint32_t end)
{
    if (kind_ == ScriptKind::classic)
        error(std::move(message), start, end);
    else if (kind_ == ScriptKind::detect)
        script_only_.push_back(Finding{Severity::error, std::move(message), {Label{start, end, true}}});
}

void Parser::strict_error(std::string message, std::uint32_t start, std::uint32_t end)
{
    // Code known to be strict reports at once. Sloppy code in a file that may yet be a module
    // stores the finding with the module-only ones, because modules are strict throughout; if the
    // file proves to be a script, the finding goes.
    if (state_.strict)
        error(std::move(message), start, end);
    else if (maybe_strict_)
        module_only_.push_back(Finding{Severity::error, std::move(message), {Label{start, end, true}}});
}

// ---- scopes

void Parser::push_scope(bool function_scope)
{
    // A fresh scope, with a popped one's vectors (empty, their room kept).
    Scope scope;
    if (!spare_scopes_.empty()) {
        Scope& spare = spare_scopes_.back();
        scope.bindings = std::move(spare.bindings);
        scope.index = std::move(spare.index);
        scope.refs = std::move(spare.refs);
        spare_scopes_.pop_back();
    }
    scope.function_scope = function_scope;
    scope.id = next_scope_id_++;
    scopes_.push_back(std::move(scope));
}

namespace {

// This is the 32-bit FNV-1a hash; the unsigned product wraps around. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended, so the result does not depend on whether char
// is signed.
std::uint32_t name_hash(std::string_view name)
{
    std::uint32_t h = 2166136261u;
    for (const char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// A slot holds the name's hash in its high half and the entry's index + 1 in
// its low half (0 for a free slot): most probes end at the hash.
void index_entry(std::vector<std::uint64_t>& slots, std::uint32_t hash, std::uint32_t entry)
{
    // The mask works only if the number of slots is a power of two, which both callers ensure by
    // starting at 64 and growing fourfold. They also keep at least half of the slots free, without
    // which the probe below might not end.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at] != 0)
        at = (at + 1) & mask;
    // Storing the index plus 1 keeps a used slot from being 0: entry 0 of a name whose hash is 0
    // is stored as 1 and not mistaken for a free slot.
    slots[at] = (std::uint64_t{hash} << 32) | (entry + 1);
}

}  // namespace

// Returns false and leaves the set unchanged when the name is already in it.
bool Parser::NameSet::insert(std::string_view name)
{
    // Grows before the table would be more than half full. The first insert turns 0 slots into 64,
    // and the 33rd needs 66, so the table becomes 256. Slot positions depend on the size, so the
    // names already held are indexed anew.
    if ((names.size() + 1) * 2 > slots.size()) {
        slots.assign(std::max<std::size_t>(64, slots.size() * 4), 0);
        for (std::uint32_t i = 0; i < names.size(); ++i)
            index_entry(slots, name_hash(names[i]), i);
    }
    const std::uint32_t hash = name_hash(name);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hash & mask; slots[at] != 0; at = (at + 1) & mask) {
        // Equal hashes do not prove equal names, so the text is compared too. The cast keeps the
        // low half of the slot, which is the index plus 1.
        if ((slots[at] >> 32) == hash && names[static_cast<std::uint32_t>(slots[at]) - 1] == name)
            return false;
    }
    names.emplace_back(name);
    index_entry(slots, hash, static_cast<std::uint32_t>(names.size() - 1));
    return true;
}

// Gives null when the scope itself does not bind the name; enclosing scopes are not searched. The
// pointer leads into the scope's bindings, and add may move those, so it must not be used after a
// declaration is added.
const Binding* Parser::find(const Scope& s, std::string_view name) const
{
    if (!s.index.empty()) {
        // Same names lie along one probe, oldest first; the newest value
        // binding wins, else the newest type.
        const Binding* value = nullptr;
        const Binding* type = nullptr;
        const std::uint32_t hash = name_hash(name);
        const std::size_t mask = s.index.size() - 1;
        for (std::size_t at = hash & mask; s.index[at] != 0; at = (at + 1) & mask) {
            if ((s.index[at] >> 32) != hash)
                continue;
            const Binding& b = s.bindings[static_cast<std::uint32_t>(s.index[at]) - 1];
            if (b.name == name)
                (b.kind == Bind::type ? type : value) = &b;
        }
        return value ? value : type;
    }
    const Binding* found = nullptr;
    // Scopes without an index are searched in a straight line. A value replaces a type found
    // earlier but not the other way round, so with `interface A` and `const A` in either order the
    // result is the constant.
    for (const Binding& b : s.bindings) {
        if (b.name == name && (!found || (found->kind == Bind::type && b.kind != Bind::type)))
            found = &b;
    }
    return found;
}

void Parser::add(Scope& s, Binding b)
{
    s.bindings.push_back(b);
    // Up to 12 bindings a scope has no index and find scans the list, so small scopes pay nothing
    // for hashing.
    if (s.bindings.size() <= 12)
        return;
    // The 13th binding brings the first index, with 64 slots; the 33rd enlarges it to 256. The
    // loop stops short of the newest binding, because the line after this block enters it in
    // either case and it would otherwise stand in the index twice.
    if (s.bindings.size() * 2 > s.index.size()) {
        s.index.assign(std::max<std::size_t>(64, s.index.size() * 4), 0);
        for (std::uint32_t i = 0; i + 1 < s.bindings.size(); ++i)
            index_entry(s.index, name_hash(s.bindings[i].name), i);
    }
    index_entry(s.index, name_hash(b.name), static_cast<std::uint32_t>(s.bindings.size() - 1));
}

// Resolves the scope's names at its end rather than at each use, so a name finds a declaration
// that comes after it in the same scope.
void Parser::pop_scope()
{
    Scope& s = scopes_.back();
    // Names not bound here go to the enclosing scope, in order.
    std::vector<std::string_view>* up = scopes_.size() > 1 ? &scopes_[scopes_.size() - 2].refs : nullptr;
    for (std::string_view name : s.refs) {
        const Binding* b = find(s, name);
        // None of these holds a value in this scope. A passthrough only marks that a `var` was
        // hoisted out: in `{ var x; x; }` the use of `x` moves on to the function scope, where the
        // variable is. At the outermost scope there is nowhere to pass a name on, so it is left as
        // a global.
        if (!b || b->kind == Bind::type || b->kind == Bind::passthrough) {
            if (up)
                up->push_back(name);
        } else if (b->kind == Bind::import) {
            import_bindings_[static_cast<std::size_t>(b->import)].used = true;
        } else if (b->kind == Bind::ns_export && !namespaces_.empty()) {
            // The offset is the distance from the start of the source, so a name in refs must be a
            // view into the source text itself; a copy of the name would give a meaningless
            // position.
            const auto at = static_cast<std::uint32_t>(name.data() - s_.source().data());
            const NamespaceFrame& ns = namespaces_.back();
            Text t = new_text();
            if (shorthand_at_.count(at))
                t.name(name, at).add(": ");  // `{ x }` becomes `{ x: N.x }`.
            t.name(ns.name, ns.at).add(".");
            // An exported variable of a namespace lives as a property of the namespace object, so
            // its uses need the object in front. In `namespace N { export const a = 1; f(a); }`
            // the argument becomes `N.a`.
            insert(at, t);
        }
    }
    // The vectors must be empty before they are put aside, because push_scope gives them to a new
    // scope as they are. A leftover index would also make find search stale entries.
    s.bindings.clear();
    s.index.clear();
    s.refs.clear();
    spare_scopes_.push_back(std::move(s));
    scopes_.pop_back();
}

namespace {

// These kinds clash with a `var` of the same name that is hoisted through or into their scope.
// Parameters are left out, which lets `catch (e) { var e; }` pass.
bool is_lexical(Bind k)
{
    return k == Bind::lexical || k == Bind::class_ || k == Bind::import || k == Bind::enum_ || k == Bind::namespace_ ||
           k == Bind::ns_export;
}

// TypeScript's declaration merging: namespaces join classes, functions, enums
// and other namespaces; enums join enums.
bool merges(Bind a, Bind b)
{
    if (a == Bind::namespace_ || b == Bind::namespace_) {
        const Bind other = a == Bind::namespace_ ? b : a;
        return other == Bind::namespace_ || other == Bind::class_ || other == Bind::enum_ || other == Bind::var ||
               other == Bind::lexical;
    }
    return a == Bind::enum_ && b == Bind::enum_;
}

}  // namespace

// Enters a name into the right scope, or reports a clash and leaves the scope that has it
// unchanged. The checks see only what is declared so far, so of two clashing declarations the
// later one gets the error.
void Parser::declare(std::string_view name, Bind kind, std::uint32_t start, std::uint32_t end, int import)
{
    auto redeclared = [&] { error("`" + std::string(name) + "` has already been declared", start, end); };
    if (state_.ambient)
        kind = Bind::ambient;
    // Types and ambient names produce no variable at run time and may be declared repeatedly, so
    // they are added without a check for clashes.
    if (kind == Bind::type || kind == Bind::ambient) {
        add(scope(), Binding{name, kind, import});
        return;
    }
    if (kind == Bind::var) {
        // A `var` belongs to the nearest function scope, but each block it crosses on the way must
        // not bind the name lexically. For `{ let x; { var x; } }` the walk marks the inner block,
        // then meets `let x` in the outer one and reports.
        for (std::size_t i = scopes_.size(); i-- > 0;) {
            Scope& s = scopes_[i];
            if (const Binding* b = find(s, name); b && is_lexical(b->kind) && b->kind != Bind::namespace_) {
                redeclared();
                return;
            }
            if (s.function_scope) {
                const Binding* b = find(s, name);
                // A repeated `var`, or one that names a parameter, adds nothing, and the existing
                // binding keeps its kind.
                if (!b || b->kind == Bind::passthrough || b->kind == Bind::type)
                    add(s, Binding{name, Bind::var, -1});
                return;
            }
            // The marker makes a later lexical declaration in this block fail as well: in `{ var
            // x; let x; }` the second one finds the passthrough and is reported.
            add(s, Binding{name, Bind::passthrough, -1});
        }
        return;
    }
    // Other kinds are checked against the innermost scope alone, since shadowing an outer name is
    // allowed. Two parameters of the same name pass here.
    if (const Binding* b = find(scope(), name); b && b->kind != Bind::type && b->kind != Bind::ambient) {
        if (!merges(b->kind, kind) && !(kind == Bind::param && b->kind == Bind::param)) {
            redeclared();
            return;
        }
    }
    add(scope(), Binding{name, kind, import});
}

// ---- identifiers

bool Parser::is_identifier_token(const Token& t) const
{
    return t.type == TokenType::ident && !is_reserved(t.kw);
}

bool Parser::in_async() const
{
    for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
        if (!it->arrow || it + 1 == functions_.rend())
            return it->is_async;
        if (it->is_async)
            return true;
    }
    return false;
}

bool Parser::in_generator() const
{
    // Only the innermost function counts. An arrow function has an entry of its own, so `yield` is
    // not the operator in its body even if a generator surrounds it.
    return functions_.back().generator;
}

// Field initializers and static blocks have no `arguments` of their own, nor
// do the arrow functions inside them.
void Parser::check_arguments_here(const Token& t)
{
    if (state_.in_class_field || in_static_block())
        error("`arguments` is not allowed in a class field or static block", t.start, t.end);
}

bool Parser::in_static_block() const
{
    // Arrow functions are skipped, and the first other entry decides, so an ordinary function
    // inside a static block is no longer part of it.
    for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
        if (!it->arrow)
            return it->static_block;
    }
    return false;
}

// The parameters of an arrow function inside a generator, where `yield` is
// still the operator (and not allowed).
bool Parser::in_generator_parameters() const
{
    // The arrow function has its own entry on top while its parameters are read, so the generator
    // has to be looked for one entry below.
    const std::size_t n = functions_.size();
    return n >= 2 && functions_[n - 1].arrow && functions_[n - 1].in_params && functions_[n - 2].generator;
}

// `await` is an operator in async functions and at a module's top level.
bool Parser::await_is_keyword()
{
    // A static block counts as well, although `await` is not allowed there: reading it as the
    // keyword keeps it from passing as a name. for_statement therefore tests for static blocks
    // separately.
    if (in_async() || functions_.back().static_block)
        return true;
    for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
        if (it + 1 == functions_.rend()) {
            const bool keyword = kind_ != ScriptKind::classic && !state_.in_class_field;
            // Records that the answer rested on the guess that a detected file is a module; run
            // uses this to ask for a second reading. Merely asking sets the flag, so call this
            // only where `await` has been met.
            module_await_ = module_await_ || (keyword && kind_ == ScriptKind::detect);
            return keyword;
        }
        if (!it->arrow)
            return false;
    }
    return false;
}

void Parser::check_binding_name(const Token& t, Bind kind)
{
    // A token that cannot be a name at all ends the parse. The checks after it concern words that
    // are names in some contexts only, so they just record an error.
    if (t.type != TokenType::ident || is_reserved(t.kw))
        refuse("unexpected `" + std::string(text(t)) + "`", t.start, t.end);
    if (t.kw == Keyword::k_let && (kind == Bind::lexical || kind == Bind::class_))
        error("`let` cannot be declared with `let` or `const`", t.start, t.end);
    check_reference_name(t);
    if (t.kw == Keyword::k_eval || t.kw == Keyword::k_arguments)
        strict_error("`" + std::string(text(t)) + "` cannot be declared in strict code", t.start, t.end);
}

void Parser::check_reference_word(const Token& t)
{
    if (t.escaped && t.kw == Keyword::none) {
        // An escaped keyword is no keyword, and no name where the keyword is reserved.
        Token spelled = t;
        // The copy carries the keyword the escapes spell, so a word such as `yield` written with
        // an escape meets the same rules as the plain one. Its kw is then no longer none, so it
        // does not enter this branch again.
        spelled.kw = escaped_keyword(text(t));
        if (is_reserved(spelled.kw))
            error("`" + std::string(text(t)) + "` spells a reserved word", t.start, t.end);
        else if (spelled.kw != Keyword::none)
            check_reference_name(spelled);
        return;
    }
    if (t.kw == Keyword::none)
        return;
    if (t.kw == Keyword::k_await) {
        if (functions_.back().static_block)
            error("`await` is not allowed in a class static block", t.start, t.end);
        else if (in_async())
            error("`await` cannot be used as an identifier in an async function", t.start, t.end);
        else
            module_error("`await` cannot be used as an identifier in a module", t.start, t.end);
    } else if (t.kw == Keyword::k_yield) {
        if (in_generator())
            error("`yield` cannot be used as an identifier in a generator", t.start, t.end);
        else
            strict_error("`yield` is a reserved word in strict code", t.start, t.end);
    } else if (is_strict_reserved(t.kw)) {
        strict_error("`" + std::string(text(t)) + "` is a reserved word in strict code", t.start, t.end);
    }
}

// ---- statements

void Parser::directives(bool function_body)
{
    // A directive is a string that forms a whole statement. In `"a" + b` the token after the
    // string does not end the statement, so the loop leaves with the string still current and it
    // is read as part of an ordinary expression.
    while (at(TokenType::string)) {
        const Token t = tok();
        const Token after = peek();
        const bool ends = after.type == TokenType::semi || after.type == TokenType::rbrace ||
                          after.type == TokenType::eof || after.newline_before;
        if (!ends)
            return;
        const std::string_view value = text(t);
        // The raw text with its quotes is compared, so a string that spells the words with escapes
        // does not switch strict mode on, as JavaScript demands.
        if (value == "\"use strict\"" || value == "'use strict'") {
            if (function_body && !functions_.back().simple_params)
                error("\"use strict\" is not allowed in a function with default, rest or destructured parameters",
                      t.start, t.end);
            state_.strict = true;
        } else if (t.legacy_octal) {
            const auto at = t.start + static_cast<std::uint32_t>(legacy_escape_at(value));
            strict_error("legacy octal escapes are not allowed in strict code", at, at + 2);
        }
        statement();
    }
}

bool Parser::statement_list_item(bool top)
{
    const std::uint32_t start = tok().start;
    if (at_kw(Keyword::k_import)) {
        const Token after = peek();
        // `import("m")` and `import.meta` are expressions, so they fall through to statement and
        // do not make the file a module.
        if (after.type != TokenType::lparen && after.type != TokenType::dot) {
            if (!top && namespaces_.empty() && !state_.ambient)
                refuse("an import declaration can only be used at the top level", start, tok().end);
            // Only the first top-level import or export is remembered, and one inside a namespace
            // does not count, since it says nothing about the file being a module.
            if (!out_.first_module_statement && top)
                out_.first_module_statement = Label{start, tok().end, true};
            return import_declaration(start);
        }
    }
    if (at_kw(Keyword::k_export)) {
        if (!top && namespaces_.empty() && !state_.ambient)
            refuse("an export declaration can only be used at the top level", start, tok().end);
        if (!out_.first_module_statement && top)
            out_.first_module_statement = Label{start, tok().end, true};
        return export_declaration(start);
    }
    return statement();
}

bool Parser::statement()
{
    // Statements contain statements, so this method calls itself through blocks, loops and labels.
    // The guard counts the levels, so very deep nesting ends in a refusal rather than an exhausted
    // call stack.
    Nest nest(*this);
    const Token t = tok();
    const std::uint32_t start = t.start;
    switch (t.type) {
    case TokenType::lbrace:
        return block_statement();
    case TokenType::semi:
        next();
        return true;
    case TokenType::at:
        decorators();
        if (at_kw(Keyword::k_export))
            return export_declaration(start);
        if (at_kw(Keyword::k_abstract)) {
            blank(tok().start, tok().end);
            next();
        }
        if (!at_kw(Keyword::k_class))
            unexpected();
        // substatement judges by the first token, which for a decorated class is `@`, and so
        // cannot tell that a declaration follows. In `if (a) @d class C {}` it has stored the
        // position of the `@`, which equals start here, and the error is raised now.
        if (start == substatement_at_)
            error("a declaration cannot stand where a single statement is expected", tok().start, tok().end);
        class_tail(start, {.declaration = true});
        return true;
    case TokenType::ident:
        break;
    default:
        return expression_statement();
    }
    switch (t.kw) {
    case Keyword::k_var:
        next();
        return variable_statement(start, Bind::var, false);
    case Keyword::k_let: {
        const Token after = peek();
        // `let` is also an ordinary name in sloppy code. It declares only before a bracket, a
        // brace or a name; in `let in o` or `let = 1` it is a variable.
        if (after.type == TokenType::lbracket || after.type == TokenType::lbrace ||
            (after.type == TokenType::ident && after.kw != Keyword::k_in && after.kw != Keyword::k_instanceof)) {
            next();
            return variable_statement(start, Bind::lexical, false);
        }
        return expression_statement();
    }
    case Keyword::k_const: {
        next();
        if (at_kw(Keyword::k_enum))
            return enum_declaration(start, false, false);
        return variable_statement(start, Bind::lexical, false, Keyword::k_const);
    }
    case Keyword::k_using: {
        const Token after = peek();
        // The name must be on the same line, and `using` takes no pattern, so `using[0]` and
        // `using` alone on its line stay expressions.
        if (after.type == TokenType::ident && !after.newline_before && after.kw != Keyword::k_in &&
            after.kw != Keyword::k_instanceof) {
            next();
            return variable_statement(start, Bind::lexical, false, Keyword::k_using);
        }
        return expression_statement();
    }
    case Keyword::k_await: {
        if (await_is_keyword()) {
            // Deciding needs both the word after `await` and the one after that. If they do not
            // form `await using x`, the scanner returns to `await`, so that expression_statement
            // reads the expression from its start.
            const auto state = s_.save();
            next();
            if (at_kw(Keyword::k_using) && !tok().newline_before) {
                const Token after = peek();
                if (after.type == TokenType::ident && !after.newline_before) {
                    next();
                    return variable_statement(start, Bind::lexical, false, Keyword::k_using);
                }
            }
            s_.restore(state);
        }
        return expression_statement();
    }
    case Keyword::k_function:
        return function_declaration(start, false, {});
    case Keyword::k_async: {
        const Token after = peek();
        if (after.kw == Keyword::k_function && !after.newline_before) {
            next();
            return function_declaration(start, true, {});
        }
        return expression_statement();
    }
    case Keyword::k_class:
        class_tail(start, {.declaration = true});
        return true;
    case Keyword::k_if:
        return if_statement();
    case Keyword::k_for:
        return for_statement();
    case Keyword::k_while:
        return while_statement();
    case Keyword::k_do:
        return do_statement();
    case Keyword::k_switch:
        return switch_statement();
    case Keyword::k_try:
        return try_statement();
    case Keyword::k_return:
        return return_statement();
    case Keyword::k_break:
        return jump_statement(true);
    case Keyword::k_continue:
        return jump_statement(false);
    case Keyword::k_throw: {
        next();
        if (tok().newline_before)
            refuse("a line break cannot follow `throw`", tok().start, tok().end);
        expression();
        semicolon();
        return true;
    }
    case Keyword::k_debugger:
        next();
        semicolon();
        return true;
    case Keyword::k_with: {
        strict_error("`with` is not allowed in strict code", t.start, t.end);
        next();
        expect(TokenType::lparen, "(");
        expression();
        expect(TokenType::rparen, ")");
        substatement(false);
        return true;
    }
    case Keyword::k_enum:
        return enum_declaration(start, false, false);
    case Keyword::k_interface:
    case Keyword::k_type:
    case Keyword::k_namespace:
    case Keyword::k_module:
    case Keyword::k_declare:
    case Keyword::k_abstract:
    case Keyword::k_global: {
        // These words are ordinary names unless the next token makes a declaration of them. `type
        // = 1` and `type` alone on its line leave the switch and are read as a label or an
        // expression.
        const Token after = peek();
        if (!after.newline_before || t.kw == Keyword::k_abstract) {
            if (t.kw == Keyword::k_interface && after.type == TokenType::ident)
                return interface_declaration(start);
            if (t.kw == Keyword::k_type && after.type == TokenType::ident)
                return type_alias(start);
            if ((t.kw == Keyword::k_namespace || t.kw == Keyword::k_module) &&
                (after.type == TokenType::ident || (t.kw == Keyword::k_module && after.type == TokenType::string)))
                return namespace_declaration(start, false, false);
            if (t.kw == Keyword::k_declare && after.type == TokenType::ident && !after.newline_before)
                return ambient_declaration(start);
            if (t.kw == Keyword::k_abstract && after.kw == Keyword::k_class && !after.newline_before) {
                blank(t.start, t.end);
                next();
                class_tail(start, {.declaration = true, .abstract = true});
                return true;
            }
        }
        break;
    }
    default:
        break;
    }
    if (is_identifier_token(t) && next_char_may_be(':') && peek().type == TokenType::colon)
        return labeled_statement();
    return expression_statement();
}

bool Parser::block_statement()
{
    expect(TokenType::lbrace, "{");
    push_scope(false);
    while (!at(TokenType::rbrace)) {
        // A block that is still open at the end of the file cannot be completed; expect refuses
        // here, and without it the loop would not end.
        if (at(TokenType::eof))
            expect(TokenType::rbrace, "}");
        statement_list_item(false);
    }
    next();
    pop_scope();
    return true;
}

bool Parser::variable_statement(std::uint32_t start, Bind kind, bool declare_only, Keyword keyword)
{
    (void)start;
    Declarators read;
    variable_declarations(kind, false, declare_only, nullptr, &read);
    if (!declare_only && !state_.ambient)
        check_initializers(keyword, read);
    semicolon();
    return true;
}

void Parser::variable_declarations(Bind kind, bool in_for, bool ambient, std::vector<std::string_view>* names,
                                   Declarators* read)
{
    const bool saved = state_.no_in;
    // In a for head `in` separates the binding from the object, so initializers must stop before
    // it. Outside one the flag is set to false rather than left alone, because a function within a
    // for head may hold declarations where `in` is the operator again.
    state_.no_in = in_for;
    do {
        const Token first = tok();
        binding_target(kind, names, ambient);
        Token initializer{};
        declarator_tail(&initializer);
        if (read) {
            // A token whose end equals its start means none. For `const a = 1, b, c = 2` this
            // leaves count 3, first `a`, initializer `1` and uninitialized `b`, so
            // check_initializers points at `b`. Later finds do not replace the first.
            if (read->count++ == 0)
                read->first = first;
            if (initializer.end > initializer.start && read->initializer.end == read->initializer.start)
                read->initializer = initializer;
            if (initializer.end == initializer.start && read->uninitialized.end == read->uninitialized.start)
                read->uninitialized = first;
        }
    } while (eat(TokenType::comma));
    state_.no_in = saved;
}

void Parser::check_initializers(Keyword keyword, const Declarators& read)
{
    // Called only once it is clear that no `of` or `in` follows, because a loop such as `for
    // (const x of xs)` rightly has no initializer.
    if ((keyword == Keyword::k_const || keyword == Keyword::k_using) &&
        read.uninitialized.end > read.uninitialized.start)
        error("a `" + std::string(keyword == Keyword::k_const ? "const" : "using") +
                  "` declaration needs an initializer",
              read.uninitialized.start, read.uninitialized.end);
}

// A for-in or for-of head declares one binding, without an initializer but for
// sloppy code's `for (var x = 1 in o)`.
void Parser::check_for_in_of_head(Keyword keyword, Bind kind, bool of, const Declarators& read)
{
    if (read.count > 1) {
        error("a for-in or for-of loop can declare only one binding", read.first.start, read.first.end);
        return;
    }
    const Token& init = read.initializer;
    if (init.end == init.start)
        return;
    const std::string message = of ? "a for-of loop's binding cannot have an initializer"
                                   : "a for-in loop's binding cannot have an initializer";
    // Only a plain name declared by `var` before `in` gets the milder rule, which strict_error
    // applies according to the strictness known so far.
    if (of || kind != Bind::var || keyword != Keyword::k_var || read.first.type != TokenType::ident)
        error(message, init.start, init.end);
    else
        strict_error(message, init.start, init.end);
}

// What follows a declared name: `!`, a type and an initializer, each optional.
void Parser::declarator_tail(Token* initializer)
{
    if (at(TokenType::bang)) {
        if (const Token after = peek(); after.type != TokenType::colon)
            error("`!` after a declared name needs a type", after.start, std::max(after.end, after.start + 1));
        // The mark and the type after it mean nothing in JavaScript, so both are blanked and only
        // the name and its initializer remain.
        blank(tok().start, tok().end);
        next();
    }
    type_annotation_blank();
    if (eat(TokenType::assign)) {
        // The first token of the initializer is stored before assignment moves past it; it serves
        // as the place for error labels and as proof that an initializer exists.
        if (initializer)
            *initializer = tok();
        assignment();
    }
}

// Declares the names in a plain binding or a nested pattern, adding them to `names` if given. A
// pattern calls this again for each of its targets, hence the nesting guard.
void Parser::binding_target(Bind kind, std::vector<std::string_view>* names, bool ambient)
{
    Nest nest(*this);
    if (at(TokenType::lbracket)) {
        next();
        while (!at(TokenType::rbracket)) {
            // A comma with nothing before it is a hole, as in `[, a]`, and binds no name.
            if (at(TokenType::comma)) {
                next();
                continue;
            }
            const bool rest = eat(TokenType::ellipsis);
            binding_target(kind, names, ambient);
            if (!rest && eat(TokenType::assign))
                assignment();
            if (rest && at(TokenType::comma))
                error("a rest element must come last, with no comma after it", tok().start, tok().end);
            if (!at(TokenType::rbracket))
                expect(TokenType::comma, ",");
        }
        next();
        return;
    }
    if (at(TokenType::lbrace)) {
        next();
        while (!at(TokenType::rbrace)) {
            if (eat(TokenType::ellipsis)) {
                binding_target(kind, names, ambient);
                if (at(TokenType::comma))
                    error("a rest element must come last, with no comma after it", tok().start, tok().end);
            } else {
                // The key is kept because its role shows only afterwards: in `{ a: b, c = 1 }` the
                // colon makes `a` a mere property name and `b` the binding, while `c` is both.
                // Without a colon check_binding_name refuses keys that cannot be names, such as
                // strings.
                const Token key = tok();
                property_name(false);
                if (eat(TokenType::colon)) {
                    binding_target(kind, names, ambient);
                } else {
                    check_binding_name(key, kind);
                    if (kind == Bind::ns_export)
                        shorthand_at_.insert(key.start);
                    declare(text(key), ambient ? Bind::ambient : kind, key.start, key.end);
                    if (names)
                        names->push_back(text(key));
                }
                if (eat(TokenType::assign))
                    assignment();
            }
            if (!at(TokenType::rbrace))
                expect(TokenType::comma, ",");
        }
        next();
        return;
    }
    const Token name = tok();
    check_binding_name(name, kind);
    next();
    declare(text(name), ambient ? Bind::ambient : kind, name.start, name.end);
    if (names)
        names->push_back(text(name));
}

bool Parser::if_statement()
{
    next();
    expect(TokenType::lparen, "(");
    expression();
    expect(TokenType::rparen, ")");
    substatement(true);
    if (at_kw(Keyword::k_else)) {
        next();
        substatement(true);
    }
    return true;
}

// A loop's statement, where `break` and `continue` may stand.
bool Parser::loop_body()
{
    // The count belongs to the innermost function, so a loop around a nested function does not
    // permit `break` or `continue` inside that function.
    ++functions_.back().loops;
    substatement(false);
    --functions_.back().loops;
    return true;
}

bool Parser::while_statement()
{
    next();
    expect(TokenType::lparen, "(");
    expression();
    expect(TokenType::rparen, ")");
    loop_body();
    return true;
}

bool Parser::do_statement()
{
    next();
    loop_body();
    expect_word(Keyword::k_while, "while");
    expect(TokenType::lparen, "(");
    expression();
    expect(TokenType::rparen, ")");
    // The semicolon after `do ... while (...)` is optional even without a line break, so its
    // absence is no error here, unlike in semicolon().
    eat(TokenType::semi);
    return true;
}

bool Parser::for_statement()
{
    next();
    bool is_await = false;
    if (at_kw(Keyword::k_await)) {
        if (!await_is_keyword() || functions_.back().static_block)
            error("`for await` is only allowed in async functions and modules", tok().start, tok().end);
        is_await = true;
        next();
    }
    expect(TokenType::lparen, "(");
    // The scope opens before the head is read and closes after the body, so names declared in the
    // head are visible in both and not after the loop.
    push_scope(false);
    bool in_of = false;
    if (at(TokenType::semi)) {
        // no initializer
    } else {
        const Token t = tok();
        Bind kind = Bind::var;
        bool is_decl = false;
        if (t.kw == Keyword::k_var) {
            is_decl = true;
        } else if (t.kw == Keyword::k_let || t.kw == Keyword::k_const) {
            const Token after = peek();
            // `let` read as a name cannot start a for-of head, so `let of` declares `of`.
            is_decl = t.kw == Keyword::k_const || after.type == TokenType::lbracket ||
                      after.type == TokenType::lbrace || (after.type == TokenType::ident && after.kw != Keyword::k_in);
            kind = Bind::lexical;
        } else if (t.kw == Keyword::k_using) {
            const Token after = peek();
            // In `for (using of xs)` the word `using` is the loop's variable, so a following `of`
            // rules out a declaration.
            is_decl = after.type == TokenType::ident && after.kw != Keyword::k_in && !(after.kw == Keyword::k_of);
            kind = Bind::lexical;
        } else if (t.kw == Keyword::k_await && await_is_keyword()) {
            const auto state = s_.save();
            next();
            if (at_kw(Keyword::k_using) && peek().type == TokenType::ident) {
                is_decl = true;
                kind = Bind::lexical;
            } else {
                s_.restore(state);
            }
        }
        if (is_decl) {
            // Skips the declaring word. For `await using` the `await` has already been passed and
            // `using` is current, so one step is right in that case too; t still holds `await`,
            // which is why the keyword is translated below.
            next();
            std::vector<std::string_view> names;
            Declarators read;
            variable_declarations(kind, true, false, &names, &read);
            const Keyword keyword = t.kw == Keyword::k_await ? Keyword::k_using : t.kw;
            if (at_kw(Keyword::k_of) || at_kw(Keyword::k_in))
                check_for_in_of_head(keyword, kind, at_kw(Keyword::k_of), read);
            else
                check_initializers(keyword, read);
        } else {
            const bool saved = state_.no_in;
            state_.no_in = true;
            // Whether `{ a = 1 }` is a pattern, as in `for ({ a = 1 } of xs)`, or a faulty object
            // literal shows only at the token after it. The count marks where this head's literal
            // faults begin, so that settling them leaves earlier ones alone.
            const std::size_t faults = literal_faults_.size();
            const Expr e = assignment(true);
            state_.no_in = saved;
            if (at_kw(Keyword::k_of) || at_kw(Keyword::k_in)) {
                // A loop can assign to a name, a member or a pattern. An object or array in
                // parentheses is no pattern, so `for (({ a }) of xs)` is an error, while `for ((a)
                // of xs)` is fine.
                if (!(e.kind == Expr::Kind::ident || e.kind == Expr::Kind::member ||
                      ((e.kind == Expr::Kind::object || e.kind == Expr::Kind::array) && e.pattern_ok &&
                       !e.parenthesized)))
                    error("invalid assignment target", e.start, e.end);
                else
                    literal_became_pattern(e);
                settle_literal_faults(faults);
                // JavaScript forbids this start because `async of =>` would begin an arrow
                // function. `for await` has no such form and is let through.
                if (at_kw(Keyword::k_of) && t.kw == Keyword::k_async && e.kind == Expr::Kind::ident && !is_await)
                    refuse("`for (async of` is not allowed", t.start, t.end);
            } else {
                settle_literal_faults(faults);
                if (e.cover_init)
                    report_cover_init(e);
                // The first expression has been read already, and the rest of a comma list
                // follows, as in `a = 1, b = 2`. `in` must stay excluded throughout the head's
                // first part.
                state_.no_in = true;
                while (eat(TokenType::comma))
                    assignment();
                state_.no_in = saved;
            }
        }
    }
    if (at_kw(Keyword::k_of) || at_kw(Keyword::k_in)) {
        in_of = at_kw(Keyword::k_of);
        next();
        // `of` takes a single expression without commas, so `for (x of a, b)` fails at the comma,
        // whereas `in` accepts a whole comma expression.
        if (in_of)
            assignment();
        else
            expression();
    } else {
        if (is_await)
            expect(TokenType::ident, "of");
        expect(TokenType::semi, ";");
        if (!at(TokenType::semi))
            expression();
        expect(TokenType::semi, ";");
        if (!at(TokenType::rparen))
            expression();
    }
    expect(TokenType::rparen, ")");
    loop_body();
    pop_scope();
    return true;
}

bool Parser::switch_statement()
{
    next();
    expect(TokenType::lparen, "(");
    expression();
    expect(TokenType::rparen, ")");
    expect(TokenType::lbrace, "{");
    // One scope serves all clauses, so a `let a` in two different cases is a redeclaration. The
    // value switched on was read before it opened and cannot see these names.
    push_scope(false);
    // Kept apart from loops because a `switch` permits `break` but not `continue`.
    ++functions_.back().breakables;
    bool seen_default = false;
    while (!at(TokenType::rbrace)) {
        if (at_kw(Keyword::k_case)) {
            next();
            expression();
        } else if (at_kw(Keyword::k_default)) {
            if (seen_default)
                error("a `switch` can have only one `default` clause", tok().start, tok().end);
            seen_default = true;
            next();
        } else {
            unexpected();
        }
        expect(TokenType::colon, ":");
        while (!at(TokenType::rbrace) && !at_kw(Keyword::k_case) && !at_kw(Keyword::k_default)) {
            if (at(TokenType::eof))
                expect(TokenType::rbrace, "}");
            statement_list_item(false);
        }
    }
    next();
    --functions_.back().breakables;
    pop_scope();
    return true;
}

bool Parser::try_statement()
{
    next();
    block_statement();
    bool handled = false;
    if (at_kw(Keyword::k_catch)) {
        handled = true;
        next();
        push_scope(false);
        if (eat(TokenType::lparen)) {
            // Only a plain name may be redeclared by `var` in the block; a
            // pattern's names are as `let` ones, each bound once.
            binding_target(at(TokenType::ident) ? Bind::param : Bind::lexical, nullptr, false);
            type_annotation_blank();
            expect(TokenType::rparen, ")");
        }
        // The block shares the parameter's scope, so `let e` there is a redeclaration.
        expect(TokenType::lbrace, "{");
        while (!at(TokenType::rbrace)) {
            if (at(TokenType::eof))
                expect(TokenType::rbrace, "}");
            statement_list_item(false);
        }
        next();
        pop_scope();
    }
    if (at_kw(Keyword::k_finally)) {
        handled = true;
        next();
        block_statement();
    }
    if (!handled)
        expect(TokenType::ident, "catch");
    return true;
}

bool Parser::return_statement()
{
    const Token t = tok();
    if (functions_.size() == 1)
        refuse("`return` outside of a function", t.start, t.end);
    // A static block has its own function entry, so the test above does not catch it.
    if (functions_.back().static_block)
        error("`return` is not allowed in a class static block", t.start, t.end);
    next();
    // A line break ends the statement: with `x` on the line after `return`, nothing is returned
    // and `x` is a separate statement.
    if (!at(TokenType::semi) && !can_insert_semicolon())
        expression();
    semicolon();
    return true;
}

bool Parser::jump_statement(bool is_break)
{
    const Token t = tok();
    next();
    Function& f = functions_.back();
    // A label must stand on the same line as the jump; a name on the next line starts a new
    // statement.
    if (at(TokenType::ident) && !tok().newline_before && !is_reserved(tok().kw)) {
        const Token label = tok();
        next();
        // The search goes from the innermost label outwards and stays within the current function,
        // since a jump cannot leave it.
        auto it = std::find_if(f.labels.rbegin(), f.labels.rend(),
                               [&](const Function::LabelEntry& l) { return l.name == text(label); });
        if (it == f.labels.rend())
            error("there is no label `" + std::string(text(label)) + "`", label.start, label.end);
        else if (!is_break && !it->loop)
            error("`continue` can only name the label of a loop", label.start, label.end);
    } else if (is_break ? f.loops + f.breakables == 0 : f.loops == 0) {
        error(is_break ? "`break` outside of a loop or switch" : "`continue` outside of a loop", t.start, t.end);
    }
    semicolon();
    return true;
}

bool Parser::labeled_statement()
{
    const Token label = tok();
    check_reference_name(label);
    // statement calls this method only after seeing a name and a colon, so both can be skipped
    // without a check.
    next();
    next();  // ':'
    Function& f = functions_.back();
    for (const auto& l : f.labels) {
        if (l.name == text(label))
            error("duplicate label `" + std::string(text(label)) + "`", label.start, label.end);
    }
    // A label before another label counts as a loop's, as the last one may be.
    const bool loop = at_kw(Keyword::k_for) || at_kw(Keyword::k_while) || at_kw(Keyword::k_do) ||
                      (is_identifier_token(tok()) && peek().type == TokenType::colon);
    functions_.back().labels.push_back({text(label), loop});
    if (at_kw(Keyword::k_function))
        strict_error("a function declaration cannot be labeled in strict code", tok().start, tok().end);
    // A label that is itself the body of a loop or `if` starts at substatement_at_, so in `while
    // (x) l: function f() {}` the function is not allowed. The second argument prevents a second
    // strict-mode error for the function reported just above.
    substatement(label.start != substatement_at_, true);
    functions_.back().labels.pop_back();
    return true;
}

// The body of `if`, `else`, a loop, `with` or a label takes one statement, never
// a declaration; a plain function is let through where sloppy code allows it
// (as the body of `if` or of a label on its own).
bool Parser::substatement(bool function_ok, bool labeled)
{
    // Looks ahead for a declaration but reads nothing away. The statement is parsed afterwards
    // even if it is wrong, so the error is recorded and the rest of the file is still checked.
    const Token t = tok();
    bool declaration = false;
    std::uint32_t at = t.start, end = t.end;
    if (t.type == TokenType::ident) {
        switch (t.kw) {
        case Keyword::k_let: {
            const Token after = peek();
            // `let [` is a declaration even across a line break, while a brace or a name after
            // `let` makes one only on the same line.
            declaration = after.type == TokenType::lbracket ||
                          (!after.newline_before && (after.type == TokenType::lbrace ||
                                                     (after.type == TokenType::ident && after.kw != Keyword::k_in &&
                                                      after.kw != Keyword::k_instanceof)));
            // `let` alone on its line is then a name, which strict code reserves.
            if (!declaration && (after.type == TokenType::ident || after.type == TokenType::lbrace))
                strict_error("`let` is a reserved word in strict code", t.start, t.end);
            break;
        }
        case Keyword::k_const:
        case Keyword::k_class:
        case Keyword::k_enum:
            declaration = true;
            break;
        case Keyword::k_abstract:
        case Keyword::k_namespace:
        case Keyword::k_module: {
            // Rewritten into more than one statement, or into none that parses here.
            const Token after = peek();
            declaration = !after.newline_before &&
                          (t.kw == Keyword::k_abstract
                               ? after.kw == Keyword::k_class
                               : after.type == TokenType::ident ||
                                     (t.kw == Keyword::k_module && after.type == TokenType::string));
            break;
        }
        case Keyword::k_using: {
            const Token after = peek();
            declaration = after.type == TokenType::ident && !after.newline_before && after.kw != Keyword::k_in &&
                          after.kw != Keyword::k_instanceof;
            break;
        }
        case Keyword::k_await: {
            if (!await_is_keyword())
                break;
            // Two tokens are needed, as `await using` is a declaration only with a name after it
            // on the same line. The label then moves to `using`, the word that makes it one.
            const auto state = s_.save();
            const Token word = s_.next();
            const Token name = s_.next();
            s_.restore(state);
            declaration = word.type == TokenType::ident && word.kw == Keyword::k_using && !word.newline_before &&
                          name.type == TokenType::ident && !name.newline_before;
            at = word.start;
            end = word.end;
            break;
        }
        case Keyword::k_function:
            // A generator is refused even where a plain function may stand, so `if (a) function*
            // g() {}` is an error in sloppy code too.
            declaration = !function_ok || peek().type == TokenType::star;
            if (!declaration && !labeled)
                strict_error("a function declaration in strict code needs a block here", t.start, t.end);
            break;
        case Keyword::k_async: {
            const Token after = peek();
            declaration = after.type == TokenType::ident && after.kw == Keyword::k_function && !after.newline_before;
            break;
        }
        default:
            break;
        }
    }
    // A labeled function is let through only where the label itself may stand.
    substatement_at_ = t.start;
    if (declaration)
        error("a declaration cannot stand where a single statement is expected", at, end);
    return statement();
}

bool Parser::expression_statement()
{
    expression();
    semicolon();
    return true;
}

}  // namespace tavelin::ts::detail

#pragma once
// The parser's state, shared by its statement, expression, type and
// declaration files. Internal to core/ts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ts/parser.h"

namespace tavelin::ts::detail {

enum class Bind : std::uint8_t {
    var,          // var, and functions at a function's top level
    passthrough,  // a var declared in an inner block passes through this scope
    lexical,      // let, const, using, functions in blocks and module functions
    class_,
    import,
    param,
    enum_,
    namespace_,
    ns_export,  // an exported variable of a namespace, read as `N.x`
    type,       // interfaces, type aliases, type-only imports: no value
    ambient,
};

struct Binding {
    std::string_view name;
    Bind kind;
    int import = -1;  // index into imports_
};

struct Scope {
    std::uint32_t id = 0;
    bool function_scope = false;
    std::vector<Binding> bindings;
    // Past a dozen bindings, an open-addressing table of the bindings (a
    // name's hash and binding index + 1 in each slot, 0 for a free one), its
    // size a power of two, at most half full.
    std::vector<std::uint64_t> index;
    std::vector<std::string_view> refs;  // value references not yet resolved
};

// What a parsed expression is, as far as assignment and the checks care.
struct Expr {
    enum class Kind : std::uint8_t { other, ident, member, optional_member, call, object, array } kind = Kind::other;
    bool pattern_ok = false;  // an object or array literal that reads as a pattern
    bool cover_init = false;  // holds `{a = 1}`, valid only as a pattern
    bool parenthesized = false;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string_view name;  // for ident
};

struct Function {
    bool is_async = false;
    bool generator = false;
    bool arrow = false;
    bool super_property = false;
    bool super_call = false;
    bool new_target = false;
    int loops = 0;
    int breakables = 0;
    struct LabelEntry {
        std::string_view name;
        bool loop;
    };
    std::vector<LabelEntry> labels;
    bool static_block = false;
    bool in_params = false;
    bool simple_params = true;  // no default, rest or pattern
    // Parameters other than `this`, and where the first two begin.
    std::uint32_t params = 0;
    Token param[2]{};
    Token rest{};  // the `...` of a rest parameter
};

struct Import {
    std::uint32_t start = 0, end = 0;  // the whole statement
    bool keep = false;                 // written without bindings
    struct Part {
        std::uint32_t start, end;  // what goes with the binding (its comma included)
        int binding;               // index into import_bindings_
    };
    std::vector<Part> parts;
    std::uint32_t braces_start = 0, braces_end = 0;  // `, { ... }` or `{ ... }`; 0 when none
    std::size_t named_parts = 0;
};

struct ImportBinding {
    bool used = false;
};

struct LocalExport {
    std::string_view name;
    std::uint32_t start, end;  // the specifier with its comma
};

// The private names a class body declares, and those it uses (which an
// enclosing class may declare instead).
struct PrivateNames {
    struct Declared {
        std::string_view name;
        Keyword accessor;  // k_get, k_set, or none for a field or method
        bool is_static;
    };
    std::vector<Declared> declared;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> used;
};

// What a list of variable declarators held, for the checks its statement makes.
struct Declarators {
    std::uint32_t count = 0;
    Token first{};          // where the first binding starts
    Token initializer{};    // the first initializer's first token; empty when none
    Token uninitialized{};  // the first binding without an initializer; empty when none
};

// Generated text written straight into the edits' stores, each copied name
// marked with its place in the source. Only one is written at a time: the
// edit that takes it is recorded before the next is begun.
struct Text {
    explicit Text(Edits& edits) : to(edits), text_at(edits.texts.size()), marks_at(edits.marks.size()) {}
    Text& add(std::string_view s)
    {
        to.texts += s;
        return *this;
    }
    Text& name(std::string_view s, std::uint32_t source_offset)
    {
        to.marks.emplace_back(static_cast<std::uint32_t>(to.texts.size() - text_at), source_offset);
        to.texts += s;
        return *this;
    }
    Edits& to;
    std::size_t text_at;
    std::size_t marks_at;
};

// An enum member's value, when it is known.
struct EnumValue {
    bool is_string = false;
    double number = 0;
    std::string string;
};
struct EnumMember {
    std::string_view name;
    std::optional<EnumValue> value;
};
// The members of the enum a name resolves to where an initializer stands,
// from its declarations read so far; nothing for any other name.
using KnownEnums = std::function<const std::vector<EnumMember>*(std::string_view name)>;

// One namespace wrapper open around the code being read.
struct NamespaceFrame {
    std::string_view name;
    std::uint32_t at;  // where the name stands in the source
};

class Parser {
public:
    Parser(Scanner& scanner, ScriptKind kind, Edits room);
    ParseOutput run();

private:
    friend struct Nest;
    // tokens
    const Token& tok() const { return s_.token(); }
    TokenType cur() const { return s_.token().type; }
    bool at(TokenType t) const { return s_.token().type == t; }
    bool at_kw(Keyword k) const { return s_.token().type == TokenType::ident && s_.token().kw == k; }
    // The token helpers run at nearly every token: defined here, to inline.
    void next()
    {
        state_.prev_end = s_.token().end;
        s_.next();
    }
    bool eat(TokenType t)
    {
        if (!at(t))
            return false;
        next();
        return true;
    }
    void expect(TokenType t, std::string_view what)
    {
        if (!at(t))
            expected(what);
        next();
    }
    [[noreturn]] void expected(std::string_view what) const;
    void expect_word(Keyword k, std::string_view word);
    Token peek();
    bool next_char_may_be(char c) const;
    // The character after the current token and the spaces and tabs after it,
    // or '\0' at the end.
    char char_after_token() const
    {
        const std::string_view source = s_.source();
        std::size_t i = tok().end;
        while (i < source.size() && (source[i] == ' ' || source[i] == '\t'))
            ++i;
        return i < source.size() ? source[i] : '\0';
    }
    std::string_view text(const Token& t) const { return s_.text(t); }
    [[noreturn]] void unexpected();
    void semicolon();
    bool can_insert_semicolon() const;

    // edits
    void blank(std::uint32_t start, std::uint32_t end) { blank_as(Edit::Kind::blank, start, end); }
    void blank_statement(std::uint32_t start, std::uint32_t end) { blank_as(Edit::Kind::blank_statement, start, end); }
    void blank_as(Edit::Kind kind, std::uint32_t start, std::uint32_t end)
    {
        if (end > start)
            out_.edits.blank(kind, start, end);
    }
    // Generated text is written into the edits' stores by a Text, then made an edit.
    Text new_text() { return Text(out_.edits); }
    void replace(std::uint32_t start, std::uint32_t end, const Text& t)
    {
        out_.edits.text_since(start, end, t.text_at, t.marks_at);
    }
    void insert(std::uint32_t at, const Text& t) { replace(at, at, t); }
    // The same for text that copies no name.
    void replace(std::uint32_t start, std::uint32_t end, std::string_view plain)
    {
        Text t = new_text();
        t.add(plain);
        replace(start, end, t);
    }
    void insert(std::uint32_t at, std::string_view plain) { replace(at, at, plain); }

    // findings
    void error(std::string message, std::uint32_t start, std::uint32_t end);
    void module_error(std::string message, std::uint32_t start, std::uint32_t end);
    void script_error(std::string message, std::uint32_t start, std::uint32_t end);
    void strict_error(std::string message, std::uint32_t start, std::uint32_t end);

    // scopes
    void push_scope(bool function_scope);
    void pop_scope();
    Scope& scope() { return scopes_.back(); }
    const Binding* find(const Scope& s, std::string_view name) const;
    void add(Scope& s, Binding b);
    void declare(std::string_view name, Bind kind, std::uint32_t start, std::uint32_t end, int import = -1);
    void reference(std::string_view name) { scopes_.back().refs.push_back(name); }

    // identifiers
    void check_binding_name(const Token& t, Bind kind);
    // Plain names, most of them, need no look.
    void check_reference_name(const Token& t)
    {
        if (t.kw != Keyword::none || t.escaped)
            check_reference_word(t);
    }
    void check_reference_word(const Token& t);
    bool is_identifier_token(const Token& t) const;
    bool in_async() const;
    bool in_generator() const;
    bool in_generator_parameters() const;
    void check_arguments(const Token& t)
    {
        if (t.kw == Keyword::k_arguments)
            check_arguments_here(t);
    }
    void check_arguments_here(const Token& t);
    bool in_static_block() const;
    bool await_is_keyword();

    // statements
    bool statement_list_item(bool top);
    bool statement();
    void directives(bool function_body);
    bool block_statement();
    bool variable_statement(std::uint32_t start, Bind kind, bool declare_only, Keyword keyword = Keyword::k_var);
    void variable_declarations(Bind kind, bool in_for, bool ambient, std::vector<std::string_view>* names,
                               Declarators* read = nullptr);
    void check_initializers(Keyword keyword, const Declarators& read);
    void check_for_in_of_head(Keyword keyword, Bind kind, bool of, const Declarators& read);
    void binding_target(Bind kind, std::vector<std::string_view>* names, bool ambient);
    bool if_statement();
    bool for_statement();
    bool while_statement();
    bool do_statement();
    bool switch_statement();
    bool try_statement();
    bool return_statement();
    bool jump_statement(bool is_break);
    bool labeled_statement();
    bool substatement(bool function_ok, bool labeled = false);
    bool expression_statement();
    bool import_declaration(std::uint32_t start);
    bool export_declaration(std::uint32_t start);
    bool import_equals(std::uint32_t start, bool exported, Token name);
    void export_specifiers(bool type_only, std::uint32_t start, bool* any_value);
    void module_specifier_tail();
    void export_name(std::string name, std::uint32_t start, std::uint32_t end);
    bool declaration_after_modifiers(std::uint32_t start, bool exported, bool is_default);
    bool ambient_declaration(std::uint32_t start);
    bool type_alias(std::uint32_t start);
    bool interface_declaration(std::uint32_t start);
    void type_members();

    // functions and classes
    // What the words before `function` or `class` said.
    struct DeclarationOptions {
        bool exported = false;
        bool is_default = false;  // `export default`: the name may be left out
        bool ambient = false;
    };
    bool function_declaration(std::uint32_t start, bool is_async, DeclarationOptions options);
    // The kind of function whose parameters and body are read.
    struct FunctionKind {
        bool is_async = false;
        bool generator = false;
        bool method = false;
        bool ctor = false;
        bool derived = false;  // of a class with `extends`
        bool ambient = false;
    };
    void function_rest(std::uint32_t start, FunctionKind kind, bool* has_body);
    struct ParamProperty {
        std::string_view name;
        std::uint32_t offset;
    };
    void parameters(bool ctor, std::vector<ParamProperty>* props, bool strict_list);
    void check_accessor_parameters(Keyword kind, const Token& name, const Function& f);
    void check_member_name(const Token& key, bool is_static, bool method);
    void declare_private(const Token& key, Keyword accessor, bool is_static);
    void check_method_modifiers(const Token& key, Keyword accessor, bool is_async, const Token& declare_word,
                                const Token& accessor_word);
    void use_private(const Token& name);
    void close_private_names();
    void function_body(const Function& f, std::vector<ParamProperty>* props, bool derived);
    struct ClassOptions {
        bool declaration = false;  // else a class expression
        bool exported = false;
        bool is_default = false;
        bool abstract = false;
        bool ambient = false;
    };
    Expr class_tail(std::uint32_t start, ClassOptions options);
    void class_member(bool derived, bool& constructor_seen, bool ambient);
    void decorators();
    void property_name(bool allow_private);

    // enums and namespaces
    bool enum_declaration(std::uint32_t start, bool exported, bool ambient);
    bool namespace_declaration(std::uint32_t start, bool exported, bool ambient);
    void wrapper_tail(Text& t, std::string_view name, std::uint32_t name_at, bool exported_in_namespace);
    void namespace_exports(const std::vector<std::string_view>& names, const std::vector<std::uint32_t>& offsets);

    // expressions
    Expr expression();
    Expr assignment(bool allow_cover = false);
    Expr conditional(bool allow_cover);
    Expr binary(int min_precedence, bool allow_cover);
    Expr unary(bool allow_cover);
    Expr postfix(bool allow_cover);
    Expr left_hand_side(bool allow_cover);
    Expr call_tail(Expr e, bool allow_calls);
    Expr primary(bool allow_cover);
    Expr parenthesized_or_arrow(bool is_async, std::uint32_t start);
    Expr arrow_function(std::uint32_t start, bool is_async, bool single_param);
    Expr function_expression(std::uint32_t start, bool is_async);
    bool of_starts_arrow();
    Expr object_literal();
    Expr array_literal();
    void template_literal(bool tagged);
    bool enum_member_reference(const Token& t);
    void arguments();
    bool try_type_arguments();
    bool type_arguments_may_follow();
    bool try_generic_arrow(Expr& result, bool is_async, std::uint32_t start, std::optional<Refusal>* why = nullptr);
    struct Snapshot;
    Snapshot snapshot() const;
    void restore(const Snapshot& s);
    int paren_lookahead();
    void check_assignment_target(const Expr& e, bool simple);
    void settle_literal_faults(std::size_t from)
    {
        if (from < literal_faults_.size())
            settle_literal_faults_from(from);
    }
    void settle_literal_faults_from(std::size_t from);
    void report_cover_init(const Expr& e);
    void literal_became_pattern(const Expr& pattern);
    void note_strict_target(const Expr& e);
    bool starts_expression(const Token& t) const;
    bool only_starts_operand(const Token& t) const;
    int binary_precedence();
    void check_operator_mix(TokenType op, TokenType left_op, const Expr& left, int min_precedence);

    // types
    void type();
    void type_no_conditional();
    void type_allowing(bool conditional);
    bool index_signature();
    void template_continuation(bool types, bool check_escapes);
    void check_template_escapes(const Token& part);
    Token type_declaration_head();
    void declarator_tail(Token* initializer = nullptr);
    bool loop_body();
    void union_type();
    void intersection_type();
    void type_operator();
    void postfix_type();
    void primary_type();
    void type_arguments();
    void optional_type_arguments();
    void type_parameters(bool variance = false);
    bool at_function_type();
    void function_type();
    void return_type(bool arrow);
    void object_type();
    void tuple_type();
    void template_type();
    void type_annotation_blank();
    void skip_entity_name();

    Scanner& s_;
    ScriptKind kind_;
    ParseOutput out_;
    // What the parse sets and puts back as it goes: a refused speculative
    // parse restores it whole (snapshot, restore).
    struct Undoable {
        std::size_t depth = 0;
        std::uint32_t prev_end = 0;
        bool strict = false;
        bool no_in = false;
        bool in_class_field = false;
        bool ambient = false;
        bool no_conditional_type = false;
        bool in_conditional_true = false;
        int angles = 0;
        std::uint32_t class_body_open = 0;
        // Enum members visible in the initializer being read.
        const std::vector<std::string_view>* enum_members = nullptr;
        // Where `#x` of the member access just read stands, for `delete`; 0 when none.
        std::uint32_t private_tail_at = 0, private_tail_end = 0;
    };
    Undoable state_;
    // The undoable state and the lengths of the lists the parse grows.
    struct Snapshot {
        Scanner::State scanner;
        Undoable state;
        std::size_t edits, early, module_only, script_only, scopes, refs, functions;
        std::size_t namespaces, literal_faults, private_classes, private_uses, param_names;
    };
    bool maybe_strict_ = false;  // detect: strict if it turns out to be a module
    // detect: an `await` was read as the operator only because the text might
    // be a module; a script reads it as a name where it can.
    bool module_await_ = false;
    std::vector<Function> functions_;
    std::vector<Token> param_names_;  // of the parameter lists being read, innermost last
    std::vector<Scope> scopes_;
    std::vector<Scope> spare_scopes_;  // popped scopes whose vectors keep their room
    // Findings of a "detect" text that count once it turns out a module, and
    // those that count once it turns out a script.
    std::vector<Finding> module_only_;
    std::vector<Finding> script_only_;
    std::vector<Import> imports_;
    std::vector<ImportBinding> import_bindings_;
    std::vector<LocalExport> local_exports_;
    // Names exported so far, each once.
    struct NameSet {
        std::vector<std::string> names;
        std::vector<std::uint64_t> slots;    // as Scope::index, of names
        bool insert(std::string_view name);  // false when already there
    };
    NameSet exported_;
    std::vector<NamespaceFrame> namespaces_;
    std::uint32_t next_scope_id_ = 0;
    // The names each namespace body exports, and, by enclosing scope and
    // dotted name, those of the bodies read so far: a later body of the same
    // namespace reads them as `N.x`.
    std::vector<std::vector<std::string_view>> namespace_exported_;
    std::unordered_map<std::string, std::vector<std::string_view>> namespace_members_;
    std::unordered_set<std::uint32_t> shorthand_at_;  // shorthand properties `{ x }`, by offset
    // The members of every enum declared so far, by scope id and name.
    std::unordered_map<std::string, std::vector<EnumMember>> enums_;
    const std::vector<EnumMember>* known_enum(std::string_view name) const;
    // The name of the enum whose initializer is being read.
    std::string_view enum_name_;
    std::uint32_t enum_name_at_ = 0;
    // Where `super(...)` ended in the constructor body being read.
    std::uint32_t super_call_end_ = 0;
    // Type arguments tried in an expression nest at most this deep, so that
    // `a < b < c < ...` costs a bounded look at each `<`, not one to the end.
    static constexpr int max_speculative_angles = 64;
    int speculating_ = 0;
    Token last_name_{};
    // Where the statement read by substatement starts: a label or decorator
    // there is read knowing no declaration may follow.
    std::uint32_t substatement_at_ = UINT32_MAX;
    // Faults of object and array literals that may still turn out to be
    // destructuring patterns: a second `__proto__: v` (allowed in a pattern),
    // `eval` or `arguments` as a target (refused in a strict one) and a rest
    // element before a comma (refused in any).
    struct LiteralFault {
        enum class Kind : std::uint8_t { repeated_proto, strict_target, rest_not_last };
        std::uint32_t start, end;
        Kind kind;
    };
    std::vector<LiteralFault> literal_faults_;
    std::vector<std::uint32_t> cover_at_;      // the `=` of each `{a = 1}` read
    std::vector<PrivateNames> private_names_;  // one per class body being read
    // `get` or `set` and the name of the accessor whose function is read next.
    Keyword accessor_ = Keyword::none;
    std::uint32_t unary_at_ = UINT32_MAX;  // where the last unary operator expression read starts
    Token accessor_name_{};
};

struct Nest {
    explicit Nest(Parser& parser) : p(parser)
    {
        if (++p.state_.depth > max_nesting)
            too_deep();
    }
    ~Nest() { --p.state_.depth; }
    [[noreturn]] void too_deep() const;
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& p;
};

// The value of an enum member's initializer when it is a constant expression
// of numbers and strings (earlier members, and members of enums declared
// before it, may be named), else nothing.
std::optional<EnumValue> fold_enum_initializer(std::string_view source, std::uint32_t start, std::uint32_t end,
                                               std::string_view enum_name, const std::vector<EnumMember>& members,
                                               const KnownEnums& known);
std::string number_text(double value);

}  // namespace tavelin::ts::detail

/*
 * Reads, writes and describes tool argument records from one table per record, so that the three
 * stay in step. Each Fields specialization pairs JSON keys with member pointers, and std::visit
 * then picks the code for a member by its type. Reading starts from a fresh record, overwrites the
 * fields present in the object, and finally checks that the required ones were seen; the first
 * problem ends it with an invalid_input error. Writing and the schema walk the same table in its
 * order.
 */
#include "core/mcp/args.h"

#include <array>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both widths hold 64 bits; the schema's "format" tells a reader whether the
// value counts something in memory ("uint") or is an id or a duration.
enum class Unsigned { u64, size };

// The member types a record may use. A new type needs an alternative here, a read_value overload,
// and its own branch in expected_text and add_type_keywords, whose final branches otherwise treat
// it as a list of strings.
template <class R>
using Member = std::variant<std::uint64_t R::*, std::optional<std::uint64_t> R::*, std::int64_t R::*, bool R::*,
                            std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*>;

// One field of a record. Whether it is required, optional or defaulted
// follows from its member's type: plain integers and texts are required,
// std::optional members may be absent or null, a bool defaults to false and
// a list to empty.
template <class R>
struct Field {
    // The exact JSON key, compared byte for byte when reading and used as the property name in the
    // schema.
    std::string_view key;
    Member<R> member;
    // Text for the schema only, left out there when empty. Limits and defaults mentioned in it are
    // not applied by the reading code here.
    std::string_view description = {};
    // Affects only the schema's "format" of unsigned members. Reading accepts the same range for
    // both widths.
    Unsigned width = Unsigned::u64;
};

// Declared without a body, so a record that has no table fails to compile. The order of a list
// decides the order of the written object, of the schema's properties and of its required keys,
// and also which missing field is reported first.
template <class R>
struct Fields;

template <>
struct Fields<TabArgs> {
    static constexpr std::array list{
        Field<TabArgs>{.key = "tab", .member = &TabArgs::tab, .description = "Tab id from tabs_list."},
    };
};

template <>
struct Fields<TabOpenArgs> {
    static constexpr std::array list{
        Field<TabOpenArgs>{.key = "url", .member = &TabOpenArgs::url, .description = "URL to load in the new tab."},
        Field<TabOpenArgs>{.key = "focus",
                           .member = &TabOpenArgs::focus,
                           .description = "Bring the new tab to the front (default false)."},
    };
};

template <>
struct Fields<NavigateArgs> {
    static constexpr std::array list{
        Field<NavigateArgs>{.key = "tab", .member = &NavigateArgs::tab},
        Field<NavigateArgs>{.key = "url", .member = &NavigateArgs::url},
    };
};

template <>
struct Fields<ReadPageArgs> {
    static constexpr std::array list{
        Field<ReadPageArgs>{.key = "tab", .member = &ReadPageArgs::tab},
        Field<ReadPageArgs>{.key = "max_chars",
                            .member = &ReadPageArgs::max_chars,
                            .description = "Maximum characters of page text to return (default 20000).",
                            .width = Unsigned::size},
    };
};

// Shared by the click and type tables, so both describe refs in the same words.
constexpr std::string_view ref_description = "Element ref from the latest snapshot of this tab, e.g. \"e12\".";

template <>
struct Fields<ClickArgs> {
    static constexpr std::array list{
        Field<ClickArgs>{.key = "tab", .member = &ClickArgs::tab},
        Field<ClickArgs>{.key = "ref", .member = &ClickArgs::ref, .description = ref_description},
    };
};

template <>
struct Fields<TypeTextArgs> {
    static constexpr std::array list{
        Field<TypeTextArgs>{.key = "tab", .member = &TypeTextArgs::tab},
        Field<TypeTextArgs>{.key = "ref", .member = &TypeTextArgs::ref, .description = ref_description},
        Field<TypeTextArgs>{.key = "text", .member = &TypeTextArgs::text},
        Field<TypeTextArgs>{.key = "submit",
                            .member = &TypeTextArgs::submit,
                            .description = "Press Enter after typing, which usually submits the form (default false)."},
    };
};

template <>
struct Fields<ScrollArgs> {
    static constexpr std::array list{
        Field<ScrollArgs>{.key = "tab", .member = &ScrollArgs::tab},
        Field<ScrollArgs>{
            .key = "dy", .member = &ScrollArgs::dy, .description = "Pixels to scroll down; negative scrolls up."},
    };
};

template <>
struct Fields<WaitForArgs> {
    // The maximum of 60000 is described but not checked while reading. A timeout of 70000 passes
    // through, and the schema carries no "maximum" keyword for it either.
    static constexpr std::array list{
        Field<WaitForArgs>{.key = "tab", .member = &WaitForArgs::tab},
        Field<WaitForArgs>{.key = "text",
                           .member = &WaitForArgs::text,
                           .description = "Wait until the page text contains this string."},
        Field<WaitForArgs>{.key = "selector",
                           .member = &WaitForArgs::selector,
                           .description = "Wait until document.querySelector(selector) matches."},
        Field<WaitForArgs>{.key = "timeout_ms",
                           .member = &WaitForArgs::timeout_ms,
                           .description = "Give up after this many milliseconds (default 10000, max 60000)."},
    };
};

template <>
struct Fields<PressKeyArgs> {
    // Key and modifier names are not compared with the ones listed in the descriptions. Reading
    // checks only the JSON types.
    static constexpr std::array list{
        Field<PressKeyArgs>{.key = "tab", .member = &PressKeyArgs::tab},
        Field<PressKeyArgs>{.key = "key",
                            .member = &PressKeyArgs::key,
                            .description = "One of Enter, Tab, Escape, Backspace, ArrowUp, ArrowDown, ArrowLeft, "
                                           "ArrowRight.\nEnter usually submits, so it asks the user first."},
        Field<PressKeyArgs>{.key = "modifiers",
                            .member = &PressKeyArgs::modifiers,
                            .description = "Held modifiers: Alt, Control, Meta, Shift."},
    };
};

template <>
struct Fields<SelectOptionArgs> {
    // Reading judges each field alone, so the rule of exactly one of value or label is not
    // enforced through this table.
    static constexpr std::array list{
        Field<SelectOptionArgs>{.key = "tab", .member = &SelectOptionArgs::tab},
        Field<SelectOptionArgs>{.key = "ref",
                                .member = &SelectOptionArgs::ref,
                                .description = "Ref of a <select> element from the latest snapshot of this tab."},
        Field<SelectOptionArgs>{.key = "value",
                                .member = &SelectOptionArgs::value,
                                .description = "The option's value attribute. Pass exactly one of value or label."},
        Field<SelectOptionArgs>{.key = "label",
                                .member = &SelectOptionArgs::label,
                                .description = "The option's visible text. Pass exactly one of value or label."},
    };
};

template <>
struct Fields<LoginArgs> {
    static constexpr std::array list{
        Field<LoginArgs>{.key = "tab", .member = &LoginArgs::tab},
        Field<LoginArgs>{.key = "choice",
                         .member = &LoginArgs::choice,
                         .description = "When several logins match, which one to use, from 1 to the count the "
                                        "previous\ncall reported. The user sees the login's name before anything "
                                        "is filled.",
                         .width = Unsigned::size},
    };
};

template <class T>
struct is_optional : std::false_type {
};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
};

// Decides both which absent fields read_record refuses and which keys the schema lists as
// required, so the two agree. Optionals, bools and lists are the remaining member types and may be
// left out.
template <class T>
constexpr bool required_type = std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::string>;

// The value type of a member pointer, e.g. bool for `bool R::*`.
template <class P>
struct member_type;
// Matches a pointer to a data member and deduces the member's type from it. The visitors receive
// only the pointer, so this is how they learn which type they handle.
template <class R, class T>
struct member_type<T R::*> {
    using type = T;
};
template <class P>
using member_type_t = typename member_type<P>::type;

// --- Reading -------------------------------------------------------------

// Long strings are cut in messages: the agent sent them, so it needs only
// enough to recognise which value was wrong.
constexpr std::size_t quoted_prefix_bytes = 40;

// Returns the text as a quoted JSON string, shortened to at most 40 bytes of the original without
// splitting a character.
std::string quoted_prefix(const std::string& text)
{
    std::size_t cut = text.size();
    if (cut > quoted_prefix_bytes) {
        // The byte at the cut is the first one dropped. If it is a continuation byte, the cut lies
        // inside a character. With 39 ASCII bytes followed by a two-byte character, byte 40 is its
        // second half, so the cut moves to 39 and the whole character goes. The test for zero
        // stops the loop on text made only of continuation bytes.
        cut = quoted_prefix_bytes;
        // Back up to the start of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
    }
    // Dumping adds the quotes and escapes control characters, so a newline cannot break up the
    // message. The replace handler matters because the default one throws on invalid UTF-8.
    std::string shown = json(text.substr(0, cut)).dump(-1, ' ', false, json::error_handler_t::replace);
    // Inserts before the closing quote, so the dots appear inside the quoted text.
    if (cut < text.size())
        shown.insert(shown.size() - 1, "...");
    return shown;
}

// Names the JSON kind and shows the value of scalars. Arrays and objects are only named, which
// keeps the message short however large they are.
std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + quoted_prefix(value.get_ref<const std::string&>());
    case json::value_t::array:
        return "array";
    case json::value_t::object:
        return "object";
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "value";
}

// What went wrong with one value, e.g. "invalid type: string \"3\"".
struct Problem {
    // Holds neither the expected type nor the field name. read_record appends both, because only
    // it knows them.
    std::string found;
};

Problem wrong_type(const json& value)
{
    return {"invalid type: " + describe(value)};
}
// For a value of the right kind that does not fit the member, such as -1 for an unsigned one. A
// wrong kind is reported by wrong_type instead.
Problem out_of_range(const json& value)
{
    return {"invalid value: " + describe(value)};
}

using ReadOutcome = std::optional<Problem>;

// nlohmann reads a non-negative integer as unsigned and a negative one as
// signed; values built in code may be signed and non-negative. A number with
// a fraction or exponent is always a float, even 2.0.
ReadOutcome read_value(const json& value, std::uint64_t& out)
{
    // Tested first because is_number_integer is also true for unsigned values. Past this branch,
    // an integer is known to be stored as signed.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return {};
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0)
            return out_of_range(value);
        out = static_cast<std::uint64_t>(signed_value);
        return {};
    }
    return wrong_type(value);
}

ReadOutcome read_value(const json& value, std::int64_t& out)
{
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        // Compared as unsigned before the cast, which would otherwise wrap. 9223372036854775807 is
        // accepted, while 9223372036854775808 is refused as out of range.
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return out_of_range(value);
        out = static_cast<std::int64_t>(unsigned_value);
        return {};
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return {};
    }
    return wrong_type(value);
}

ReadOutcome read_value(const json& value, bool& out)
{
    // There is no coercion: 0, 1 and the string "true" are all refused.
    if (!value.is_boolean())
        return wrong_type(value);
    out = value.get<bool>();
    return {};
}

ReadOutcome read_value(const json& value, std::string& out)
{
    if (!value.is_string())
        return wrong_type(value);
    out = value.get<std::string>();
    return {};
}

ReadOutcome read_value(const json& value, std::vector<std::string>& out)
{
    if (!value.is_array())
        return wrong_type(value);
    // Collected in a local list, so that a bad item leaves the caller's value untouched.
    std::vector<std::string> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Items are counted from zero. For ["Alt", 5] the problem reads "invalid type: integer `5`
        // as item 1", to which read_record adds the expected type and the field.
        if (!value[i].is_string())
            return Problem{"invalid type: " + describe(value[i]) + " as item " + std::to_string(i)};
        items.push_back(value[i].get<std::string>());
    }
    out = std::move(items);
    return {};
}

// Reads the inner value with the overload for T. Those overloads have to be declared above this
// template, since argument-dependent lookup searches the namespaces of json and the standard
// types, not this one.
template <class T>
ReadOutcome read_value(const json& value, std::optional<T>& out)
{
    // An explicit null has the same effect as leaving the key out. An empty string or a 0 is a
    // value and is kept.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto problem = read_value(value, inner))
        return problem;
    out = std::move(inner);
    return {};
}

// The second half of a type error. An optional adds its suffix to the text of its inner type,
// giving for example "a string or null".
template <class T>
std::string expected_text()
{
    if constexpr (is_optional<T>::value)
        return expected_text<typename T::value_type>() + " or null";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "an unsigned 64-bit integer";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "a signed 64-bit integer";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else
        return "an array of strings";
}

// Gives every reading failure the same code and prefix. The returned tl::unexpected converts to a
// Result of whichever record is being read.
tl::unexpected<base::Error> refuse(std::string reason)
{
    return base::make_error(base::ErrorCode::invalid_input, "failed to deserialize parameters: " + reason);
}

// Builds one record from a JSON object and stops at the first problem. Wrong values are reported
// before missing fields, because the required check runs after all the keys present have been
// read.
template <class R>
base::Result<R> read_record(const json* arguments)
{
    // Stands in for absent or null arguments, so a record without required fields can be read from
    // nothing and others report their first missing field. It must live as long as the loop below,
    // which reads through the pointer.
    const json empty = json::object();
    if (arguments == nullptr || arguments->is_null())
        arguments = &empty;
    if (!arguments->is_object())
        return refuse(wrong_type(*arguments).found + ", expected an object");

    constexpr auto& fields = Fields<R>::list;
    // One flag per table entry. The record alone cannot tell a field given as 0 from one that was
    // never given.
    std::array<bool, fields.size()> seen{};
    // Fields absent from the object keep the values they get here.
    R record{};
    // json keeps its keys sorted, so with two bad fields the alphabetically first one is reported,
    // whatever order the caller sent.
    for (const auto& item : arguments->items()) {
        // Named references rather than a structured binding, which clang 14
        // cannot capture in the lambda below.
        const std::string& key = item.key();
        const json& value = item.value();
        // A key that matches no entry runs through this loop without effect, so unknown keys are
        // ignored.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key)
                continue;
            // Marks the key as present whatever its value. A null for a required text is therefore
            // reported as "invalid type: null, expected a string" and not as a missing field.
            seen[i] = true;
            const auto problem = std::visit(
                [&](auto member) -> ReadOutcome {
                    using T = member_type_t<decltype(member)>;
                    // Writes straight into the record. A failure partway is harmless because the
                    // record is then discarded with the error.
                    if (auto bad = read_value(value, record.*member))
                        return Problem{bad->found + ", expected " + expected_text<T>()};
                    return {};
                },
                fields[i].member);
            if (problem)
                return refuse(problem->found + " for field `" + std::string(key) + "`");
            break;
        }
    }
    // Walks the table and not the object, so the missing field that is reported is the first in
    // table order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const bool required =
            std::visit([](auto member) { return required_type<member_type_t<decltype(member)>>; }, fields[i].member);
        if (required && !seen[i])
            return refuse("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
}

// --- Writing -------------------------------------------------------------

template <class T>
ordered_json value_json(const T& value)
{
    // An empty optional is written as null and not left out. read_value turns that null back into
    // an empty optional, so a written record can be read again.
    if constexpr (is_optional<T>::value)
        return value ? ordered_json(*value) : ordered_json(nullptr);
    else
        return ordered_json(value);
}

template <class R>
ordered_json write_record(const R& record)
{
    // ordered_json keeps insertion order, so the keys come out in table order.
    ordered_json out = ordered_json::object();
    for (const auto& field : Fields<R>::list)
        std::visit([&](auto member) { out[std::string(field.key)] = value_json(record.*member); }, field.member);
    return out;
}

// --- Schema --------------------------------------------------------------

template <class T>
void add_type_keywords(ordered_json& property, Unsigned width)
{
    // The inner type must fill in its keywords first, because its "type" is then wrapped into a
    // pair with "null". An optional unsigned with size width ends with type ["integer", "null"],
    // format "uint" and minimum 0.
    if constexpr (is_optional<T>::value) {
        add_type_keywords<typename T::value_type>(property, width);
        property["type"] = ordered_json::array({property["type"], "null"});
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        property["type"] = "integer";
        property["format"] = width == Unsigned::size ? "uint" : "uint64";
        property["minimum"] = 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        property["type"] = "integer";
        property["format"] = "int64";
    } else if constexpr (std::is_same_v<T, bool>) {
        property["type"] = "boolean";
    } else if constexpr (std::is_same_v<T, std::string>) {
        property["type"] = "string";
    } else {
        property["type"] = "array";
        // The doubled braces make this an object with one key; a single pair would become an array
        // of two strings.
        property["items"] = {{"type", "string"}};
    }
}

// Builds the object schema by visiting each field once, which fills its property and, where
// needed, the required list.
template <class R>
ordered_json schema_of()
{
    ordered_json properties = ordered_json::object();
    ordered_json required = ordered_json::array();
    for (const auto& field : Fields<R>::list) {
        ordered_json property = ordered_json::object();
        if (!field.description.empty())
            property["description"] = field.description;
        std::visit(
            [&](auto member) {
                using T = member_type_t<decltype(member)>;
                add_type_keywords<T>(property, field.width);
                // Only bools and lists get here, with false and [] as their defaults. The value
                // comes from the type and not from the record, so such members must also start as
                // false or empty in the record for the schema to hold.
                if constexpr (!is_optional<T>::value && !required_type<T>)
                    property["default"] = value_json(T{});
                // The same test as in read_record, so a key listed here is exactly one whose
                // absence is refused.
                if constexpr (required_type<T>)
                    required.push_back(field.key);
            },
            field.member);
        properties[std::string(field.key)] = std::move(property);
    }
    // A brace list of key and value pairs becomes an object. "required" is present even when it is
    // an empty array.
    return ordered_json{
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(required)},
    };
}

}  // namespace

template <ArgumentRecord R>
base::Result<R> read_args(const nlohmann::json* arguments)
{
    return read_record<R>(arguments);
}

template <ArgumentRecord R>
nlohmann::ordered_json to_json(const R& record)
{
    return write_record(record);
}

template <ArgumentRecord R>
nlohmann::ordered_json input_schema()
{
    return schema_of<R>();
}

// The public templates are defined in this source file, so callers can link only against the
// instantiations made here. A record with a table but no entry in the list below compiles and then
// fails to link where it is used.
#define TAVELIN_ARGUMENT_RECORD(R)                                \
    template base::Result<R> read_args<R>(const nlohmann::json*); \
    template nlohmann::ordered_json to_json<R>(const R&);         \
    template nlohmann::ordered_json input_schema<R>();

TAVELIN_ARGUMENT_RECORD(TabArgs)
TAVELIN_ARGUMENT_RECORD(TabOpenArgs)
TAVELIN_ARGUMENT_RECORD(NavigateArgs)
TAVELIN_ARGUMENT_RECORD(ReadPageArgs)
TAVELIN_ARGUMENT_RECORD(ClickArgs)
TAVELIN_ARGUMENT_RECORD(TypeTextArgs)
TAVELIN_ARGUMENT_RECORD(ScrollArgs)
TAVELIN_ARGUMENT_RECORD(WaitForArgs)
TAVELIN_ARGUMENT_RECORD(PressKeyArgs)
TAVELIN_ARGUMENT_RECORD(SelectOptionArgs)
TAVELIN_ARGUMENT_RECORD(LoginArgs)

#undef TAVELIN_ARGUMENT_RECORD

}  // namespace tavelin::mcp

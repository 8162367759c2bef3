"""The walk over the value types that both sides share: records, plain
enumerations and enumerations with fields, their declarations and the shape of
their codecs. Each side gives a Spelling: how its types, members and reader
and writer calls are written."""

from dataclasses import dataclass
from typing import Callable

from idl import Enum, Record

CPP_INTS = {"i8": "std::int8_t", "u8": "std::uint8_t", "i16": "std::int16_t", "u16": "std::uint16_t",
            "i32": "std::int32_t", "u32": "std::uint32_t", "i64": "std::int64_t", "u64": "std::uint64_t"}


@dataclass
class Spelling:
    type: Callable  # idl Type -> C++ type
    member: Callable  # field name -> member name
    read_result: Callable  # value type name -> the return type of Codec::read
    read_field: Callable  # C++ type -> the expression reading one value of it
    read_index: str  # the statement reading an enumeration's index into `index`
    plain_read: Callable  # (name, count) -> the lines that check `index` and return the plain value
    bad_index: Callable  # name -> the statement after the cases, for an index of no variant
    put_int: str  # the writer's method for an int32


def field_decl(f, spelling, indent="    "):
    t = spelling.type(f.type)
    name = spelling.member(f.name)
    if f.type.kind == "builtin" and f.type.name == "bool":
        return "%sbool %s = false;" % (indent, name)
    if f.type.kind == "builtin" and f.type.name in CPP_INTS:
        return "%s%s %s = %s;" % (indent, t, name, f.default or "0")
    if isinstance(f.type.decl, Enum) and f.type.decl.is_plain:
        return "%s%s %s = %s::%s;" % (indent, t, name, t, f.type.decl.variants[0].name)
    return "%s%s %s;" % (indent, t, name)


def equality(name, indent="    "):
    return "%sfriend bool operator==(const %s&, const %s&) = default;" % (indent, name, name)


def variant_structs(d, spelling):
    o = []
    for v in d.variants:
        o.append("    struct %s {" % v.name)
        o += [field_decl(f, spelling, "        ") for f in v.fields]
        o.append(equality(v.name, "        "))
        o.append("    };")
    return o


def value_decl(d, spelling):
    """The declaration of a record, a plain enumeration or a plain variant holder."""
    if isinstance(d, Record):
        return ["struct %s {" % d.name] + [field_decl(f, spelling) for f in d.fields] + ["", equality(d.name), "};"]
    if d.is_plain:
        return (["enum class %s : std::int32_t {" % d.name]
                + ["    %s = %d," % (v.name, i + 1) for i, v in enumerate(d.variants)] + ["};"])
    return (["struct %s {" % d.name] + variant_structs(d, spelling)
            + ["    std::variant<%s> value;" % ", ".join(v.name for v in d.variants), "", equality(d.name), "};"])


def codec_decl(d, spelling):
    return ["template <>", "struct Codec<%s> {" % d.name,
            "    static %s read(Reader& r);" % spelling.read_result(d.name),
            "    static void write(Writer& w, const %s& v);" % d.name, "};"]


def each_variant(d, held, body, qualified=True):
    """The chain of `if` that finds the variant `held` holds, as `x`, with
    body(variant) inside."""
    o = []
    for i, v in enumerate(d.variants):
        alternative = "%s::%s" % (d.name, v.name) if qualified else v.name
        o.append("    %sif (const auto* x = std::get_if<%s>(&%s)) {" % ("" if i == 0 else "else ", alternative, held))
        if not v.fields:
            o.append("        (void)x;")
        o += body(v)
        o.append("    }")
    return o


def codec_defs(d, spelling, held="v.value"):
    """Codec<T>::read and write of one value type; `held` reaches a variant holder's variant."""
    n = d.name
    o = ["%s Codec<%s>::read(Reader& r)" % (spelling.read_result(n), n), "{"]
    if isinstance(d, Record):
        o.append("    %s v;" % n)
        for f in d.fields:
            o.append("    v.%s = %s;" % (spelling.member(f.name), spelling.read_field(spelling.type(f.type))))
        o.append("    return v;")
    else:
        o.append("    " + spelling.read_index)
        if d.is_plain:
            o += ["    " + line for line in spelling.plain_read(n, len(d.variants))]
        else:
            o.append("    switch (index) {")
            for i, v in enumerate(d.variants):
                o.append("    case %d: {" % (i + 1))
                o.append("        %s::%s variant;" % (n, v.name))
                for f in v.fields:
                    o.append("        variant.%s = %s;" % (spelling.member(f.name),
                                                         spelling.read_field(spelling.type(f.type))))
                o.append("        return %s{std::move(variant)};" % n)
                o.append("    }")
            o.append("    }")
            o.append("    " + spelling.bad_index(n))
    o.append("}")
    o.append("")
    o.append("void Codec<%s>::write(Writer& w, const %s& v)" % (n, n))
    o.append("{")
    if isinstance(d, Record):
        for f in d.fields:
            o.append("    Codec<%s>::write(w, v.%s);" % (spelling.type(f.type), spelling.member(f.name)))
    elif d.is_plain:
        o.append("    w.%s(static_cast<std::int32_t>(v));" % spelling.put_int)
    else:
        o.append("    w.%s(static_cast<std::int32_t>(%s.index() + 1));" % (spelling.put_int, held))
        o += each_variant(d, held, lambda v: ["        Codec<%s>::write(w, x->%s);"
                                              % (spelling.type(f.type), spelling.member(f.name)) for f in v.fields])
    o.append("}")
    o.append("")
    return o


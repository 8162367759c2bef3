"""The user interface's side: records, enumerations and errors with their
codecs, the object classes, the callback protocols with their handle maps and
table entries, the table of exports and the checksums."""

from emit_c import all_exports, crossing, entry_params, vtable_name
from emit_core import cpp_type
from emit_values import CPP_INTS, Spelling, codec_decl, codec_defs, each_variant, value_decl, variant_structs
from idl import Enum, Interface, Record, checksum, ordered_values

KEYWORDS = {"delete", "new", "default", "register", "operator", "class", "template", "private", "public",
            "protected", "this", "namespace", "union", "typename", "explicit"}


def camel(name):
    head, *rest = name.split("_")
    out = head + "".join(p[:1].upper() + p[1:] for p in rest)
    return out + "_" if out in KEYWORDS else out


def member_name(c):
    return "create" if c.kind == "constructor" and c.name == "new" else camel(c.name)


def utype(t):
    return cpp_type(t, lambda d: "std::shared_ptr<%s>" % d.name)


def is_plain_value(t):
    return t.kind == "builtin" and (t.name == "bool" or t.name in CPP_INTS)


def param_type(t):
    return utype(t) if is_plain_value(t) or (isinstance(t.decl, Enum) and t.decl.is_plain) \
        else "const %s&" % utype(t)


UNEXPECTED_CASE = "throw BindingError(BindingError::Case::unexpectedEnumCase);"

UI = Spelling(
    type=utype,
    member=camel,
    read_result=lambda name: name,
    read_field=lambda t: "Codec<%s>::read(r)" % t,
    read_index="auto index = r.readInt<std::int32_t>();",
    plain_read=lambda name, count: ["if (index < 1 || index > %d)" % count, "    " + UNEXPECTED_CASE,
                                    "return static_cast<%s>(index);" % name],
    bad_index=lambda name: UNEXPECTED_CASE,
    put_int="putInt",
)


def has_message(v):
    return any(f.name == "message" and f.type.kind == "builtin" and f.type.name == "string" for f in v.fields)


def error_decl(d):
    n = d.name
    o = ["class %s : public std::exception {" % n, "public:"]
    o += variant_structs(d, UI)
    o.append("    using Value = std::variant<%s>;" % ", ".join(v.name for v in d.variants))
    o.append("")
    o.append("    explicit %s(Value value);" % n)
    o.append("    [[nodiscard]] const Value& value() const { return value_; }")
    o.append("    // The text for the user: the variant's message, empty for a variant without one.")
    o.append("    [[nodiscard]] const std::string& message() const;")
    o.append("    // The debug rendering: qualified type, variant and fields.")
    o.append("    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }")
    o.append("    friend bool operator==(const %s& a, const %s& b) { return a.value_ == b.value_; }" % (n, n))
    o.append("")
    o.append("private:")
    o.append("    Value value_;")
    o.append("    std::string description_;")
    o.append("};")
    return o


def is_error(d):
    return isinstance(d, Enum) and d.is_error


def value_types(model):
    o = []
    for d in ordered_values(model):
        o += error_decl(d) if is_error(d) else value_decl(d, UI)
        o += codec_decl(d, UI)
        o.append("std::size_t hashValue(const %s& v);" % d.name)
        o.append("")
    return o


def value_defs(model):
    o = []
    for d in ordered_values(model):
        n = d.name
        held = "v.value()" if is_error(d) else "v.value"
        o += codec_defs(d, UI, held)
        o.append("std::size_t hashValue(const %s& v)" % n)
        o.append("{")
        if isinstance(d, Record):
            o.append("    std::size_t h = 0;")
            for f in d.fields:
                o.append("    h = hashCombine(h, hashValue(v.%s));" % camel(f.name))
            o.append("    return h;")
        elif d.is_plain:
            o.append("    return std::hash<std::int32_t>()(static_cast<std::int32_t>(v));")
        else:
            o.append("    std::size_t h = std::hash<std::size_t>()(%s.index());" % held)
            o += each_variant(d, held, lambda v: ["        h = hashCombine(h, hashValue(x->%s));" % camel(f.name)
                                                  for f in v.fields])
            o.append("    return h;")
        o.append("}")
        o.append("")
        if is_error(d):
            o.append("%s::%s(Value value) : value_(std::move(value))" % (n, n))
            o.append("{")

            def describe(v):
                parts = " + \", \" + ".join('"%s: " + describeField(x->%s)' % (camel(f.name), camel(f.name))
                                            for f in v.fields)
                return ['        description_ = "tavelin::bindings::%s::%s"%s;' % (
                    n, v.name, ' + std::string("(") + %s + ")"' % parts if v.fields else "")]

            o += each_variant(d, "value_", describe, qualified=False)
            o.append("}")
            o.append("")
            o.append("const std::string& %s::message() const" % n)
            o.append("{")
            o.append("    static const std::string none;")
            for var in d.variants:
                if has_message(var):
                    o.append("    if (const auto* x = std::get_if<%s>(&value_))" % var.name)
                    o.append("        return x->message;")
            o.append("    return none;")
            o.append("}")
            o.append("")
    return o


def lower_expr(a):
    t = a.type
    name = camel(a.name)
    cross = crossing(t)
    if cross == "CoreBuffer":
        if t.kind == "builtin" and t.name == "string":
            return "lowerText(%s)" % name
        return "lowerValue(%s)" % name
    if t.kind == "builtin" and t.name == "bool":
        return "static_cast<std::int8_t>(%s ? 1 : 0)" % name
    if isinstance(t.decl, Interface):
        if t.decl.is_callback:
            return "lower%s(%s)" % (t.name, name)
        return "%s->cloneHandle()" % name
    return name


def lift_expr(t, var):
    if t.kind == "builtin" and t.name == "bool":
        return "%s != 0" % var
    if crossing(t) != "CoreBuffer":
        if isinstance(t.decl, Interface):
            return "std::make_shared<%s>(UnsafeFromHandle{}, %s)" % (t.name, var)
        return var
    if t.kind == "builtin" and t.name == "string":
        return "liftText(%s)" % var
    return "liftBuffer<%s>(%s)" % (utype(t), var)


def call_body(c, owner_name):
    """The statements of one call, returning its lifted result."""
    o = []
    args = []
    if c.kind == "method":
        o.append("    auto self = cloneHandle();")
        args.append("self")
    for a in c.args:
        o.append("    auto arg_%s = %s;" % (a.name, lower_expr(a)))
        args.append("arg_" + a.name)
    args.append("status")
    lifter = "&liftAndThrow<%s>" % c.throws.name if c.throws else "nullptr"
    call = "makeCoreCall([&](CoreCallStatus* status) { return coreExports().%s(%s); }, %s)" % (
        c.export, ", ".join(args), lifter)
    result = c.result
    if c.kind == "constructor":
        o.append("    auto handle = %s;" % call)
        o.append("    return std::make_shared<%s>(UnsafeFromHandle{}, handle);" % owner_name)
    elif result is None:
        o.append("    %s;" % call)
    else:
        o.append("    auto out = %s;" % call)
        o.append("    return %s;" % lift_expr(result, "out"))
    return o


def signature(c, qualified=None):
    ret = "std::shared_ptr<%s>" % c.owner.name if c.kind == "constructor" else utype(c.result)
    params = ", ".join("%s %s" % (param_type(a.type), camel(a.name)) for a in c.args)
    name = member_name(c)
    return ret, "%s%s(%s)" % (qualified + "::" if qualified else "", name, params)


def callable_def(c, qualified, label):
    ret, sig = signature(c, qualified)
    o = ["%s %s" % (ret, sig), "{"]
    body = call_body(c, c.owner.name if c.owner else "")
    if c.throws:
        o += body
    else:
        o.append('    return callOrStop("%s", [&]() -> %s {' % (label, ret))
        o += ["    " + line for line in body]
        o.append("    });")
    o.append("}")
    o.append("")
    return o


def ui_header(model):
    o = ["// Generated from tavelin.idl by gen/tavelin_gen.py; do not edit.", "#pragma once", "",
         "#include <cstdint>", "#include <memory>", "#include <optional>", "#include <span>", "#include <string>",
         "#include <variant>", "#include <vector>", "", '#include "tavelin_ffi.h"', '#include "ui/bindings/runtime.h"',
         "", "namespace tavelin::bindings {", "",
         "inline constexpr std::uint32_t kContractVersion = %d;" % model.contract, "",
         "// Every export of the core, reached only through this table, which tests may",
         "// replace before the first call (replaceCoreExportsForTesting).",
         "struct CoreExports {"]
    for name, ret, params in all_exports(model):
        o.append("    %s (*%s)(%s);" % (ret, name, ", ".join(params)))
    o += ["};", "", "// The exports of the linked core.", "[[nodiscard]] CoreExports realCoreExports();",
          "// The table in use.", "[[nodiscard]] const CoreExports& coreExports();", "",
          "struct ChecksumEntry {", "    const char* name;", "    std::uint16_t (*CoreExports::*exportFunction)(void);",
          "    std::uint16_t expected;", "};", "// Every callable's checksum, in the order of tavelin.idl.",
          "[[nodiscard]] std::span<const ChecksumEntry> checksumTable();",
          "// Registers the callback tables, the agent events' first.",
          "void registerCallbackTables(const CoreExports& exports);", ""]
    o += value_types(model)
    o += ["class %s;" % iface.name for iface in model.objects] + [""]
    for iface in model.callbacks:
        n = iface.name
        o.append("// Implemented by the user interface; called on the core's threads, several at once.")
        o.append("class %s {" % n)
        o.append("public:")
        o.append("    virtual ~%s() = default;" % n)
        for c in iface.members:
            ret, sig = signature(c)
            o.append("    virtual %s %s = 0;" % (ret, sig))
        o.append("};")
        o.append("// The process-wide table of the objects of this interface the core holds.")
        o.append("[[nodiscard]] CallbackHandleMap<%s>& %sHandleMap();" % (n, camel(n[0].lower() + n[1:])))
        o.append("// Enters the object in the map under a new odd handle, one per pass.")
        o.append("[[nodiscard]] std::uint64_t lower%s(const std::shared_ptr<%s>& object);" % (n, n))
        o.append("// The table registered with the core.")
        o.append("[[nodiscard]] const %s& %sTable();" % (vtable_name(iface), camel(n[0].lower() + n[1:])))
        o.append("")
    for iface in model.objects:
        n = iface.name
        methods = [c for c in iface.members if c.kind == "method"]
        o.append("class %sProtocol {" % n)
        o.append("public:")
        o.append("    virtual ~%sProtocol() = default;" % n)
        for c in methods:
            ret, sig = signature(c)
            o.append("    virtual %s %s = 0;" % (ret, sig))
        o.append("};")
        o.append("")
        o.append("// One reference to the core's %s; usable from any thread." % n)
        o.append("class %s : public %sProtocol {" % (n, n))
        o.append("public:")
        o.append("    %s(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}" % n)
        o.append("    explicit %s(NoHandle) : handle_(0) {}" % n)
        o.append("    %s(const %s&) = delete;" % (n, n))
        o.append("    %s& operator=(const %s&) = delete;" % (n, n))
        o.append("    ~%s() override;" % n)
        for c in iface.members:
            if c.kind == "constructor":
                ret, sig = signature(c)
                o.append("    [[nodiscard]] static %s %s;" % (ret, sig))
        o.append("    [[nodiscard]] std::uint64_t handle() const { return handle_; }")
        o.append("    [[nodiscard]] virtual std::uint64_t cloneHandle() const;")
        for c in methods:
            ret, sig = signature(c)
            o.append("    %s %s override;" % (ret, sig))
        o.append("")
        o.append("private:")
        o.append("    const std::uint64_t handle_;")
        o.append("};")
        o.append("")
    for c in model.funcs:
        ret, sig = signature(c)
        o.append("%s %s;" % (ret, sig))
    o += ["", "}  // namespace tavelin::bindings", ""]
    for d in ordered_values(model):
        if not (isinstance(d, Enum) and d.is_error):
            o.append("template <>")
            o.append("struct std::hash<tavelin::bindings::%s> {" % d.name)
            o.append("    std::size_t operator()(const tavelin::bindings::%s& v) const { return tavelin::bindings::hashValue(v); }"
                     % d.name)
            o.append("};")
    o.append("")
    return "\n".join(o)


def entry_def(iface, c):
    n = iface.name
    params = [p.replace("uint64_t", "std::uint64_t") for p in entry_params(c)]
    o = ["void %s_%s(%s)" % (n, c.name, ", ".join(params)), "{"]
    for a in c.args:
        if crossing(a.type) == "CoreBuffer":
            o.append("    ArgumentBuffer arg_%s(%s);" % (a.name, a.name))
    o.append("    try {")
    o.append("        auto object = %sHandleMap().get(handle);" % camel(n[0].lower() + n[1:]))
    args = []
    for a in c.args:
        t = a.type
        if crossing(t) == "CoreBuffer":
            if t.kind == "builtin" and t.name == "string":
                o.append("        auto v_%s = arg_%s.text();" % (a.name, a.name))
            else:
                o.append("        auto v_%s = arg_%s.value<%s>();" % (a.name, a.name, utype(t)))
            args.append("v_" + a.name)
        else:
            args.append(a.name)
    call = "object->%s(%s)" % (member_name(c), ", ".join(args))
    r = c.result
    if r is None:
        o.append("        %s;" % call)
        o.append("        (void)out_return;")
    else:
        o.append("        auto result = %s;" % call)
        if r.kind == "builtin" and r.name == "bool":
            o.append("        *out_return = result ? 1 : 0;")
        elif crossing(r) != "CoreBuffer":
            o.append("        *out_return = result;")
        elif r.kind == "builtin" and r.name == "string":
            o.append("        *out_return = lowerText(result);")
        else:
            o.append("        *out_return = lowerValue(result);")
    o.append("    }")
    if c.throws:
        o.append("    catch (const %s& error) {" % c.throws.name)
        o.append("        setEntryError(status, lowerValue(error));")
        o.append("    }")
    o.append("    catch (...) {")
    o.append("        setEntryFailure(status, std::current_exception());")
    o.append("    }")
    o.append("}")
    o.append("")
    return o


def ui_source(model):
    o = ["// Generated from tavelin.idl by gen/tavelin_gen.py; do not edit.", '#include "bindings_generated.h"', "",
         "#include <exception>", "", "namespace tavelin::bindings {", "",
         "CoreExports realCoreExports()", "{", "    return CoreExports{"]
    o += ["        .%s = &::%s," % (name, name) for name, _, _ in all_exports(model)]
    o += ["    };", "}", "", "namespace {", "", "const ChecksumEntry kChecksums[] = {"]
    o += ['    {"%s", &CoreExports::%s, %d},' % (c.checksum_export, c.checksum_export, checksum(c))
          for c in model.callables]
    o += ["};", ""]
    for iface in model.callbacks:
        for c in iface.members:
            o += entry_def(iface, c)
        n = iface.name
        low = camel(n[0].lower() + n[1:])
        o.append("void %s_free(std::uint64_t handle)" % n)
        o.append("{")
        o.append('    %sHandleMap().freeEntry("%s", handle);' % (low, n))
        o.append("}")
        o.append("")
        o.append("std::uint64_t %s_clone(std::uint64_t handle)" % n)
        o.append("{")
        o.append('    return %sHandleMap().cloneEntry("%s", handle);' % (low, n))
        o.append("}")
        o.append("")
        o.append("const %s k%sTable{" % (vtable_name(iface), n))
        o.append("    &%s_free," % n)
        o.append("    &%s_clone," % n)
        o += ["    &%s_%s," % (n, c.name) for c in iface.members]
        o.append("};")
        o.append("")
    o += ["}  // namespace", "", "std::span<const ChecksumEntry> checksumTable()", "{", "    return kChecksums;", "}", "",
          "void registerCallbackTables(const CoreExports& exports)", "{"]
    for iface in model.callbacks:
        o.append("    exports.tavelin_ffi_fn_init_callback_vtable_%s(&k%sTable);" % (iface.name.lower(), iface.name))
    o += ["}", ""]
    for iface in model.callbacks:
        n = iface.name
        low = camel(n[0].lower() + n[1:])
        o.append("CallbackHandleMap<%s>& %sHandleMap()" % (n, low))
        o.append("{")
        o.append("    // Never destroyed: the core may free a handle while the process exits.")
        o.append("    static auto* map = new CallbackHandleMap<%s>();" % n)
        o.append("    return *map;")
        o.append("}")
        o.append("")
        o.append("std::uint64_t lower%s(const std::shared_ptr<%s>& object)" % (n, n))
        o.append("{")
        o.append("    return %sHandleMap().insert(object);" % low)
        o.append("}")
        o.append("")
        o.append("const %s& %sTable()" % (vtable_name(iface), low))
        o.append("{")
        o.append("    return k%sTable;" % n)
        o.append("}")
        o.append("")
    o += value_defs(model)
    for iface in model.objects:
        n = iface.name
        low = n.lower()
        o.append("%s::~%s()" % (n, n))
        o.append("{")
        o.append("    if (handle_ == 0)")
        o.append("        return;")
        o.append('    callOrStop("%s free", [&] {' % n)
        o.append("        makeCoreCall([&](CoreCallStatus* status) { coreExports().tavelin_ffi_fn_free_%s(handle_, status); }, nullptr);"
                 % low)
        o.append("    });")
        o.append("}")
        o.append("")
        o.append("std::uint64_t %s::cloneHandle() const" % n)
        o.append("{")
        o.append('    return callOrStop("%s clone", [&] {' % n)
        o.append("        return makeCoreCall([&](CoreCallStatus* status) { return coreExports().tavelin_ffi_fn_clone_%s(handle_, status); }, nullptr);"
                 % low)
        o.append("    });")
        o.append("}")
        o.append("")
        for c in iface.members:
            o += callable_def(c, n, "%s.%s" % (n, member_name(c)))
    for c in model.funcs:
        o += callable_def(c, None, member_name(c))
    o += ["}  // namespace tavelin::bindings", ""]
    return "\n".join(o)

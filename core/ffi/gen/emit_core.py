"""The core's side: records, enumerations, errors and their codecs, the
object classes, the callback interfaces with their proxies (lower layer), and
the export thunks (top layer)."""

from emit_c import crossing, entry_params, export_params, fixed_exports, vtable_name
from emit_values import CPP_INTS, Spelling, codec_decl, codec_defs, value_decl
from idl import Interface, checksum, ordered_values


def cpp_type(t, object_form):
    """The C++ type of `t`; `object_form` spells an object or callback type."""
    if t is None:
        return "void"
    if t.kind == "optional":
        return "std::optional<%s>" % cpp_type(t.inner, object_form)
    if t.kind == "sequence":
        return "std::vector<%s>" % cpp_type(t.inner, object_form)
    if t.kind == "builtin":
        if t.name == "bool":
            return "bool"
        if t.name in CPP_INTS:
            return CPP_INTS[t.name]
        return {"string": "std::string", "bytes": "std::vector<std::uint8_t>", "timestamp": "Timestamp"}[t.name]
    if isinstance(t.decl, Interface):
        return object_form(t.decl)
    return t.name


def ctype(t):
    return cpp_type(t, lambda d: ("std::shared_ptr<%s>" if d.is_callback else "Ref<%s>") % d.name)


def bad_index(name):
    return ('return base::make_error(base::ErrorCode::invalid_input, "Invalid %s enum value: " '
            '+ std::to_string(index));' % name)


CORE = Spelling(
    type=ctype,
    member=lambda name: name,
    read_result=lambda name: "base::Result<%s>" % name,
    read_field=lambda t: "TRY(Codec<%s>::read(r))" % t,
    read_index="auto index = TRY(r.read_int<std::int32_t>());",
    plain_read=lambda name, count: ["if (index >= 1 && index <= %d)" % count,
                                    "    return static_cast<%s>(index);" % name, bad_index(name)],
    bad_index=bad_index,
    put_int="put_int",
)


def value_types(model):
    o = []
    for d in ordered_values(model):
        o += value_decl(d, CORE) + codec_decl(d, CORE) + [""]
    return o


def codec_source(model):
    return [line for d in ordered_values(model) for line in codec_defs(d, CORE)]


def params(c):
    return ", ".join("%s %s" % (ctype(a.type), a.name) for a in c.args)


def returns(c):
    r = ctype(c.result) if c.kind != "constructor" else "Ref<%s>" % c.owner.name
    if c.throws:
        return "tl::expected<%s, %s>" % (r, c.throws.name)
    return r


def impl_name(c):
    return c.name if c.kind == "func" else "%s_%s" % (c.owner_lower, c.name)


def objects_and_callbacks(model):
    o = ["class %s;" % iface.name for iface in model.interfaces] + [""]
    for iface in model.objects:
        o.append("// The core's %s; the generated exports call the methods that are built." % iface.name)
        o.append("class %s : public Object {" % iface.name)
        o.append("public:")
        for c in iface.members:
            if c.kind == "method" and not c.pending:
                o.append("    virtual %s %s(%s) = 0;" % (returns(c), c.name, params(c)))
        o.append("};")
        o.append("")
    for iface in model.callbacks:
        n = iface.name
        o.append("// The user interface's %s as core code calls it; blocking, any thread." % n)
        o.append("class %s {" % n)
        o.append("public:")
        o.append("    virtual ~%s() = default;" % n)
        for c in iface.members:
            o.append("    virtual %s %s(%s) = 0;" % (returns(c), c.name, params(c)))
        o.append("};")
        o.append("")
        o.append("// One user-interface object, named by the handle it owns; calls go through the")
        o.append("// registered table on the calling thread, and the last reference frees the handle.")
        o.append("// A status the method does not allow throws CallbackFailure.")
        o.append("class CallbackHandler%s final : public %s {" % (n, n))
        o.append("public:")
        o.append('    static constexpr const char* kInterface = "%s";' % n)
        o.append("    // Takes over the handle's reference; nullptr while no table is registered.")
        o.append("    [[nodiscard]] static std::shared_ptr<CallbackHandler%s> adopt(std::uint64_t handle);" % n)
        o.append("    explicit CallbackHandler%s(std::uint64_t handle) : handle_(handle) {}" % n)
        o.append("    CallbackHandler%s(const CallbackHandler%s&) = delete;" % (n, n))
        o.append("    CallbackHandler%s& operator=(const CallbackHandler%s&) = delete;" % (n, n))
        o.append("    ~CallbackHandler%s() override;" % n)
        o.append("    [[nodiscard]] std::uint64_t handle() const { return handle_; }")
        for c in iface.members:
            o.append("    %s %s(%s) override;" % (returns(c), c.name, params(c)))
        o.append("")
        o.append("private:")
        o.append("    std::uint64_t handle_;")
        o.append("};")
        o.append("")
        o.append("// Stores the user interface's table for every later call, old proxies included.")
        o.append("void register_%s_vtable(const %s* vtable);" % (n.lower(), vtable_name(iface)))
        o.append("")
    built = [c for c in model.callables if not c.pending and c.kind in ("constructor", "func")]
    if built:
        o.append("// The implementations behind the exports that are built, defined where their")
        o.append("// subsystem lives.")
        o.append("namespace impl {")
        for c in built:
            o.append("%s %s(%s);" % (returns(c), impl_name(c), params(c)))
        o.append("}  // namespace impl")
        o.append("")
    return o


def core_header(model):
    o = ["// Generated from tavelin.idl by gen/tavelin_gen.py; do not edit.", "#pragma once", "",
         "#include <cstdint>", "#include <memory>", "#include <optional>", "#include <string>",
         "#include <variant>", "#include <vector>", "", "#include <tl/expected.hpp>", "",
         '#include "core/ffi/codec.h"', '#include "core/ffi/object.h"', '#include "tavelin_ffi.h"', "",
         "namespace tavelin::ffi {", "",
         "inline constexpr std::uint32_t kContractVersion = %d;" % model.contract, ""]
    o += value_types(model)
    o += objects_and_callbacks(model)
    o += ["}  // namespace tavelin::ffi", ""]
    return "\n".join(o)


def slot_init(c):
    slot = crossing(c.result)
    if slot == "void":
        return "    std::uint8_t unused = 0;", "&unused"
    if slot == "CoreBuffer":
        return "    CoreBuffer out{0, 0, nullptr};", "&out"
    return "    %s out = 0;" % slot, "&out"


def lower_arg_expr(a):
    """Lowering one argument of a proxy call; buffers are held until the call."""
    t = a.type
    cross = crossing(t)
    if cross == "CoreBuffer":
        if t.kind == "builtin" and t.name == "string":
            return "OwnedBuffer arg_%s(lower_text(%s));" % (a.name, a.name), "arg_%s.release()" % a.name
        return "OwnedBuffer arg_%s(lower_value(%s));" % (a.name, a.name), "arg_%s.release()" % a.name
    if t.kind == "builtin" and t.name == "bool":
        return None, "static_cast<std::int8_t>(%s ? 1 : 0)" % a.name
    return None, a.name


def lift_result(c, reader_fail):
    """Statements returning the code-0 result of a proxy call."""
    t = c.result
    if t is None:
        return ["        return {};" if c.throws else "        return;"]
    cross = crossing(t)
    if t.kind == "builtin" and t.name == "bool":
        return ["        if (out != 0 && out != 1)",
                '            %s("Invalid bool value: " + std::to_string(out));' % reader_fail,
                "        return out == 1;"]
    if cross != "CoreBuffer":
        return ["        return out;"]
    if t.kind == "builtin" and t.name == "string":
        return ["        return read_text(result.bytes());"]
    return ["        auto value = read_whole<%s>(result.bytes());" % ctype(t),
            "        if (!value)",
            "            %s(value.error().message);" % reader_fail,
            "        return std::move(*value);"]


def proxy_defs(model):
    o = []
    for iface in model.callbacks:
        n = iface.name
        cls = "CallbackHandler" + n
        cell = "g_%s_vtable" % n.lower()
        o.append("std::atomic<const %s*> %s{nullptr};" % (vtable_name(iface), cell))
        o.append("")
        o.append("const %s& %s_table()" % (vtable_name(iface), n.lower()))
        o.append("{")
        o.append("    const auto* table = %s.load(std::memory_order_acquire);" % cell)
        o.append("    if (table == nullptr)")
        o.append('        throw CallbackFailure("%s: the foreign table was not set");' % n)
        o.append("    return *table;")
        o.append("}")
        o.append("")
        o.append("void register_%s_vtable(const %s* vtable)" % (n.lower(), vtable_name(iface)))
        o.append("{")
        o.append("    %s.store(vtable, std::memory_order_release);" % cell)
        o.append("}")
        o.append("")
        o.append("std::shared_ptr<%s> %s::adopt(std::uint64_t handle)" % (cls, cls))
        o.append("{")
        o.append("    if (%s.load(std::memory_order_acquire) == nullptr)" % cell)
        o.append("        return nullptr;")
        o.append("    return std::make_shared<%s>(handle);" % cls)
        o.append("}")
        o.append("")
        o.append("%s::~%s()" % (cls, cls))
        o.append("{")
        o.append("    if (const auto* table = %s.load(std::memory_order_acquire))" % cell)
        o.append("        table->free(handle_);")
        o.append("    else")
        o.append('        std::fputs("tavelin: %s handle dropped with no table to free it\\n", stderr);' % n)
        o.append("}")
        o.append("")
        for c in iface.members:
            o.append("%s %s::%s(%s)" % (returns(c), cls, c.name, params(c)))
            o.append("{")
            o.append("    const auto& table = %s_table();" % n.lower())
            o.append("    CoreCallStatus status = empty_status();")
            init, slot = slot_init(c)
            o.append(init)
            call_args = ["handle_"]
            for a in c.args:
                hold, expr = lower_arg_expr(a)
                if hold:
                    o.append("    " + hold)
                call_args.append(expr)
            call_args += [slot, "&status"]
            o.append("    table.%s(%s);" % (c.name, ", ".join(call_args)))
            o.append("    OwnedBuffer error(status.errorBuf);")
            if crossing(c.result) == "CoreBuffer":
                o.append("    OwnedBuffer result(status.code == 0 ? out : CoreBuffer{0, 0, nullptr});")
            if c.throws:
                e = c.throws.name
                o.append("    auto other = [](std::string message) {")
                o.append("        return tl::unexpected(%s{%s::Other{std::move(message)}});" % (e, e))
                o.append("    };")
                o.append("    if (status.code == 0) {")
                o += lift_result(c, "return other")
                o.append("    }")
                o.append("    if (status.code == 1) {")
                o.append("        auto declared = read_whole<%s>(error.bytes());" % e)
                o.append("        if (!declared)")
                o.append('            return other("could not read the %s: " + declared.error().message);' % e)
                o.append("        return tl::unexpected(std::move(*declared));")
                o.append("    }")
                o.append("    return other(read_text(error.bytes()));")
            else:
                o.append("    if (status.code == 1)")
                o.append('        throw CallbackFailure("Callback interface method returned unexpected error");')
                o.append("    if (status.code != 0)")
                o.append('        throw CallbackFailure("Callback interface failure: " + read_text(error.bytes()));')
                lines = [line[4:] for line in lift_result(c, "throw fail")]
                if any("throw fail" in line for line in lines):
                    o.append("    auto fail = [](const std::string& reason) {")
                    o.append('        return CallbackFailure("Callback interface failure: " + reason);')
                    o.append("    };")
                o += lines
            o.append("}")
            o.append("")
    return o


def core_lower_source(model):
    o = ["// Generated from tavelin.idl by gen/tavelin_gen.py; do not edit.",
         '#include "ffi_generated.h"', "", "#include <atomic>", "#include <cstdio>", "", "namespace tavelin::ffi {", ""]
    o += codec_source(model)
    o += proxy_defs(model)
    o += ["}  // namespace tavelin::ffi", ""]
    return "\n".join(o)


def zero(ret):
    return "{}" if ret == "CoreBuffer" else "0" if ret != "void" else ""


def thunk(c):
    ret = "uint64_t" if c.kind == "constructor" else crossing(c.result)
    o = ['extern "C" TAVELIN_FFI_EXPORT %s %s(%s)' % (ret, c.export, ", ".join(export_params(c))), "{"]
    # Every argument is taken over before anything can fail, so that each is
    # released exactly once whatever happens.
    callback_owner = c.owner is not None and c.owner.is_callback
    if c.kind == "method":
        if callback_owner:
            o.append("    ffi::CallbackArg<ffi::CallbackHandler%s> self(handle);" % c.owner.name)
        else:
            o.append("    ffi::HandleArg self(handle);")
    for a in c.args:
        cross = crossing(a.type)
        if cross == "CoreBuffer":
            o.append("    ffi::OwnedBuffer %s_arg(%s);" % (a.name, a.name))
        elif cross == "uint64_t" and isinstance(a.type.decl, Interface):
            if a.type.decl.is_callback:
                o.append("    ffi::CallbackArg<ffi::CallbackHandler%s> %s_arg(%s);" % (a.type.name, a.name, a.name))
            else:
                o.append("    ffi::HandleArg %s_arg(%s);" % (a.name, a.name))
    if c.pending:
        for a in c.args:
            if crossing(a.type) != "CoreBuffer" and not isinstance(a.type.decl, Interface):
                o.append("    (void)%s;" % a.name)
        o.append('    ffi::set_failure(status, "not available yet: %s");' % c.export)
        if ret != "void":
            o.append("    return %s;" % zero(ret))
        o.append("}")
        return o
    o.append("    return ffi::guard<%s>(status, [&]() -> %s {" % (ret, ret))
    call_args = []
    for a in c.args:
        t = a.type
        cross = crossing(t)
        v = "v_" + a.name
        if cross == "CoreBuffer":
            if t.kind == "builtin" and t.name == "string":
                o.append('        auto %s = ffi::lift_text_arg(%s_arg, "%s");' % (v, a.name, a.name))
            else:
                o.append('        auto %s = ffi::lift_arg<%s>(%s_arg, "%s");' % (v, ctype(t), a.name, a.name))
        elif t.kind == "builtin" and t.name == "bool":
            o.append('        auto %s = ffi::lift_bool_arg(%s, "%s");' % (v, a.name, a.name))
        elif isinstance(t.decl, Interface):
            if t.decl.is_callback:
                o.append("        auto %s = %s_arg.take();" % (v, a.name))
            else:
                o.append('        auto %s = %s_arg.take<ffi::%s>("%s", "%s");' % (v, a.name, t.name, a.name, t.name))
        else:
            o.append("        auto %s = %s;" % (v, a.name))
        call_args.append("std::move(%s)" % v)
    if c.kind == "method":
        if callback_owner:
            o.append("        auto object = self.take();")
        else:
            o.append('        auto object = self.take<ffi::%s>("self", "%s");' % (c.owner.name, c.owner.name))
        call = "object->%s(%s)" % (c.name, ", ".join(call_args))
    else:
        call = "ffi::impl::%s(%s)" % (impl_name(c), ", ".join(call_args))
    result = c.result
    if c.throws:
        o.append("        auto outcome = %s;" % call)
        o.append("        if (!outcome) {")
        o.append("            ffi::set_declared_error(status, ffi::lower_value(outcome.error()));")
        o.append("            return %s;" % zero(ret))
        o.append("        }")
        value = "std::move(*outcome)"
        if ret == "void":
            o.append("        return;")
            o.append("    });")
            o.append("}")
            return o
    else:
        if ret == "void":
            o.append("        %s;" % call)
            o.append("    });")
            o.append("}")
            return o
        value = call
    if c.kind == "constructor" or (result.kind == "named" and isinstance(result.decl, Interface)):
        o.append("        return ffi::into_handle(%s);" % value)
    elif result.kind == "builtin" and result.name == "bool":
        o.append("        return %s ? 1 : 0;" % value)
    elif ret != "CoreBuffer":
        o.append("        return %s;" % value)
    elif result.kind == "builtin" and result.name == "string":
        o.append("        return ffi::lower_text(%s);" % value)
    else:
        o.append("        return ffi::lower_value(%s);" % value)
    o.append("    });")
    o.append("}")
    return o


def core_exports_source(model):
    o = ["// Generated from tavelin.idl by gen/tavelin_gen.py; do not edit.",
         '#include "ffi_generated.h"', "", '#include "core/ffi/thunk.h"', "",
         "namespace ffi = tavelin::ffi;", "using namespace tavelin::ffi;", ""]
    for iface in model.objects:
        low = iface.name.lower()
        o.append('extern "C" TAVELIN_FFI_EXPORT uint64_t tavelin_ffi_fn_clone_%s(uint64_t handle, CoreCallStatus* status)'
                 % low)
        o.append("{")
        o.append("    return ffi::guard<uint64_t>(status, [&] { return ffi::clone_handle<ffi::%s>(handle, \"%s\"); });"
                 % (iface.name, iface.name))
        o.append("}")
        o.append("")
        o.append('extern "C" TAVELIN_FFI_EXPORT void tavelin_ffi_fn_free_%s(uint64_t handle, CoreCallStatus* status)'
                 % low)
        o.append("{")
        o.append("    ffi::HandleArg self(handle);")
        o.append('    ffi::guard<void>(status, [&] { (void)self.take<ffi::%s>("handle", "%s"); });'
                 % (iface.name, iface.name))
        o.append("}")
        o.append("")
    for iface in model.callbacks:
        low = iface.name.lower()
        for op, ret in (("clone", "uint64_t"), ("free", "void")):
            o.append('extern "C" TAVELIN_FFI_EXPORT %s tavelin_ffi_fn_%s_%s(uint64_t, CoreCallStatus* status)'
                     % (ret, op, low))
            o.append("{")
            o.append('    ffi::set_failure(status, "%s has no objects in the core");' % iface.name)
            if ret != "void":
                o.append("    return 0;")
            o.append("}")
            o.append("")
        o.append('extern "C" TAVELIN_FFI_EXPORT void tavelin_ffi_fn_init_callback_vtable_%s(const %s* vtable)'
                 % (low, vtable_name(iface)))
        o.append("{")
        o.append("    ffi::register_%s_vtable(vtable);" % low)
        o.append("}")
        o.append("")
    for c in model.callables:
        o += thunk(c)
        o.append("")
    for c in model.callables:
        o.append('extern "C" TAVELIN_FFI_EXPORT uint16_t %s(void) { return %d; }' % (c.checksum_export, checksum(c)))
    o.append("")
    return "\n".join(o)

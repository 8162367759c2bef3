"""The C header of the core interface: buffers, the call status, the two
callback tables and every export, plus the linker's version script."""

from idl import PRIMITIVES, Interface


def crossing(t):
    """The C type a value of `t` crosses as, alone as an argument or result."""
    if t is None:
        return "void"
    if t.kind == "builtin" and t.name in PRIMITIVES:
        return PRIMITIVES[t.name]
    if t.kind == "named" and isinstance(t.decl, Interface):
        return "uint64_t"
    return "CoreBuffer"


def export_params(c):
    params = []
    if c.kind == "method":
        params.append("uint64_t handle")
    params += ["%s %s" % (crossing(a.type), a.name) for a in c.args]
    params.append("CoreCallStatus* status")
    return params


def entry_params(c):
    """A callback table entry: handle, arguments, result slot, status."""
    slot = crossing(c.result)
    return (["uint64_t handle"] + ["%s %s" % (crossing(a.type), a.name) for a in c.args]
            + ["%s* out_return" % slot, "CoreCallStatus* status"])


def vtable_name(iface):
    return iface.name + "VTable"


def fixed_exports(model):
    """(name, C return type, C parameters) of every export, in header order."""
    out = [
        ("ffi_tavelin_ffi_contract_version", "uint32_t", ["void"]),
        ("ffi_tavelin_ffi_corebuffer_from_bytes", "CoreBuffer", ["BorrowedBytes bytes", "CoreCallStatus* status"]),
        ("ffi_tavelin_ffi_corebuffer_free", "void", ["CoreBuffer buffer", "CoreCallStatus* status"]),
        ("ffi_tavelin_ffi_corebuffer_alloc", "CoreBuffer", ["uint64_t size", "CoreCallStatus* status"]),
        ("ffi_tavelin_ffi_corebuffer_reserve", "CoreBuffer",
         ["CoreBuffer buffer", "uint64_t additional", "CoreCallStatus* status"]),
    ]
    for iface in model.interfaces:
        low = iface.name.lower()
        out.append(("tavelin_ffi_fn_clone_" + low, "uint64_t", ["uint64_t handle", "CoreCallStatus* status"]))
        out.append(("tavelin_ffi_fn_free_" + low, "void", ["uint64_t handle", "CoreCallStatus* status"]))
    for iface in model.callbacks:
        out.append(("tavelin_ffi_fn_init_callback_vtable_" + iface.name.lower(), "void",
                    ["const %s* vtable" % vtable_name(iface)]))
    return out


def all_exports(model):
    out = fixed_exports(model)
    for c in model.callables:
        ret = "uint64_t" if c.kind == "constructor" else crossing(c.result)
        out.append((c.export, ret, export_params(c)))
    for c in model.callables:
        out.append((c.checksum_export, "uint16_t", ["void"]))
    return out


def header(model):
    o = ["/* Generated from tavelin.idl by gen/tavelin_gen.py; do not edit. */",
         "#ifndef TAVELIN_FFI_H", "#define TAVELIN_FFI_H", "",
         "#include <stdint.h>", "",
         "#ifdef __cplusplus", 'extern "C" {', "#endif", "",
         "#define TAVELIN_FFI_CONTRACT_VERSION %du" % model.contract, "",
         "/* Bytes the core's allocator owns: data is null only when capacity and len are 0. */",
         "typedef struct CoreBuffer {", "    uint64_t capacity;", "    uint64_t len;", "    uint8_t* data;",
         "} CoreBuffer;", "",
         "/* Bytes the user interface lends for one call. */",
         "typedef struct BorrowedBytes {", "    int32_t len;", "    const uint8_t* data;", "} BorrowedBytes;", "",
         "/* 0 success, 1 declared error, 2 unexpected failure, 3 cancelled. */",
         "typedef struct CoreCallStatus {", "    int8_t code;", "    CoreBuffer errorBuf;", "} CoreCallStatus;", ""]
    for iface in model.callbacks:
        o.append("typedef struct %s {" % vtable_name(iface))
        o.append("    void (*free)(uint64_t handle);")
        o.append("    uint64_t (*clone)(uint64_t handle);")
        for c in iface.members:
            o.append("    void (*%s)(%s);" % (c.name, ", ".join(entry_params(c))))
        o.append("} %s;" % vtable_name(iface))
        o.append("")
    for name, ret, params in all_exports(model):
        o.append("%s %s(%s);" % (ret, name, ", ".join(params)))
    o += ["", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(o)


def version_script(model):
    names = [n for n, _, _ in all_exports(model)]
    return "{\n  global:\n" + "".join("    %s;\n" % n for n in names) + "  local: *;\n};\n"


def export_list(model):
    return "".join(n + "\n" for n, _, _ in all_exports(model))

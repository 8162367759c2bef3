#!/usr/bin/env python3
"""Generates both sides of the core interface from tavelin.idl.

usage: tavelin_gen.py IDL OUTDIR

Writes into OUTDIR: tavelin_ffi.h (the C header), ffi_generated.h and
ffi_generated.cpp (the core's values, objects and proxies), ffi_exports.cpp
(the export thunks), tavelin_core.map (the linker's version script),
exports.txt (every export name), bindings_generated.h and
bindings_generated.cpp (the user interface's side). A file whose text is
unchanged is not rewritten. A fault in the IDL is reported as
"tavelin.idl:{line}: {reason}" and nothing is written.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_c  # noqa: E402
import emit_core  # noqa: E402
import emit_ui  # noqa: E402
from idl import IdlError, parse  # noqa: E402


def outputs(model):
    return {
        "tavelin_ffi.h": emit_c.header(model),
        "tavelin_core.map": emit_c.version_script(model),
        "exports.txt": emit_c.export_list(model),
        "ffi_generated.h": emit_core.core_header(model),
        "ffi_generated.cpp": emit_core.core_lower_source(model),
        "ffi_exports.cpp": emit_core.core_exports_source(model),
        "bindings_generated.h": emit_ui.ui_header(model),
        "bindings_generated.cpp": emit_ui.ui_source(model),
    }


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: tavelin_gen.py IDL OUTDIR\n")
        return 2
    idl_path, out_dir = argv[1], argv[2]
    with open(idl_path, encoding="utf-8") as f:
        text = f.read()
    try:
        model = parse(text, os.path.basename(idl_path))
    except IdlError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    for name, content in outputs(model).items():
        path = os.path.join(out_dir, name)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == content:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

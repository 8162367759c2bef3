#!/usr/bin/env python3
"""Generates both sides from tavelin.idl with every `pending` mark removed and
checks that the generated C++ compiles, so that building a callable never
starts with a fault of the generator.

usage: check_unpending.py IDL OUTDIR CXX SOURCE_DIR
"""

import os
import re
import subprocess
import sys


def main(argv):
    idl, out, cxx, source_dir = argv[1:5]
    with open(idl, encoding="utf-8") as f:
        text = re.sub(r" pending$", "", f.read(), flags=re.M)
    os.makedirs(out, exist_ok=True)
    unpending = os.path.join(out, "tavelin.idl")
    with open(unpending, "w", encoding="utf-8") as f:
        f.write(text)
    gen = os.path.join(out, "gen")
    subprocess.run([sys.executable, "-B", os.path.join(os.path.dirname(__file__), "tavelin_gen.py"), unpending, gen],
                   check=True)
    failed = False
    for name in ("ffi_generated.cpp", "ffi_exports.cpp", "bindings_generated.cpp"):
        run = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                              "-I" + source_dir, "-I" + gen, os.path.join(gen, name)], capture_output=True, text=True)
        print("%s: %s" % (name, "compiles" if run.returncode == 0 else "fails"))
        if run.returncode != 0:
            print(run.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

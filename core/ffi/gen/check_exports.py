#!/usr/bin/env python3
"""Checks that a shared library defines exactly the listed dynamic symbols.

usage: check_exports.py LIBRARY EXPORTS_TXT
"""

import subprocess
import sys


def main(argv):
    lib, listed = argv[1], argv[2]
    with open(listed, encoding="utf-8") as f:
        wanted = {line.strip() for line in f if line.strip()}
    nm = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True)
    defined = {line.split()[-1] for line in nm.stdout.splitlines() if line.strip()}
    missing, extra = sorted(wanted - defined), sorted(defined - wanted)
    for name in missing:
        print("missing: " + name)
    for name in extra:
        print("extra: " + name)
    print("%d defined, %d listed" % (len(defined), len(wanted)))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

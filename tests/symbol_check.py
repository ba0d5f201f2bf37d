#!/usr/bin/env python3
"""Fails when a shipped binary holds a symbol of the testing library (tests/support).

The names to refuse come from the testing library's headers (functions, data, classes) and,
where the build has it, from the library archive itself; the binary's symbols are compared by
their qualified names, so builds whose parameter types differ (DWORD is 32 bits either way but
spelled differently) meet on the same names.
"""
import argparse
import pathlib
import re
import subprocess
import sys

SKIPPED_STARTS = ("#", "//", "}", "{", "typedef", "template", "namespace", "using", "extern \"C\"")
FUNCTION = re.compile(r"([A-Za-z_]\w*)\s*\(")
DATA = re.compile(r"^extern\s+[^;(]*?\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*;")
CLASS = re.compile(r"^(?:class|struct)\s+([A-Za-z_]\w*)\s*[:{]")


def header_names(folder):
    """Bare names declared at file scope of the headers, and the classes with methods."""
    names, classes = set(), set()
    for header in sorted(pathlib.Path(folder).glob("*.h")):
        for line in header.read_text().splitlines():
            if not line or line[0].isspace() or line.startswith(SKIPPED_STARTS):
                continue
            found = CLASS.match(line)
            if found:
                classes.add(found.group(1))
                continue
            found = DATA.match(line)
            if found:
                names.add(found.group(1))
                continue
            found = FUNCTION.search(line)
            if found and not line.startswith(("struct", "class", "enum")):
                names.add(found.group(1))
    return names, classes


def qualified_name(symbol):
    """The demangled symbol without parameters, template arguments and ABI tags."""
    symbol = symbol.replace("[abi:cxx11]", "")
    out, depth = [], 0
    for c in symbol:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            break
        elif depth == 0:
            out.append(c)
    return "".join(out).strip()


def symbols(nm, path, defined_strong_only=False):
    args = [nm, "-C"] + (["-g", "--defined-only"] if defined_strong_only else []) + [path]
    listing = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    found = set()
    for line in listing.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            kind, name = parts[1], parts[2]
        elif len(parts) == 2 and len(parts[0]) == 1:
            kind, name = parts
        else:
            continue
        # Weak and inline symbols are shared with every user of the same headers.
        if defined_strong_only and kind not in "TDBR":
            continue
        found.add(qualified_name(name))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--headers", required=True, help="the testing library's header folder")
    parser.add_argument("--library", help="the testing library's archive, where it is built")
    parser.add_argument("--shipped", default="wmain",
                        help="a symbol the binary must show, so a stripped one cannot pass")
    options = parser.parse_args()

    names, classes = header_names(options.headers)
    refused = set(names)
    if options.library:
        refused |= symbols(options.nm, options.library, defined_strong_only=True)
    shipped = symbols(options.nm, options.binary)
    if options.shipped not in shipped:
        print(f"{options.binary}: no symbol {options.shipped}; stripped? nothing to judge")
        return 1

    found = sorted(name for name in shipped
                   if name in refused or name.split("::")[0] in classes)
    for name in found:
        print(f"{options.binary}: testing library symbol {name}")
    print(f"{len(shipped)} symbols of {options.binary} against {len(refused)} names and "
          f"{len(classes)} classes of the testing library: {len(found)} found")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a shipped binary holds a name only tests use: the testing library's or a seam's.

The names to refuse come from the testing library's headers (functions, data, classes) and,
where the build has it, from the library archive itself; from the code built only with the test
seams (what `#ifdef KESTRAVA_TEST_SEAMS` holds in the layer's sources); and, where the build has
both flavours of a library, from every symbol that only its _seams flavour defines. The binary's
symbols are compared by their qualified names, so builds whose parameter types differ (DWORD is
32 bits either way but spelled differently) meet on the same names.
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
DEFINITION = re.compile(r"^[\w:<>,*&\s]*?\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*(=|;)")
SEAMS_FLAG = "KESTRAVA_TEST_SEAMS"
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b\s*(.*)")


def declared_name(line, definitions=False):
    """("class", name), ("name", name) or None for one line at file scope."""
    if not line or line[0].isspace() or line.startswith(SKIPPED_STARTS):
        return None
    found = CLASS.match(line)
    if found:
        return "class", found.group(1)
    found = DATA.match(line)
    if found:
        return "name", found.group(1)
    found = FUNCTION.search(line)
    if found and not line.startswith(("struct", "class", "enum")):
        return "name", found.group(1)
    found = DEFINITION.match(line) if definitions else None
    if found and not line.startswith(("struct", "class", "enum", "return")):
        return "name", found.group(1)
    return None


def header_names(folder):
    """Bare names declared at file scope of the headers, and the classes with methods."""
    names, classes = set(), set()
    for header in sorted(pathlib.Path(folder).glob("*.h")):
        for line in header.read_text().splitlines():
            found = declared_name(line)
            if found:
                (classes if found[0] == "class" else names).add(found[1])
    return names, classes


def seam_lines(text):
    """The lines that only a build with the test seams compiles."""
    frames = []  # per open conditional: "seam", "shipped" or "other"
    for line in text.splitlines():
        directive = DIRECTIVE.match(line)
        if not directive:
            if "seam" in frames:
                yield line
            continue
        keyword, condition = directive.group(1), directive.group(2).strip()
        if keyword == "endif":
            if frames:
                frames.pop()
        elif keyword in ("else", "elif"):
            if frames:
                flipped = {"seam": "shipped", "shipped": "seam"}
                frames[-1] = flipped.get(frames[-1], "other") if keyword == "else" else "other"
        elif keyword == "ifdef" and condition == SEAMS_FLAG:
            frames.append("seam")
        elif keyword == "ifndef" and condition == SEAMS_FLAG:
            frames.append("shipped")
        elif keyword == "if" and re.fullmatch(r"defined\s*\(?\s*%s\s*\)?" % SEAMS_FLAG, condition):
            frames.append("seam")
        else:
            frames.append("other")


def seam_names(folder):
    """What the sources under folder declare or define at file scope for the test seams alone."""
    names = set()
    for source in sorted(pathlib.Path(folder).rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        for line in seam_lines(source.read_text()):
            found = declared_name(line, definitions=True)
            if found:
                names.add(found[1])
    return names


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
    parser.add_argument("--binary", required=True, action="append", help="a shipped binary")
    parser.add_argument("--headers", required=True, help="the testing library's header folder")
    parser.add_argument("--library", help="the testing library's archive, where it is built")
    parser.add_argument("--seams", action="append", default=[],
                        help=f"a source folder whose #ifdef {SEAMS_FLAG} code only tests use")
    parser.add_argument("--flavour", nargs=2, action="append", default=[],
                        metavar=("SEAMS_ARCHIVE", "SHIPPED_ARCHIVE"),
                        help="a library built with the seams and as it ships")
    parser.add_argument("--shipped", default="wmain",
                        help="a symbol each binary must show, so a stripped one cannot pass")
    options = parser.parse_args()

    names, classes = header_names(options.headers)
    refused = set(names)
    if options.library:
        refused |= symbols(options.nm, options.library, defined_strong_only=True)
    seams = set()
    for folder in options.seams:
        found = seam_names(folder)
        if not found:
            print(f"{folder}: no code under #ifdef {SEAMS_FLAG}; the check would know no seam")
            return 1
        seams |= found
    for seams_archive, shipped_archive in options.flavour:
        seams |= (symbols(options.nm, seams_archive, defined_strong_only=True) -
                  symbols(options.nm, shipped_archive, defined_strong_only=True))
    refused |= seams
    if seams:
        print(f"{len(seams)} names of the test seams: {', '.join(sorted(seams))}")

    status = 0
    for binary in options.binary:
        shipped = symbols(options.nm, binary)
        if options.shipped not in shipped:
            print(f"{binary}: no symbol {options.shipped}; stripped? nothing to judge")
            status = 1
            continue
        # A static's initialiser is named after the file's first global (_GLOBAL__sub_I_name).
        found = sorted(name for name in shipped
                       if name in refused or name.split("::")[0] in classes or
                       name.startswith("_GLOBAL__sub_I_") and name[15:] in refused)
        for name in found:
            print(f"{binary}: only tests use {name}")
        print(f"{len(shipped)} symbols of {binary} against {len(refused)} names and "
              f"{len(classes)} classes of the testing library and the seams: {len(found)} found")
        if found:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())

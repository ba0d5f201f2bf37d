#!/bin/bash
# Writes out the README's examples as a reader would paste them: a fenced block whose first line
# is "# NAME.conf: ..." (or NAME.cfg) becomes OUT/NAME.conf, one whose first line is
# "# beside NAME.conf: ..." (the commands that go with that file) becomes OUT/NAME.sh. Prints the
# names written, and fails on a name shown twice or on no example at all.
# usage: readme_examples.sh README.md OUT
set -euo pipefail
mkdir -p "$2"
awk -v out="$2" '
    /^```/ {
        if (inblock) { if (file != "") close(file); file = ""; inblock = 0 }
        else { inblock = 1; first = 1 }
        next
    }
    inblock && first {
        first = 0; name = ""
        if ($0 ~ /^# beside [a-z0-9-]+\.conf: /) {
            name = $0; sub(/^# beside /, "", name); sub(/\.conf: .*/, ".sh", name)
        } else if ($0 ~ /^# [a-z0-9-]+\.(conf|cfg): /) {
            name = $0; sub(/^# /, "", name); sub(/: .*/, "", name)
        }
        if (name == "") next
        if (name in seen) { print "readme_examples: " name " is shown twice" > "/dev/stderr"; bad = 1 }
        seen[name] = 1; file = out "/" name; n++; print name
        printf "" > file
    }
    file != "" { print > file }
    END { if (n == 0) { print "readme_examples: no example found" > "/dev/stderr"; bad = 1 } exit bad }
' "$1"

#!/usr/bin/env bash
# Shows that the end-to-end suite notices a broken kestrava.exe: builds scratch copies of the tree,
# each with one deliberate fault, runs the windows-mingw tests against each and lists the cases
# that fail. The unchanged copy must pass and every mutant must fail at least one case.
# Not part of CI; run it by hand: tests/wine/mutants.sh [work directory]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d /tmp/kestrava-mutants.XXXXXX)}
mkdir -p "$work"
jobs=$(nproc)

# Each mutant: a file and a python expression turning its text into the broken text.
declare -A files edits
names=(original narrow_percent_s engine_closed_first)
files[original]=""
files[narrow_percent_s]=common/win32.h
edits[narrow_percent_s]='text.replace("#define vwprintf __ms_vwprintf\n", "")'
files[engine_closed_first]=sa/sa_lookup.cpp
edits[engine_closed_first]='text.replace(
    "    if (fwpHandle != NULL)\n        FwpmEngineClose0(fwpHandle);\n", "").replace(
    "Cleanup:\n", "Cleanup:\n    if (fwpHandle != NULL)\n        FwpmEngineClose0(fwpHandle);\n")'

status=0
summary=()
for name in "${names[@]}"; do
    src=$work/$name/src
    build=$work/$name/build
    rm -rf "${work:?}/$name"
    mkdir -p "$src"
    tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
    if [ -n "${files[$name]}" ]; then
        python3 - "$src/${files[$name]}" "${edits[$name]}" <<'EOF'
import sys
path, edit = sys.argv[1], sys.argv[2]
with open(path, newline="") as file:
    text = file.read()
changed = eval(edit, {"text": text})
if changed == text:
    sys.exit(f"the mutation did not apply to {path}")
with open(path, "w", newline="") as file:
    file.write(changed)
EOF
    fi
    echo "== $name: building"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" >"$work/$name/configure.log"
    cmake --build "$build" -j "$jobs" >"$work/$name/build.log"
    echo "== $name: testing"
    ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$work/$name/ctest.log" 2>&1 || true
    failed=$(awk '/The following tests FAILED:/ { listing = 1; next }
        listing && $2 == "-" { print $3 }' "$work/$name/ctest.log")
    count=$(printf '%s' "$failed" | grep -c . || true)
    if [ "$name" = original ]; then
        [ "$count" -eq 0 ] || status=1
    else
        [ "$count" -gt 0 ] || status=1
    fi
    summary+=("$name: $count failing $(printf '%s' "$failed" | tr '\n' ' ')")
done

echo
echo "Results (logs in $work/<mutant>/ctest.log):"
printf '  %s\n' "${summary[@]}"
exit $status

#!/usr/bin/env bash
# Builds both kinds of the tool and runs every test: the host suites (plain, under the sanitizers
# and valgrind, and fuzzed), a short benchmark run, the Debian package and the manual page, the
# IPsec lab on a package made the same way, then kestrava.exe under wine.
# Every step runs even when an earlier one failed; the last line says whether all passed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
results=()
failed=0
skipped=0

# step NAME COMMAND...: runs one step and keeps its outcome for the summary.
step() {
    local name=$1 started=$SECONDS
    shift
    echo "==== $name"
    local status=0
    "$@" || status=$?
    if [ $status -eq 0 ]; then
        results+=("passed  $name ($((SECONDS - started))s)")
    elif [ $status -eq 77 ]; then
        # The step cannot run on this machine and says why; it proves nothing either way.
        results+=("SKIPPED $name")
        skipped=$((skipped + 1))
    else
        results+=("FAILED  $name ($((SECONDS - started))s)")
        failed=$((failed + 1))
    fi
}

host_build() {
    cmake --preset host && cmake --build --preset host -j "$jobs"
}
windows_build() {
    cmake --preset windows-mingw && cmake --build --preset windows-mingw -j "$jobs"
}
lab() {
    # The guest boots from a qemu of ours and its packages are installed as root.
    if [ "$(id -u)" -eq 0 ]; then
        scripts/run-lab.sh build/lab
    else
        sudo -E scripts/run-lab.sh build/lab
    fi
}

step "host build" host_build
step "host tests" ctest --preset host -j "$jobs"
# The host tests again under the sanitizers and valgrind, then a minute of fuzzing per target.
step "sanitizers and valgrind" scripts/run-sanitizers.sh
step "fuzzing" scripts/run-fuzz.sh
# A short benchmark run: its searches must find what the lookup finds; no timing is judged.
step "benchmarks (short run)" build/host/bench/kestrava_bench --benchmark_min_time=0.01
# What users install: cmake --install, the .deb under lintian, the manual page under mandoc.
step "Debian package and manual page" scripts/check-package.sh build/host
# The host kestrava, unpacked from its .deb, on a real IPsec network: a qemu guest with two IKE
# daemons.
step "IPsec lab" lab
step "windows-mingw build" windows_build
step "kestrava.exe under wine" ctest --preset windows-mingw -j "$jobs"

echo
echo "==== summary"
printf '%s\n' "${results[@]}"
if [ $failed -ne 0 ]; then
    echo "run-tests: $failed of ${#results[@]} steps FAILED"
elif [ $skipped -ne 0 ]; then
    echo "run-tests: $((${#results[@]} - skipped)) steps passed, $skipped SKIPPED (see above)"
else
    echo "run-tests: all ${#results[@]} steps passed"
fi
[ $failed -eq 0 ]

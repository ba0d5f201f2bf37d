#!/usr/bin/env bash
# Builds both kinds of the tool and runs every test: the host suites (plain, under the sanitizers
# and valgrind, and fuzzed), then kestrava.exe under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
status=0

cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs" || status=1

# The host tests again under the sanitizers and valgrind, then a minute of fuzzing per target.
scripts/run-sanitizers.sh || status=1
scripts/run-fuzz.sh || status=1

cmake --preset windows-mingw
cmake --build --preset windows-mingw -j "$jobs"
ctest --preset windows-mingw -j "$jobs" || status=1

if [ $status -eq 0 ]; then echo "run-tests: every suite passed"; else echo "run-tests: FAILED"; fi
exit $status

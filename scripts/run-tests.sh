#!/usr/bin/env bash
# Builds both kinds of the tool and runs every test: the host suites, then kestrava.exe under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
status=0

cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs" || status=1

cmake --preset windows-mingw
cmake --build --preset windows-mingw -j "$jobs"
ctest --preset windows-mingw -j "$jobs" || status=1

exit $status

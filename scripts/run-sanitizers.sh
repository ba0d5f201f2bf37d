#!/usr/bin/env bash
# Every host test under AddressSanitizer, LeakSanitizer and UBSan (preset host-asan), then each
# host test binary under valgrind memcheck. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

asan_dir=${KESTRAVA_ASAN_DIR:-build/host-asan}
host_dir=${KESTRAVA_HOST_DIR:-build/host}
jobs=$(nproc)
status=0

command -v valgrind >/dev/null || scripts/install-deps.sh

cmake --preset host-asan -B "$asan_dir"
cmake --build "$asan_dir" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=report_objects=1 \
    ctest --test-dir "$asan_dir" -j "$jobs" --output-on-failure || status=1

cmake --preset host -B "$host_dir"
cmake --build "$host_dir" -j "$jobs"
# What is suppressed, and why, is written beside each entry.
suppressions="$PWD/tests/sanitizers/memcheck.supp"
export suppressions
binaries=$(find "$host_dir/tests" -maxdepth 1 -type f -name '*_test' -perm -u+x | sort)
[ -n "$binaries" ] || { echo "no test binaries in $host_dir/tests" >&2; exit 1; }
# One valgrind per binary, side by side; a binary's log is shown only when it failed.
if ! printf '%s\n' $binaries | xargs -P "$jobs" -I{} sh -c '
    log="$1.memcheck.log"
    if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --suppressions="$suppressions" \
            --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
            "$1" --gtest_brief=1 >"$log" 2>&1; then
        echo "memcheck clean: $1"
    else
        cat "$log"
        echo "memcheck FAILED: $1"
        exit 1
    fi' _ {}; then
    status=1
fi

exit $status

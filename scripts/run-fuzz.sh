#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for a bounded time
# (KESTRAVA_FUZZ_SECONDS, default 60) over a copy of its seed corpus, all side by side. A crash,
# a leak or a failed check stops that target, keeps its input and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_dir=${KESTRAVA_FUZZ_DIR:-build/fuzz}
seconds=${KESTRAVA_FUZZ_SECONDS:-60}
targets=(command_line sa_lines hex_trace vici_decoder vici_readers)

command -v clang++ >/dev/null || scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRAVA_FUZZ=ON -DBUILD_TESTING=OFF -DKESTRAVA_BENCH=OFF -DKESTRAVA_WERROR=ON
cmake --build "$fuzz_dir" -j "$(nproc)"

pids=()
for target in "${targets[@]}"; do
    work="$fuzz_dir/run/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$target"/* "$work/corpus/"
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$fuzz_dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log="$fuzz_dir/run/$target/log"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $target: clean, $runs executions in ${seconds}s"
    else
        tail -n 60 "$log"
        echo "fuzz $target: FAILED, input kept in $fuzz_dir/run/$target/artifacts/"
        status=1
    fi
done
exit $status

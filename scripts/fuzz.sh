#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration (build-fuzz)
# and runs each of them.
#   scripts/fuzz.sh --ci         a bounded number of inputs per target (CTest label "fuzz")
#   scripts/fuzz.sh [seconds]    each target for that long (default 300), by hand
# New inputs collect in build-fuzz/tests/fuzz/corpus/<target>; crashes are
# written beside them as <target>-crash-*. The committed seeds in
# tests/fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
seconds=300
for arg in "$@"; do
    case $arg in
        --ci) ci=1 ;;
        *[!0-9]* | '') echo "usage: $0 [--ci] [seconds]" >&2; exit 2 ;;
        *) seconds=$arg ;;
    esac
done

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPTIME_SANITIZE=address -DUPTIME_BUILD_FUZZERS=ON \
    -DUPTIME_BUILD_TESTS=OFF -DUPTIME_BUILD_TOOLS=OFF -DUPTIME_BUILD_EXAMPLES=OFF >/dev/null
# The targets and their longest inputs, as tests/fuzz/CMakeLists.txt lists them.
targets=()
max_lens=()
while read -r name max_len; do
    targets+=("$name")
    max_lens+=("$max_len")
done <"$build/tests/fuzz/targets.txt"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ "$ci" = 1 ]; then
    ctest --test-dir "$build" -L fuzz --output-on-failure -j"$(nproc)"
    exit
fi

# By hand: one job per target in parallel, each for the given time.
pids=()
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    work=$build/tests/fuzz/corpus/$t
    mkdir -p "$work"
    "$build/tests/fuzz/$t" -max_total_time="$seconds" -max_len="${max_lens[$i]}" -timeout=30 \
        -artifact_prefix="$work-" -print_final_stats=1 \
        "$work" "tests/fuzz/corpus/$t" >"$build/tests/fuzz/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then r=ok; else r=FAILED; status=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/tests/fuzz/${targets[$i]}.log")
    echo "${targets[$i]}: $r, ${runs:-?} inputs (log: $build/tests/fuzz/${targets[$i]}.log)"
done
exit $status

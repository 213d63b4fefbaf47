#!/bin/sh
# Builds the benchmarks in Release, runs them and prints one table of the
# engine's figures beside their baselines from the same run.
#   scripts/bench.sh           full run (a few minutes)
#   scripts/bench.sh --quick   each benchmark for a token duration (CI)
# Results (Google Benchmark JSON and console logs) stay in build-bench/results.
set -eu
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

build=${UPTIME_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPTIME_BUILD_BENCHMARKS=ON -DUPTIME_BUILD_TESTS=OFF \
    -DUPTIME_BUILD_EXAMPLES=OFF -DUPTIME_BUILD_TOOLS=OFF >/dev/null
# The programs, as bench/CMakeLists.txt lists them.
programs=$(cat "$build/bench/programs.txt")
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $programs >/dev/null

results="$build/results"
rm -rf "$results"
mkdir -p "$results"
if [ "$quick" = 1 ]; then
    min_time=0.01
    export UPTIME_BENCH_CHECKS=2000
else
    min_time=0.5
fi
# Fixed malloc thresholds: with the default sliding mmap threshold, whether a
# view's 250 KB text is mapped afresh (and page-faulted) on each call depends
# on what was freed before, which would decide a ratio by accident.
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=8388608:glibc.malloc.trim_threshold=67108864

jsons=""
for program in $programs; do
    echo "running $program" >&2
    "$build/bench/$program" --benchmark_min_time="$min_time" \
        --benchmark_out="$results/$program.json" --benchmark_out_format=json >"$results/$program.log" 2>&1 || {
        cat "$results/$program.log" >&2
        exit 1
    }
    jsons="$jsons $results/$program.json"
done
# shellcheck disable=SC2086
python3 scripts/bench_table.py $jsons

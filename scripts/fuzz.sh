#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration (build-fuzz)
# and runs each of them.
#   scripts/fuzz.sh --ci         a bounded number of inputs per target (CTest label "fuzz")
#   scripts/fuzz.sh [seconds]    each target for that long (default 300), by hand
#   scripts/fuzz.sh --runs N [--jobs K]
#                                N inputs per target in all, over K processes
#                                per target (default 1) sharing its corpus
#   --only NAME[,NAME...]        by hand, only these targets (the targets cost
#                                very different times an input, so a long run
#                                gives the slow ones more processes this way)
# New inputs collect in build-fuzz/tests/fuzz/corpus/<target>; crashes are
# written beside them as <target>-crash-*. The committed seeds in
# tests/fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: $0 [--ci] [seconds] | --runs N [--jobs K] [--only NAME[,NAME...]]" >&2
    exit 2
}
number() {
    case $1 in *[!0-9]* | '' | 0) usage ;; esac
}
ci=0
seconds=300
runs=0
jobs=1
only=""
while [ $# -gt 0 ]; do
    case $1 in
        --ci) ci=1 ;;
        --runs) number "${2:-}"; runs=$2; shift ;;
        --jobs) number "${2:-}"; jobs=$2; shift ;;
        --only) [ -n "${2:-}" ] || usage; only=",$2,"; shift ;;
        *) number "$1"; seconds=$1 ;;
    esac
    shift
done

build="build-fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPTIME_SANITIZE=address -DUPTIME_BUILD_FUZZERS=ON \
    -DUPTIME_BUILD_TESTS=OFF -DUPTIME_BUILD_TOOLS=OFF -DUPTIME_BUILD_EXAMPLES=OFF >/dev/null
# The targets and their longest inputs, as tests/fuzz/CMakeLists.txt lists them.
targets=()
max_lens=()
while read -r name max_len; do
    case $only in '' | *",$name,"*) ;; *) continue ;; esac
    targets+=("$name")
    max_lens+=("$max_len")
done <"$build/tests/fuzz/targets.txt"
[ ${#targets[@]} -gt 0 ] || { echo "$0: no fuzz target named ${only//,/ }" >&2; exit 2; }
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ "$ci" = 1 ]; then
    ctest --test-dir "$build" -L fuzz --output-on-failure -j"$(nproc)"
    exit
fi

# By hand: every target at once, each for the given time or number of
# inputs, in `jobs` processes that share the target's corpus.
if [ "$runs" -gt 0 ]; then
    limit=(-runs=$(((runs + jobs - 1) / jobs)))
else
    limit=(-max_total_time="$seconds")
fi
pids=()
logs=()
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    work=$build/tests/fuzz/corpus/$t
    mkdir -p "$work"
    for j in $(seq 1 "$jobs"); do
        # Named by this run's process id too, and seeded apart, so that
        # another run can join a target's corpus while this one goes on.
        log=$build/tests/fuzz/$t.$$.$j.log
        "$build/tests/fuzz/$t" "${limit[@]}" -max_len="${max_lens[$i]}" -timeout=30 \
            -artifact_prefix="$work-" -print_final_stats=1 -seed="$(($$ * 100 + j))" \
            "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1 &
        pids+=($!)
        logs+=("$i $log")
    done
done
status=0
declare -A done_runs failed
for k in "${!pids[@]}"; do
    read -r i log <<<"${logs[$k]}"
    if ! wait "${pids[$k]}"; then failed[$i]=1; status=1; fi
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    done_runs[$i]=$((${done_runs[$i]:-0} + ${n:-0}))
done
for i in "${!targets[@]}"; do
    r=ok
    [ -n "${failed[$i]:-}" ] && r=FAILED
    echo "${targets[$i]}: $r, ${done_runs[$i]} inputs in $jobs process(es)" \
        "(logs: $build/tests/fuzz/${targets[$i]}.$$.*.log)"
done
exit $status

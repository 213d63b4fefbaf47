#!/usr/bin/env bash
# The reliability figures of docs/reliability.md, by hand (not part of CI's budget):
#   kill    1,000 SIGKILLs of `uptimectl run` (24 monitors at 1 s) at random
#           moments: every directory loads, no printed heartbeat is lost
#   reload-kill  300 SIGKILLs of `uptimectl run --config` (32 monitors), most
#           after a SIGHUP whose file changes 8 of them in place: no
#           monitor, id or printed heartbeat is lost
#   fuzz    10 million inputs per fuzz target (scripts/fuzz.sh --runs)
#   stress  1 million mixed calls on 16 threads, ThreadSanitizer build
#   soak    `uptimectl serve` for an hour, 128 monitors at 1 s, a polling
#           client: RSS and descriptors flat, every check on schedule
# Usage: scripts/torture.sh [--quick] [kill] [reload-kill] [fuzz] [stress] [soak]
# --quick makes each part small (a few minutes in all); no part named runs
# them all, one after another so that none loads the machine for another.
# The summary lines go to standard output and build-torture/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
parts=()
for arg in "$@"; do
    case $arg in
        --quick) quick=1 ;;
        kill | reload-kill | fuzz | stress | soak) parts+=("$arg") ;;
        *) echo "usage: $0 [--quick] [kill] [reload-kill] [fuzz] [stress] [soak]" >&2; exit 2 ;;
    esac
done
[ ${#parts[@]} -gt 0 ] || parts=(kill reload-kill fuzz stress soak)

if [ "$quick" = 1 ]; then
    kills=40 kill_dirs=4 reload_kills=40 fuzz_runs=20000 stress_calls=20000 soak_seconds=120
else
    kills=1000 kill_dirs=8 reload_kills=300 fuzz_runs=10000000 stress_calls=1000000 soak_seconds=3600
fi
fuzz_jobs=$(($(nproc) / 4 > 0 ? $(nproc) / 4 : 1))

out=build-torture
mkdir -p "$out"
summary=$out/summary.txt
echo "$(date -u +%FT%TZ) scripts/torture.sh $*" >>"$summary"
status=0
note() {
    echo "$1"
    echo "  $1" >>"$summary"
}
run_part() {
    if "$@" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
    fi
}

needs_plain=0
for p in "${parts[@]}"; do
    case $p in kill | reload-kill | soak) needs_plain=1 ;; esac
done
if [ "$needs_plain" = 1 ]; then
    cmake -S . -B build >/dev/null
    cmake --build build -j"$(nproc)" --target uptimectl >/dev/null
fi
export UPTIMECTL=$PWD/build/tools/uptimectl/uptimectl

for part in "${parts[@]}"; do
    start=$(date +%s)
    # One log per part, so that two runs of this script with different parts
    # can go side by side.
    log=$out/$part.log
    case $part in
        kill)
            run_part python3 scripts/torture.py kill "$kills" "$kill_dirs"
            note "$(grep '^kill:' "$log" | tr '\n' ' ')($result)"
            ;;
        reload-kill)
            run_part python3 scripts/torture.py reload-kill "$reload_kills" "$kill_dirs"
            note "$(grep '^reload-kill:' "$log" | tr '\n' ' ')($result)"
            ;;
        fuzz)
            run_part scripts/fuzz.sh --runs "$fuzz_runs" --jobs "$fuzz_jobs"
            while read -r line; do note "fuzz: $line"; done < <(grep -E '^fuzz_[a-z_]+: ' "$log")
            ;;
        stress)
            cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DUPTIME_SANITIZE=thread >/dev/null
            cmake --build build-tsan -j"$(nproc)" --target test_reliability_stress >/dev/null
            # The saves of the run go to a memory file system where there is one.
            tmp=${TMPDIR:-/tmp}
            [ -d /dev/shm ] && tmp=/dev/shm
            run_part env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp" TMPDIR="$tmp" \
                UPTIME_STRESS_CALLS="$stress_calls" build-tsan/tests/reliability/test_reliability_stress \
                --gtest_filter='Stress.SixteenThreads*'
            summary_line=$(grep '^stress:' "$log" || echo 'no summary')
            reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
            note "stress (ThreadSanitizer): $summary_line, $reports reports ($result)"
            ;;
        soak)
            run_part python3 scripts/torture.py soak "$soak_seconds"
            note "$(grep '^soak:' "$log" | tr '\n' ' ')($result)"
            ;;
    esac
    note "$part took $(($(date +%s) - start)) s; log in $out/$part.log"
done
exit $status

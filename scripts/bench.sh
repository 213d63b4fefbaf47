#!/bin/sh
# Builds the benchmarks in Release, runs them and prints one table of the
# engine's figures beside their baselines from the same run, and draws the
# checks/s chart (build-bench/results/checks.svg).
#   scripts/bench.sh           full run (about eight minutes)
#   scripts/bench.sh --quick   each benchmark for a token duration (CI)
# Results (Google Benchmark JSON, console logs, the chart) stay in
# build-bench/results.
#
# Storage goes on a disk like a user's: run as root, the script makes a sparse
# 1 GiB image under $TMPDIR, formats it as ext4 with mkfs defaults (its
# journal included), mounts it through a loop device with data=ordered,
# noatime and without discard, and removes it all at the end. Without root or
# loop devices it falls back to $TMPDIR itself and says so. A few rows run on
# $TMPDIR as well. blackbox_exporter (Debian: prometheus-blackbox-exporter),
# when installed, is started on 127.0.0.1 with a configuration of its own for
# its rows; without it they show n/a.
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
    -DUPTIME_BUILD_EXAMPLES=OFF -DUPTIME_BUILD_TOOLS=ON >/dev/null
# The programs, as bench/CMakeLists.txt lists them, and uptimectl for the deployment row.
programs=$(cat "$build/bench/programs.txt")
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $programs uptimectl >/dev/null

results="$build/results"
rm -rf "$results"
mkdir -p "$results"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/uptime-bench-run-XXXXXX")
mnt=""
blackbox_pid=""
cleanup() {
    if [ -n "$blackbox_pid" ]; then kill "$blackbox_pid" 2>/dev/null || true; fi
    if [ -n "$mnt" ]; then umount "$mnt" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The journaled disk. The inode tables and the journal are zeroed by mkfs
# itself, not later in the background, so that no write of the kernel's own
# lands in the measured windows; the format is mkfs's default.
notes="$results/notes.txt"
: >"$notes"
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null && truncate -s 1G "$scratch/disk.img" &&
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$scratch/disk.img" &&
    mkdir "$scratch/disk" && mount -o loop,noatime,data=ordered,nodiscard "$scratch/disk.img" "$scratch/disk" 2>/dev/null
then
    mnt="$scratch/disk"
    disk_dir="$mnt"
    echo "disk: a loop-mounted ext4 image of 1 GiB (mkfs defaults, journal, data=ordered, noatime, no discard) on $(findmnt -no SOURCE "$mnt")" >>"$notes"
else
    disk_dir="${TMPDIR:-/tmp}"
    echo "disk: NO loop-mounted ext4 (needs root, mkfs.ext4 and loop devices); the disk rows ran on \$TMPDIR=$disk_dir, whose device other programs may write to as well" >>"$notes"
fi
tmp_dir=${TMPDIR:-/tmp}
tmp_journal="without a journal"
if dumpe2fs -h "$(findmnt -no SOURCE -T "$tmp_dir")" 2>/dev/null | grep -q has_journal; then tmp_journal="with a journal"; fi
case ",$(findmnt -no OPTIONS -T "$tmp_dir")," in
    *,discard,*) tmp_discard="mounted with discard" ;;
    *) tmp_discard="mounted without discard" ;;
esac
echo "\$TMPDIR ($tmp_dir): $(findmnt -no FSTYPE -T "$tmp_dir") $tmp_journal, $tmp_discard" >>"$notes"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >>"$notes"

# The HTTPS target's certificate: self-signed for 127.0.0.1, made now.
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -days 30 -keyout "$scratch/tls.key" -out "$scratch/tls.crt" 2>/dev/null
then
    export UPTIME_BENCH_TLS_CERT="$scratch/tls.crt" UPTIME_BENCH_TLS_KEY="$scratch/tls.key"
else
    echo "tls: openssl could not make a certificate; the https rows are left out" >>"$notes"
fi

# blackbox_exporter on a free loopback port, never the packaged service.
blackbox=$(command -v prometheus-blackbox-exporter || command -v blackbox_exporter || true)
if [ -n "$blackbox" ]; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$scratch/blackbox.yml" <<'EOF'
modules:
  http_2xx:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
  http_regex:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
      valid_status_codes: [200]
      fail_if_body_not_matches_regexp: ["o+k"]
  tcp_connect:
    prober: tcp
    timeout: 5s
    tcp:
      preferred_ip_protocol: ip4
EOF
    # The HTTPS target's certificate, which both checkers trust as their CA.
    cat >>"$scratch/blackbox.yml" <<EOF
  https_tls:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
      tls_config:
        ca_file: $scratch/tls.crt
EOF
    "$blackbox" --config.file="$scratch/blackbox.yml" --web.listen-address="127.0.0.1:$port" \
        >"$results/blackbox.log" 2>&1 &
    blackbox_pid=$!
    tries=0
    until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ] || ! kill -0 "$blackbox_pid" 2>/dev/null; then
            echo "blackbox: did not start (see blackbox.log); its rows show n/a" >>"$notes"
            blackbox_pid=""
            break
        fi
        sleep 0.1
    done
    if [ -n "$blackbox_pid" ]; then
        export UPTIME_BENCH_BLACKBOX="127.0.0.1:$port" UPTIME_BENCH_BLACKBOX_PID="$blackbox_pid"
        echo "blackbox: $("$blackbox" --version 2>&1 | head -n 1)" >>"$notes"
    fi
else
    echo "blackbox: not installed (prometheus-blackbox-exporter); its rows show n/a" >>"$notes"
fi

# The checks' CPU and throughput swing with what else the machine runs, so
# the full run repeats them and the table takes the median.
if [ "$quick" = 1 ]; then
    min_time=0.01
    export UPTIME_BENCH_CHECKS=2000 UPTIME_BENCH_QUICK=1
    deploy_seconds=6
    deploy_rounds=1
    repetitions=1
else
    min_time=0.5
    deploy_seconds=60
    deploy_rounds=3
    repetitions=3
fi
# Fixed malloc thresholds: with the default sliding mmap threshold, whether a
# view's 250 KB text is mapped afresh (and page-faulted) on each call depends
# on what was freed before, which would decide a ratio by accident.
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=8388608:glibc.malloc.trim_threshold=67108864

# run OUTPUT_NAME STORAGE_DIR PROGRAM [ARGS...]
run() {
    name=$1 dir=$2 program=$3
    shift 3
    echo "running $name" >&2
    TMPDIR="$dir" "$build/bench/$program" --benchmark_min_time="$min_time" \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >"$results/$name.log" 2>&1 || {
        cat "$results/$name.log" >&2
        exit 1
    }
}
run disk "$disk_dir" bench_disk
run checks "$disk_dir" bench_checks --benchmark_repetitions="$repetitions"
run checks_tmpdir "${TMPDIR:-/tmp}" bench_checks --benchmark_filter='check/(none|tcp/engine)'
run paths "$disk_dir" bench_paths
run growth "$disk_dir" bench_growth
run dns "${TMPDIR:-/tmp}" bench_dns
run hostile "${TMPDIR:-/tmp}" bench_hostile --benchmark_repetitions="$repetitions"

echo "running the deployment row (${deploy_rounds} x ${deploy_seconds} s, beside the floor)" >&2
TMPDIR="$disk_dir" python3 scripts/bench_deploy.py "$build/tools/uptimectl/uptimectl" "$deploy_seconds" "$deploy_rounds" \
    >"$results/deploy.json" 2>"$results/deploy.log" || {
    cat "$results/deploy.log" >&2
    exit 1
}

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$notes"
python3 scripts/bench_table.py "$results"

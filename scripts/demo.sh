#!/bin/sh
# Shows uptimectl working against things every machine has, with no
# internet: a local HTTP server started for the demo, the localhost name,
# ping of 127.0.0.1 and two TCP ports (one open, one closed). Builds
# uptimectl into ./build when needed, runs the monitoring loop for a few
# seconds, then prints the monitor list and one monitor's history.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="${UPTIME_BUILD_DIR:-$root/build}"
work=$(mktemp -d "${TMPDIR:-/tmp}/uptimectl-demo.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Configuring again is cheap and picks up a tree configured before uptimectl existed.
echo "Building uptimectl in $build ..."
if ! { cmake -S "$root" -B "$build" && cmake --build "$build" --target uptimectl -j "$(nproc 2>/dev/null || echo 2)"; } \
    >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
fi
uptimectl="$build/tools/uptimectl/uptimectl"

# Loopback traffic never goes through a proxy.
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost"
export UPTIME_DIR="$work/uptime-data"

# The demo's web server picks a free port itself and names it on its first line.
mkdir "$work/site"
echo "uptime demo" >"$work/site/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/http.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo: the local HTTP server did not start" >&2
    exit 1
fi
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

if [ -t 1 ]; then bold='\033[1m' plain='\033[0m'; else bold='' plain=''; fi
step() { printf "\n${bold}\$ uptimectl %s${plain}\n" "$*"; }

step add ...
"$uptimectl" add "demo web" HTTP "http://127.0.0.1:$port/" --interval 2 >/dev/null
"$uptimectl" add "localhost dns" dns localhost --interval 2 >/dev/null
"$uptimectl" add "loopback ping" ping 127.0.0.1 --interval 2 >/dev/null
"$uptimectl" add "web port" tcp_port "127.0.0.1:$port" --interval 2 >/dev/null
"$uptimectl" add "closed port" tcp_port "127.0.0.1:$closed_port" --interval 2 >/dev/null
echo "added 5 monitors in $UPTIME_DIR"

step run "   (5 seconds, then SIGTERM)"
"$uptimectl" run &
run_pid=$!
sleep 5
kill -TERM "$run_pid" 2>/dev/null || true
wait "$run_pid"

step list
"$uptimectl" list

web_id=$("$uptimectl" list --json | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["id"][:8])')
step history "$web_id"
"$uptimectl" history "$web_id"

#!/usr/bin/env python3
"""uptimectl serve under a crowd of slow and silent clients.

Starts `uptimectl serve` on a fresh directory with monitors of a local
HTTP server checked every second, then opens 1,000 connections that trickle a request header that
never ends (a byte a second each) and 100 that send nothing, from 127.0.0.2
onward with at most 4 to an address, reopening each one the server closes.
Meanwhile a normal client on 127.0.0.1 asks for /, /api/monitors and
/metrics in turn, each on a new connection, and the monitors' heartbeats
show whether the checks kept their schedule. The same client first runs
alone, as the baseline.

    python3 bench/slow_clients.py [--uptimectl PATH] [--seconds N] [--quick]

Last, serve gets SIGTERM with the crowd still open. Exits 1 when a request
failed, the p99 under the crowd is 1 s or more, a monitor missed more than
one check in ten, or serve did not exit 0.
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "uptimectl"))

from serve_support import Crowd, serving_port, stop_with_crowd  # noqa: E402
from uptimectl_support import HttpServer, clean_env  # noqa: E402

PATHS = ("/", "/api/monitors", "/metrics")
MONITORS = 8


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def measure(port, seconds):
    """{path: [seconds per request]} and the number of failed requests."""
    times = {path: [] for path in PATHS}
    failures = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in PATHS:
            begun = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("GET", path)
                resp = conn.getresponse()
                resp.read()
                if resp.status != 200:
                    failures += 1
            except OSError:
                failures += 1
            finally:
                conn.close()
            times[path].append(time.monotonic() - begun)
        time.sleep(0.02)
    return times, failures


def report(title, times, failures):
    print(f"{title}:")
    print(f"  {'path':<14} {'requests':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for path, values in times.items():
        print(f"  {path:<14} {len(values):>8} {percentile(values, 50) * 1000:>8.1f} "
              f"{percentile(values, 99) * 1000:>8.1f} {max(values) * 1000:>8.1f}")
    print(f"  failed requests: {failures}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--uptimectl", default=os.path.join(HERE, "..", "build", "tools", "uptimectl", "uptimectl"))
    parser.add_argument("--seconds", type=float, default=30, help="length of the measurement under the crowd")
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--silent", type=int, default=100)
    parser.add_argument("--quick", action="store_true", help="5 seconds, 200 slow and 20 silent clients")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.slow, args.silent = 5, 200, 20

    target = HttpServer()
    with tempfile.TemporaryDirectory(prefix="uptimectl-slow-clients-") as tmp:
        store = os.path.join(tmp, "store")
        run = lambda *a: subprocess.run([args.uptimectl, "--dir", store, *a], check=True, capture_output=True,
                                        text=True, env=clean_env()).stdout.strip()
        ids = [run("add", f"m{i}", "HTTP", target.url, "--interval", "1") for i in range(MONITORS)]
        with open(os.path.join(tmp, "serve.out"), "w") as out, open(os.path.join(tmp, "serve.err"), "w+") as err:
            serve = subprocess.Popen([args.uptimectl, "--dir", store, "serve", "--listen", "127.0.0.1:0"],
                                     stdout=out, stderr=err, env=clean_env())
            try:
                port = serving_port(serve, err.name)
                if port is None:
                    sys.exit(f"serve did not start:\n{open(err.name).read()}")

                alone, alone_failures = measure(port, min(5, args.seconds))
                report("alone", alone, alone_failures)

                opened = time.monotonic()
                crowd = Crowd(port, slow=args.slow, silent=args.silent, per_address=4, gap=1.0, reconnect=True)
                opening = time.monotonic() - opened
                begun = time.time()
                crowded, crowded_failures = measure(port, args.seconds)
                ended = time.time()
                still_open = len(crowd.open_connections())
                closes = len(crowd.closed_connections())
                report(f"with {args.slow} slow-header and {args.silent} silent connections open "
                       f"(opened in {opening:.1f} s)", crowded, crowded_failures)
                print(f"  crowd connections open at the end: {still_open}; closed by the server and reopened: "
                      f"{closes}")

                missed = 0
                expected = int(ended - begun) - 1
                for monitor_id in ids:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.request("GET", f"/api/monitors/{monitor_id}/heartbeats")
                    beats = [b["time"] for b in json.loads(conn.getresponse().read())]
                    conn.close()
                    during = [t for t in beats if begun <= t <= ended]
                    missed = max(missed, expected - len(during))
                print(f"checks every 1 s: at most {max(missed, 0)} of {expected} missed by any of "
                      f"{MONITORS} monitors")

                # The stop, with the crowd still trickling.
                stop_with_crowd(serve, crowd)
            finally:
                if serve.poll() is None:
                    serve.terminate()
                    serve.wait(timeout=30)
    target.close()

    worst = max(percentile(values, 99) for values in crowded.values())
    if crowded_failures or worst >= 1.0 or missed > expected / 10 or serve.returncode != 0:
        print("goal missed: every request answered, p99 under 1 s, checks on schedule, exit 0 on SIGTERM",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

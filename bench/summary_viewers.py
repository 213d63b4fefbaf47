#!/usr/bin/env python3
"""The status overview under many viewers: `uptimectl serve` on a prepared
directory of 128 TCP monitors with full histories (4,096 heartbeats and 90
days each), checked against a loopback listener, and viewers that each ask
for /api/summary every 5 seconds over a keep-alive connection as the page
does: with Accept-Encoding: gzip and the If-None-Match of the answer they
hold. Serve's CPU (every thread's run time from /proc/PID/task/*/schedstat)
is measured in windows with the viewers and without them, in turn, and the
difference is what the viewers cost.

    python3 bench/summary_viewers.py [--uptimectl PATH] [--viewers 50] [--interval 1]
        [--seconds 20] [--rounds 3] [--quick]

At the default 60 s interval results keep arriving, so some refreshes get
a whole answer and the rest a 304; with --interval 1 every build holds new
results for every monitor, so every refresh is a whole answer and every
part is made again each second (the worst case for bytes and CPU). Prints the median of the rounds and the machine's load. Exits 1
when a goal is missed: at most 60 KB on the wire per refresh, at most 1 ms
of serve's CPU per refresh, and the viewers adding at most 2 % of a core.
Everything listens on 127.0.0.1 only.
"""

import argparse
import glob
import gzip
import http.client
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "uptimectl"))

from serve_support import serving_port  # noqa: E402
from uptimectl_support import clean_env  # noqa: E402

DAY = 86400
REFRESH = 5.0


def heartbeat_file(now, interval, seed):
    """A full heartbeats.dat of its own: 4,096 heartbeats `interval` apart up
    to now with latencies as a real target's (a few milliseconds, now and
    then a slow one), a down now and then, and 90 days of counters."""
    rand = random.Random(seed)
    first = int(now) - interval * 4095
    base = rand.uniform(2, 40)
    beats = b"".join(struct.pack("<qBf", first + interval * i, 0 if rand.random() < 0.002 else 1,
                                 base * rand.uniform(0.8, 1.3) * (4 if rand.random() < 0.01 else 1))
                     for i in range(4096))
    today = int(now) // DAY
    days = b"".join(struct.pack("<qII", today - back, 1430 - back % 3, 1440) for back in range(90))
    return struct.pack("<8siiii", b"VLUPTIME", 1, 4096, 0, 4096) + beats + days


def run_seconds(pid):
    """Every thread's time on a CPU so far, in seconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def wire_bytes(resp, body):
    """What the answer took on the wire: status line, header lines, body."""
    head = len(f"HTTP/1.1 {resp.status} {resp.reason}\r\n") + 2
    head += sum(len(k) + len(v) + 4 for k, v in resp.getheaders())
    return head + len(body)


class Viewer:
    """One page: a keep-alive connection and the tag of what it holds."""

    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.tag = None

    def refresh(self):
        """(status, bytes on the wire)."""
        headers = {"Accept-Encoding": "gzip, deflate"}
        if self.tag:
            headers["If-None-Match"] = self.tag
        try:
            self.conn.request("GET", "/api/summary", headers=headers)
            resp = self.conn.getresponse()
        except (OSError, http.client.HTTPException):
            self.conn.close()  # closed while idle: open again, as a browser does
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.conn.request("GET", "/api/summary", headers=headers)
            resp = self.conn.getresponse()
        body = resp.read()
        if resp.status == 200:
            self.tag = resp.getheader("ETag")
        elif resp.status != 304:
            raise RuntimeError(f"/api/summary answered {resp.status}: {body[:200]!r}")
        return resp.status, wire_bytes(resp, body)


def paced_refreshes(viewers, seconds):
    """Each of `viewers` refreshing every 5 s, their refreshes spread evenly
    over the 5 s, for `seconds`; what each refresh gave, and the start."""
    count = len(viewers)
    results = []
    begun = time.monotonic()
    n = 0
    while True:
        due = begun + n * REFRESH / count
        if due >= begun + seconds:
            break
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        results.append(viewers[n % count].refresh())
        n += 1
    return results, begun


def viewers_window(port, count, seconds):
    """count viewers, their refreshes spread evenly over the 5 s, for
    `seconds`; [(status, bytes)] of every refresh."""
    viewers = [Viewer(port) for _ in range(count)]
    results, _ = paced_refreshes(viewers, seconds)
    for v in viewers:
        v.conn.close()
    return results


def accept_forever(listener):
    while True:
        try:
            conn, _ = listener.accept()
            conn.close()
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--uptimectl", default=os.path.join(HERE, "..", "build", "tools", "uptimectl", "uptimectl"))
    parser.add_argument("--monitors", type=int, default=128)
    parser.add_argument("--viewers", type=int, default=50)
    parser.add_argument("--interval", type=int, default=60, help="seconds between checks of each monitor")
    parser.add_argument("--seconds", type=float, default=20, help="length of each window")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one round of 5 s windows")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.rounds = 5, 1

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    threading.Thread(target=accept_forever, args=(listener,), daemon=True).start()
    target = f"127.0.0.1:{listener.getsockname()[1]}"
    load_before = os.getloadavg()

    with tempfile.TemporaryDirectory(prefix="uptimectl-summary-viewers-") as tmp:
        store = os.path.join(tmp, "store")
        cli = lambda *a: subprocess.run([args.uptimectl, "--dir", store, *a], check=True, capture_output=True,
                                        text=True, env=clean_env()).stdout
        toml = os.path.join(tmp, "monitors.toml")
        with open(toml, "w") as f:
            for i in range(args.monitors):
                f.write(f'[[monitor]]\nname = "m{i:03}"\ntype = "TCP_PORT"\ntarget = "{target}"\n'
                        f'interval = "{args.interval}s"\n\n')
        cli("apply", toml)
        now = time.time()
        for n, m in enumerate(json.loads(cli("list", "--json"))):
            with open(os.path.join(store, "data", m["id"], "heartbeats.dat"), "wb") as f:
                f.write(heartbeat_file(now, args.interval, n))

        with open(os.path.join(tmp, "serve.err"), "w+") as err:
            serve = subprocess.Popen([args.uptimectl, "--dir", store, "serve", "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.DEVNULL, stderr=err, env=clean_env())
            try:
                port = serving_port(serve, err.name, timeout=30)
                if port is None:
                    sys.exit(f"serve did not start:\n{open(err.name).read()}")

                # One answer of each kind, and what a lone viewer's whole build costs.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/api/summary")
                resp = conn.getresponse()
                plain = resp.read()
                conn.request("GET", "/api/summary", headers={"Accept-Encoding": "gzip"})
                resp = conn.getresponse()
                packed = resp.read()
                tag = resp.getheader("ETag")
                # A serve from before gzip and tags answers whole every time;
                # it is measured all the same, as the figure to compare with.
                gzipped = resp.getheader("Content-Encoding") == "gzip"
                if gzipped and json.loads(gzip.decompress(packed)) != json.loads(plain):
                    sys.exit("the gzip answer does not decode to the JSON")
                conn.request("GET", "/api/summary", headers={"Accept-Encoding": "gzip", "If-None-Match": tag or '""'})
                resp = conn.getresponse()
                resp.read()
                not_modified = wire_bytes(resp, b"")
                builds = []
                for _ in range(5 if args.quick else 10):
                    time.sleep(1.05)  # past the reuse, so the next answer is built anew
                    before = run_seconds(serve.pid)
                    conn.request("GET", "/api/summary", headers={"Accept-Encoding": "gzip"})
                    conn.getresponse().read()
                    builds.append(run_seconds(serve.pid) - before)
                conn.close()

                rounds = []
                for _ in range(args.rounds):
                    before = run_seconds(serve.pid)
                    time.sleep(args.seconds)
                    idle = (run_seconds(serve.pid) - before) / args.seconds
                    before, begun = run_seconds(serve.pid), time.monotonic()
                    results = viewers_window(port, args.viewers, args.seconds)
                    wall = time.monotonic() - begun
                    loaded = (run_seconds(serve.pid) - before) / wall
                    added = loaded - idle
                    rounds.append({
                        "added": added,
                        "per_refresh": added * wall / len(results),
                        "bytes": statistics.mean(b for _, b in results),
                        "max_bytes": max(b for _, b in results),
                        "whole": sum(s == 200 for s, _ in results) / len(results),
                        "idle": idle,
                    })
            finally:
                serve.terminate()
                serve.wait(timeout=30)
    listener.close()

    med = {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}
    print(f"{args.monitors} TCP monitors with full histories, checked every {args.interval} s; "
          f"{args.viewers} viewers refreshing every {REFRESH:.0f} s; {args.rounds} round(s) of {args.seconds:.0f} s "
          f"windows, median; {os.cpu_count()} cores")
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in load_before)}; "
          f"at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"summary: {len(plain) / 1000:.1f} KB as JSON, "
          + (f"{len(packed) / 1000:.1f} KB gzipped, a 304 {not_modified} B with its headers" if gzipped
             else "never gzipped, no tags"))
    print(f"one build for a lone viewer (read, JSON, gzip): median {statistics.median(builds) * 1000:.2f} ms "
          f"of serve's CPU")
    print(f"per refresh on the wire: mean {med['bytes'] / 1000:.1f} KB, max {med['max_bytes'] / 1000:.1f} KB; "
          f"{med['whole'] * 100:.0f} % whole answers, the rest 304")
    print(f"serve's CPU per viewer refresh: {med['per_refresh'] * 1000:.3f} ms")
    print(f"{args.viewers} viewers add {med['added'] * 100:.2f} % of a core "
          f"(serve without them: {med['idle'] * 100:.2f} %)")
    if med["max_bytes"] > 60_000 or med["per_refresh"] > 0.001 or med["added"] > 0.02:
        print("goal missed: <= 60 KB per refresh, <= 1 ms CPU per refresh, viewers <= 2 % of a core",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

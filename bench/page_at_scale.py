#!/usr/bin/env python3
"""The status page and /api/summary with 10,000 monitors: serve's page and
API (the same objects as `uptimectl serve`, built into
build/bench/page_scale_serve) over a made-up fleet whose snapshots and
heartbeat files the program keeps itself: every file full (4,096 heartbeats
and 90 days), each monitor given a result once a minute, spread evenly, its
file patched in place as the engine patches it. Then:

  * first paint of / in headless Chromium: from the start of navigation to
    the frame after the first monitor rows are in the page (a fresh profile
    each round, so the page picks its view itself: compact above 300);
  * viewers that refresh every 5 s as the page does at that size: a whole
    compact answer first, then `?fields=compact&since=VERSION` with the tag
    they hold, over keep-alive connections with gzip. Bytes per refresh on
    the wire and serve's CPU per refresh (every thread's run time, windows
    with viewers less windows without) with 1, 10 and 50 viewers.

    /usr/bin/python3 bench/page_at_scale.py [--program PATH] [--monitors 10000] [--interval 60]
        [--seconds 20] [--rounds 3] [--quick]

Prints the medians of the rounds and the machine's load. Exits 1 when the
first paint takes 1 s or more. Everything listens on 127.0.0.1 only. The
system's own interpreter is the one that sees Debian's python3-selenium.
"""

import argparse
import gzip
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "uptimectl"))
sys.path.insert(0, HERE)

from serve_support import serving_port  # noqa: E402
from summary_viewers import paced_refreshes, run_seconds, wire_bytes  # noqa: E402
from test_status_page import CHROMEDRIVER, CHROMIUM, start_chromium  # noqa: E402


# Marks the moment the first rows are in the page, and the frame after it,
# before any of the page's own script runs.
FIRST_ROWS = """
window.__firstRows = null;
new MutationObserver((_, observer) => {
  if (document.querySelector("#monitors .row, #monitors article.monitor")) {
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__firstRows = performance.now(); }, 0));
  }
}).observe(document, {childList: true, subtree: true});
"""


class Viewer:
    """One page at this size: the version it holds and the tag of the last answer."""

    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.version = None
        self.tag = None
        self.monitors = {}

    def refresh(self):
        """(status, bytes on the wire, whether the answer was whole)."""
        path = "/api/summary?fields=compact" + (f"&since={self.version}" if self.version else "")
        headers = {"Accept-Encoding": "gzip"}
        if self.tag:
            headers["If-None-Match"] = self.tag
        try:
            self.conn.request("GET", path, headers=headers)
            resp = self.conn.getresponse()
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.conn.request("GET", path, headers=headers)
            resp = self.conn.getresponse()
        body = resp.read()
        if resp.status == 304:
            return 304, wire_bytes(resp, body), False
        if resp.status != 200:
            raise RuntimeError(f"{path} answered {resp.status}: {body[:200]!r}")
        self.tag = resp.getheader("ETag")
        data = json.loads(gzip.decompress(body) if resp.getheader("Content-Encoding") == "gzip" else body)
        if data["full"]:
            self.monitors = {}
        for gone in data.get("removed", []):
            self.monitors.pop(gone, None)
        for m in data["monitors"]:
            self.monitors[m["id"]] = m
        self.version = data["version"]
        return 200, wire_bytes(resp, body), data["full"]


def viewers_window(port, count, seconds, pid):
    """`count` viewers, each first taking its whole answer, then refreshing
    every 5 s spread evenly, for `seconds`; [(status, bytes, whole)] of the
    refreshes after the first, and serve's CPU seconds over them."""
    viewers = [Viewer(port) for _ in range(count)]
    for v in viewers:
        v.refresh()
    before = run_seconds(pid)
    results, begun = paced_refreshes(viewers, seconds)
    spent = run_seconds(pid) - before
    for v in viewers:
        v.conn.close()
    return results, begun, spent


def first_paints(url, rounds):
    """Milliseconds from navigation to the frame after the first rows, and
    the number of rows drawn, in fresh profiles."""
    paints = []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory(prefix="uptimectl-chromium-") as profile:
            driver = start_chromium(profile)
            try:
                driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_ROWS})
                driver.get(url)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    at = driver.execute_script("return window.__firstRows")
                    if at is not None:
                        break
                    time.sleep(0.05)
                else:
                    sys.exit("the page drew no rows within 60 s")
                rows = driver.execute_script("return document.querySelectorAll('#monitors .row').length")
                summary = driver.find_element("id", "summary").text
                paints.append((at, rows, summary))
            finally:
                driver.quit()
    return paints


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "bench", "page_scale_serve"))
    parser.add_argument("--monitors", type=int, default=10000)
    parser.add_argument("--interval", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=20, help="length of each window")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one round of 10 s windows")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.rounds = 10, 1
    if not CHROMIUM or not CHROMEDRIVER:
        sys.exit("chromium and chromium-driver are needed (scripts/install-deps.sh installs them)")
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="uptimectl-page-at-scale-") as tmp:
        err_path = os.path.join(tmp, "serve.err")
        with open(err_path, "w+") as err:
            serve = subprocess.Popen([args.program, "--dir", tmp, "--monitors", str(args.monitors),
                                      "--interval", str(args.interval), "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.DEVNULL, stderr=err)
            try:
                port = serving_port(serve, err_path, timeout=300)
                if port is None:
                    sys.exit(f"{args.program} did not start:\n{open(err_path).read()}")
                url = f"http://127.0.0.1:{port}/"
                # The sizes of the whole answers, once built.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                sizes = {}
                for name, path in (("whole", "/api/summary"), ("compact", "/api/summary?fields=compact")):
                    conn.request("GET", path, headers={"Accept-Encoding": "gzip"})
                    resp = conn.getresponse()
                    packed = resp.read()
                    sizes[name] = (len(gzip.decompress(packed)), len(packed))
                conn.close()
                paints = first_paints(url, max(args.rounds, 3) if not args.quick else 2)
                figures = {}
                for viewers in (1, 10, 50):
                    rounds = []
                    for _ in range(args.rounds):
                        before = run_seconds(serve.pid)
                        time.sleep(args.seconds)
                        idle = (run_seconds(serve.pid) - before) / args.seconds
                        results, begun, spent = viewers_window(port, viewers, args.seconds, serve.pid)
                        wall = time.monotonic() - begun
                        refreshes = len(results)
                        rounds.append({
                            "per_refresh": (spent - idle * wall) / refreshes,
                            "bytes": statistics.mean(b for _, b, _ in results),
                            "max_bytes": max(b for _, b, _ in results),
                            "not_modified": sum(s == 304 for s, _, _ in results) / refreshes,
                            "whole": sum(w for _, _, w in results),
                            "idle": idle,
                        })
                    figures[viewers] = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
            finally:
                serve.terminate()
                serve.wait(timeout=60)

    print(f"{args.monitors} monitors with full histories, a result each every {args.interval} s; "
          f"{args.rounds} round(s) of {args.seconds:.0f} s windows, median; {os.cpu_count()} cores")
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in load_before)}; "
          f"at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for name, (plain, packed) in sizes.items():
        print(f"a whole {name} answer: {plain / 1e6:.2f} MB as JSON, {packed / 1e3:.0f} KB gzipped")
    ms = [p[0] for p in paints]
    print(f"first paint of / (rows drawn): median {statistics.median(ms):.0f} ms, max {max(ms):.0f} ms "
          f"over {len(ms)} fresh profiles; {paints[0][1]} rows drawn; \"{paints[0][2]}\"")
    for viewers, f in figures.items():
        print(f"{viewers:>2} viewer(s): per refresh on the wire mean {f['bytes'] / 1e3:.1f} KB, "
              f"max {f['max_bytes'] / 1e3:.1f} KB, {f['not_modified'] * 100:.0f} % 304s, "
              f"{f['whole']:.0f} whole; serve's CPU per refresh {f['per_refresh'] * 1000:.2f} ms "
              f"(serve alone {f['idle'] * 100:.1f} % of a core)")
    if max(ms) >= 1000:
        print("goal missed: first paint under 1 s", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

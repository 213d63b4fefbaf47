#!/usr/bin/env python3
"""What the shipped Prometheus rules cost to evaluate on a hub: backfills a
day of data for MONITORS monitors at LOCATIONS locations with `promtool tsdb
create-blocks-from openmetrics`, starts Prometheus on it with
deploy/prometheus/uptime-rules.yml, and reports each group's evaluation
time against its interval, and the CPU Prometheus used per second of wall
time (over the run, scraping included, and the groups alone).

    bench/rules_cost.py [--monitors 1024] [--locations 5] [--hourly-days 30]
        [--seconds 330] [--rules deploy/prometheus/uptime-rules.yml]

The data is what the rules read: the raw families as scraped every 15 s
over the last 2 hours (the longest raw window a rule reads is 1 hour), then
live from an exporter in this script (one target per location), the
5-minute aggregates over the last day and the hourly ones over the last 30
days (--hourly-days), as the rules record them. The hourly group runs every
5 minutes here so that it is seen, and is counted at its own interval.
Everything listens on 127.0.0.1 only; the run ends by itself."""

import argparse
import http.server
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from testkit import free_port  # noqa: E402
TICKS = os.sysconf("SC_CLK_TCK")
SCRAPE = 15
RAW_BEFORE = 2 * 3600


class Fleet:
    """The monitors at every location. One in 50 is down from one location,
    so the rules have votes to count; counters grow by one check a scrape."""

    def __init__(self, monitors, locations, now):
        rng = random.Random(1)
        self.locations = locations
        self.first = now - RAW_BEFORE
        self.series = [(f'name="m{m:04d}",location="{loc}",instance="{loc}:9101"', m, loc)
                       for loc in locations for m in range(monitors)]
        # The recorded aggregates carry the labels their rules keep.
        self.aggregated = [(f'name="m{m:04d}",location="{loc}"', m, loc) for loc in locations for m in range(monitors)]
        self.down = {(m, loc) for (_, m, loc) in self.series if rng.random() < 0.02}

    def raw_lines(self, step, loc=None, ts=""):
        """The raw families at one scrape, of one location or all."""
        lines = []
        for labels, m, where in self.series:
            if loc is not None and where != loc:
                continue
            is_down = (m, where) in self.down
            lines.append(f"uptime_monitor_up{{{labels}}} {0 if is_down else 1}{ts}\n")
            lines.append(f"uptime_monitor_latency_seconds{{{labels}}} {0.01 + ((m + step) % 50) / 1000}{ts}\n")
            lines.append(f"uptime_monitor_overdue_seconds{{{labels}}} 0{ts}\n")
            lines.append(f'uptime_monitor_checks_total{{{labels},result="up"}} {0 if is_down else step}{ts}\n')
            lines.append(f'uptime_monitor_checks_total{{{labels},result="down"}} {step if is_down else 0}{ts}\n')
        return "".join(lines)


class Windows:
    """One OpenMetrics file per 2-hour block, each read once by promtool
    (which reads its whole input once for every block it makes)."""

    def __init__(self, directory):
        self.directory = directory
        self.files = {}

    def write(self, ts, text):
        window = ts - ts % 7200
        out = self.files.get(window)
        if out is None:
            out = self.files[window] = open(os.path.join(self.directory, f"{window}.om"), "w",
                                            buffering=1 << 20)
        out.write(text)

    def close(self):
        for out in self.files.values():
            out.write("# EOF\n")
            out.close()
        return sorted(os.path.join(self.directory, f"{w}.om") for w in self.files)


def write_openmetrics(directory, fleet, hourly_days, now):
    """The backfill up to `now`, in time order within every series."""
    files = Windows(directory)
    start = now - hourly_days * 86400
    for ts in range(start - start % 3600, now - 3600, 3600):
        for labels, m, loc in fleet.aggregated:
            is_down = (m, loc) in fleet.down
            files.write(ts, f'name_location_result:uptime_monitor_checks:increase_1h{{{labels},result="up"}} '
                        f'{0 if is_down else 240} {ts}\n'
                        f'name_location_result:uptime_monitor_checks:increase_1h{{{labels},result="down"}} '
                        f'{240 if is_down else 0} {ts}\n')
    start = now - 86400
    for ts in range(start - start % 300, now, 300):
        for labels, m, loc in fleet.aggregated:
            is_down = (m, loc) in fleet.down
            files.write(ts, f'name_location_result:uptime_monitor_checks:increase_5m{{{labels},result="up"}} '
                        f'{0 if is_down else 20} {ts}\n'
                        f'name_location_result:uptime_monitor_checks:increase_5m{{{labels},result="down"}} '
                        f'{20 if is_down else 0} {ts}\n'
                        f'name_location:uptime_monitor_latency_seconds:max_over_time_5m{{{labels}}} '
                        f'{0.05 + (m % 7) / 100} {ts}\n')
    for step, ts in enumerate(range(fleet.first, now, SCRAPE)):
        for loc in fleet.locations:
            files.write(ts, f'up{{job="uptimectl",instance="{loc}:9101",location="{loc}"}} 1 {ts}\n')
        files.write(ts, fleet.raw_lines(step, ts=f" {ts}").replace("}", ',job="uptimectl"}'))
    return files.close()


def serve_fleet(fleet):
    """The live scrapes: GET /LOCATION answers that location's families."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            step = int((time.time() - fleet.first) // SCRAPE)
            body = fleet.raw_lines(step, self.path.strip("/")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def parse_duration(text):
    return int(text[:-1]) * {"s": 1, "m": 60, "h": 3600}[text[-1]]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def get(url):
    with urllib.request.urlopen(url, timeout=30) as resp:
        return json.load(resp)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--monitors", type=int, default=1024)
    parser.add_argument("--locations", type=int, default=5)
    parser.add_argument("--hourly-days", type=int, default=30)
    parser.add_argument("--seconds", type=int, default=330,
                        help="how long Prometheus evaluates (past 5 min, so every group has run)")
    parser.add_argument("--rules", default=os.path.join(SOURCE, "deploy", "prometheus", "uptime-rules.yml"))
    args = parser.parse_args()
    for program in ("prometheus", "promtool"):
        if shutil.which(program) is None:
            sys.exit(f"{program} not found: install the prometheus package (scripts/install-deps.sh)")

    tmp = tempfile.mkdtemp(prefix="uptime-rules-cost-")
    try:
        locations = [f"loc{i + 1}" for i in range(args.locations)]
        now = int(time.time())
        fleet = Fleet(args.monitors, locations, now)
        data = os.path.join(tmp, "backfill")
        os.mkdir(data)
        began = time.monotonic()
        files = write_openmetrics(data, fleet, args.hourly_days, now)
        size = sum(os.path.getsize(f) for f in files)
        print(f"backfill: {size / 1e9:.2f} GB in {len(files)} files, {time.monotonic() - began:.0f} s", flush=True)
        began = time.monotonic()
        running = []
        for f in files:
            running.append(subprocess.Popen(["promtool", "tsdb", "create-blocks-from", "openmetrics", "-q", f,
                                             os.path.join(tmp, "tsdb")]))
            if len(running) >= 4:
                if running.pop(0).wait() != 0:
                    sys.exit("promtool failed")
        if any(p.wait() != 0 for p in running):
            sys.exit("promtool failed")
        shutil.rmtree(data)
        print(f"blocks made in {time.monotonic() - began:.0f} s", flush=True)

        with open(args.rules) as f:
            rules = f.read()
        shipped = {name: parse_duration(interval) for name, interval in
                   re.findall(r"- name: (\S+)\n    interval: (\w+)", rules)}
        with open(os.path.join(tmp, "uptime-rules.yml"), "w") as f:
            f.write(rules.replace("interval: 1h", "interval: 5m"))
        exporter = serve_fleet(fleet)
        targets = "\n".join(f"      - targets: ['127.0.0.1:{exporter.server_port}']\n"
                             f"        labels: {{location: {loc}, instance: '{loc}:9101', __metrics_path__: /{loc}}}"
                             for loc in locations)
        with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: {SCRAPE}s
  evaluation_interval: {SCRAPE}s
rule_files: [uptime-rules.yml]
scrape_configs:
  - job_name: uptimectl
    honor_labels: true
    static_configs:
{targets}
""")
        port = free_port()
        log = open(os.path.join(tmp, "prometheus.log"), "w")
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={tmp}/prometheus.yml", f"--storage.tsdb.path={tmp}/tsdb",
             f"--web.listen-address=127.0.0.1:{port}", "--storage.tsdb.retention.time=400d",
             "--log.level=warn"], stdout=log, stderr=subprocess.STDOUT)
        try:
            api = f"http://127.0.0.1:{port}"
            deadline = time.monotonic() + 120
            while True:
                try:
                    with urllib.request.urlopen(f"{api}/-/ready", timeout=5) as resp:
                        if resp.status == 200:
                            break
                except OSError:
                    pass
                if proc.poll() is not None or time.monotonic() > deadline:
                    sys.exit(f"prometheus did not start: see {tmp}/prometheus.log")
                time.sleep(0.5)
            # Past the start-up: Prometheus merges the backfilled 2-hour
            # blocks as it would have over the month; measure once that is
            # done. Then every group's last evaluation is read once per
            # evaluation interval.
            def blocks():
                text = urllib.request.urlopen(f"{api}/metrics", timeout=30).read().decode()
                return re.search(r"^prometheus_tsdb_blocks_loaded (\S+)", text, re.M).group(1)
            last, steady, deadline = None, 0, time.monotonic() + 600
            while steady < 3 and time.monotonic() < deadline:
                time.sleep(10)
                now_blocks = blocks()
                steady = steady + 1 if now_blocks == last else 0
                last = now_blocks
            print(f"blocks after compaction: {last}", flush=True)
            cpu_start, wall_start = cpu_seconds(proc.pid), time.monotonic()
            seen = {}
            rules_worst = {}
            while time.monotonic() - wall_start < args.seconds:
                time.sleep(SCRAPE)
                for group in get(f"{api}/api/v1/rules")["data"]["groups"]:
                    if group["lastEvaluation"].startswith("0001"):
                        continue
                    # One entry per evaluation, told apart by its time.
                    seen.setdefault(group["name"], {})[group["lastEvaluation"]] = group["evaluationTime"]
                    for rule in group["rules"]:
                        name = rule["name"]
                        rules_worst[name] = max(rules_worst.get(name, 0), rule["evaluationTime"])
            cpu = (cpu_seconds(proc.pid) - cpu_start) / (time.monotonic() - wall_start)
            # What the rules found: a figure over empty windows means nothing.
            found = {}
            for record in ("name_location:uptime_monitor_up:last_over_time_1m",
                           "name_location:uptime_monitor_checks:up_ratio_1h",
                           "name_location:uptime_monitor_checks:up_ratio_24h",
                           "name_location:uptime_monitor_checks:up_ratio_30d",
                           "name_location:uptime_monitor_latency_seconds:p95_of_max_5m_24h"):
                query = urllib.parse.urlencode({"query": f"count({record})"})
                result = get(f"{api}/api/v1/query?{query}")["data"]["result"]
                found[record] = int(float(result[0]["value"][1])) if result else 0
        finally:
            proc.terminate()
            proc.wait(timeout=60)

        print(f"\n{args.monitors} monitors x {args.locations} locations, hourly aggregates over "
              f"{args.hourly_days} d, {args.seconds} s of evaluation")
        print(f"{'group':<22} {'interval':>8} {'evals':>5} {'median':>10} {'slowest':>10} {'share of a core':>16}")
        total = 0.0
        for name, evals in sorted(seen.items()):
            times = sorted(evals.values())
            median = times[len(times) // 2]
            interval = shipped.get(name, SCRAPE)
            share = median / interval
            total += share
            print(f"{name:<22} {interval:>7.0f}s {len(times):>5} {median * 1000:>8.1f}ms {times[-1] * 1000:>8.1f}ms "
                  f"{share * 100:>15.2f}%")
        print(f"{'all groups (median)':<22} {'':>8} {'':>5} {'':>10} {'':>10} {total * 100:>15.2f}%")
        print(f"prometheus CPU over the run: {cpu * 100:.2f}% of a core")
        for record, count in found.items():
            print(f"series of {record}: {count}")
        print("slowest rules:")
        for name, seconds in sorted(rules_worst.items(), key=lambda kv: -kv[1])[:6]:
            print(f"  {seconds * 1000:8.1f} ms  {name}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Scale-out measurement: several `uptimectl serve` instances on one host,
each with its own storage directory and a full table of monitors, checking
loopback targets (half HTTP, half TCP) on a fixed interval, scraped by one
Prometheus with the shipped rules when Prometheus is installed. Prints the
CPU time each process used per second of wall time and what each wrote to
disk, measured over the run after one interval of warm-up.

    bench/scale_out.py --binary build/tools/uptimectl/uptimectl
        [--instances 8] [--monitors 128] [--interval 10] [--seconds 180]

Everything listens on 127.0.0.1 only; the run ends by itself."""

import argparse
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from testkit import free_port  # noqa: E402
TICKS = os.sysconf("SC_CLK_TCK")
SERVING = re.compile(r"Serving the status page on http://127\.0\.0\.1:(\d+)/")


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def written_bytes(pid):
    """(bytes handed to write(), bytes sent to the block layer)."""
    with open(f"/proc/{pid}/io") as f:
        text = f.read()
    return tuple(int(re.search(rf"^{key}: (\d+)", text, re.M).group(1)) for key in ("wchar", "write_bytes"))


def sample(pids):
    return {name: (cpu_seconds(pid), written_bytes(pid)) for name, pid in pids.items()}


def tree_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.lstat(os.path.join(root, name)).st_blocks * 512
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(SOURCE, "build", "tools", "uptimectl", "uptimectl"))
    parser.add_argument("--instances", type=int, default=8)
    parser.add_argument("--monitors", type=int, default=128)
    parser.add_argument("--interval", type=int, default=10)
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--no-prometheus", action="store_true")
    args = parser.parse_args()

    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    web.daemon_threads = True
    threading.Thread(target=web.serve_forever, daemon=True).start()
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(4096)

    def accept_forever():
        while True:
            conn, _ = tcp.accept()
            conn.close()

    threading.Thread(target=accept_forever, daemon=True).start()
    http_url = f"http://127.0.0.1:{web.server_address[1]}/"
    tcp_target = f"127.0.0.1:{tcp.getsockname()[1]}"

    tmp = tempfile.mkdtemp(prefix="uptimectl-scale-")
    procs = {}
    try:
        ports = []
        for i in range(args.instances):
            store = os.path.join(tmp, f"shard{i + 1}")
            # One shard of a monitors file: names unique across the shards.
            shard = os.path.join(tmp, f"shard{i + 1}.toml")
            with open(shard, "w") as f:
                for m in range(args.monitors):
                    kind, target = ("HTTP", http_url) if m % 2 == 0 else ("TCP_PORT", tcp_target)
                    f.write(f'[[monitor]]\nname = "s{i + 1}-m{m}"\ntype = "{kind}"\ntarget = "{target}"\n'
                            f'interval = "{args.interval}s"\n\n')
            err = open(os.path.join(tmp, f"shard{i + 1}.err"), "w+")
            procs[f"shard{i + 1}"] = subprocess.Popen(
                [args.binary, "--dir", store, "serve", "--config", shard, "--listen", "127.0.0.1:0"],
                stdout=subprocess.DEVNULL, stderr=err)
            deadline = time.monotonic() + 20
            while True:
                err.seek(0)
                found = SERVING.search(err.read())
                if found:
                    ports.append(int(found.group(1)))
                    break
                if time.monotonic() > deadline or procs[f"shard{i + 1}"].poll() is not None:
                    err.seek(0)
                    sys.exit(f"shard{i + 1} did not start: {err.read()}")
                time.sleep(0.1)

        prometheus = shutil.which("prometheus")
        if prometheus and not args.no_prometheus:
            shutil.copy(os.path.join(SOURCE, "deploy", "prometheus", "uptime-rules.yml"), tmp)
            targets = ", ".join(f"'127.0.0.1:{p}'" for p in ports)
            with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
                f.write(f"""global: {{scrape_interval: 15s, evaluation_interval: 15s}}
rule_files: [uptime-rules.yml]
scrape_configs:
  - job_name: uptimectl
    static_configs:
      - targets: [{targets}]
        labels: {{location: here}}
""")
            procs["prometheus"] = subprocess.Popen(
                [prometheus, f"--config.file={tmp}/prometheus.yml", f"--storage.tsdb.path={tmp}/prometheus",
                 f"--web.listen-address=127.0.0.1:{free_port()}", "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        pids = {name: p.pid for name, p in procs.items()}
        time.sleep(args.interval + 2)
        start, t0 = sample(pids), time.monotonic()
        time.sleep(args.seconds)
        end, t1 = sample(pids), time.monotonic()
        for name, p in procs.items():
            if p.poll() is not None:
                sys.exit(f"{name} exited early ({p.returncode})")
        wall = t1 - t0

        print(f"{args.instances} instances x {args.monitors} monitors every {args.interval} s "
              f"({args.instances * args.monitors / args.interval:.0f} checks/s), {wall:.0f} s measured, "
              f"{os.cpu_count()} cores")
        print(f"{'process':<12} {'CPU %':>7} {'written KiB/s':>14} {'to disk KiB/s':>14} {'storage MiB':>12}")
        totals = [0.0, 0.0, 0.0, 0.0]
        for name in pids:
            row = [(end[name][0] - start[name][0]) / wall * 100,
                   (end[name][1][0] - start[name][1][0]) / wall / 1024,
                   (end[name][1][1] - start[name][1][1]) / wall / 1024,
                   tree_size(os.path.join(tmp, name)) / 2**20]
            if name != "prometheus":
                totals = [a + b for a, b in zip(totals, row)]
            print(f"{name:<12} {row[0]:7.1f} {row[1]:14.1f} {row[2]:14.1f} {row[3]:12.1f}")
        print(f"{'uptimectl':<12} {totals[0]:7.1f} {totals[1]:14.1f} {totals[2]:14.1f} {totals[3]:12.1f}"
              "  (all instances)")
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs.values():
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

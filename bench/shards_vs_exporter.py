#!/usr/bin/env python3
"""10,000 TCP monitors every 60 s and 1,000 every 10 s, checked side by side
by a sharded `uptimectl run` and by Prometheus with the blackbox exporter
probing the same loopback targets at the same pace. Prints each stack's CPU
(% of one core) and memory (PSS, shared pages split between processes) over
the measured window, after a warm-up that lets both spread their first round.

    bench/shards_vs_exporter.py --binary build/tools/uptimectl/uptimectl [--seconds 120]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LISTENERS = 50
SLOW, FAST = 10_000, 1_000  # monitors at 60 s and at 10 s
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def accepting_listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(4096)

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    return sock, sock.getsockname()[1]


def tree(pid):
    """pid and every descendant."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except FileNotFoundError:
            pass
    return total / CLOCK_TICKS


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1024


def measure(stacks, warmup, seconds):
    time.sleep(warmup)
    start = {name: cpu_seconds(tree(pid)) for name, pid in stacks.items()}
    supervisor = stacks["uptimectl"]
    own_start = cpu_seconds([supervisor])
    began = time.monotonic()
    peak = {name: 0.0 for name in stacks}
    while time.monotonic() - began < seconds:
        time.sleep(5)
        for name, pid in stacks.items():
            peak[name] = max(peak[name], pss_mib(tree(pid)))
    elapsed = time.monotonic() - began
    out = {name: (100 * (cpu_seconds(tree(pid)) - start[name]) / elapsed, peak[name], len(tree(pid)))
           for name, pid in stacks.items()}
    out["supervisor"] = (100 * (cpu_seconds([supervisor]) - own_start) / elapsed, pss_mib([supervisor]), 1)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--warmup", type=int, default=70)
    args = parser.parse_args()
    for tool in ("prometheus", "prometheus-blackbox-exporter"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    work = tempfile.mkdtemp(prefix="bench-shards-")
    listeners = [accepting_listener() for _ in range(LISTENERS)]
    targets = [f"127.0.0.1:{port}" for _, port in listeners]
    slow = [targets[i % LISTENERS] for i in range(SLOW)]
    fast = [targets[i % LISTENERS] for i in range(FAST)]

    config = os.path.join(work, "monitors.toml")
    with open(config, "w") as f:
        for i, t in enumerate(slow):
            f.write(f'[[monitor]]\nname = "slow{i:05d}"\ntype = "TCP_PORT"\ntarget = "{t}"\ninterval = "60s"\n\n')
        for i, t in enumerate(fast):
            f.write(f'[[monitor]]\nname = "fast{i:04d}"\ntype = "TCP_PORT"\ntarget = "{t}"\ninterval = "10s"\n\n')

    exporter_port = socket.socket()
    exporter_port.bind(("127.0.0.1", 0))
    bb_port = exporter_port.getsockname()[1]
    exporter_port.close()
    blackbox = os.path.join(work, "blackbox.yml")
    with open(blackbox, "w") as f:
        f.write("modules:\n  tcp_connect:\n    prober: tcp\n    timeout: 5s\n")

    def job(name, interval, job_targets):
        # The same target many times over is one scrape target to Prometheus,
        # so each monitor gets its own by a distinct parameter.
        lines = [f"  - job_name: {name}", f"    scrape_interval: {interval}", "    scrape_timeout: 5s",
                 "    metrics_path: /probe", "    params:", "      module: [tcp_connect]", "    static_configs:",
                 "      - targets:"]
        lines += [f"        - '{t}#{i}'" for i, t in enumerate(job_targets)]
        lines += ["    relabel_configs:",
                  "      - source_labels: [__address__]", "        regex: '([^#]*)#.*'",
                  "        target_label: __param_target", "      - source_labels: [__address__]",
                  "        target_label: instance", f"      - target_label: __address__",
                  f"        replacement: 127.0.0.1:{bb_port}"]
        return "\n".join(lines)

    prom_config = os.path.join(work, "prometheus.yml")
    with open(prom_config, "w") as f:
        f.write("global:\n  evaluation_interval: 60s\nscrape_configs:\n")
        f.write(job("slow", "60s", slow) + "\n" + job("fast", "10s", fast) + "\n")

    procs = []
    try:
        env = dict(os.environ, LC_ALL="C")
        ours = subprocess.Popen([args.binary, "--dir", os.path.join(work, "uptime"), "run", "--log", "none",
                                 "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        procs.append(ours)
        bb = subprocess.Popen(["prometheus-blackbox-exporter", f"--config.file={blackbox}",
                               f"--web.listen-address=127.0.0.1:{bb_port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        procs.append(bb)
        prom = subprocess.Popen(["prometheus", f"--config.file={prom_config}",
                                 f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
                                 "--web.listen-address=127.0.0.1:0"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(prom)
        results = measure({"uptimectl": ours.pid, "prometheus": prom.pid, "blackbox": bb.pid}, args.warmup,
                          args.seconds)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
        for sock, _ in listeners:
            sock.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{SLOW:,} TCP monitors every 60 s and {FAST:,} every 10 s ({SLOW / 60 + FAST / 10:.0f} checks/s), "
          f"{LISTENERS} loopback listeners, {args.seconds} s measured after {args.warmup} s, {os.cpu_count()} cores")
    print(f"{'stack':<22}{'CPU % of a core':>16}{'PSS MiB':>10}{'processes':>11}")
    cpu, pss, count = results["uptimectl"]
    print(f"{'uptimectl run':<22}{cpu:>16.1f}{pss:>10.1f}{count:>11}")
    sc, sp, _ = results["supervisor"]
    print(f"  the supervisor alone {sc:.1f} %, {sp:.1f} MiB; the workers {cpu - sc:.1f} %, {pss - sp:.1f} MiB")
    pc, pp, pn = results["prometheus"]
    bc, bp, bn = results["blackbox"]
    print(f"{'prometheus + blackbox':<22}{pc + bc:>16.1f}{pp + bp:>10.1f}{pn + bn:>11}")
    print(f"  prometheus alone {pc:.1f} %, {pp:.1f} MiB; blackbox exporter alone {bc:.1f} %, {bp:.1f} MiB")


if __name__ == "__main__":
    main()

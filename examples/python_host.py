#!/usr/bin/env python3
"""Checks a few targets every INTERVAL seconds, in parallel, until Ctrl-C.

usage: python_host.py DIR INTERVAL TARGET...
A target with "://" is checked over HTTP, "host:port" as a TCP port, any other by DNS."""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from uptime_engine import Engine

if len(sys.argv) < 4:
    sys.exit(__doc__)
directory, interval, targets = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
with Engine(directory) as engine, ThreadPoolExecutor() as pool:
    known = {m.target: m.id for m in engine.monitors()}
    kinds = ["HTTP" if "://" in t else "TCP_PORT" if ":" in t else "DNS" for t in targets]
    ids = [known.get(t) or engine.add_monitor(t, k, t, int(interval)) for t, k in zip(targets, kinds)]
    try:
        while True:
            started = time.monotonic()
            for target, monitor_id, result in zip(targets, ids, pool.map(engine.check, ids)):
                print(f"{time.strftime('%H:%M:%S')}  {target:28} {result.status.name:4} {result.latency_ms:8.1f} ms"
                      f"  {engine.uptime_90d(monitor_id):6.2f}% up over 90 days", flush=True)
            time.sleep(max(0.0, started + interval - time.monotonic()))
    except KeyboardInterrupt:
        pass  # leaving the with blocks saves the state

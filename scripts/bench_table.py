#!/usr/bin/env python3
"""Reads the benchmark programs' JSON output and prints one Markdown table:
each engine figure beside its baseline from the same run, the ratio, the
goal and whether it is met. Missing or failed benchmarks show as "n/a"."""
import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    runs = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") == "aggregate":
                    continue
                name = b["name"]
                threads = int(b.get("threads", 1))
                base = re.sub(r"/(real_time|threads:\d+|iterations:\d+)", "", name)
                runs[(base, threads)] = b
    return runs


def ok(b):
    return b is not None and not b.get("error_occurred", False)


def ns(b):
    return b["real_time"] * UNIT_NS[b.get("time_unit", "ns")] if ok(b) else None


def rate(b):
    return b.get("items_per_second") if ok(b) else None


def counter(b, key):
    return b.get(key) if ok(b) else None


def fmt_time(value):
    if value is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.3g} ns"


def fmt_rate(value):
    if value is None:
        return "n/a"
    if value >= 1e6:
        return f"{value / 1e6:.3g}M/s"
    if value >= 1e3:
        return f"{value / 1e3:.3g}k/s"
    return f"{value:.3g}/s"


def fmt_num(value, unit=""):
    return "n/a" if value is None else f"{value:.3g}{unit}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def verdict(value, goal):
    """goal: ("<=", x) or (">=", x) or None."""
    if goal is None:
        return "—", "—"
    op, limit = goal
    text = f"{op.replace('<=', '≤').replace('>=', '≥')} {limit:g}x"
    if value is None:
        return text, "n/a"
    met = value <= limit if op == "<=" else value >= limit
    return text, "yes" if met else "NO"


def main(paths):
    runs = load(paths)
    get = lambda base, threads=1: runs.get((base, threads))
    rows = []

    def row(label, engine, baseline, value, goal=None):
        goal_text, met = verdict(value, goal)
        rows.append((label, engine, baseline, "n/a" if value is None else f"{value:.2f}x", goal_text, met))

    timed = [
        ("`uptime_heartbeat_record`", "record", None),
        ("`uptime_get_percent_90d`, buckets", "percent/buckets", None),
        ("`uptime_get_percent_90d`, ring fallback (4096)", "percent/ring", None),
        ("`uptime_monitors_list_json`, 128 monitors", "view/list", ("<=", 1.2)),
        ("`uptime_get_heartbeats_json`, 4096 heartbeats", "view/heartbeats", ("<=", 1.2)),
        ("`uptime_save_state`, 128 full monitors", "save_state", ("<=", 1.1)),
        ("`uptime_engine_init`, 128 full monitors", "init", ("<=", 1.5)),
        ("`uptime_monitor_add` at 127 monitors", "add_at_127", None),
    ]
    for label, base, goal in timed:
        e, b = ns(get(base + "/engine")), ns(get(base + "/baseline"))
        row(label, fmt_time(e), fmt_time(b), ratio(e, b), goal)

    for kind in ("http", "tcp", "dns"):
        for t in (1, 4, 16):
            e, raw, floor = (get(f"check/{kind}/{role}", t) for role in ("engine", "raw", "floor"))
            name = f"{kind.upper()} check, {t} thread{'s' if t > 1 else ''}"
            row(f"{name}: checks/s vs raw probe + file write", fmt_rate(rate(e)), fmt_rate(rate(floor)),
                ratio(rate(floor), rate(e)), ("<=", 1.15))
            row(f"{name}: checks/s vs raw probe", fmt_rate(rate(e)), fmt_rate(rate(raw)), ratio(rate(raw), rate(e)))
            row(f"{name}: latency p50 / p99",
                f"{fmt_num(counter(e, 'p50_ms'))} / {fmt_num(counter(e, 'p99_ms'))} ms",
                f"{fmt_num(counter(raw, 'p50_ms'))} / {fmt_num(counter(raw, 'p99_ms'))} ms",
                ratio(counter(e, "p50_ms"), counter(raw, "p50_ms")))
            row(f"{name}: CPU per check (vs floor)", fmt_num(counter(e, "cpu_us_per_check"), " µs"),
                fmt_num(counter(floor, "cpu_us_per_check"), " µs"),
                ratio(counter(e, "cpu_us_per_check"), counter(floor, "cpu_us_per_check")))
    for t in (1, 4, 16):
        c = get("check/none/engine", t)
        row(f"type-99 check (no probe, the ceiling), {t} thread{'s' if t > 1 else ''}: checks/s, CPU",
            f"{fmt_rate(rate(c))}, {fmt_num(counter(c, 'cpu_us_per_check'), ' µs')}", "—", None)
    http16, ceiling16 = rate(get("check/http/engine", 16)), rate(get("check/none/engine", 16))
    row("HTTP checks/s at 16 threads vs the ceiling", fmt_rate(http16), fmt_rate(ceiling16),
        ratio(http16, ceiling16), (">=", 0.8))

    one = ns(get("growth/check/monitors:1"))
    for n in (32, 128):
        e = ns(get(f"growth/check/monitors:{n}"))
        row(f"check cost, {n} monitors vs 1", fmt_time(e), fmt_time(one), ratio(e, one), ("<=", 1.15))
    points = [(n, ns(get(f"growth/add/monitors:{n}"))) for n in (1, 16, 32, 64, 96, 128)]
    points = [(n, v) for n, v in points if v is not None]
    if len(points) >= 2:
        mean_n = sum(n for n, _ in points) / len(points)
        mean_v = sum(v for _, v in points) / len(points)
        sxx = sum((n - mean_n) ** 2 for n, _ in points)
        slope = sum((n - mean_n) * (v - mean_v) for n, v in points) / sxx
        intercept = mean_v - slope * mean_n
        row("add cost, 1..128 monitors: slope per monitor (fixed part)", f"{fmt_time(slope)} ({fmt_time(intercept)})",
            f"1: {fmt_time(points[0][1])}, {points[-1][0]}: {fmt_time(points[-1][1])}", None)
    else:
        row("add cost, 1..128 monitors: slope per monitor", "n/a", "n/a", None)
    for n in (1, 32, 128):
        m = get(f"memory/monitors/{n}")
        rss, table = counter(m, "rss_kib"), counter(m, "fixed_kib")
        row(f"resident memory, {n} full monitor{'s' if n > 1 else ''} (vs fixed table + libcurl)",
            fmt_num(rss and rss / 1024, " MiB"), fmt_num(table and table / 1024, " MiB"), ratio(rss, table),
            ("<=", 1.1) if n == 128 else None)
    checks = [b for (base, _), b in runs.items() if base.startswith("memory/checks/")]
    c = checks[0] if checks else None
    growth = counter(c, "rss_growth_kib")
    count = c["name"].split("/")[2] if c else "?"
    rows.append((f"resident memory growth over {count} checks", fmt_num(growth, " KiB"), "0 KiB", "—",
                 "≤ 64 KiB", "n/a" if growth is None else ("yes" if growth <= 64 else "NO")))

    header = ("benchmark", "engine", "baseline", "ratio", "goal", "met?")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])

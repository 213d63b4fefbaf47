#!/usr/bin/env python3
"""Reads a results directory of scripts/bench.sh and prints Markdown: the
notes of the run, the table of the rows that matter (each engine figure
beside its baselines from the same run, the ratio, the goal and whether it is
met), and a second table of the other engine paths. Draws checks/s against
threads as checks.svg in the same directory. Missing or failed benchmarks
show as "n/a".

Usage: bench_table.py RESULTS_DIR"""
import json
import os
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
THREADS = (1, 4, 16)


def load(directory, name):
    runs = {}
    path = os.path.join(directory, name + ".json")
    if not os.path.exists(path):
        return runs
    with open(path, encoding="utf-8") as f:
        benchmarks = json.load(f)["benchmarks"]
    # With repetitions, the median of each benchmark stands for it.
    medians = {b["run_name"] for b in benchmarks if b.get("aggregate_name") == "median"}
    for b in benchmarks:
        repeated = b.get("run_name") in medians
        if (b.get("run_type") == "aggregate") != repeated or (repeated and b.get("aggregate_name") != "median"):
            continue
        threads = int(b.get("threads", 1))
        base = re.sub(r"/(real_time|threads:\d+|iterations:\d+)", "", b["run_name"] if repeated else b["name"])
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


def fmt_scaled(value, units, suffix=""):
    """value with the largest of the (name, scale) units it reaches."""
    if value is None:
        return "n/a"
    for unit, scale in units:
        if value >= scale:
            return f"{value / scale:.3g}{unit}{suffix}"
    return f"{value:.3g}{units[-1][0]}{suffix}"


def fmt_rate(value):
    return fmt_scaled(value, (("M", 1e6), ("k", 1e3), ("", 1)), "/s")


def fmt_bytes(value, suffix=""):
    return fmt_scaled(value, ((" GB", 1e9), (" MB", 1e6), (" KB", 1e3), (" B", 1)), suffix)


def fmt_num(value, unit=""):
    if value is None:
        return "n/a"
    return f"{value:,.0f}{unit}" if abs(value) >= 1000 else f"{value:.3g}{unit}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def verdict(value, op, limit):
    if value is None:
        return "n/a"
    met = {"<": value < limit, "<=": value <= limit, ">=": value >= limit}[op]
    return "yes" if met else "NO"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, label, engine, baseline="—", ratio_value=None, goal=None, goal_value=None):
        """goal: (op, limit, text), judged on goal_value (the ratio unless given)."""
        judged = ratio_value if goal_value is None else goal_value
        goal_text, met = "—", "—"
        if goal is not None:
            op, limit, goal_text = goal
            met = verdict(judged, op, limit)
        if ratio_value is None:
            shown = "—"
        else:
            shown = f"{ratio_value:.2f}x" if ratio_value >= 0.1 else f"{ratio_value:.2g}x"
        self.rows.append((label, engine, baseline, shown, goal_text, met))

    def print(self):
        header = ("benchmark", "engine", "baseline", "ratio", "goal", "met?")
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for r in self.rows:
            print("| " + " | ".join(r) + " |")


def plural(t):
    return f"{t} thread{'s' if t > 1 else ''}"


def main_table(disk, checks, tmp_checks, deploy):
    t = Table()
    get = lambda base, threads=1: checks.get((base, threads))

    for regime, text in (("written_back_together", "written back together"),
                         ("synced_each_round", "synced after every round")):
        e = counter(disk.get((f"disk/engine/{regime}", 1)), "device_bytes_per_check")
        w = counter(disk.get((f"disk/whole/{regime}", 1)), "device_bytes_per_check")
        t.add(f"device bytes per check, 128 monitors, {text}", fmt_bytes(e), f"whole file: {fmt_bytes(w)}",
              ratio(e, w))
        if regime == "written_back_together":
            e = counter(disk.get(("disk/engine/synced_every_30_rounds", 1)), "device_bytes_per_check")
            t.add("device bytes per check, 128 monitors, synced every 30 rounds", fmt_bytes(e))
    if deploy:
        per_check = deploy.get("device_bytes_per_check")
        t.add("device bytes per check, `uptimectl run`, 128 TCP monitors × 1 s", fmt_bytes(per_check),
              "57.3 KB before", ratio(per_check, 57300), ("<=", 1000, "≤ 1 KB"), per_check)
        per_day = deploy.get("device_bytes_per_day")
        t.add("device bytes per day, the same", fmt_bytes(per_day), "646 GB before", ratio(per_day, 646e9),
              ("<=", 11e9, "≤ 11 GB"), per_day)

    for threads in THREADS:
        e, w = rate(get("check/none/engine", threads)), rate(get("check/none/whole", threads))
        goal = (">=", 8, "≥ 8x") if threads == 4 else None
        t.add(f"type-99 checks/s, {plural(threads)} (engine / whole-file writer)", fmt_rate(e),
              f"whole file: {fmt_rate(w)}", ratio(e, w), goal)
    for kind in ("tcp", "http"):
        for threads in THREADS:
            e, raw, bb = (rate(get(f"check/{kind}/{role}", threads)) for role in ("engine", "raw", "blackbox"))
            goal = (">=", 5, "≥ 5x") if kind == "http" and threads == 16 else None
            t.add(f"{kind.upper()} checks/s, {plural(threads)} (engine / blackbox_exporter)", fmt_rate(e),
                  f"raw {fmt_rate(raw)}, blackbox {fmt_rate(bb)}", ratio(e, bb), goal)
    # The HTTP check that reads the body: an expected code and a pattern.
    for threads in THREADS:
        e, bb = (get(f"check/http_regex/{role}", threads) for role in ("engine", "blackbox"))
        goal = (">=", 5, "≥ 5x") if threads == 16 else None
        t.add(f"HTTP checks/s with status and body pattern, {plural(threads)} (engine / blackbox_exporter)",
              fmt_rate(rate(e)), f"blackbox {fmt_rate(rate(bb))}", ratio(rate(e), rate(bb)), goal)
    for threads in THREADS:
        e, bb = (counter(get(f"check/http_regex/{role}", threads), "cpu_us_per_check") for role in ("engine", "blackbox"))
        t.add(f"the same: CPU per check, {plural(threads)} (engine / blackbox_exporter)", fmt_num(e, " µs"),
              f"blackbox {fmt_num(bb, ' µs')}", ratio(e, bb), ("<", 1, "< 1x") if threads == 16 else None)
    # The HTTPS check, which reads the certificate's expiry on its own
    # connection: throughput, CPU and TLS connections per check of each.
    for threads in THREADS:
        e, bb = (get(f"check/https/{role}", threads) for role in ("engine", "blackbox"))
        t.add(f"HTTPS checks/s, {plural(threads)} (engine / blackbox_exporter)", fmt_rate(rate(e)),
              f"blackbox {fmt_rate(rate(bb))}", ratio(rate(e), rate(bb)), None)
    for threads in THREADS:
        e, bb = (counter(get(f"check/https/{role}", threads), "cpu_us_per_check") for role in ("engine", "blackbox"))
        t.add(f"the same: CPU per check, {plural(threads)} (engine / blackbox_exporter)", fmt_num(e, " µs"),
              f"blackbox {fmt_num(bb, ' µs')}", ratio(e, bb), ("<", 1, "< 1x") if threads == 16 else None)
    e = counter(get("check/https/engine", 16), "tls_connections_per_check")
    bb = counter(get("check/https/blackbox", 16), "tls_connections_per_check")
    t.add("the same: TLS connections per check, 16 threads (engine / blackbox_exporter)", fmt_num(e),
          f"blackbox {fmt_num(bb)}", ratio(e, bb), ("<=", 1, "≤ 1 per check"), goal_value=e)
    # The same check verified against the system's authorities, which do not
    # know the target's certificate (down): the cost of the system's store.
    for threads in (1, 16):
        e = counter(get("check/https_system/engine", threads), "cpu_us_per_check")
        ca = counter(get("check/https/engine", threads), "cpu_us_per_check")
        t.add(f"HTTPS CPU per check against the system's authorities, {plural(threads)} (engine / with a CA file)",
              fmt_num(e, " µs"), f"CA file: {fmt_num(ca, ' µs')}", ratio(e, ca))
    for kind in ("tcp", "http"):
        for threads in THREADS:
            paired = get(f"check/{kind}/paired", threads)
            e, raw = counter(paired, "engine_cpu_us_per_check"), counter(paired, "raw_cpu_us_per_check")
            bb = counter(get(f"check/{kind}/blackbox", threads), "cpu_us_per_check")
            goal = (("<=", 1.5, "≤ 1.5x") if kind == "tcp" else None)
            t.add(f"{kind.upper()} CPU per check, {plural(threads)} (engine / raw probe, in turn)",
                  fmt_num(e, " µs"), f"raw {fmt_num(raw, ' µs')}, blackbox {fmt_num(bb, ' µs')}", ratio(e, raw),
                  goal)
    tmp = lambda base, threads: rate(tmp_checks.get((base, threads)))
    for threads in THREADS:
        e, w = tmp("check/none/engine", threads), tmp("check/none/whole", threads)
        t.add(f"on $TMPDIR: type-99 checks/s, {plural(threads)} (engine / whole-file writer)", fmt_rate(e),
              f"whole file: {fmt_rate(w)}", ratio(e, w))
    e = tmp("check/tcp/engine", 4)
    t.add("on $TMPDIR: TCP checks/s, 4 threads", fmt_rate(e), f"journaled disk: {fmt_rate(rate(get('check/tcp/engine', 4)))}")

    if deploy:
        cpu, floor_cpu = deploy.get("cpu_percent"), deploy.get("floor_cpu_percent")
        t.add("`uptimectl run`, 128 TCP monitors × 1 s: CPU of one core", fmt_num(cpu, " %"),
              f"floor: {fmt_num(floor_cpu, ' %')}", ratio(cpu, floor_cpu), ("<=", 2.0, "≤ 2x floor"))
        t.add("the same: resident set", fmt_num((deploy.get("rss_kib") or 0) / 1024, " MiB"), "—")
        t.add("the same: device bytes per second", fmt_bytes(deploy.get("device_bytes_per_s"), "/s"), "—")
        p50, p99 = deploy.get("deviation_p50_ms"), deploy.get("deviation_p99_ms")
        fp50, fp99 = deploy.get("floor_deviation_p50_ms"), deploy.get("floor_deviation_p99_ms")
        t.add("the same: deviation of check times from the interval, p50 / p99",
              f"{fmt_num(p50, ' ms')} / {fmt_num(p99, ' ms')}", f"floor: {fmt_num(fp50, ' ms')} / {fmt_num(fp99, ' ms')}",
              ratio(p99, fp99), ("<=", 1.0, "p99 ≤ 2x floor + 0.1 ms"),
              ratio(p99, 2 * fp99 + 0.1) if fp99 is not None else None)
        switches, floor_switches = deploy.get("context_switches_per_check"), deploy.get("floor_context_switches_per_check")
        t.add("the same: context switches per check", fmt_num(switches), f"floor: {fmt_num(floor_switches)}",
              ratio(switches, floor_switches), ("<=", 3, "≤ 3"), switches)
        drift, floor_drift = deploy.get("drift_mean_us"), deploy.get("floor_drift_mean_us")
        t.add("the same: mean drift of the interval", fmt_num(drift, " µs"), f"floor: {fmt_num(floor_drift, ' µs')}",
              None, ("<=", 10, "0 (within 10 µs)"), abs(drift) if drift is not None else None)
        rounds = deploy.get("rounds") or [deploy]
        loads = [r[k][0] for r in rounds for k in ("load_average_begin", "load_average_end") if r.get(k)]
        if loads:
            t.add(f"the same: machine load, 1-minute load average over the {len(rounds)} round(s)",
                  f"{min(loads):.3g} to {max(loads):.3g} on {os.cpu_count()} cores", "—")
        wait = deploy.get("run_queue_wait_us_per_wakeup")
        t.add("the same: wait for a CPU per wake-up of its threads (machine load)", fmt_num(wait, " µs"), "—")
    return t


def other_table(paths, growth, hostile):
    t = Table()
    get = lambda runs, base, threads=1: runs.get((base, threads))
    timed = [
        ("`uptime_heartbeat_record`", "record"),
        ("`uptime_get_percent_90d`, buckets", "percent/buckets"),
        ("`uptime_get_percent_90d`, ring fallback (4096)", "percent/ring"),
        ("`uptime_monitors_list_json`, 128 monitors", "view/list"),
        ("`uptime_get_heartbeats_json`, 4096 heartbeats", "view/heartbeats"),
        ("`uptime_save_state`, 128 full monitors", "save_state"),
        ("`uptime_engine_init`, 128 full monitors", "init"),
        ("`uptime_monitor_add` at 127 monitors", "add_at_127"),
    ]
    for label, base in timed:
        e, b = ns(get(paths, base + "/engine")), ns(get(paths, base + "/baseline"))
        t.add(label, fmt_time(e), fmt_time(b), ratio(e, b))
    one = ns(get(growth, "growth/check/monitors:1"))
    for n in (32, 128):
        e = ns(get(growth, f"growth/check/monitors:{n}"))
        t.add(f"check cost, {n} monitors vs 1", fmt_time(e), fmt_time(one), ratio(e, one), ("<=", 1.15, "≤ 1.15x"))
    for n in (1, 128):
        m = get(growth, f"memory/monitors/{n}")
        rss, table = counter(m, "rss_kib"), counter(m, "fixed_kib")
        t.add(f"resident memory, {n} full monitor{'s' if n > 1 else ''} (vs fixed table + libcurl)",
              fmt_num(rss and rss / 1024, " MiB"), fmt_num(table and table / 1024, " MiB"), ratio(rss, table))
    checks = [b for (base, _), b in growth.items() if base.startswith("memory/checks/")]
    c = checks[0] if checks else None
    g = counter(c, "rss_growth_kib")
    t.add(f"resident memory growth over {c['name'].split('/')[2] if c else '?'} checks", fmt_num(g, " KiB"),
          "0 KiB", None, ("<=", 64, "≤ 64 KiB"), g)
    # Hostile bodies, read to max_body: the peak resident set's rise over the
    # run and the time per check, beside a two-byte body.
    plain = {t_: get(hostile, "hostile/plain_body", t_) for t_ in (1, 16)}
    for (base, threads), b in sorted(hostile.items()):
        if base == "hostile/plain_body":
            continue
        rise, p50 = counter(b, "peak_rss_rise_kib"), counter(b, "p50_ms")
        base_rise = counter(plain.get(threads), "peak_rss_rise_kib")
        t.add(f"body check, {base.split('/', 1)[1]}, {plural(threads)}: peak resident rise, p50 time per check",
              f"{fmt_num(rise, ' KiB')}, {fmt_num(p50, ' ms')}",
              f"two-byte body: {fmt_num(base_rise, ' KiB')}, {fmt_num(counter(plain.get(threads), 'p50_ms'), ' ms')}")
    return t


def chart(checks, path):
    """checks/s against threads, both axes logarithmic, one line per kind
    and role; the exporter's lines dashed, the whole-file writer dotted."""
    import math
    series = [
        ("type 99, engine", "check/none/engine", "#1f77b4", ""),
        ("type 99, whole-file writer", "check/none/whole", "#1f77b4", "2,3"),
        ("TCP, engine", "check/tcp/engine", "#2ca02c", ""),
        ("TCP, raw connect", "check/tcp/raw", "#2ca02c", "8,3,2,3"),
        ("TCP, blackbox_exporter", "check/tcp/blackbox", "#2ca02c", "6,4"),
        ("HTTP, engine", "check/http/engine", "#d62728", ""),
        ("HTTP, raw libcurl GET", "check/http/raw", "#d62728", "8,3,2,3"),
        ("HTTP, blackbox_exporter", "check/http/blackbox", "#d62728", "6,4"),
    ]
    points = {label: [(t, rate(checks.get((base, t)))) for t in THREADS] for label, base, _, _ in series}
    values = [v for pts in points.values() for _, v in pts if v]
    if not values:
        return
    width, height, left, right, top, bottom = 760, 420, 70, 230, 30, 50
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))
    x = lambda t: left + (width - left - right) * math.log(t) / math.log(THREADS[-1])
    y = lambda v: top + (height - top - bottom) * (1 - (math.log10(v) - math.log10(low)) /
                                                   (math.log10(high) - math.log10(low)))
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="18" font-size="14">checks/s against threads (log scales)</text>']
    decade = low
    while decade <= high:
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{y(decade):.1f}" y2="{y(decade):.1f}" '
                   f'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y(decade) + 4:.1f}" text-anchor="end">{fmt_rate(decade)}</text>')
        decade *= 10
    for t in THREADS:
        out.append(f'<line x1="{x(t):.1f}" x2="{x(t):.1f}" y1="{top}" y2="{height - bottom}" stroke="#ddd"/>')
        out.append(f'<text x="{x(t):.1f}" y="{height - bottom + 16}" text-anchor="middle">{t}</text>')
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 12}" text-anchor="middle">threads</text>')
    for i, (label, _, colour, dash) in enumerate(series):
        pts = [(t, v) for t, v in points[label] if v]
        dash_attr = f' stroke-dasharray="{dash}"' if dash else ""
        if len(pts) > 1:
            line = " ".join(f"{x(t):.1f},{y(v):.1f}" for t, v in pts)
            out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"{dash_attr}/>')
        for t, v in pts:
            out.append(f'<circle cx="{x(t):.1f}" cy="{y(v):.1f}" r="3" fill="{colour}"/>')
        ly = top + 10 + 20 * i
        out.append(f'<line x1="{width - right + 15}" x2="{width - right + 45}" y1="{ly}" y2="{ly}" '
                   f'stroke="{colour}" stroke-width="2"{dash_attr}/>')
        out.append(f'<text x="{width - right + 52}" y="{ly + 4}">{label}</text>')
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def main(directory):
    disk, checks = load(directory, "disk"), load(directory, "checks")
    tmp_checks, paths, growth = load(directory, "checks_tmpdir"), load(directory, "paths"), load(directory, "growth")
    hostile = load(directory, "hostile")
    deploy = None
    deploy_path = os.path.join(directory, "deploy.json")
    if os.path.exists(deploy_path) and os.path.getsize(deploy_path) > 0:
        with open(deploy_path, encoding="utf-8") as f:
            deploy = json.load(f)
    notes_path = os.path.join(directory, "notes.txt")
    if os.path.exists(notes_path):
        with open(notes_path, encoding="utf-8") as f:
            for line in f:
                print("- " + line.strip())
        print()
    main_table(disk, checks, tmp_checks, deploy).print()
    print()
    print("Other engine paths (storage on the same disk):")
    print()
    other_table(paths, growth, hostile).print()
    chart(checks, os.path.join(directory, "checks.svg"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1])

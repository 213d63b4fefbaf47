#!/usr/bin/env python3
"""The by-hand reliability runs of uptimectl that scripts/torture.sh drives:

  kill  ROUNDS WORKERS   SIGKILL `uptimectl run` at random moments (during
                         checks, saves and the orderly stop) in WORKERS storage
                         directories at once, ROUNDS kills in all, 24 monitors
                         at 1 s each; after every kill the directory must load
                         whole, with nothing set aside, and hold every
                         heartbeat that run printed.
  reload-kill ROUNDS WORKERS
                         the same with `uptimectl run --config FILE` and 32
                         monitors, where most rounds change the interval of 8
                         of them in FILE and send SIGHUP (so that the reload,
                         or the next start, edits them in place) before the
                         kill: every monitor of FILE must stay, under the id
                         it was first given, with all the heartbeats that runs
                         printed for it.
  soak  SECONDS          `uptimectl serve` with 128 monitors at 1 s and a client
                         polling the page, the views and the metrics; RSS and
                         open descriptors must stay flat (first tenth of the
                         run against the last) and every monitor be checked on
                         schedule.

Every target is on loopback and started here. Prints one summary line per
run and exits 1 when a check fails."""

import datetime
import http.server
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from testkit import clean_env  # noqa: E402

BINARY = os.environ.get("UPTIMECTL", "build/tools/uptimectl/uptimectl")


def cli(directory, *args):
    proc = subprocess.run([BINARY, "--dir", directory, *args], capture_output=True, text=True, env=clean_env(),
                          timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


class _Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a check cut short by a kill resets its connection: expected here


class Targets:
    """An HTTP server answering 200, a TCP listener that accepts and closes,
    and a port held bound without listening (refused: down)."""

    def __init__(self):
        self.http = _QuietServer(("127.0.0.1", 0), _Ok)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        threading.Thread(target=self._accept, daemon=True).start()
        self.closed = socket.socket()
        self.closed.bind(("127.0.0.1", 0))

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
                conn.close()
            except OSError:
                return

    def monitor(self, i):
        """(type, target) of the i-th monitor of a mix."""
        kind = i % 4
        if kind == 0:
            return "HTTP", f"http://127.0.0.1:{self.http.server_address[1]}/"
        if kind == 1:
            return "TCP_PORT", f"127.0.0.1:{self.listener.getsockname()[1]}"
        if kind == 2:
            return "DNS", "localhost"
        return "TCP_PORT", f"127.0.0.1:{self.closed.getsockname()[1]}"


def add_monitors(directory, targets, count):
    for i in range(count):
        kind, target = targets.monitor(i)
        code, out, err = cli(directory, "add", f"m{i:03d}", kind, target, "--interval", "1")
        if code != 0:
            raise SystemExit(f"add failed: {err}")


def parse_result(line):
    """(Unix time, monitor name) of a whole result line of run or serve
    ("2026-12-24T04:37:07+00:00  m009  UP  0.4 ms"), or None for anything
    else, such as a line a kill cut short."""
    fields = [x.strip() for x in line.rstrip("\n").split("  ") if x.strip()]
    if not line.endswith("\n") or len(fields) < 3:
        return None
    try:
        return datetime.datetime.fromisoformat(fields[0]).timestamp(), fields[1]
    except ValueError:
        return None


def printed_results(path):
    """Names of the monitors whose results a run printed, one per line."""
    with open(path, errors="replace") as f:
        return [r[1] for r in map(parse_result, f) if r]


def history_counts(directory):
    """{name: heartbeats held} through the engine, or an error text."""
    held = names_held(directory, unique=False)
    return held if isinstance(held, str) else {name: count for name, (_, count) in held.items()}


def run_workers(rounds, workers, work):
    """Shares `rounds` among `workers` threads, each running work(w, its
    rounds, results); the results they appended and the seconds it took."""
    results = []
    per = [rounds // workers + (1 if w < rounds % workers else 0) for w in range(workers)]
    threads = [threading.Thread(target=work, args=(w, n, results)) for w, n in enumerate(per)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, time.monotonic() - started


def load_problem(after, monitors, directory, printed, what):
    """Why a directory after a kill is wrong before its histories are
    counted, or None: it did not load, lost or gained monitors, set a file
    aside, or results were printed for a name no monitor has (the result
    lines are not read right, and the counts would pass without checking)."""
    if isinstance(after, str):
        return after
    if len(after) != monitors:
        return f"{len(after)} {what} loaded, not {monitors}"
    if aside := set_aside(directory):
        return f"set aside: {aside}"
    if unknown := set(printed) - set(after):
        return f"printed results of unknown monitors: {sorted(unknown)[:5]}"
    return None


def set_aside(directory):
    return [os.path.join(root, n) for root, _, files in os.walk(directory) for n in files if ".unreadable." in n]


def kill_worker(directory, rounds, monitors, results, seed):
    rng = random.Random(seed)
    before = history_counts(directory)
    for r in range(rounds):
        out_path = os.path.join(os.path.dirname(directory), f"run-{r}.out")
        with open(out_path, "w") as out:
            # Every result line, which the count below compares with the history.
            proc = subprocess.Popen([BINARY, "--dir", directory, "run", "--log", "results"], stdout=out,
                                    stderr=subprocess.DEVNULL, env=clean_env())
        time.sleep(rng.uniform(0.05, 3.0))
        moment = "check"
        if rng.random() < 0.3:
            proc.send_signal(signal.SIGTERM)  # the orderly stop: waits for checks, then saves
            time.sleep(rng.uniform(0.0, 0.3))
            moment = "stop"
        proc.kill()
        proc.wait()
        printed = printed_results(out_path)
        os.unlink(out_path)
        after = history_counts(directory)
        problem = load_problem(after, monitors, directory, printed, "monitors")
        if problem is None:
            for name, held in after.items():
                want = before.get(name, 0) + printed.count(name)
                if held < min(want, 4096):
                    problem = f"{name}: {held} heartbeats held, {want} printed in all"
                    break
        results.append((moment, len(printed), problem))
        if problem:
            return
        before = after


def monitors_file(targets, count, slow):
    """A monitors file of `count` monitors at 1 s; those in `slow` at 2 s."""
    text = ""
    for i in range(count):
        kind, target = targets.monitor(i)
        text += (f'[[monitor]]\nname = "m{i:03d}"\ntype = "{kind}"\ntarget = "{target}"\n'
                 f'interval = "{2 if i in slow else 1}s"\n\n')
    return text


def names_held(directory, unique=True):
    """{name: (id, heartbeats held)} through the engine, or an error text;
    with `unique`, two monitors of one name are an error too."""
    code, out, err = cli(directory, "list", "--json")
    if code != 0:
        return f"list failed: {err.strip()}"
    held = {}
    for m in json.loads(out):
        code, beats, err = cli(directory, "history", m["id"], "--json", "--limit", "0")
        if code != 0:
            return f"history failed: {err.strip()}"
        if unique and m["name"] in held:
            return f"two monitors named {m['name']}"
        held[m["name"]] = (m["id"], len(json.loads(beats)))
    return held


def reload_kill_worker(directory, config, targets, rounds, monitors, results, seed):
    rng = random.Random(seed)
    group = 0
    before = names_held(directory)
    for r in range(rounds):
        out_path = os.path.join(os.path.dirname(directory), f"run-{r}.out")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([BINARY, "--dir", directory, "run", "--log", "results", "--config", config],
                                    stdout=out,
                                    stderr=subprocess.STDOUT, env=clean_env())
        time.sleep(rng.uniform(0.2, 2.0))
        moment = "check"
        if rng.random() < 0.6:
            group = (group + 1) % (monitors // 8)
            slow = set(range(group * 8, group * 8 + 8))
            with open(config + ".new", "w") as f:
                f.write(monitors_file(targets, monitors, slow))
            os.replace(config + ".new", config)
            proc.send_signal(signal.SIGHUP)
            time.sleep(rng.uniform(0.0, 1.0))
            moment = "reload"
        proc.kill()
        proc.wait()
        printed = printed_results(out_path)
        after = names_held(directory)
        problem = load_problem(after, monitors, directory, printed, "monitor names")
        if problem is None:
            for name, (id_, held) in after.items():
                if name in before and before[name][0] != id_:
                    problem = f"{name}: id {before[name][0]} became {id_}"
                    break
                want = (before[name][1] if name in before else 0) + printed.count(name)
                if held < min(want, 4096):
                    problem = f"{name}: {held} heartbeats held, {want} printed in all"
                    break
        results.append((moment, len(printed), problem))
        if problem:
            return  # its log, run-N.out, stays beside the directory
        os.unlink(out_path)
        before = after


def data_dirs(directory):
    try:
        return len(os.listdir(os.path.join(directory, "data")))
    except OSError:
        return 0


def reload_kill_torture(rounds, workers):
    targets = Targets()
    base = tempfile.mkdtemp(prefix="uptime-torture-")
    monitors = 32
    jobs = []
    for w in range(workers):
        d = os.path.join(base, f"w{w}", "store")
        os.makedirs(os.path.dirname(d))
        config = os.path.join(base, f"w{w}", "monitors.toml")
        with open(config, "w") as f:
            f.write(monitors_file(targets, monitors, set()))
        code, out, err = cli(d, "apply", config)
        if code != 0:
            raise SystemExit(f"apply failed: {err}")
        jobs.append((d, config))
    results, took = run_workers(rounds, len(jobs), lambda w, n, results: reload_kill_worker(
        jobs[w][0], jobs[w][1], targets, n, monitors, results, w))
    problems = [p for _, _, p in results if p]
    reloads = sum(1 for m, _, _ in results if m == "reload")
    printed = sum(n for _, n, _ in results)
    # A kill between the save of the table and the removal leaves a directory
    # behind; the count shows how many, against the monitors.
    dirs = sum(data_dirs(d) for d, _ in jobs)
    print(f"reload-kill: {len(results)} SIGKILLs of run --config ({reloads} after a SIGHUP changing 8 "
          f"monitors) in {workers} directories of {monitors} monitors at 1-2 s, {printed} printed results, "
          f"{len(problems)} problems, {dirs} data directories for {workers * monitors} monitors, {took:.0f} s")
    for p in problems:
        print(f"reload-kill: PROBLEM {p}")
    if not problems:
        subprocess.run(["rm", "-rf", base])
    else:
        print(f"reload-kill: directories kept in {base}")
    return not problems and len(results) == rounds


def kill_torture(rounds, workers):
    targets = Targets()
    base = tempfile.mkdtemp(prefix="uptime-torture-")
    monitors = 24
    dirs = []
    for w in range(workers):
        d = os.path.join(base, f"w{w}", "store")
        os.makedirs(os.path.dirname(d))
        add_monitors(d, targets, monitors)
        dirs.append(d)
    results, took = run_workers(rounds, len(dirs), lambda w, n, results: kill_worker(
        dirs[w], n, monitors, results, w))
    problems = [p for _, _, p in results if p]
    stops = sum(1 for m, _, _ in results if m == "stop")
    printed = sum(n for _, n, _ in results)
    print(f"kill: {len(results)} SIGKILLs of run ({stops} during the orderly stop) in {workers} directories of "
          f"{monitors} monitors at 1 s, {printed} printed results, {len(problems)} problems, {took:.0f} s")
    for p in problems:
        print(f"kill: PROBLEM {p}")
    if not problems:
        subprocess.run(["rm", "-rf", base])
    else:
        print(f"kill: directories kept in {base}")
    return not problems and len(results) == rounds


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def soak(seconds):
    targets = Targets()
    base = tempfile.mkdtemp(prefix="uptime-soak-")
    directory = os.path.join(base, "store")
    monitors = 128
    add_monitors(directory, targets, monitors)
    out_path, err_path = os.path.join(base, "serve.out"), os.path.join(base, "serve.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([BINARY, "--dir", directory, "serve", "--listen", "127.0.0.1:0"], stdout=out,
                                stderr=err, env=clean_env())
    port = None
    for _ in range(200):
        with open(err_path) as f:
            text = f.read()
        if "Serving the status page on http://127.0.0.1:" in text:
            port = int(text.split("http://127.0.0.1:")[1].split("/")[0])
            break
        time.sleep(0.05)
    if port is None:
        proc.kill()
        raise SystemExit(f"serve did not start: {text}")
    base_url = f"http://127.0.0.1:{port}"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    samples, polls, poll_errors = [], 0, 0
    first_id = None
    started = time.monotonic()
    next_sample = started
    sample_every = min(10.0, seconds / 30)
    while time.monotonic() - started < seconds:
        try:
            listed = json.loads(opener.open(base_url + "/api/monitors", timeout=10).read())
            first_id = first_id or listed[0]["id"]
            for path in ("/", "/status.js", "/metrics", f"/api/monitors/{first_id}/heartbeats?limit=60"):
                opener.open(base_url + path, timeout=10).read()
            polls += 1
        except Exception:  # counted: a failed poll is a finding
            poll_errors += 1
        now = time.monotonic()
        if now >= next_sample:
            samples.append((now - started, *proc_sample(proc.pid)))
            with open(os.path.join(base, "samples.txt"), "a") as f:
                f.write("%.0f %d %d\n" % samples[-1])
            next_sample += sample_every
        time.sleep(max(0.0, 1.0 - (time.monotonic() - now)))
    elapsed = time.monotonic() - started
    final = proc_sample(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    # Said before the analysis, which reads files that may hold surprises.
    print(f"soak: polling done: {polls} client polls ({poll_errors} failed), serve exited {proc.returncode}",
          flush=True)

    samples.append((elapsed, *final))
    window = seconds / 6  # the first and the last sixth of the run: 10 minutes of an hour
    first = [s for s in samples if s[0] <= window]
    last = [s for s in samples if s[0] >= elapsed - window]
    rss_first, rss_last = max(s[1] for s in first), max(s[1] for s in last)
    # Descriptors at rest: a sample can catch a probe's socket or a poll's
    # connection in flight, so a window's peak is noise; a leak raises its floor.
    fds_first, fds_last = min(s[2] for s in first), min(s[2] for s in last)
    fds_peak = max(s[2] for s in samples)
    # Checks: each monitor's results, against the seconds it ran.
    per_monitor = {}
    torn = 0  # lines that are not whole result lines (a write to the output that failed half-way)
    with open(out_path, errors="replace") as f:
        for line in f:
            result = parse_result(line)
            if result is None:
                torn += 1
            else:
                per_monitor.setdefault(result[1], []).append(result[0])
    # Result lines carry whole seconds: a gap of 2 or 3 between two of them is
    # a check that began up to about two seconds late.
    counts = [len(v) for v in per_monitor.values()]
    gaps = []
    for secs in per_monitor.values():
        gaps += [b - a for a, b in zip(secs, secs[1:])]
    late = sum(1 for g in gaps if g > 1)
    expected = elapsed
    ok = (proc.returncode == 0 and poll_errors == 0 and len(per_monitor) == monitors
          and rss_last <= rss_first * 1.10 + 2048 and fds_last <= fds_first
          and min(counts, default=0) >= expected * 0.97 and max(gaps, default=0) <= 3)
    print(f"soak: {elapsed:.0f} s, {monitors} monitors at 1 s, {polls} client polls ({poll_errors} failed); "
          f"RSS {rss_first} kB first {window / 60:.0f} min -> {rss_last} kB last; open descriptors at rest "
          f"{fds_first} -> {fds_last} (at most {fds_peak}); checks per monitor {min(counts, default=0)}..{max(counts, default=0)} of {expected:.0f} s, "
          f"{late} of {len(gaps)} gaps between a monitor's results over 1 s, the longest {max(gaps, default=0):.0f} s; "
          f"{torn} torn output lines; serve exited {proc.returncode}: "
          f"{'ok' if ok else 'FAILED'}")
    if ok:
        subprocess.run(["rm", "-rf", base])
    else:
        print(f"soak: kept {base}")
    return ok


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "kill" and len(sys.argv) == 4:
        return 0 if kill_torture(int(sys.argv[2]), int(sys.argv[3])) else 1
    if len(sys.argv) == 4 and sys.argv[1] == "reload-kill":
        return 0 if reload_kill_torture(int(sys.argv[2]), int(sys.argv[3])) else 1
    if len(sys.argv) == 3 and sys.argv[1] == "soak":
        return 0 if soak(int(sys.argv[2])) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The deployment row of the benchmarks: `uptimectl run` with 128 TCP
monitors at a 1 s interval against local listeners for a given number of
seconds, its storage directory under $TMPDIR (scripts/bench.sh points it at
the loop-mounted disk).

Each monitor has a listening port of its own, so the times at which the
listener accepts a port's connections are that monitor's check times; their
deviation from the interval is measured there, outside the process measured.
The window starts once every monitor has been checked (start-up rewrites
every heartbeat file whole) and ends before the stop (which does so again).
In it: CPU of the uptimectl process (/proc), the time its threads waited for
a CPU once runnable (which a busy machine adds to every check's start), its
resident set at the end, and the sectors written to the storage directory's block device (/proc/diskstats)
between a syncfs at each end. Inside the window a syncfs every 30 s writes
dirty pages back the way a kernel with the default 30 s dirty expiry does
(`vm.dirty_expire_centisecs` = 3000; virtual machines often set more, which
would hold the pages and flatter the figure).

The floor runs beside it in the same window: bench/floor_loop.c (compiled
here with cc), one thread connecting to as many listeners of its own, on
127.0.0.2, on the same kind of schedule (every target once an interval, on a
fixed grid, spread over the interval). Its deviation, CPU, context switches
per check and drift are measured the same way as uptimectl's, so the
machine's load weighs on both alike; the goals compare the two.

Context switches: the voluntary and involuntary switches of all of a
process's threads (/proc/PID/task/*/status) over the window, per check.
Drift: the mean of (time between two checks of a monitor - interval).

With ROUNDS > 1 the whole run is repeated; every figure at the top is the
median over the rounds, which are listed beside it with the load average.

Usage: bench_deploy.py UPTIMECTL SECONDS [ROUNDS]; prints one JSON object."""
import ctypes
import json
import os
import shutil
import statistics
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

MONITORS = int(os.environ.get("UPTIME_BENCH_DEPLOY_MONITORS", "128"))
INTERVAL_S = 1.0
FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "floor_loop.c")
ENGINE_ADDRESS, FLOOR_ADDRESS = "127.0.0.1", "127.0.0.2"
WRITEBACK_S = 30.0

libc = ctypes.CDLL(None, use_errno=True)


def syncfs(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + path)
    finally:
        os.close(fd)


def block_device(path):
    dev = os.stat(path).st_dev
    if os.major(dev) == 0:
        return None
    try:
        return os.path.basename(os.readlink(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"))
    except OSError:
        return None


def sectors_written(device):
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            if fields[2] == device:
                return int(fields[9])
    return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_queue_wait(pid):
    """Seconds the process's threads spent runnable but waiting for a CPU,
    and the number of times they were put on one (/proc/PID/task/*/schedstat)."""
    wait, slices = 0, 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                _, waited, runs = f.read().split()
        except (OSError, ValueError):
            continue
        wait += int(waited)
        slices += int(runs)
    return wait / 1e9, slices


def context_switches(pid):
    """Voluntary and involuntary switches of all the process's threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


class Listeners:
    """One listening socket per monitor; every accepted connection is noted
    with its time (CLOCK_REALTIME) and closed at once."""

    def __init__(self, addresses, count):
        self.selector = selectors.DefaultSelector()
        self.targets = []  # (address, port), `count` per address
        self.times = [[] for _ in range(count * len(addresses))]
        for i in range(count * len(addresses)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((addresses[i // count], 0))
            s.listen(128)
            s.setblocking(False)
            self.targets.append(s.getsockname())
            self.selector.register(s, selectors.EVENT_READ, i)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.2):
                while True:
                    try:
                        conn, _ = key.fileobj.accept()
                    except BlockingIOError:
                        break
                    self.times[key.data].append(time.time())
                    conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


class SynCapture:
    """The time each connection to the listeners' ports was begun, as the
    kernel stamped the SYN on the loopback device, which it does in the
    sending thread's own call (a packet socket; needs root). Accept times in a process of ours would add its own wake-up
    delays on a busy machine; the kernel's stamp does not."""

    SO_TIMESTAMPNS = 35
    SO_RCVBUFFORCE = 33
    SOL_PACKET, PACKET_STATISTICS = 263, 6
    PACKET_HOST = 0  # a protocol's packet socket sees loopback packets once, as received

    def __init__(self, targets):
        self.index = {(socket.inet_aton(address), port): i for i, (address, port) in enumerate(targets)}
        self.times = [[] for _ in targets]
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        try:
            # Past rmem_max: the socket sees every loopback packet of the
            # machine, and a burst of others' must not push ours out.
            self.sock.setsockopt(socket.SOL_SOCKET, self.SO_RCVBUFFORCE, 64 << 20)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.capture, daemon=True)
        self.thread.start()

    def capture(self):
        while not self.stopping:
            try:
                data, ancillary, _, address = self.sock.recvmsg(128, 64)
            except socket.timeout:
                continue
            if address[2] != self.PACKET_HOST or len(data) < 14 + 20:
                continue
            ip = data[14:]  # behind the loopback device's Ethernet header
            header = (ip[0] & 0x0F) * 4
            if ip[9] != 6 or len(ip) < header + 14:
                continue
            target = (ip[16:20], int.from_bytes(ip[header + 2:header + 4], "big"))
            flags = ip[header + 13]
            if flags & 0x12 != 0x02 or target not in self.index:  # SYN without ACK
                continue
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    self.times[self.index[target]].append(sec + nsec / 1e9)

    def dropped(self):
        """Packets the socket dropped (its buffer full) since the last call:
        reading the kernel's count resets it."""
        _, drops = struct.unpack("II", self.sock.getsockopt(self.SOL_PACKET, self.PACKET_STATISTICS, 8))
        return drops

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def quantile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def timing(times, begin_wall, end_wall):
    """Checks inside the window, the deviations of the times between two
    checks of a target from the interval (ms, absolute), their signed mean
    (µs): the drift, and the gaps of more than 1.5 intervals. Those are left
    out of the first two: a stamp the capture lost (it sees all of the
    machine's loopback traffic, and drops some when others flood it) makes
    one, for the floor as much as for uptimectl, and would count as a
    second's deviation; a check truly missed shows in the number of gaps
    and of checks beside the floor's."""
    deviations, drifts, checks, gaps = [], [], 0, 0
    for per_target in times:
        inside = [t for t in per_target if begin_wall <= t <= end_wall]
        checks += len(inside)
        for a, b in zip(inside, inside[1:]):
            if b - a > 1.5 * INTERVAL_S:
                gaps += 1
                continue
            deviations.append(abs((b - a) - INTERVAL_S) * 1e3)
            drifts.append(((b - a) - INTERVAL_S) * 1e6)
    return checks, deviations, (statistics.fmean(drifts) if drifts else None), gaps


class Sample:
    """CPU, run-queue wait and context switches of a process, at one moment."""

    def __init__(self, pid):
        self.cpu = cpu_seconds(pid)
        self.wait, self.slices = run_queue_wait(pid)
        self.switches = context_switches(pid)


def compile_floor(directory):
    binary = os.path.join(directory, "floor_loop")
    subprocess.run(["cc", "-O2", "-o", binary, FLOOR_SOURCE], check=True)
    return binary


def stop_process(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_round(uptimectl, floor, seconds):
    base = os.environ.get("TMPDIR") or "/tmp"
    storage = tempfile.mkdtemp(prefix="uptime-bench-deploy-", dir=base)
    listeners = Listeners((ENGINE_ADDRESS, FLOOR_ADDRESS), MONITORS)
    engine_targets, floor_targets = listeners.targets[:MONITORS], listeners.targets[MONITORS:]
    try:
        clock = SynCapture(listeners.targets)
        clock_name = "SYN sent (kernel stamp)"
    except OSError:
        clock = listeners
        clock_name = "connection accepted (no packet socket: not root)"
    now = int(time.time())
    monitors = [{"id": str(uuid.uuid4()), "name": f"tcp-{i:03d}", "type": 1,
                 "target": f"{address}:{port}", "interval_sec": 1, "status": 2,
                 "last_latency_ms": 0.0, "last_check": 0, "created_at": now}
                for i, (address, port) in enumerate(engine_targets)]
    with open(os.path.join(storage, "monitors.json"), "w") as f:
        json.dump(monitors, f)
    device = block_device(storage)
    load_begin = os.getloadavg()

    started = time.monotonic()
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen([uptimectl, "--dir", storage, "run"], stdout=subprocess.DEVNULL, stderr=errors)
    floor_proc = subprocess.Popen([floor, str(int(INTERVAL_S * 1000))] + [f"{a}:{p}" for a, p in floor_targets])
    try:
        # The first round: every monitor checked once, its file (missing
        # until then) written whole.
        data = os.path.join(storage, "data")
        while sum(os.path.exists(os.path.join(data, m["id"], "heartbeats.dat")) for m in monitors) < MONITORS:
            if proc.poll() is not None or time.monotonic() - started > seconds / 2:
                errors.seek(0)
                raise SystemExit("uptimectl did not check every monitor: " + errors.read().decode())
            time.sleep(0.05)
        time.sleep(min(1.0, seconds / 10))
        syncfs(storage)
        begin = time.monotonic()
        begin_wall = time.time()
        sectors0 = sectors_written(device) if device else None
        engine0, floor0 = Sample(proc.pid), Sample(floor_proc.pid)
        if clock is not listeners:
            clock.dropped()  # the count starts afresh with the window
        end_at = started + seconds - 0.5
        next_writeback = begin + WRITEBACK_S
        while time.monotonic() < end_at:
            time.sleep(max(0.0, min(end_at, next_writeback) - time.monotonic()))
            if time.monotonic() >= next_writeback:
                syncfs(storage)
                next_writeback += WRITEBACK_S
        syncfs(storage)
        end = time.monotonic()
        end_wall = time.time()
        sectors1 = sectors_written(device) if device else None
        engine1, floor1 = Sample(proc.pid), Sample(floor_proc.pid)
        drops = clock.dropped() if clock is not listeners else None
        rss = status_kib(proc.pid, "VmRSS")
        hwm = status_kib(proc.pid, "VmHWM")
    finally:
        stop_process(floor_proc)
        stop_process(proc)
        listeners.stop()
        if clock is not listeners:
            clock.stop()
        shutil.rmtree(storage, ignore_errors=True)

    window = end - begin
    checks, deviations, drift, gaps = timing(clock.times[:MONITORS], begin_wall, end_wall)
    floor_checks, floor_deviations, floor_drift, floor_gaps = timing(clock.times[MONITORS:], begin_wall, end_wall)
    device_bytes = (sectors1 - sectors0) * 512 if sectors0 is not None and sectors1 is not None else None
    per_check = lambda value, count: value / count if count else None
    result = {
        "monitors": MONITORS,
        "interval_s": INTERVAL_S,
        "run_s": seconds,
        "window_s": window,
        "load_average_begin": load_begin,
        "load_average_end": os.getloadavg(),
        "checks": checks,
        "checks_per_s": checks / window,
        "cpu_percent": (engine1.cpu - engine0.cpu) / window * 100.0,
        "cpu_us_per_check": per_check((engine1.cpu - engine0.cpu) * 1e6, checks),
        "context_switches_per_check": per_check(engine1.switches - engine0.switches, checks),
        "rss_kib": rss,
        "rss_peak_kib": hwm,
        "device": device,
        "device_bytes": device_bytes,
        "device_bytes_per_s": device_bytes / window if device_bytes is not None else None,
        "device_bytes_per_day": device_bytes / window * 86400 if device_bytes is not None else None,
        "device_bytes_per_check": per_check(device_bytes, checks) if device_bytes is not None else None,
        "check_time_from": clock_name,
        "deviation_p50_ms": quantile(deviations, 0.50),
        "deviation_p99_ms": quantile(deviations, 0.99),
        "deviation_max_ms": max(deviations) if deviations else None,
        "drift_mean_us": drift,
        "gaps_over_1.5_intervals": gaps,
        "run_queue_wait_us_per_wakeup": (per_check((engine1.wait - engine0.wait) * 1e6, engine1.slices - engine0.slices)),
        "floor_checks": floor_checks,
        "floor_cpu_percent": (floor1.cpu - floor0.cpu) / window * 100.0,
        "floor_context_switches_per_check": per_check(floor1.switches - floor0.switches, floor_checks),
        "floor_deviation_p50_ms": quantile(floor_deviations, 0.50),
        "floor_deviation_p99_ms": quantile(floor_deviations, 0.99),
        "floor_deviation_max_ms": max(floor_deviations) if floor_deviations else None,
        "floor_drift_mean_us": floor_drift,
        "floor_gaps_over_1.5_intervals": floor_gaps,
        "capture_drops": drops,
        "floor_run_queue_wait_us_per_wakeup": per_check((floor1.wait - floor0.wait) * 1e6,
                                                        floor1.slices - floor0.slices),
        "exit_status": proc.returncode,
    }
    return result


def goals(r):
    """The goals against the floor of the same run: None where a figure is missing."""
    def check(*values, test):
        return None if any(v is None for v in values) else test(*values)
    return {
        "p99_within_2x_floor_plus_0.1ms": check(r["deviation_p99_ms"], r["floor_deviation_p99_ms"],
                                                test=lambda e, f: e <= 2 * f + 0.1),
        "cpu_within_2x_floor": check(r["cpu_percent"], r["floor_cpu_percent"], test=lambda e, f: e <= 2 * f),
        "context_switches_per_check_at_most_3": check(r["context_switches_per_check"], test=lambda e: e <= 3),
        # Drift 0: within what the clock's reading and the SYN stamps resolve.
        "drift_within_10us": check(r["drift_mean_us"], test=lambda e: abs(e) <= 10),
    }


def median_of(rounds):
    """Each numeric figure's median over the rounds; the rest from the first."""
    out = dict(rounds[0])
    for key, value in rounds[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [r[key] for r in rounds if r.get(key) is not None]
            out[key] = statistics.median(values) if values else None
    return out


def main(uptimectl, seconds, rounds):
    with tempfile.TemporaryDirectory(prefix="uptime-bench-floor-") as build:
        floor = compile_floor(build)
        results = [run_round(uptimectl, floor, seconds) for _ in range(rounds)]
    result = median_of(results)
    result["exit_status"] = max(r["exit_status"] for r in results)
    result["goals"] = goals(result)
    result["rounds"] = [{**r, "goals": goals(r)} for r in results]
    json.dump(result, sys.stdout, indent=1)
    print()
    if result["exit_status"] != 0:
        print("uptimectl run ended with", result["exit_status"], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 4 else 1))

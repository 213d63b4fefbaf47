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

Usage: bench_deploy.py UPTIMECTL SECONDS; prints one JSON object."""
import ctypes
import json
import os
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


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


class Listeners:
    """One listening socket per monitor; every accepted connection is noted
    with its time (CLOCK_REALTIME) and closed at once."""

    def __init__(self, count):
        self.selector = selectors.DefaultSelector()
        self.ports = []
        self.times = [[] for _ in range(count)]
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(128)
            s.setblocking(False)
            self.ports.append(s.getsockname()[1])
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
    PACKET_HOST = 0  # a protocol's packet socket sees loopback packets once, as received

    def __init__(self, ports):
        self.index = {port: i for i, port in enumerate(ports)}
        self.times = [[] for _ in ports]
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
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
            port = int.from_bytes(ip[header + 2:header + 4], "big")
            flags = ip[header + 13]
            if flags & 0x12 != 0x02 or port not in self.index:  # SYN without ACK
                continue
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    self.times[self.index[port]].append(sec + nsec / 1e9)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def quantile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main(uptimectl, seconds):
    base = os.environ.get("TMPDIR") or "/tmp"
    storage = tempfile.mkdtemp(prefix="uptime-bench-deploy-", dir=base)
    listeners = Listeners(MONITORS)
    try:
        clock = SynCapture(listeners.ports)
        clock_name = "SYN sent (kernel stamp)"
    except OSError:
        clock = listeners
        clock_name = "connection accepted (no packet socket: not root)"
    now = int(time.time())
    monitors = [{"id": str(uuid.uuid4()), "name": f"tcp-{i:03d}", "type": 1,
                 "target": f"127.0.0.1:{port}", "interval_sec": 1, "status": 2,
                 "last_latency_ms": 0.0, "last_check": 0, "created_at": now}
                for i, port in enumerate(listeners.ports)]
    with open(os.path.join(storage, "monitors.json"), "w") as f:
        json.dump(monitors, f)
    device = block_device(storage)

    started = time.monotonic()
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen([uptimectl, "--dir", storage, "run"], stdout=subprocess.DEVNULL, stderr=errors)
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
        cpu0 = cpu_seconds(proc.pid)
        wait0, slices0 = run_queue_wait(proc.pid)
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
        cpu1 = cpu_seconds(proc.pid)
        wait1, slices1 = run_queue_wait(proc.pid)
        rss = status_kib(proc.pid, "VmRSS")
        hwm = status_kib(proc.pid, "VmHWM")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        listeners.stop()
        if clock is not listeners:
            clock.stop()
        subprocess.run(["rm", "-rf", storage], check=False)

    deviations = []
    checks = 0
    for times in clock.times:
        inside = [t for t in times if begin_wall <= t <= end_wall]
        checks += len(inside)
        deviations += [abs((b - a) - INTERVAL_S) * 1e3 for a, b in zip(inside, inside[1:])]
    window = end - begin
    device_bytes = (sectors1 - sectors0) * 512 if sectors0 is not None and sectors1 is not None else None
    result = {
        "monitors": MONITORS,
        "interval_s": INTERVAL_S,
        "run_s": seconds,
        "window_s": window,
        "checks": checks,
        "checks_per_s": checks / window,
        "cpu_percent": (cpu1 - cpu0) / window * 100.0,
        "cpu_us_per_check": (cpu1 - cpu0) * 1e6 / checks if checks else None,
        "rss_kib": rss,
        "rss_peak_kib": hwm,
        "device": device,
        "device_bytes": device_bytes,
        "device_bytes_per_s": device_bytes / window if device_bytes is not None else None,
        "device_bytes_per_day": device_bytes / window * 86400 if device_bytes is not None else None,
        "device_bytes_per_check": device_bytes / checks if device_bytes is not None and checks else None,
        "check_time_from": clock_name,
        "deviation_p50_ms": quantile(deviations, 0.50),
        "deviation_p99_ms": quantile(deviations, 0.99),
        "deviation_max_ms": max(deviations) if deviations else None,
        "run_queue_wait_us_per_wakeup": (wait1 - wait0) * 1e6 / (slices1 - slices0) if slices1 > slices0 else None,
        "exit_status": proc.returncode,
    }
    json.dump(result, sys.stdout, indent=1)
    print()
    if proc.returncode != 0:
        print("uptimectl run ended with", proc.returncode, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], float(sys.argv[2])))

#!/usr/bin/env python3
"""uptimectl serve under a crowd of clients that pipeline and never read.

Starts `uptimectl serve` on a fresh directory, then opens 4,200 connections
from 70 loopback addresses (127.0.0.2 onward, 60 to an address), each with a
2 KiB receive buffer, each sending 200 pipelined `GET /status.js` requests
and never reading an answer; every connection the server closes is opened
again at once, as an attacker would. Meanwhile a normal client on 127.0.0.1
asks for / on a new connection every 20 ms. The same client first runs
alone, as the baseline. The server's CPU time over the crowded part is read
from /proc.

    python3 bench/busy_clients.py [--uptimectl PATH] [--seconds N] [--quick]

Last, serve gets SIGTERM with the crowd still open. Exits 1 when a request
failed, the p99 under the crowd is 1 s or more, or serve did not exit 0.
"""

import argparse
import http.client
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "uptimectl"))

from serve_support import SERVING, crowd_address, raise_own_file_limit, stop_with_crowd  # noqa: E402
from uptimectl_support import clean_env  # noqa: E402

PIPELINED = b"GET /status.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 200
RECEIVE_BUFFER = 2048


class BusyCrowd:
    """Connections that send their pipelined requests and never read; a
    thread of their own reopens each one the server closes (seen as a hang
    up, never by reading, so the answers stay queued)."""

    CLOSED = select.POLLRDHUP | select.POLLHUP | select.POLLERR

    def __init__(self, port, count, addresses):
        raise_own_file_limit()
        self.port = port
        self.poll = select.poll()
        self.conns = {}  # fd: [socket, address, bytes still to send]
        self.stopping = False
        self.reopened = 0
        for i in range(count):
            self._open(crowd_address(i % addresses))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, address):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.bind((address, 0))
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.conns[sock.fileno()] = [sock, address, PIPELINED]
        self.poll.register(sock, select.POLLOUT | self.CLOSED)

    def _run(self):
        while not self.stopping:
            for fd, events in self.poll.poll(100):
                conn = self.conns.get(fd)
                if conn is None:
                    continue
                sock = conn[0]
                if events & self.CLOSED:
                    self.poll.unregister(fd)
                    del self.conns[fd]
                    sock.close()
                    if not self.stopping:
                        self.reopened += 1
                        self._open(conn[1])
                    continue
                try:
                    conn[2] = conn[2][sock.send(conn[2]):]
                except BlockingIOError:
                    continue
                except OSError:
                    conn[2] = b""  # the hang up shows next
                if not conn[2]:
                    self.poll.modify(fd, self.CLOSED)

    def close(self):
        self.stopping = True
        self.thread.join()
        for sock, _, _ in self.conns.values():
            sock.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def measure(port, seconds):
    """[seconds per GET /] and the failures, by reason."""
    times, failures = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        begun = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", "/")
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                failures.append(f"status {resp.status}")
        except (OSError, http.client.HTTPException) as e:
            failures.append(type(e).__name__)
        finally:
            conn.close()
        times.append(time.monotonic() - begun)
        time.sleep(0.02)
    return times, failures


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def report(title, times, failures):
    print(f"{title}:")
    print(f"  GET /: {len(times)} requests, p50 {percentile(times, 50) * 1000:.1f} ms, "
          f"p99 {percentile(times, 99) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms, "
          f"failed {len(failures)}{' (' + ', '.join(sorted(set(failures))) + ')' if failures else ''}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--uptimectl", default=os.path.join(HERE, "..", "build", "tools", "uptimectl", "uptimectl"))
    parser.add_argument("--seconds", type=float, default=30, help="length of the measurement under the crowd")
    parser.add_argument("--clients", type=int, default=4200)
    parser.add_argument("--addresses", type=int, default=70)
    parser.add_argument("--quick", action="store_true", help="5 seconds, 1,000 clients from 20 addresses")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.clients, args.addresses = 5, 1000, 20

    with tempfile.TemporaryDirectory(prefix="uptimectl-busy-clients-") as tmp:
        store = os.path.join(tmp, "store")
        with open(os.path.join(tmp, "serve.out"), "w") as out, open(os.path.join(tmp, "serve.err"), "w+") as err:
            serve = subprocess.Popen([args.uptimectl, "--dir", store, "serve", "--listen", "127.0.0.1:0"],
                                     stdout=out, stderr=err, env=clean_env())
            try:
                deadline = time.monotonic() + 20
                while not (match := SERVING.search(open(err.name).read())) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if not match:
                    sys.exit(f"serve did not start:\n{open(err.name).read()}")
                port = int(match.group(1))

                alone, alone_failures = measure(port, min(5, args.seconds))
                report("alone", alone, alone_failures)

                opened = time.monotonic()
                crowd = BusyCrowd(port, args.clients, args.addresses)
                time.sleep(2)  # the requests go out and the answers pile up
                opening = time.monotonic() - opened
                cpu_before, wall_before = cpu_seconds(serve.pid), time.monotonic()
                crowded, crowded_failures = measure(port, args.seconds)
                cpu = (cpu_seconds(serve.pid) - cpu_before) / (time.monotonic() - wall_before)
                report(f"with {args.clients} pipelining clients from {args.addresses} addresses that never read "
                       f"(opened in {opening:.1f} s)", crowded, crowded_failures)
                print(f"  serve's CPU over the crowded part: {cpu * 100:.0f} % of one core; crowd connections "
                      f"closed by the server and reopened: {crowd.reopened}")

                stop_with_crowd(serve, crowd)
            finally:
                if serve.poll() is None:
                    serve.terminate()
                    serve.wait(timeout=30)

    if crowded_failures or percentile(crowded, 99) >= 1.0 or serve.returncode != 0:
        print("goal missed: every GET / answered, p99 under 1 s, exit 0 on SIGTERM", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

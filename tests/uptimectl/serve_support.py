"""uptimectl serve as a real process for the tests: started on a free
loopback port (--listen 127.0.0.1:0), asked over plain HTTP, stopped with
SIGTERM; and a crowd of slow or silent clients to hold its connections."""

import http.client
import json
import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

from uptimectl_support import BINARY, EVERY_RESULT, clean_env, wait_for

SERVING = re.compile(r"Serving the status page on http://(?:127\.0\.0\.1|\[::\]):(\d+)/")


def serving_port(proc, err_path, timeout=20):
    """The port a `serve --listen 127.0.0.1:0` writing its stderr to
    err_path says it serves on; None when it exits or does not say so in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(err_path) as f:
            match = SERVING.search(f.read())
        if match:
            return int(match.group(1))
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def stop_with_crowd(serve, crowd):
    """SIGTERM to serve while the crowd is still connected: prints how it
    ended and how long it took, then lets the crowd go."""
    begun = time.monotonic()
    serve.terminate()
    serve.wait(timeout=30)
    print(f"SIGTERM with the crowd open: exit {serve.returncode} after {time.monotonic() - begun:.2f} s")
    crowd.close()


def crowd_address(n):
    """The n-th loopback address from 127.0.0.2 on: never the 127.0.0.1 that
    the tests' own requests come from."""
    host = n + 2
    return f"127.{(host >> 16) & 255}.{(host >> 8) & 255}.{host & 255}"


def raise_own_file_limit():
    """The crowd needs more descriptors than the usual soft limit of 1024."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class CrowdConnection:
    def __init__(self, sock, kind, address):
        self.sock, self.kind, self.address = sock, kind, address
        self.opened = time.monotonic()
        self.closed = None  # monotonic time the server closed it


class Crowd:
    """Clients holding connections to a server open: `slow` ones send a
    request header that never ends, a byte every `gap` seconds; `silent` ones
    send nothing. They come from crowd_address(first) on, `per_address` to an
    address. A thread of its own keeps them trickling and notes when the
    server closes each; with `reconnect`, a closed one is opened again at
    once, as an attacker would."""

    HEADER_START = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

    def __init__(self, port, slow=0, silent=0, per_address=4, gap=1.0, reconnect=False, first=0):
        raise_own_file_limit()
        self.port, self.gap, self.reconnect = port, gap, reconnect
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.current = []  # the connections now in use, in the order opened
        self.ended = []    # every connection the server closed
        self.stopping = False
        for i in range(slow + silent):
            self.current.append(self._open("slow" if i < slow else "silent", crowd_address(first + i // per_address)))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, kind, address):
        sock = socket.socket()
        sock.bind((address, 0))
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.port))
        if kind == "slow":
            sock.sendall(self.HEADER_START)
        sock.setblocking(False)
        conn = CrowdConnection(sock, kind, address)
        self.selector.register(sock, selectors.EVENT_READ, conn)
        return conn

    def _ended(self, conn):
        conn.closed = time.monotonic()
        self.selector.unregister(conn.sock)
        conn.sock.close()
        with self.lock:
            self.ended.append(conn)
            if not self.reconnect:
                return
            try:
                replacement = self._open(conn.kind, conn.address)
            except OSError:
                return  # the server is going away
            self.current[self.current.index(conn)] = replacement

    def _run(self):
        next_byte = time.monotonic() + self.gap
        while not self.stopping:
            for key, _ in self.selector.select(max(0.0, min(0.1, next_byte - time.monotonic()))):
                try:
                    data = key.data.sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:  # an answer (a 4xx) may come first; the close is what counts
                    self._ended(key.data)
            if time.monotonic() >= next_byte:
                next_byte += self.gap
                with self.lock:
                    slow = [c for c in self.current if c.kind == "slow" and c.closed is None]
                for conn in slow:
                    try:
                        conn.sock.send(b"a")
                    except OSError:
                        pass  # the close shows as end of file

    def open_connections(self):
        with self.lock:
            return [c for c in self.current if c.closed is None]

    def closed_connections(self):
        with self.lock:
            return list(self.ended)

    def close(self):
        self.stopping = True
        self.thread.join()
        for conn in self.open_connections():
            conn.sock.close()
        self.selector.close()


def serve_env():
    """The environment serve runs in: clean_env()."""
    return clean_env()


class Serve:
    def __init__(self, case, *args, listen="127.0.0.1:0", env=None, preexec_fn=None):
        self.case = case
        self.out_path = os.path.join(case._tmp.name, "serve.out")
        self.err_path = os.path.join(case._tmp.name, "serve.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([BINARY, "--dir", case.dir, "serve", "--listen", listen, *EVERY_RESULT, *args],
                                         stdout=out, stderr=err, env={**serve_env(), **(env or {})},
                                         preexec_fn=preexec_fn)
        case.addCleanup(self._kill)
        found = wait_for(lambda: SERVING.search(self.stderr()) or self.proc.poll() is not None, timeout=20)
        match = SERVING.search(self.stderr())
        case.assertTrue(found and match, f"serve did not start:\n{self.stderr()}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def request(self, method, path, body=None, timeout=15):
        """(status, headers with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, headers, body = self.request("GET", path)
        self.case.assertEqual(status, 200, body)
        self.case.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)

    def wait_checked(self, count, timeout=20):
        """Waits until `count` monitors have a result."""
        self.case.assertTrue(
            wait_for(lambda: sum(m["last_check"] > 0 for m in self.get_json("/api/monitors")) >= count,
                     timeout=timeout, step=0.1),
            self.get_json("/api/monitors"))

    def stop(self, timeout=20):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=timeout)
        self.case.assertEqual(self.proc.returncode, 0, f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        elif self.proc.returncode != 0:
            # Ended by itself (a crash, a sanitizer report): show why.
            sys.stderr.write(f"uptimectl serve exited {self.proc.returncode}:\n{self.stderr()}\n")

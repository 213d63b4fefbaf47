"""Shared pieces of the uptimectl end-to-end tests: running the real binary
on a fresh storage directory, and loopback servers started by the tests."""

import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from testkit import clean_env, free_port, wait_for  # noqa: E402,F401  (re-exported to the test modules)

BINARY = os.environ.get("UPTIMECTL", "uptimectl")


# run and serve print only the results that change something when their
# output is not a terminal; tests that read the result lines ask for all.
EVERY_RESULT = ("--log", "results")


def copy_for_another_user(directory):
    """Copies the binary and the engine library it loads into `directory`, for
    a test that runs it as another user: the checkout may sit under a
    directory only its owner can enter (as root's home is). Returns the
    command's path and the environment that finds the library beside it."""
    os.makedirs(directory, mode=0o755, exist_ok=True)
    os.chmod(directory, 0o755)
    binary = shutil.copy(BINARY, os.path.join(directory, "uptimectl"))
    # The loader as it resolves for root names the engine the binary links.
    loaded = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
    engine = re.search(r"^\s*(libuptime-engine\.so\S*)\s+=>\s+(\S+)", loaded, re.MULTILINE)
    if engine is None:
        raise AssertionError(f"ldd finds no engine library for {BINARY}:\n{loaded}")
    shutil.copy(engine.group(2), os.path.join(directory, engine.group(1)))
    for path in os.listdir(directory):
        os.chmod(os.path.join(directory, path), 0o755)
    return binary, clean_env(LD_LIBRARY_PATH=directory)


class CliTestCase(unittest.TestCase):
    """Each test gets its own storage directory."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="uptimectl-test-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = os.path.join(self._tmp.name, "store")

    def cli(self, *args, expect=0, env=None, cwd=None, timeout=30):
        """Runs `uptimectl --dir DIR args...`; checks the exit status unless
        expect is None."""
        proc = subprocess.run([BINARY, "--dir", self.dir, *args], capture_output=True, text=True,
                              env=env or clean_env(), cwd=cwd, timeout=timeout)
        if expect is not None:
            self.assertEqual(proc.returncode, expect,
                             f"uptimectl {' '.join(args)}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    def closed_port(self):
        """A refused loopback port, held until the test ends."""
        port = ClosedPort()
        self.addCleanup(port.close)
        return port.port

    def write(self, text, name="monitors.toml"):
        """Writes a file beside the storage directory; its path."""
        path = os.path.join(self._tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def add(self, name, type_, target, *extra):
        return self.cli("add", name, type_, target, *extra).stdout.strip()

    def monitors(self):
        return json.loads(self.cli("list", "--json").stdout)

    def edit_stored(self, monitor_id, **fields):
        """Sets fields of a monitor in the stored table, as a table from
        before the host's checks could hold them."""
        path = os.path.join(self.dir, "monitors.json")
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
        for m in table:
            if m["id"] == monitor_id:
                m.update(fields)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(table, f, indent=4)

    def heartbeats(self, monitor_id):
        return json.loads(self.cli("history", monitor_id, "--json", "--limit", "0").stdout)

    def start_run(self, *args):
        """run with a line for every result, as on a terminal."""
        return subprocess.Popen([BINARY, "--dir", self.dir, "run", *EVERY_RESULT, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env())

    def stop_run(self, proc, sig=signal.SIGTERM, timeout=15):
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, 0, f"stdout:\n{out}\nstderr:\n{err}")
        return out


# The ISO 8601 local time that starts every result line, with its UTC offset.
RESULT_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d  ")


def result_lines(output):
    """Run output as (name, status, rest) per line: fields are separated by
    two or more spaces after the time, which must be ISO 8601 with an offset."""
    rows = []
    for line in output.splitlines():
        if not RESULT_TIME.match(line):
            raise AssertionError(f"result line without an ISO 8601 time and offset: {line!r}")
        fields = [f for f in line.split("  ")[1:] if f.strip()]
        rows.append((fields[0].strip(), fields[1].strip(), [f.strip() for f in fields[2:]]))
    return rows


class _QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


class _OkHandler(_QuietHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class HttpServer:
    """An HTTP server on 127.0.0.1 answering every GET with 200."""

    def __init__(self, handler=_OkHandler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WebhookReceiver(HttpServer):
    """Collects the JSON bodies POSTed to it; answers with an empty body so
    nothing reaches the binary's standard output."""

    def __init__(self):
        events = queue.Queue()

        class Handler(_QuietHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                events.put(json.loads(self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.events = events
        super().__init__(Handler)


class Listener:
    """A TCP listener whose connections are accepted by the kernel's backlog."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.target = f"127.0.0.1:{self.port}"

    def close(self):
        self.sock.close()


class HangingServer(Listener):
    """Accepts connections and never answers them."""

    def __init__(self):
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                self.held.append(conn)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        super().close()
        for conn in self.held:
            conn.close()


class ClosedPort:
    """A loopback port held bound but not listening for as long as the object
    lives: connects to it are refused, and no other process can take it
    meanwhile and answer in its place."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()



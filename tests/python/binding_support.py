"""What the Python binding's tests share: a test case with a fresh storage
directory and an open Engine, and real loopback servers (HTTP targets, a
webhook receiver, TCP listeners) started by the tests themselves.

The binding under test is the copy pip installed into the test's virtual
environment; CTest names the engine library to load in UPTIME_ENGINE_LIBRARY.
"""

import http.server
import json
import os
import pathlib
import queue
import shutil
import socket
import tempfile
import threading
import unittest

# Probes and webhooks go to loopback only: no proxy inherited from the caller.
for _name in [n for n in os.environ if n.lower().endswith("_proxy")]:
    del os.environ[_name]
os.environ["no_proxy"] = "*"

from uptime_engine import Engine  # noqa: E402


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.status = 200
        self.barrier = None  # a threading.Barrier every GET waits on, when set
        self.posts = queue.Queue()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        status = self.server.status
        if self.server.barrier is not None:
            try:
                self.server.barrier.wait()
            except threading.BrokenBarrierError:
                status = 503
        self._answer(status)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.posts.put((self.headers.get("Content-Type"), json.loads(body)))
        self._answer(200)


class EngineCase(unittest.TestCase):
    """A test with a scratch directory of its own, `tmp_path`, in which
    `engine_dir` is a storage directory not made yet; `engine` opens an Engine
    on it that the test's cleanup closes."""

    def setUp(self):
        self.tmp_path = pathlib.Path(tempfile.mkdtemp(prefix="uptime-python-"))
        self.addCleanup(shutil.rmtree, self.tmp_path, ignore_errors=True)
        self.engine_dir = str(self.tmp_path / "store")
        self._engine = None

    @property
    def engine(self):
        if self._engine is None:
            self._engine = Engine(self.engine_dir)
            self.addCleanup(self._engine.close)
        return self._engine

    def http_target(self):
        """An HTTP server on loopback that answers GET with `.status` (200 at
        first) and queues each POST in `.posts`, stopped at cleanup."""
        server = _Server(_Handler)
        self.addCleanup(server.stop)
        return server

    webhook_receiver = http_target

    def tcp_ports(self):
        """(open, closed): a listening loopback port and one that refuses connections."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        refuser = socket.socket()  # bound but not listening: a connect gets a reset
        self.addCleanup(refuser.close)
        refuser.bind(("127.0.0.1", 0))
        return listener.getsockname()[1], refuser.getsockname()[1]

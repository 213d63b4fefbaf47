"""Fixtures of the Python binding's tests: a fresh storage directory with an
open Engine, and real loopback servers (HTTP targets, a webhook receiver, TCP
listeners) started by the tests themselves.

The binding under test is the copy pip installed into the test's virtual
environment; CTest names the engine library to load in UPTIME_ENGINE_LIBRARY.
"""

import http.server
import json
import os
import queue
import socket
import threading

import pytest

# Probes and webhooks go to loopback only: no proxy inherited from the caller.
for _name in [n for n in os.environ if n.lower().endswith("_proxy")]:
    del os.environ[_name]
os.environ["no_proxy"] = "*"

from uptime_engine import Engine  # noqa: E402


@pytest.fixture
def engine_dir(tmp_path):
    return str(tmp_path / "store")


@pytest.fixture
def engine(engine_dir):
    with Engine(engine_dir) as e:
        yield e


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


@pytest.fixture
def http_target():
    """An HTTP server on loopback that answers GET with `.status` (200 at first)."""
    server = _Server(_Handler)
    yield server
    server.stop()


webhook_receiver = http_target


@pytest.fixture
def tcp_ports():
    """(open, closed): a listening loopback port and one that refuses connections."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    refuser = socket.socket()  # bound but not listening: a connect gets a reset
    refuser.bind(("127.0.0.1", 0))
    yield listener.getsockname()[1], refuser.getsockname()[1]
    listener.close()
    refuser.close()

"""uptimectl serve against clients that misbehave: crowds of slow-header and
silent connections from other loopback addresses, pipelined requests, and
SIGTERM while such clients hold connections open; clients that pipeline and
never read, and IPv6 clients spread over the /64s of one network."""

import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import time
import unittest

from serve_support import Crowd, Serve
from uptimectl_support import BINARY, CliTestCase, HangingServer, Listener, clean_env, wait_for

# serve's own limits, as its README states them.
REQUEST_DEADLINE = 5
PER_ADDRESS = 64


def read_answers(sock, heads):
    """The answers on one connection up to its end: (status, headers, body)
    each; heads[i] tells whether the i-th request was a HEAD (no body)."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    answers = []
    for head in heads:
        header, sep, data = data.partition(b"\r\n\r\n")
        assert sep, f"incomplete answer: {header!r}"
        status_line, *lines = header.decode("latin-1").split("\r\n")
        headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines)}
        length = 0 if head else int(headers["content-length"])
        answers.append((int(status_line.split()[1]), headers, data[:length]))
        data = data[length:]
    assert data == b"", f"more than {len(heads)} answers: {data!r}"
    return answers


class ServeCrowdTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.listener = Listener()
        self.addCleanup(self.listener.close)
        self.tick = self.add("tick", "TCP_PORT", self.listener.target, "--interval", "1")
        self.serve = Serve(self)

    def crowd(self, **kwargs):
        crowd = Crowd(self.serve.port, **kwargs)
        self.addCleanup(crowd.close)
        return crowd

    def test_slow_and_silent_crowds_leave_requests_and_checks_alone(self):
        before = len(self.serve.get_json(f"/api/monitors/{self.tick}/heartbeats"))
        crowd = self.crowd(slow=200, silent=50, gap=0.5, reconnect=True)
        begun = time.monotonic()
        for _ in range(3):
            for path in ("/", "/api/monitors", "/metrics"):
                status, _, _ = self.serve.request("GET", path, timeout=5)
                self.assertEqual(status, 200, path)
        self.assertEqual(len(crowd.open_connections()), 250, "the crowd stays connected meanwhile")
        self.assertTrue(
            wait_for(lambda: len(self.serve.get_json(f"/api/monitors/{self.tick}/heartbeats")) >= before + 3,
                     timeout=10), "checks went on meanwhile")

        # The deadline is for the whole request: trickling a byte every half
        # second buys no more time than sending nothing.
        self.assertTrue(wait_for(lambda: len(crowd.closed_connections()) >= 250, timeout=REQUEST_DEADLINE + 10))
        for conn in crowd.closed_connections()[:250]:
            with self.subTest(kind=conn.kind):
                self.assertGreater(conn.closed - conn.opened, REQUEST_DEADLINE - 1)
                self.assertLess(conn.closed - conn.opened, REQUEST_DEADLINE + 3)
        self.assertLess(time.monotonic() - begun, REQUEST_DEADLINE + 10)
        self.serve.stop()

    def test_a_full_address_gives_up_its_longest_waiting_connection(self):
        crowd = self.crowd(silent=PER_ADDRESS + 6, per_address=PER_ADDRESS + 6)
        self.assertTrue(wait_for(lambda: len(crowd.closed_connections()) >= 6, timeout=3))
        time.sleep(0.3)  # no further closes come
        closed = crowd.closed_connections()
        self.assertEqual([crowd.current.index(c) for c in closed], list(range(6)), "the oldest six, in order")
        self.assertTrue(all(c.closed - c.opened < 2 for c in closed), "closed on the new ones' arrival")
        self.assertEqual(len(crowd.open_connections()), PER_ADDRESS)
        # Other addresses are not touched by that address's cap.
        self.assertEqual(self.serve.request("GET", "/api/monitors", timeout=5)[0], 200)
        self.serve.stop()

    def test_answers_not_taken_give_way_to_a_new_client(self):
        # A full address of connections that pipeline and never read: each
        # holds answers far larger than its 2 KiB receive buffer takes.
        busy = []
        for _ in range(PER_ADDRESS):
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            sock.bind(("127.0.0.2", 0))
            sock.connect(("127.0.0.1", self.serve.port))
            sock.sendall(b"GET /status.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 200)
            busy.append(sock)
        time.sleep(0.5)  # the answers pile up
        # A newcomer from the same address is answered: one that took nothing gave way.
        with socket.create_connection(("127.0.0.1", self.serve.port), timeout=10,
                                      source_address=("127.0.0.2", 0)) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(read_answers(sock, [False])[0][0], 200)
        poll = select.poll()
        for sock in busy:
            poll.register(sock, select.POLLRDHUP)
        self.assertTrue(wait_for(lambda: poll.poll(0), timeout=5), "no busy connection gave way")
        time.sleep(0.3)  # no further closes come
        self.assertEqual(len(poll.poll(0)), 1, "exactly one busy connection closed")
        self.serve.stop()

    def test_pipelined_requests_are_answered_in_order(self):
        requests = [("GET", "/status.css"), ("HEAD", "/"), ("GET", "/nope"), ("POST", "/metrics"),
                    ("GET", "/api/monitors")]
        raw = b"".join(f"{m} {p} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode()
                       for m, p in requests[:-1])
        raw += b"GET /api/monitors HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.serve.port), timeout=10) as sock:
            sock.sendall(raw)  # all at once, before any answer
            answers = read_answers(sock, [m == "HEAD" for m, _ in requests])
        self.assertEqual([a[0] for a in answers], [200, 200, 404, 405, 200])
        self.assertTrue(answers[0][1]["content-type"].startswith("text/css"))
        self.assertEqual(int(answers[1][1]["content-length"]), len(self.serve.request("GET", "/")[2]))
        self.assertEqual(answers[3][1]["allow"], "GET, HEAD")
        self.assertEqual(json.loads(answers[4][2])[0]["id"], self.tick)

        # Kept alive: three requests, one connection.
        conn = http.client.HTTPConnection("127.0.0.1", self.serve.port, timeout=5)
        self.addCleanup(conn.close)
        socks = set()
        for path in ("/", "/metrics", "/api/monitors"):
            conn.request("GET", path)
            self.assertTrue(conn.getresponse().read())
            socks.add(id(conn.sock))
        self.assertEqual(len(socks), 1)
        self.serve.stop()


class ServeFullTest(CliTestCase):
    def test_a_full_server_makes_room_from_the_address_holding_most(self):
        # 400 descriptors leave room for 200 clients (half of a limit this low
        # is kept for the engine).
        serve = Serve(self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (400, 400)))
        crowd = Crowd(serve.port, silent=200, per_address=60)  # 60 from each of three addresses, 20 from a fourth
        self.addCleanup(crowd.close)
        opened = time.monotonic()
        # A newcomer from an address that holds as many as any is turned away...
        with socket.create_connection(("127.0.0.1", serve.port), timeout=10,
                                      source_address=(crowd.current[0].address, 0)) as sock:
            self.assertEqual(sock.recv(1), b"")
        # ...and one from an address holding fewer takes the place of one of theirs.
        self.assertEqual(serve.request("GET", "/", timeout=5)[0], 200)
        self.assertLess(time.monotonic() - opened, REQUEST_DEADLINE - 1, "the crowd must not have timed out yet")
        self.assertTrue(wait_for(lambda: len(crowd.closed_connections()) >= 1, timeout=2))
        closed = crowd.closed_connections()
        self.assertEqual(len(closed), 1)
        self.assertIn(crowd.current.index(closed[0]), range(180))
        serve.stop()


# Run inside the namespace: one silent connection from each of `count` /64s of
# one /48, then a request from another /48; prints how many of the silent
# ones the server closed and the request's status.
SPREAD_CLIENT = """
import http.client, json, select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = []
for i in range(count):
    s = socket.socket(socket.AF_INET6)
    s.bind((f"2001:db8:1:{i:x}::1", 0))
    s.connect(("2001:db8:ffff::1", port))
    socks.append(s)
poll = select.poll()
for s in socks:
    poll.register(s, select.POLLRDHUP)
closed = set()
deadline = time.monotonic() + 3  # within the 5-second request deadline
while len(closed) < count - int(sys.argv[3]) and time.monotonic() < deadline:
    closed.update(fd for fd, _ in poll.poll(100))
time.sleep(0.3)  # no further closes come
closed.update(fd for fd, _ in poll.poll(0))

class Other(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.create_connection((self.host, self.port), 10, ("2001:db8:2::1", 0))

conn = Other("2001:db8:ffff::1", port, timeout=10)
conn.request("GET", "/")
print(json.dumps({"closed": len(closed), "status": conn.getresponse().status}))
"""


class ServeIPv6Test(CliTestCase):
    def test_the_per_client_cap_holds_across_the_64s_of_one_48(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a network namespace")
        ns = f"i26dos-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        spread = PER_ADDRESS + 16
        # The server, a client of another /48, and one address in each of `spread` /64s of 2001:db8:1::/48.
        addresses = ["2001:db8:ffff::1", "2001:db8:2::1"] + [f"2001:db8:1:{i:x}::1" for i in range(spread)]
        batch = "link set lo up\n" + "".join(f"addr add {a}/128 dev lo nodad\n" for a in addresses)
        subprocess.run(["ip", "-n", ns, "-batch", "-"], input=batch, text=True, check=True)
        err_path = os.path.join(self._tmp.name, "serve.err")
        with open(err_path, "w") as err:
            serve = subprocess.Popen(["ip", "netns", "exec", ns, BINARY, "--dir", self.dir, "serve",
                                      "--listen", "[2001:db8:ffff::1]:0"],
                                     stdout=subprocess.DEVNULL, stderr=err, env=clean_env())
        self.addCleanup(lambda: serve.poll() is None and (serve.kill(), serve.wait()))
        serving = re.compile(r"http://\[2001:db8:ffff::1\]:(\d+)/")

        def read_err():
            with open(err_path) as f:
                return f.read()

        self.assertTrue(wait_for(lambda: serving.search(read_err()) or serve.poll() is not None, timeout=20))
        port = serving.search(read_err()).group(1)
        proc = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", SPREAD_CLIENT, port, str(spread),
                               str(PER_ADDRESS)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {"closed": spread - PER_ADDRESS, "status": 200})
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(timeout=20), 0, read_err())


class ServeStopTest(CliTestCase):
    def test_sigterm_closes_slow_clients_at_once_and_saves(self):
        listener = Listener()
        self.addCleanup(listener.close)
        tick = self.add("tick", "TCP_PORT", listener.target, "--interval", "1")
        serve = Serve(self)
        serve.wait_checked(1)
        crowd = Crowd(serve.port, slow=40, silent=20, gap=0.2)
        self.addCleanup(crowd.close)
        # One more client mid-answer: it asked, but reads nothing.
        reader = socket.create_connection(("127.0.0.1", serve.port))
        self.addCleanup(reader.close)
        reader.sendall(b"GET /status.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 200)
        time.sleep(0.5)
        checked = self.serve_checks(serve, tick)

        begun = time.monotonic()
        serve.proc.send_signal(signal.SIGTERM)
        serve.proc.wait(timeout=10)
        took = time.monotonic() - begun
        self.assertEqual(serve.proc.returncode, 0, serve.stderr())
        self.assertLess(took, 3, "no check was under way, so the stop waits for nothing")
        self.assertTrue(wait_for(lambda: len(crowd.closed_connections()) == 60, timeout=2),
                        "every client connection was closed")
        # The final save happened: the checks of this run are on disk.
        self.assertGreaterEqual(len(self.heartbeats(tick)), checked)
        self.assertGreater(self.monitors()[0]["last_check"], 0)

    def test_sigterm_lets_clients_go_before_the_check_under_way_ends(self):
        hanging = HangingServer()  # its check takes the whole 5-second limit
        self.addCleanup(hanging.close)
        self.add("stuck", "HTTP", hanging.url, "--interval", "600")
        serve = Serve(self)
        self.assertTrue(wait_for(lambda: len(hanging.held) > 0), "the hanging target was never asked")
        crowd = Crowd(serve.port, slow=20, silent=20, gap=0.2)
        self.addCleanup(crowd.close)
        begun = time.monotonic()
        serve.proc.send_signal(signal.SIGTERM)
        self.assertTrue(wait_for(lambda: len(crowd.closed_connections()) == 40, timeout=1.5), "clients let go at once")
        self.assertIsNone(serve.proc.poll(), "the check under way is still waited for")
        with self.assertRaises(OSError):
            serve.request("GET", "/", timeout=2)  # nothing accepts any more
        serve.proc.wait(timeout=10)
        self.assertEqual(serve.proc.returncode, 0, serve.stderr())
        self.assertGreater(time.monotonic() - begun, 1)
        self.assertIn("Stopping: waiting for 1 check(s) under way", serve.stderr())
        self.assertEqual(self.monitors()[0]["status"], 0, "the check's result was saved")

    @staticmethod
    def serve_checks(serve, monitor_id):
        return len(serve.get_json(f"/api/monitors/{monitor_id}/heartbeats"))


if __name__ == "__main__":
    unittest.main()

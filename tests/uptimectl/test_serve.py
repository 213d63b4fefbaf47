"""uptimectl serve over HTTP: the engine's views unchanged, clear 4xx answers,
the page's own assets, the listen address, a stalled client, and the metrics
read by the real Prometheus parser (promtool)."""

import http.client
import ipaddress
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import time
import unittest
import uuid

from serve_support import Serve
from alert_support import ScriptedTarget
from uptimectl_support import BINARY, CliTestCase, HttpServer, Listener, clean_env, wait_for

PROJECT_CMAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")


class ServeApiTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.http = HttpServer()
        self.addCleanup(self.http.close)
        # Long intervals: one check each, so the views hold still.
        self.web = self.add("web", "HTTP", self.http.url, "--interval", "600")
        self.port = self.add("port", "TCP_PORT", f"127.0.0.1:{self.closed_port()}", "--interval", "600")
        self.serve = Serve(self)
        self.serve.wait_checked(2)

    def test_views_are_the_engines_unchanged(self):
        _, _, monitors = self.serve.request("GET", "/api/monitors")
        beats = {limit: self.serve.request("GET", f"/api/monitors/{self.web}/heartbeats{query}")[2]
                 for limit, query in (("0", ""), ("1", "?limit=1"), ("0", "?limit=0"))}
        self.serve.stop()
        # The CLI prints the same views after the save on SIGTERM.
        self.assertEqual(monitors.decode(), self.cli("list", "--json").stdout.rstrip("\n"))
        for limit in ("0", "1"):
            self.assertEqual(beats[limit].decode(),
                             self.cli("history", self.web, "--json", "--limit", limit).stdout.rstrip("\n"))
        listed = {m["name"]: m["status"] for m in self.monitors()}
        self.assertEqual(listed, {"web": 1, "port": 0})

    def test_bad_requests_get_clear_4xx(self):
        unknown = str(uuid.uuid4())
        hb = f"/api/monitors/{self.web}/heartbeats"
        cases = [
            ("GET", "/nope", 404),
            ("GET", "/api/monitors/", 404),
            ("GET", f"/api/monitors/{unknown}/heartbeats", 404),
            ("GET", f"/api/monitors/{self.web[:8]}/heartbeats", 404),  # ids are exact here
            ("GET", f"/api/monitors/{self.web}%00x/heartbeats", 404),
            ("GET", hb + "/more", 404),
            ("GET", hb + "?limit=abc", 400),
            ("GET", hb + "?limit=", 400),
            ("GET", hb + "?limit=-1", 400),
            ("GET", hb + "?limit=%2B3", 400),
            ("GET", hb + "?limit=1.5", 400),
            ("GET", hb + "?limit=2147483648", 400),
            ("GET", hb + "?limit=2147483647", 200),
            ("POST", "/", 405),
            ("PUT", "/api/monitors", 405),
            ("DELETE", hb, 405),
            ("POST", "/metrics", 405),
            ("POST", "/nope", 404),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.serve.request(method, path, body=b"{}" if method != "GET" else None)
                self.assertEqual(status, expected, body)
                if expected == 405:
                    self.assertEqual(headers["allow"], "GET, HEAD")
                if expected >= 400:
                    self.assertTrue(headers["content-type"].startswith("text/plain"))
                    self.assertTrue(body.strip(), "a 4xx answer says why")

    def test_page_and_its_assets_come_from_the_program(self):
        expected = {"/": "text/html", "/status.css": "text/css", "/status.js": "text/javascript",
                    "/metrics": "text/plain; version=0.0.4"}
        bodies = {}
        for path, content_type in expected.items():
            status, headers, body = self.serve.request("GET", path)
            self.assertEqual(status, 200)
            self.assertTrue(headers["content-type"].startswith(content_type), headers)
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            bodies[path] = body.decode()
        self.assertIn("script-src 'self'", headers["content-security-policy"])
        self.assertIn('src="/status.js"', bodies["/"])
        self.assertIn('href="/status.css"', bodies["/"])
        for path in ("/", "/status.css", "/status.js"):
            # The SVG namespace is a name the script's charts are made in, never fetched.
            text = bodies[path].replace('"http://www.w3.org/2000/svg"', "")
            self.assertNotRegex(text, r"https?://", f"{path} names no outside asset")
        status, headers, body = self.serve.request("HEAD", "/")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(headers["content-length"]), len(bodies["/"].encode()))


class ServeStalledClientTest(CliTestCase):
    def test_stalled_client_holds_up_neither_requests_nor_checks(self):
        listener = Listener()
        self.addCleanup(listener.close)
        tick = self.add("tick", "TCP_PORT", listener.target, "--interval", "1")
        serve = Serve(self)
        stalled = socket.create_connection(("127.0.0.1", serve.port))
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /api/monitors HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
        begun = time.monotonic()
        before = len(serve.get_json(f"/api/monitors/{tick}/heartbeats"))
        self.assertTrue(wait_for(lambda: len(serve.get_json(f"/api/monitors/{tick}/heartbeats")) >= before + 2,
                                 timeout=10), "checks went on meanwhile")
        # The server gives up on the stalled request after its read limit
        # (with a 4xx answer or none) and closes the connection.
        stalled.settimeout(20)
        answer = b""
        while chunk := stalled.recv(4096):
            answer += chunk
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 4"), answer)
        self.assertLess(time.monotonic() - begun, 15)
        serve.stop()


class ServeListenTest(CliTestCase):
    def test_bad_listen_addresses_are_usage_errors(self):
        for address in ("8080", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:http", ":",
                        "host.invalid:8080", "::1:8080", "[127.0.0.1]:80", "127.0.0.1:80x"):
            with self.subTest(address=address):
                proc = self.cli("serve", "--listen", address, expect=2)
                self.assertIn("--listen", proc.stderr)

    def test_localhost_listens_on_loopback_only(self):
        serve = Serve(self, listen="localhost:0")
        self.assertEqual(listening_addresses(serve.proc.pid), [(ipaddress.ip_address("127.0.0.1"), serve.port)])
        self.assertEqual(serve.request("GET", "/api/monitors")[0], 200)
        serve.stop()

    def test_a_port_alone_listens_on_every_address(self):
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        serve = Serve(self, listen=":0")
        self.assertEqual(listening_addresses(serve.proc.pid), [(ipaddress.ip_address("::"), serve.port)])
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                conn = http.client.HTTPConnection(host, serve.port, timeout=10)
                conn.request("GET", "/api/monitors")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
        serve.stop()

    def test_taken_port_fails_with_reason(self):
        listener = Listener()
        self.addCleanup(listener.close)
        proc = self.cli("serve", "--listen", listener.target, expect=1)
        self.assertIn(f"cannot listen on {listener.target}: address in use", proc.stderr)

    def test_second_serve_on_its_port_is_refused(self):
        first = Serve(self)
        other_dir = os.path.join(self._tmp.name, "other")
        proc = subprocess.run([BINARY, "--dir", other_dir, "serve", "--listen", f"127.0.0.1:{first.port}"],
                              capture_output=True, text=True, env=clean_env(), timeout=10)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(f"cannot listen on 127.0.0.1:{first.port}: address in use", proc.stderr)
        for _ in range(5):  # every request still reaches the first
            self.assertEqual(first.get_json("/api/monitors"), [])
        first.stop()

    def test_open_file_limit_is_raised_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2048:
            self.skipTest(f"the hard open-file limit is only {hard}")
        serve = Serve(self, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard)))
        with open(f"/proc/{serve.proc.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(hard), str(hard)])
        serve.stop()


def listening_addresses(pid):
    """[(address, port)] of the TCP sockets the process listens on, read from
    the kernel's tables rather than from what the process says."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if match:
            inodes.add(match.group(1))
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in list(f)[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                address, port = local.split(":")
                raw = bytes.fromhex(address)  # each 32-bit word in the machine's (little-endian) order
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append((ipaddress.ip_address(raw), int(port, 16)))
    return found


def parse_samples(text):
    """{(metric name, label text): value} of the sample lines."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        match = re.fullmatch(r"([a-z_0-9]+)(?:\{(.*)\})? (\S+)", line)
        assert match, f"not a sample line: {line!r}"
        samples[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return samples


def labels(monitor_id, name, type_name, target):
    return f'id="{monitor_id}",name="{name}",type="{type_name}",target="{target}"'


class ServeMetricsTest(CliTestCase):
    def test_metrics_pass_promtool_and_carry_the_monitors(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool not found: install the prometheus package (scripts/install-deps.sh)")
        listener = Listener()
        self.addCleanup(listener.close)
        now = int(time.time())
        up = self.add("up", "TCP_PORT", listener.target)
        down_target = f"127.0.0.1:{self.closed_port()}"
        down = self.add("down", "TCP_PORT", down_target)
        odd_name = 'a "quoted" back\\slash\nline'
        odd = self.add(odd_name, "TCP_PORT", listener.target)
        # add refuses such a target now; a table from before can hold it.
        self.edit_stored(odd, target=listener.target + '?"\\')
        # Results recorded now are not due for another interval, so these two
        # keep their status through the test; neither is up or down.
        pending = self.add("pending", "TCP_PORT", listener.target)
        other = self.add("other", "TCP_PORT", listener.target)
        unavailable = ScriptedTarget([], rest=503)
        self.addCleanup(unavailable.close)
        web = self.add("web", "HTTP", unavailable.url)
        self.cli("record", pending, "pending", "--time", str(now))
        self.cli("record", other, "7", "--time", str(now), "--latency", "3.5")
        # Old results of an earlier process do not count as this one's checks.
        for _ in range(3):
            self.cli("record", up, "down", "--time", str(now - 7200))

        serve = Serve(self)
        self.assertTrue(wait_for(lambda: checks_total(serve) == 4), serve.stdout())
        status, headers, body = serve.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        text = body.decode()

        check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                               env=clean_env(), timeout=30)
        # Exit 1 is a parse failure, 3 a naming or unit hint: both fail.
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
        self.assertEqual((check.stdout + check.stderr).strip(), "", text)
        for family, kind in (("uptime_monitor_up", "gauge"), ("uptime_monitor_latency_seconds", "gauge"),
                             ("uptime_monitor_last_check_timestamp_seconds", "gauge"),
                             ("uptime_monitor_overdue_seconds", "gauge"),
                             ("uptime_monitor_uptime_90d_ratio", "gauge"),
                             ("uptime_monitor_http_status_code", "gauge"),
                             ("uptime_monitor_checks_total", "counter"), ("uptime_checks_total", "counter"),
                             ("uptime_build_info", "gauge")):
            self.assertIn(f"# TYPE {family} {kind}\n", text)
            self.assertRegex(text, f"# HELP {family} \\S")
        self.assertNotIn("milliseconds", text)

        samples = parse_samples(text)
        target = listener.target
        lab = {
            "up": labels(up, "up", "TCP_PORT", target),
            "down": labels(down, "down", "TCP_PORT", down_target),
            "odd": labels(odd, 'a \\"quoted\\" back\\\\slash\\nline', "TCP_PORT", target + '?\\"\\\\'),
            "pending": labels(pending, "pending", "TCP_PORT", target),
            "other": labels(other, "other", "TCP_PORT", target),
            "web": labels(web, "web", "HTTP", unavailable.url),
        }
        up_values = {key: samples.get(("uptime_monitor_up", lab[key])) for key in lab}
        # The odd target's port text ("<port>?\"\\") names no port or service: down.
        self.assertEqual(up_values, {"up": 1, "down": 0, "odd": 0, "pending": None, "other": None, "web": 0})
        # The code of a result that failed on one only.
        self.assertEqual({key: samples.get(("uptime_monitor_http_status_code", lab[key])) for key in lab},
                         {"up": None, "down": None, "odd": None, "pending": None, "other": None, "web": 503})
        self.assertEqual(samples[("uptime_monitor_latency_seconds", lab["other"])], 0.0035)
        for key in lab:
            with self.subTest(monitor=key):
                last = samples[("uptime_monitor_last_check_timestamp_seconds", lab[key])]
                self.assertLessEqual(abs(last - now), 60)
                self.assertGreaterEqual(samples[("uptime_monitor_latency_seconds", lab[key])], 0)
                # Just checked, or recorded now and not due yet.
                self.assertEqual(samples[("uptime_monitor_overdue_seconds", lab[key])], 0)
                ratio = samples[("uptime_monitor_uptime_90d_ratio", lab[key])]
                self.assertTrue(0 <= ratio <= 1, ratio)
        self.assertEqual(samples[("uptime_monitor_uptime_90d_ratio", lab["down"])], 0)
        self.assertEqual(samples[("uptime_monitor_uptime_90d_ratio", lab["up"])], 0.25)
        counted = (samples[("uptime_checks_total", 'result="up"')], samples[("uptime_checks_total", 'result="down"')])
        self.assertEqual(counted, (1, 3))  # up: up; down, the odd one and web: down
        # Per monitor: this process's checks only, every result and reason
        # present from the start.
        reasons = ["ok", "http_status", "connection_refused", "connect_timeout", "timeout", "name_not_found",
                   "tls_error", "ping_no_reply", "probe_failed", "redirect_limit", "unreachable", "other", "slow",
                   "status_unexpected", "body_mismatch", "cert_expiring"]
        per_monitor = {}
        for key in lab:
            series = {(name, rest) for name, rest in samples if name == "uptime_monitor_checks_total"
                      and rest.startswith(lab[key] + ",")}
            self.assertEqual({rest[len(lab[key]) + 1:] for _, rest in series},
                             {f'result="{r}",reason="{why}"' for r in ("up", "down") for why in reasons}, key)
            per_monitor[key] = {rest[len(lab[key]) + 1:]: samples[(n, rest)] for n, rest in series
                                if samples[(n, rest)]}
        self.assertEqual(per_monitor, {
            "up": {'result="up",reason="ok"': 1}, "down": {'result="down",reason="connection_refused"': 1},
            "odd": {'result="down",reason="other"': 1}, "pending": {}, "other": {},
            "web": {'result="down",reason="http_status"': 1}})
        version = re.search(r"^project\(uptime-engine VERSION (\S+)", open(PROJECT_CMAKE).read(), re.M).group(1)
        self.assertEqual(samples[("uptime_build_info", f'version="{version}"')], 1)
        serve.stop()


class ServeLabelsTest(CliTestCase):
    def test_labels_go_on_every_series(self):
        listener = Listener()
        self.addCleanup(listener.close)
        self.add('brace } "quote"', "TCP_PORT", listener.target)
        note = 'a "q" }\\ x'
        serve = Serve(self, "--label", "location=fra1", "--label", f"note={note}")
        self.assertTrue(wait_for(lambda: checks_total(serve) == 1), serve.stdout())
        text = serve.request("GET", "/metrics")[2].decode()
        samples = [line for line in text.splitlines() if line and not line.startswith("#")]
        self.assertGreaterEqual(len(samples), 6, text)
        added = 'location="fra1",note="a \\"q\\" }\\\\ x"'
        for line in samples:
            with self.subTest(line=line):
                # After the family's own labels, or as the only ones.
                self.assertRegex(line, r'^[a-zA-Z_:][a-zA-Z0-9_:]*\{(.*",)?' + re.escape(added) + r'\} \S+$')
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                                   env=clean_env(), timeout=30)
            self.assertNotEqual(check.returncode, 1, check.stdout + check.stderr)
        serve.stop()

    def test_refuses_labels_that_would_break_the_metrics(self):
        for argument, why in (("location", "expected KEY=VALUE"),
                              ("1st=x", "the key is not a label name"),
                              ("__name__=x", "the key is not a label name"),
                              ("lo-cation=x", "the key is not a label name"),
                              ("=x", "the key is not a label name"),
                              ("name=x", "'name' is a label the metrics set themselves"),
                              ("result=x", "'result' is a label the metrics set themselves"),
                              (b"k=\xff".decode("utf-8", "surrogateescape"), "the value of 'k' is not UTF-8")):
            with self.subTest(argument=argument):
                proc = self.cli("serve", "--listen", "127.0.0.1:0", "--label", argument, expect=2)
                self.assertIn(why, proc.stderr)
        proc = self.cli("serve", "--listen", "127.0.0.1:0", "--label", "a=1", "--label", "a=2", expect=2)
        self.assertIn("'a' is given twice", proc.stderr)


class ServeNotifyTest(CliTestCase):
    """serve under a service manager's notify protocol, with the manager's
    side played by a datagram socket of the test's own."""

    def setUp(self):
        super().setUp()
        linked = subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout
        if "libsystemd" not in linked:
            self.skipTest("built without libsystemd: no readiness or watchdog notifications")
        self.path = os.path.join(self._tmp.name, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(self.path)

    def messages(self, until, timeout=10):
        """Datagrams until one equals `until` (included)."""
        got = []
        deadline = time.monotonic() + timeout
        while not got or got[-1] != until:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got.append(self.sock.recv(4096).decode())
            except socket.timeout:
                self.fail(f"no {until!r} within {timeout} s; got {got}")
        return got

    def test_ready_then_watchdog_then_stopping(self):
        listener = Listener()
        self.addCleanup(listener.close)
        self.add("one", "TCP_PORT", listener.target)
        serve = Serve(self, env={"NOTIFY_SOCKET": self.path, "WATCHDOG_USEC": "400000"})
        self.assertEqual(self.messages("WATCHDOG=1")[0],
                         f"READY=1\nSTATUS=Monitoring 1 monitors on 127.0.0.1:{serve.port}")
        # Pings keep coming at about half the period while the page answers.
        start = time.monotonic()
        for _ in range(4):
            self.messages("WATCHDOG=1", timeout=2)
        self.assertLess(time.monotonic() - start, 3)
        serve.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.messages("STOPPING=1")[-1], "STOPPING=1")
        serve.proc.wait(timeout=20)
        self.assertEqual(serve.proc.returncode, 0, serve.stderr())

    def test_no_watchdog_unless_asked(self):
        serve = Serve(self, env={"NOTIFY_SOCKET": self.path})
        self.assertTrue(self.messages(f"READY=1\nSTATUS=Monitoring 0 monitors on 127.0.0.1:{serve.port}"))
        self.sock.settimeout(1)
        with self.assertRaises(socket.timeout):
            self.sock.recv(4096)
        serve.stop()


def checks_total(serve):
    samples = parse_samples(serve.request("GET", "/metrics")[2].decode())
    return sum(v for (name, _), v in samples.items() if name == "uptime_checks_total")


if __name__ == "__main__":
    unittest.main()

"""Three locations, one target and a hub, in network namespaces this test
makes and deletes: each location runs `uptimectl serve --config` on the same
monitors file (two monitors), the target runs an HTTP server and a TCP
listener, and the hub holds the bridge between them and runs Prometheus and
Alertmanager with the shipped rules and Alertmanager config (only their
`for:` and grouping delays made short). Every assertion goes through Prometheus's query API and
Alertmanager's alerts API, read from a socket opened inside the hub.

Needs root, network namespaces, nftables, Prometheus and Alertmanager; skips
with the reason otherwise."""

import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from deploy_support import BINARY, DEPLOY, RULES, need_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "uptimectl"))
from serve_support import serve_env  # noqa: E402

# Addresses exist only on the bridge inside the hub namespace, so parallel
# runs of this test (each with namespaces of its own) never meet.
SUBNET = "10.91.19"
HUB = f"{SUBNET}.1"
TARGET = f"{SUBNET}.20"
LOCATIONS = {"fra1": f"{SUBNET}.11", "nyc1": f"{SUBNET}.12", "sgp1": f"{SUBNET}.13"}
SERVE_PORT = 9101
PROMETHEUS = f"{HUB}:9090"
ALERTMANAGER = f"{HUB}:9093"
RECEIVER_PORT = 9095
NAMES = ("web", "port")
PREFIX = "uptns-"

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def connect_in(netns, address, timeout=10):
    """A TCP connection made from inside the named namespace; the calling
    thread goes back to its own namespace at once (a socket stays in the
    namespace it was made in)."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    other = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        _setns(other)
        try:
            host, port = address.rsplit(":", 1)
            return socket.create_connection((host, int(port)), timeout=timeout)
        finally:
            _setns(own)
    finally:
        os.close(own)
        os.close(other)


def ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


def remove_orphans():
    """Deletes namespaces left by an earlier run of this test that was killed
    before its clean-up (their names carry the dead run's process id), with
    whatever that run started in them."""
    listed = ip("netns", "list", check=False).stdout
    for name, owner in re.findall(rf"^({PREFIX}(\d+)-\S+)", listed, re.M):
        try:
            os.kill(int(owner), 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        for pid in ip("netns", "pids", name, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        ip("netns", "del", name, check=False)
    # And the files of runs that are gone, named by their process id too.
    tmp = tempfile.gettempdir()
    for entry in os.listdir(tmp):
        found = re.fullmatch(r"uptimectl-locations-(\d+)-\w+", entry)
        if found and not os.path.exists(f"/proc/{found.group(1)}"):
            shutil.rmtree(os.path.join(tmp, entry), ignore_errors=True)


def die_with_parent():
    """In the child before exec: killed when the test process dies, even by
    SIGKILL (a timeout), so nothing it started outlives it."""
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(predicate, timeout, step=0.5):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# The webhook receiver Alertmanager notifies, run inside the hub: one JSON
# line per notification, with the receiver path it came to.
RECEIVER = r"""
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[3], "a") as f:
            f.write(json.dumps({"path": self.path, "body": json.loads(body)}) + "\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


class LocationsTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        need_program(self, "ip", "iproute2")
        self.nft = need_program(self, "nft", "nftables")
        self.prometheus = need_program(self, "prometheus", "prometheus")
        self.alertmanager = need_program(self, "prometheus-alertmanager", "prometheus-alertmanager")
        remove_orphans()
        self.tmp = tempfile.mkdtemp(prefix=f"uptimectl-locations-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.procs = {}
        self.namespaces = []
        # Clean-ups run last in, first out: processes end before their
        # namespaces go.
        self.addCleanup(self._delete_namespaces)
        self.addCleanup(self._stop_all)
        tag = f"{PREFIX}{os.getpid()}"
        self.hub = f"{tag}-hub"
        self.target = f"{tag}-target"
        self.loc = {name: f"{tag}-{name}" for name in LOCATIONS}
        self._network()

    # --- the simulated network ---

    def _add_namespace(self, name):
        result = ip("netns", "add", name, check=False)
        if result.returncode != 0:
            self.skipTest(f"network namespaces not available: {result.stderr.strip()}")
        self.namespaces.append(name)
        # Entering a namespace remounts / as a slave, which fails where / is
        # not a mount point (a plain chroot): the namespace exists but is no use.
        result = ip("-n", name, "link", "set", "lo", "up", check=False)
        if result.returncode != 0:
            self.skipTest(f"cannot enter a network namespace here: {result.stderr.strip()}")

    def _network(self):
        self._add_namespace(self.hub)
        ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        ip("-n", self.hub, "addr", "add", f"{HUB}/24", "dev", "br0")
        ip("-n", self.hub, "link", "set", "br0", "up")
        hosts = [(self.target, TARGET)] + [(self.loc[n], a) for n, a in LOCATIONS.items()]
        for i, (netns, address) in enumerate(hosts):
            self._add_namespace(netns)
            port = f"port{i}"
            ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", netns)
            ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
            ip("-n", netns, "addr", "add", f"{address}/24", "dev", "eth0")
            ip("-n", netns, "link", "set", "eth0", "up")
        # The kernel may lack nf_tables even where the nft program is there.
        probe = subprocess.run(["ip", "netns", "exec", self.target, self.nft, "add", "table", "inet", "probe"],
                               capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"nftables not usable in a namespace: {probe.stderr.strip()}")

    def _delete_namespaces(self):
        for name in reversed(self.namespaces):
            ip("netns", "del", name, check=False)

    # --- processes ---

    def start(self, key, netns, argv, env=None):
        log = open(os.path.join(self.tmp, f"{key}.log"), "w")
        self.addCleanup(log.close)
        self.procs[key] = subprocess.Popen(["ip", "netns", "exec", netns, *argv], stdout=log,
                                           stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                           preexec_fn=die_with_parent)
        return self.procs[key]

    def stop(self, key, sig=signal.SIGTERM):
        proc = self.procs.pop(key)
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def _stop_all(self):
        for key in list(self.procs):
            self.stop(key, signal.SIGKILL)

    def log(self, key):
        with open(os.path.join(self.tmp, f"{key}.log")) as f:
            return f.read()

    def start_target(self):
        for key, port in (("http", 8080), ("tcp", 9000)):
            self.start(key, self.target, [sys.executable, "-m", "http.server", "--bind", TARGET, str(port)])

    def start_locations(self):
        # One monitors file, applied at every location.
        monitors = os.path.join(self.tmp, "monitors.toml")
        with open(monitors, "w") as f:
            f.write(f"""[[monitor]]
name = "web"
type = "HTTP"
target = "http://{TARGET}:8080/"
interval = "1s"

[[monitor]]
name = "port"
type = "TCP_PORT"
target = "{TARGET}:9000"
interval = "1s"
""")
        # Each location loads it as the unit does: serve --config, applied
        # at the start.
        for name, address in LOCATIONS.items():
            self.start(name, self.loc[name],
                       [BINARY, "--dir", os.path.join(self.tmp, name), "serve", "--config", monitors,
                        "--listen", f"{address}:{SERVE_PORT}", "--label", f"location={name}"], env=serve_env())

    def start_hub(self):
        # The shipped rules with delays fit for a test.
        with open(RULES) as f:
            rules = re.sub(r"for: \d+m", "for: 3s", f.read())
        with open(os.path.join(self.tmp, "uptime-rules.yml"), "w") as f:
            f.write(rules)
        targets = "\n".join(f"      - targets: ['{a}:{SERVE_PORT}']\n        labels: {{location: {n}}}"
                            for n, a in LOCATIONS.items())
        with open(os.path.join(self.tmp, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [uptime-rules.yml]
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['{ALERTMANAGER}']
scrape_configs:
  - job_name: uptimectl
    honor_labels: true
    scrape_timeout: 1s
    static_configs:
{targets}
""")
        with open(os.path.join(DEPLOY, "alertmanager", "alertmanager.yml")) as f:
            config = f.read()
        config = config.replace("http://127.0.0.1:9095/", f"http://{HUB}:{RECEIVER_PORT}/")
        config = re.sub(r"(group_wait|group_interval): \w+", r"\1: 1s", config)
        with open(os.path.join(self.tmp, "alertmanager.yml"), "w") as f:
            f.write(config)
        self.notifications = os.path.join(self.tmp, "notifications.jsonl")
        open(self.notifications, "w").close()
        self.start("receiver", self.hub, [sys.executable, "-c", RECEIVER, HUB, str(RECEIVER_PORT),
                                          self.notifications])
        self.start("alertmanager", self.hub, [
            self.alertmanager, f"--config.file={self.tmp}/alertmanager.yml",
            f"--storage.path={self.tmp}/alertmanager", f"--web.listen-address={ALERTMANAGER}",
            "--cluster.listen-address="])
        self.start("prometheus", self.hub, [
            self.prometheus, f"--config.file={self.tmp}/prometheus.yml",
            f"--storage.tsdb.path={self.tmp}/prometheus", f"--web.listen-address={PROMETHEUS}",
            "--rules.alert.resend-delay=1s", "--log.level=warn"])
        for key, ready in (("prometheus", f"{PROMETHEUS}"), ("alertmanager", f"{ALERTMANAGER}")):
            self.assertTrue(wait_for(lambda: self._ready(key, ready), 60), self.log(key))

    # --- reading the hub ---

    def _get(self, address, path):
        conn = http.client.HTTPConnection(address)
        conn.sock = connect_in(self.hub, address)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def _ready(self, key, address):
        self.assertIsNone(self.procs[key].poll(), self.log(key))
        try:
            return self._get(address, "/-/ready")[0] == 200
        except OSError:
            return False

    def query(self, expr):
        """The instant vector of `expr`, as [(labels, value)]."""
        status, body = self._get(PROMETHEUS, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        self.assertEqual(status, 200, body)
        return [(s["metric"], float(s["value"][1])) for s in json.loads(body)["data"]["result"]]

    def firing(self, alertname):
        """Labels of the alerts of that name Prometheus has firing."""
        return [m for m, _ in self.query(f'ALERTS{{alertname="{alertname}",alertstate="firing"}}')]

    def pending_or_firing(self, alertname):
        return [m for m, _ in self.query(f'ALERTS{{alertname="{alertname}"}}')]

    def manager_alerts(self, alertname=None):
        """Active alerts in Alertmanager, as label dicts."""
        status, body = self._get(ALERTMANAGER, "/api/v2/alerts?active=true&silenced=false")
        self.assertEqual(status, 200, body)
        return [a["labels"] for a in json.loads(body) if alertname in (None, a["labels"]["alertname"])]

    def notified(self):
        """(receiver path, alertname, status) of every notification sent."""
        with open(self.notifications) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return {(n["path"], a["labels"]["alertname"], a["status"]) for n in lines for a in n["body"]["alerts"]}

    def up_by_location(self):
        return {(m["location"], m["name"]): v for m, v in self.query("uptime_monitor_up")}

    def wait_states(self, expected, timeout=60):
        """Waits until uptime_monitor_up is `expected` {(location, name): 0|1}."""
        got = wait_for(lambda: self.up_by_location() == expected, timeout)
        self.assertTrue(got, f"wanted {expected}, have {self.up_by_location()}")

    def assert_no_alert_for(self, seconds, *alertnames):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name in alertnames:
                self.assertEqual(self.pending_or_firing(name), [], name)
            time.sleep(0.5)

    # --- the scenarios, in one run so the network is built once ---

    def test_quorum_alerts_across_locations(self):
        self.start_target()
        self.start_locations()
        self.start_hub()
        all_up = {(loc, name): 1.0 for loc in LOCATIONS for name in NAMES}

        # 1. All healthy: every location reports both monitors up; no alert.
        self.wait_states(all_up)
        self.assertEqual(sorted(m["location"] for m, v in self.query('up{job="uptimectl"}') if v == 1),
                         sorted(LOCATIONS))
        self.assert_no_alert_for(5, "UptimeQuorumDown", "UptimeDownSomeLocations", "UptimeLocationSilent")
        self.assertEqual(self.manager_alerts(), [])
        # The recordings read the real families: every monitor up everywhere
        # over the hour so far, and a latency for each.
        for record in ("uptime:monitor_uptime:ratio_1h", "uptime:monitor_latency_seconds:p95_1h"):
            self.assertTrue(wait_for(lambda: len(self.query(record)) == len(all_up), 30), record)
        self.assertEqual({(m["location"], m["name"]): v for m, v in self.query("uptime:monitor_uptime:ratio_1h")},
                         all_up)

        # 2. fra1 cut off from the target: fra1 reports down, the warning
        # names fra1, nothing pages.
        cut = subprocess.run(
            ["ip", "netns", "exec", self.loc["fra1"], self.nft, "-f", "-"], capture_output=True, text=True,
            timeout=30, input=f"table inet cut {{\n chain out {{\n type filter hook output priority 0;\n"
            f" ip daddr {TARGET} drop\n }}\n}}\n")
        self.assertEqual(cut.returncode, 0, cut.stderr)
        self.wait_states({**all_up, ("fra1", "web"): 0.0, ("fra1", "port"): 0.0})
        self.assertTrue(wait_for(lambda: len(self.firing("UptimeDownSomeLocations")) == 2, 30),
                        self.query("ALERTS"))
        self.assertEqual({(m["name"], m["location"], m["severity"]) for m in self.firing("UptimeDownSomeLocations")},
                         {("web", "fra1", "warning"), ("port", "fra1", "warning")})
        self.assertTrue(wait_for(lambda: len(self.manager_alerts("UptimeDownSomeLocations")) == 2, 30))
        self.assert_no_alert_for(5, "UptimeQuorumDown")
        self.assertEqual(self.manager_alerts("UptimeQuorumDown"), [])
        subprocess.run(["ip", "netns", "exec", self.loc["fra1"], self.nft, "delete", "table", "inet", "cut"],
                       check=True, timeout=30)
        self.wait_states(all_up)
        self.assertTrue(wait_for(lambda: self.pending_or_firing("UptimeDownSomeLocations") == [], 30))

        # 3. The target's servers stop: down from all three, the page fires
        # and reaches Alertmanager and its pager receiver.
        self.stop("http")
        self.stop("tcp")
        self.wait_states({key: 0.0 for key in all_up})
        self.assertTrue(wait_for(lambda: len(self.firing("UptimeQuorumDown")) == 2, 30), self.query("ALERTS"))
        self.assertEqual({(m["name"], m["severity"]) for m in self.firing("UptimeQuorumDown")},
                         {("web", "page"), ("port", "page")})
        self.assertTrue(wait_for(lambda: len(self.manager_alerts("UptimeQuorumDown")) == 2, 30),
                        self.manager_alerts())
        self.assertTrue(wait_for(lambda: ("/page", "UptimeQuorumDown", "firing") in self.notified(), 30),
                        self.notified())
        # Only the quorum alert ever paged; the partial warnings of step 2
        # went to the warnings receiver.
        self.assertEqual({a for p, a, _ in self.notified() if p == "/page"}, {"UptimeQuorumDown"})
        self.assertIn(("/warning", "UptimeDownSomeLocations", "firing"), self.notified())
        self.start_target()
        self.wait_states(all_up)
        self.assertTrue(wait_for(lambda: self.manager_alerts("UptimeQuorumDown") == [], 30))

        # 4. sgp1's serve killed: its scrape fails, "location silent" fires.
        self.stop("sgp1", signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.firing("UptimeLocationSilent"), 30), self.query("ALERTS"))
        self.assertEqual([(m["location"], m["severity"]) for m in self.firing("UptimeLocationSilent")],
                         [("sgp1", "warning")])
        self.assertTrue(wait_for(lambda: self.manager_alerts("UptimeLocationSilent"), 30))
        self.assertEqual([m["location"] for m in self.manager_alerts("UptimeLocationSilent")], ["sgp1"])
        self.assertEqual(self.pending_or_firing("UptimeQuorumDown"), [])


if __name__ == "__main__":
    unittest.main()

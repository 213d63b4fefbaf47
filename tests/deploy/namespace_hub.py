"""The simulated network of the deployment tests that run real hosts: a hub,
a target and serving hosts in network namespaces a test makes and deletes,
joined by a bridge inside the hub, where Prometheus and Alertmanager run
with the shipped rules and Alertmanager config (only their `for:`,
scrape-gap windows, group intervals and grouping delays made short). A test
case names its serving hosts (HOSTS) and the labels of their scrape
targets; every reading of Prometheus and Alertmanager goes through a socket
opened inside the hub.

Needs root, network namespaces, nftables, Prometheus and Alertmanager; skips
with the reason otherwise."""

import ctypes
import datetime
import http.client
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from deploy_support import DEPLOY, RULES, need_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "uptimectl"))
from uptimectl_support import wait_for  # noqa: E402

# Addresses exist only on the bridge inside the hub namespace, so parallel
# runs (each with namespaces of its own) never meet.
SUBNET = "10.91.19"
HUB = f"{SUBNET}.1"
TARGET = f"{SUBNET}.20"
SERVE_PORT = 9101
PROMETHEUS = f"{HUB}:9090"
ALERTMANAGER = f"{HUB}:9093"
RECEIVER_PORT = 9095
# Namespace names start with this; a shared machine gives each run its own.
PREFIX = os.environ.get("UPTIME_NETNS_PREFIX", "uptns-")
# The temporary directory of a run: "uptimectl-KIND-PID-...".
TMP_NAME = re.compile(r"uptimectl-[a-z]+-(\d+)-\w+")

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
    for name, owner in re.findall(rf"^({re.escape(PREFIX)}(\d+)-\S+)", listed, re.M):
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
        found = TMP_NAME.fullmatch(entry)
        if found and not os.path.exists(f"/proc/{found.group(1)}"):
            shutil.rmtree(os.path.join(tmp, entry), ignore_errors=True)


def die_with_parent():
    """In the child before exec: killed when the test process dies, even by
    SIGKILL (a timeout), so nothing it started outlives it."""
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def started_at(alert):
    """Unix seconds of an Alertmanager notice's startsAt (RFC 3339, maybe
    with nanoseconds)."""
    text = alert["startsAt"].replace("Z", "+00:00")
    main, _, rest = text.partition(".")
    if rest:
        digits = "".join(itertools.takewhile(str.isdigit, rest))
        text = f"{main}.{digits[:6]}{rest[len(digits):]}"
    return datetime.datetime.fromisoformat(text).timestamp()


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

class HubTestCase(unittest.TestCase):
    KIND = "hub"  # in the name of the run's temporary directory
    HOSTS = {}    # the serving hosts: name -> address on the bridge

    def target_labels(self, name):
        """The labels Prometheus gives the scrape target of host `name`."""
        return {}

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        need_program(self, "ip", "iproute2")
        self.nft = need_program(self, "nft", "nftables")
        self.prometheus = need_program(self, "prometheus", "prometheus")
        self.alertmanager = need_program(self, "prometheus-alertmanager", "prometheus-alertmanager")
        remove_orphans()
        self.tmp = tempfile.mkdtemp(prefix=f"uptimectl-{self.KIND}-{os.getpid()}-")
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
        self.ns = {name: f"{tag}-{name}" for name in self.HOSTS}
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
        hosts = [(self.target, TARGET)] + [(self.ns[n], a) for n, a in self.HOSTS.items()]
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

    def start_hub(self):
        # The shipped rules with delays fit for a test: the windows that
        # bridge lost scrapes stay a few scrapes long (10 of the test's 1 s
        # scrapes, as 1 minute is 4 of the shipped 15 s), and the flapping
        # signs' window is cut to match: with 10 minutes, the scenarios'
        # own outages, one after another, would count as a flapping outage
        # still paging after the last recovery, for as long as the machine
        # made them last.
        with open(RULES) as f:
            rules = re.sub(r"for: \d+m", "for: 3s", f.read())
        rules = re.sub(r"interval: \d+[mh]", "interval: 1s", rules).replace("[1m]", "[10s]").replace("[10m]", "[20s]")
        with open(os.path.join(self.tmp, "uptime-rules.yml"), "w") as f:
            f.write(rules)
        targets = "\n".join(f"      - targets: ['{a}:{SERVE_PORT}']\n        labels: {json.dumps(self.target_labels(n))}"
                            for n, a in self.HOSTS.items())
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

    def manager_details(self, alertname=None):
        """Alerts in Alertmanager, active or held back, as its API gives them."""
        status, body = self._get(ALERTMANAGER, "/api/v2/alerts?silenced=false")
        self.assertEqual(status, 200, body)
        return [a for a in json.loads(body) if alertname in (None, a["labels"]["alertname"])]

    def manager_alerts(self, alertname=None):
        """Active alerts in Alertmanager, as label dicts."""
        return [a["labels"] for a in self.manager_details(alertname) if a["status"]["state"] == "active"]

    def notified(self, since=None):
        """(receiver path, alertname, status) of every notification sent; with
        `since` (Unix seconds), of the alerts that started then or later."""
        with open(self.notifications) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return {(n["path"], a["labels"]["alertname"], a["status"]) for n in lines for a in n["body"]["alerts"]
                if since is None or started_at(a) >= since}

    # --- faults ---

    def nft_in(self, netns, script):
        result = subprocess.run(["ip", "netns", "exec", netns, self.nft, "-f", "-"], capture_output=True,
                                text=True, timeout=30, input=script)
        self.assertEqual(result.returncode, 0, result.stderr)

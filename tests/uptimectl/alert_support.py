"""Loopback parts of the alerting tests: a target whose answers follow a
script, webhook receivers that can fail on purpose, and a real Alertmanager
started on a free loopback port with a configuration of the test's own."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

from uptimectl_support import HttpServer, _QuietHandler, free_port, wait_for

ALERTMANAGER = os.environ.get("ALERTMANAGER", "/usr/bin/prometheus-alertmanager")


class ScriptedTarget(HttpServer):
    """Answers the n-th GET with script[n] (an HTTP status), then with `rest`
    once the script runs out; `rest` may be changed while it runs."""

    def __init__(self, script, rest=200):
        self.script = list(script)
        self.rest = rest
        self.hits = 0
        lock = threading.Lock()
        target = self

        class Handler(_QuietHandler):
            def do_GET(self):
                with lock:
                    code = target.script.pop(0) if target.script else target.rest
                    target.hits += 1
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler)


class Receiver(HttpServer):
    """Keeps every JSON body POSTed to it with its path and headers. The first
    `failures` POSTs are answered with 500."""

    def __init__(self, failures=0):
        self.bodies = []
        self.headers = []
        self.attempts = 0
        self.failures = failures
        lock = threading.Lock()
        receiver = self

        class Handler(_QuietHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with lock:
                    receiver.attempts += 1
                    failing = receiver.attempts <= receiver.failures
                    if not failing:
                        receiver.bodies.append(json.loads(body))
                        receiver.headers.append(dict(self.headers))
                self.send_response(500 if failing else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler)

    def kinds(self):
        return [b.get("kind") for b in list(self.bodies)]

    def event_ids(self):
        """The events received, each once, in the order they first came."""
        return list(dict.fromkeys(b["event_id"] for b in list(self.bodies)))

    def distinct_kinds(self):
        firsts = {}
        for b in list(self.bodies):
            firsts.setdefault(b["event_id"], b["kind"])
        return list(firsts.values())


class Alertmanager:
    """A real Alertmanager on 127.0.0.1 with clustering off, short grouping
    times and one webhook receiver, `hook_url`."""

    def __init__(self, hook_url):
        self.tmp = tempfile.mkdtemp(prefix="uptimectl-am-")
        config = os.path.join(self.tmp, "alertmanager.yml")
        with open(config, "w") as f:
            f.write(f"""route:
  receiver: hook
  group_by: ['alertname', 'monitor']
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: hook
    webhook_configs:
      - url: '{hook_url}'
        send_resolved: true
""")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(self.tmp, "log"), "w+")
        self.proc = subprocess.Popen(
            [ALERTMANAGER, f"--config.file={config}", f"--storage.path={self.tmp}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--cluster.listen-address=",
             "--log.level=warn"], stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(self._ready, timeout=20):
            self.close()
            raise RuntimeError("Alertmanager did not become ready")

    def _ready(self):
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def get(self, path):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url + path, timeout=5) as r:
            return json.loads(r.read())

    def post(self, path, body):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with opener.open(request, timeout=5) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

"""uptimectl serve as a real process for the tests: started on a free
loopback port (--listen 127.0.0.1:0), asked over plain HTTP, stopped with
SIGTERM."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys

from uptimectl_support import BINARY, clean_env, wait_for

TSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan-httplib.supp")
SERVING = re.compile(r"Serving the status page on http://127\.0\.0\.1:(\d+)/")


def serve_env():
    """clean_env(), plus the suppressions for the uninstrumented HTTP library
    when the binary runs under ThreadSanitizer (the options CI set are kept)."""
    env = clean_env()
    options = env.get("TSAN_OPTIONS", "")
    env["TSAN_OPTIONS"] = f"{options}:suppressions={TSAN_SUPPRESSIONS}" if options else f"suppressions={TSAN_SUPPRESSIONS}"
    return env


class Serve:
    def __init__(self, case, *args, listen="127.0.0.1:0", env=None):
        self.case = case
        self.out_path = os.path.join(case._tmp.name, "serve.out")
        self.err_path = os.path.join(case._tmp.name, "serve.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([BINARY, "--dir", case.dir, "serve", "--listen", listen, *args],
                                         stdout=out, stderr=err, env={**serve_env(), **(env or {})})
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

    def request(self, method, path, body=None):
        """(status, headers with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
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

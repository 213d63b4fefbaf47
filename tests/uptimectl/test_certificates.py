"""Certificate warnings end to end: an HTTPS target whose certificate the
test renews while run or serve checks it, with certificates made by openssl
now, a webhook receiver and a real Alertmanager; and the expiry in the
metrics and the JSON API."""

import json
import os
import re
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

from alert_support import Alertmanager, Receiver, ScriptedTarget
from serve_support import Serve, serving_port
from test_status_page import WAIT, missing_browser, start_chromium
from uptimectl_support import BINARY, CliTestCase, HttpServer, clean_env, wait_for

DAY = 86400
CA_CONFIG = """[ca]
default_ca = own
[own]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
"""
NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


class Authority:
    """A certificate authority in a directory of its own, signing leaves for
    127.0.0.1 with the validity a test asks for."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="uptimectl-ca-")
        self.dir = self.tmp.name
        for name, text in (("ca.cnf", CA_CONFIG), ("index.txt", ""), ("serial", "01\n")):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self._run("req", "-x509", *NEW_KEY, "-subj", "/CN=Test CA", "-days", "3650",
                  "-keyout", "ca.key", "-out", "ca.crt")
        self.ca_file = os.path.join(self.dir, "ca.crt")
        self.leaves = 0

    def _run(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def sign(self, not_after):
        """A leaf valid from a day ago until Unix second `not_after`: (cert, key)."""
        self.leaves += 1
        stem = os.path.join(self.dir, f"leaf{self.leaves}")
        stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))  # noqa: E731
        self._run("req", "-new", *NEW_KEY, "-subj", "/CN=leaf", "-addext", "subjectAltName=IP:127.0.0.1",
                  "-keyout", stem + ".key", "-out", stem + ".csr")
        self._run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-notext",
                  "-in", stem + ".csr", "-out", stem + ".crt", "-startdate", stamp(time.time() - DAY),
                  "-enddate", stamp(not_after))
        return stem + ".crt", stem + ".key"


class TlsTarget(ScriptedTarget):
    """An HTTPS server on 127.0.0.1 answering 200; renew() puts another
    certificate in place for the connections that follow."""

    def __init__(self, leaf):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*leaf)
        super().__init__([], rest=200)
        self.server.socket = self.context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.port}/"

    def renew(self, leaf):
        self.context.load_cert_chain(*leaf)

    def wait_hits(self, more, timeout=20):
        goal = self.hits + more
        return wait_for(lambda: self.hits >= goal, timeout=timeout)


class CertificateTestCase(CliTestCase):
    def setUp(self):
        super().setUp()
        self.authority = Authority()
        self.addCleanup(self.authority.tmp.cleanup)

    def tls_target(self, days_left):
        target = TlsTarget(self.authority.sign(time.time() + days_left * DAY))
        self.addCleanup(target.close)
        return target

    def tls_monitor(self, target, warn_days=10):
        return self.add("site", "HTTP", target.url, "--interval", "1", "--ca-file", self.authority.ca_file,
                        "--cert-expiry-warn", f"{warn_days * 24}h")

    def start(self, *args):
        err = open(os.path.join(self._tmp.name, f"err{len(os.listdir(self._tmp.name))}"), "w+")
        self.addCleanup(err.close)
        proc = subprocess.Popen([BINARY, "--dir", self.dir, *args], stdout=subprocess.DEVNULL, stderr=err,
                                env=clean_env())

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(end)
        return proc, err.name

    def stop(self, proc, err_path):
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 0)
        with open(err_path) as f:
            return f.read()

    def alert_state(self):
        with open(os.path.join(self.dir, "alerts.json")) as f:
            return json.load(f)["monitors"][0]


class WebhookCertificateTest(CertificateTestCase):
    def test_opens_once_a_renewal_inside_says_nothing_a_renewal_beyond_resolves(self):
        target = self.tls_target(days_left=3)
        monitor = self.tls_monitor(target)
        hook, chat = Receiver(), Receiver()
        self.addCleanup(hook.close)
        self.addCleanup(chat.close)
        alerting = ("--alert-webhook", hook.url, "--alert-slack-webhook", chat.url)
        proc, err_path = self.start("run", *alerting)
        self.assertTrue(wait_for(lambda: hook.kinds() == ["certificate_expiring"], timeout=20), hook.bodies)
        self.assertTrue(target.wait_hits(3))
        err = self.stop(proc, err_path)
        self.assertEqual(hook.kinds(), ["certificate_expiring"])
        opened = hook.bodies[0]
        self.assertEqual(opened["alert_id"], f"{monitor}.certificate.1")
        self.assertEqual(opened["days_left"], 3)
        self.assertEqual(opened["monitor"]["target"], target.url)
        self.assertNotIn("failures", opened)
        expires = opened["certificate_expires_at"]
        self.assertRegex(chat.bodies[0]["text"],
                         rf"^CERTIFICATE EXPIRING: the certificate of site \(HTTP .*\) expires in 3 days, "
                         rf"on {expires[:10]} \[")
        self.assertIn(f"alerts: {monitor}.certificate.1.certificate_expiring.0 opened for site: "
                      f"certificate expires {expires}", err)
        # Still up: the warning is not an outage.
        self.assertNotIn("opened for site: down", err)
        kept = self.alert_state()["certificate"]
        self.assertTrue(kept["open"])
        self.assertEqual(kept["number"], 1)

        # A renewal that still lands inside the warning, across a restart:
        # the open warning is kept and nothing is sent.
        target.renew(self.authority.sign(time.time() + 5 * DAY))
        proc, err_path = self.start("run", *alerting)
        self.assertTrue(target.wait_hits(3))
        self.assertTrue(wait_for(lambda: self.alert_state().get("certificate", {}).get("not_after", 0)
                                 > time.time() + 4 * DAY, timeout=10))
        self.assertEqual(hook.kinds(), ["certificate_expiring"])

        # One beyond it resolves the warning.
        target.renew(self.authority.sign(time.time() + 40 * DAY))
        self.assertTrue(wait_for(lambda: hook.kinds() == ["certificate_expiring", "certificate_resolved"],
                                 timeout=20), hook.kinds())
        self.stop(proc, err_path)
        resolved = hook.bodies[-1]
        self.assertEqual((resolved["reason"], resolved["days_left"]), ("renewed", 40))
        self.assertEqual(resolved["alert_id"], f"{monitor}.certificate.1")
        self.assertTrue(chat.bodies[-1]["text"].startswith("RENEWED: site (HTTP "), chat.bodies[-1])
        self.assertFalse(self.alert_state()["certificate"]["open"])


class AlertmanagerCertificateTest(CertificateTestCase):
    def test_a_warning_alert_with_days_left_metrics_and_api(self):
        hook = Receiver()
        self.addCleanup(hook.close)
        am = Alertmanager(hook.url)
        self.addCleanup(am.close)
        target = self.tls_target(days_left=3)
        monitor = self.tls_monitor(target)
        plain = HttpServer()
        self.addCleanup(plain.close)
        self.add("plain", "HTTP", plain.url, "--interval", "1")
        proc, err_path = self.start("serve", "--listen", "127.0.0.1:0", "--alertmanager", am.url,
                                    "--alertmanager-repost", "1s")
        port = serving_port(proc, err_path)
        self.assertIsNotNone(port)

        def warnings():
            return [a for a in am.get("/api/v2/alerts") if a["labels"]["alertname"] == "UptimeCertificateExpiring"]
        self.assertTrue(wait_for(lambda: len(warnings()) == 1, timeout=20))
        alert = warnings()[0]
        self.assertEqual((alert["labels"]["severity"], alert["labels"]["id"], alert["labels"]["name"]),
                         ("warning", monitor, "site"))
        self.assertEqual(alert["annotations"]["days_left"], "3")
        self.assertIn("expires in 3 days", alert["annotations"]["summary"])
        self.assertEqual(len(am.get("/api/v2/alerts")), 1, "no down alert")

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        get = lambda path: opener.open(f"http://127.0.0.1:{port}{path}", timeout=5).read().decode()  # noqa: E731
        expiry = json.loads(get(f"/api/monitors/{monitor}"))["tls_cert_expiry"]
        self.assertEqual(alert["annotations"]["expires_at"],
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expiry)))
        self.assertAlmostEqual(expiry, time.time() + 3 * DAY, delta=60)
        metrics = get("/metrics")
        samples = re.findall(r"^uptime_monitor_tls_cert_expiry_timestamp_seconds\{(.*)\} (\S+)$", metrics, re.M)
        self.assertEqual(len(samples), 1, metrics)
        self.assertIn(f'id="{monitor}"', samples[0][0])
        self.assertEqual(float(samples[0][1]), expiry)
        summary = {m["name"]: m for m in json.loads(get("/api/summary"))["monitors"]}
        self.assertEqual(summary["site"]["cert_expiry_warn"], 10 * DAY)
        self.assertNotIn("tls_cert_expiry", summary["plain"])

        # Alertmanager tells of a resolve only what it told firing.
        self.assertTrue(wait_for(lambda: any(b["status"] == "firing" for b in hook.bodies), timeout=10))
        target.renew(self.authority.sign(time.time() + 40 * DAY))
        self.assertTrue(wait_for(lambda: warnings() == [], timeout=20))
        self.assertTrue(wait_for(lambda: any(b["status"] == "resolved" for b in hook.bodies), timeout=15))
        self.stop(proc, err_path)


class ShardedCertificateTest(CertificateTestCase):
    def test_serve_over_shards_shows_the_certificate_a_worker_saw(self):
        target = self.tls_target(days_left=3)
        plain = HttpServer()
        self.addCleanup(plain.close)
        monitors = [f'[[monitor]]\nname = "plain{i:03d}"\ntype = "HTTP"\ntarget = "{plain.url}"\ninterval = "1h"\n'
                    for i in range(128)]
        monitors.append(f'[[monitor]]\nname = "site"\ntype = "HTTP"\ntarget = "{target.url}"\ninterval = "1s"\n'
                        f'ca_file = "{self.authority.ca_file}"\ncert_expiry_warn = "240h"\n')
        config = self.write("\n".join(monitors))
        serve = Serve(self, "--config", config)

        def site():
            return {m["name"]: m for m in serve.get_json("/api/summary")["monitors"]}.get("site", {})
        self.assertTrue(wait_for(lambda: "tls_cert_expiry" in site(), timeout=20), serve.stderr())
        self.assertAlmostEqual(site()["tls_cert_expiry"], time.time() + 3 * DAY, delta=60)
        self.assertEqual(site()["cert_expiry_warn"], 10 * DAY)
        metrics = serve.request("GET", "/metrics")[2].decode()
        self.assertEqual(len(re.findall(r"^uptime_monitor_tls_cert_expiry_timestamp_seconds\{", metrics, re.M)), 1)
        serve.stop()


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed "
                 "(scripts/install-deps.sh installs them)")
class CertificatePageTest(CertificateTestCase):
    def test_a_certificate_inside_its_warning_shows_in_amber(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        soon = self.tls_target(days_left=9)
        later = self.tls_target(days_left=60)
        # The warning's default: 14 days.
        site = self.add("soon", "HTTP", soon.url, "--interval", "1", "--ca-file", self.authority.ca_file)
        calm = self.add("later", "HTTP", later.url, "--interval", "1", "--ca-file", self.authority.ca_file)
        serve = Serve(self)
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        driver.get(serve.url)
        notes = ("return Object.fromEntries([...document.querySelectorAll('article.monitor')].map(c =>"
                 " [c.querySelector('.name').textContent, (c.querySelector('.cert-note') || {}).textContent || null]))")
        WebDriverWait(driver, WAIT, poll_frequency=0.1).until(
            lambda d: d.execute_script(notes) == {"soon": "certificate expires in 9 days", "later": None})
        note = driver.find_element(By.CSS_SELECTOR, f'article.monitor[data-id="{site}"] .cert-note')
        amber = driver.execute_script("return getComputedStyle(document.documentElement)"
                                      ".getPropertyValue('--pending').trim()")
        probe = driver.execute_script("const s = document.createElement('span'); s.style.color = arguments[0];"
                                      " document.body.append(s); const c = getComputedStyle(s).color;"
                                      " s.remove(); return c;", amber)
        self.assertEqual(note.value_of_css_property("color").replace("rgba", "rgb").replace(", 1)", ")"), probe)


if __name__ == "__main__":
    unittest.main()

"""The alert policy across monitors, end to end: dependencies that hold a
child's alert back while its parent is down, flapping monitors, and the
notices grouped for the webhooks while Alertmanager gets each alert. The
results are recorded through the running daemon at chosen seconds, so each
case is exact without waiting on check intervals."""

import json
import os
import re
import signal
import tempfile
import time
import unittest
import urllib.request

from alert_support import ALERTMANAGER, Alertmanager, free_port
from test_alerts import AlertTestCase
from test_status_page import missing_browser, start_chromium
from uptimectl_support import wait_for


class PolicyTestCase(AlertTestCase):
    def write(self, text, monitors):
        """A monitors file: `text` at the top, then each (name, extra lines)
        as a TCP monitor of a closed port checked once an hour."""
        path = os.path.join(self._tmp.name, "monitors.toml")
        with open(path, "w") as f:
            f.write(text)
            for name, extra in monitors:
                f.write(f'[[monitor]]\nname = "{name}"\ntype = "HTTP"\ntarget = "{self.up.url}"\n'
                        f'interval = "1h"\n{extra}')
        return path

    def serve(self, text, monitors):
        self.up = self.target([], rest=200)
        self.port = free_port()
        path = self.write(text, monitors)
        proc = self.start("serve", "--listen", f"127.0.0.1:{self.port}", "--config", path)
        # Each monitor's first check, at the start, is up; results recorded
        # after it are judged in the order of their seconds.
        self.assertTrue(wait_for(lambda: self.up.hits >= len(monitors), timeout=15), self.up.hits)
        self.assertTrue(wait_for(lambda: self.get("/api/alerts") is not None, timeout=10))
        self.ids = {m["name"]: m["id"] for m in self.monitors()}
        self.clock = int(time.time()) + 2
        return proc

    def get(self, path):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
                body = r.read().decode()
                return json.loads(body) if path.startswith("/api/") else body
        except OSError:
            return None

    def record(self, *steps, every=1):
        """Records each "name:up" or "name:down", `every` seconds apart."""
        for step in steps:
            name, status = step.split(":")
            self.cli("record", self.ids[name], status, "--time", str(self.clock))
            self.clock += every

    def notices(self, hook):
        """(kind, monitor name) of each notice a receiver got."""
        return [(b["kind"], b["monitor"]["name"]) for b in list(hook.bodies)]


class DependencyTest(PolicyTestCase):
    """router <- db <- api, and web on router too: a parent down holds back
    the opening of its children's alerts, and only the opening."""

    TOP = '[alerting]\ngroup_wait = "0s"\n[[alerting.webhook]]\nurl = "{url}"\n'
    MONITORS = [("router", ""), ("db", 'depends_on = ["router"]\n'),
                ("web", 'depends_on = ["router"]\n'), ("api", 'depends_on = ["db"]\n')]

    def test_the_three_rules(self):
        cases = [
            # (name, results, notices, then the page's note of api)
            ("parent and children down together: only the parent alerts",
             ["router:down", "db:down", "web:down", "router:down", "db:down", "web:down", "api:down",
              "api:down"],
             [("opened", "router")], ("db",)),
            ("a child down before its parent keeps its alert, which resolves",
             ["web:down", "web:down", "router:down", "router:down", "web:up"],
             [("opened", "web"), ("opened", "router"), ("resolved", "web")], ()),
            ("the parent recovers with the child still down: the child alerts at once",
             ["router:down", "router:down", "db:down", "db:down", "router:up"],
             [("opened", "router"), ("resolved", "router"), ("opened", "db")], ()),
        ]
        for number, (name, results, expected, api_held_by) in enumerate(cases):
            with self.subTest(name):
                self.dir = os.path.join(self._tmp.name, f"store{number}")
                hook = self.receiver()
                proc = self.serve(self.TOP.format(url=hook.url), self.MONITORS)
                self.record(*results)
                self.assertTrue(wait_for(lambda: len(hook.bodies) >= len(expected), timeout=10), hook.bodies)
                time.sleep(0.5)  # nothing else comes
                self.assertEqual(self.notices(hook), expected)
                if api_held_by:
                    # api is down while db, its parent, is down: db holds it.
                    notes = self.get("/api/alerts")["monitors"][self.ids["api"]]
                    self.assertEqual(notes["depends_on"], ["db"])
                    self.assertEqual(tuple(notes["held_by"]), api_held_by)
                    self.assertFalse(notes["alert_open"])
                    listed = self.cli("list").stdout
                    self.assertIn("api: depends on db; down — db is down", listed)
                self.stop(proc)

    def test_export_writes_the_dependencies_back(self):
        proc = self.serve(self.TOP.format(url="http://127.0.0.1:9/"), self.MONITORS)
        text = self.cli("export").stdout
        blocks = {re.search(r"name = '([^']+)'", b).group(1): b for b in text.split("[[monitor]]")[1:]}
        self.assertNotIn("depends_on", blocks["router"])
        self.assertIn("depends_on = ['router']\n", blocks["db"])
        self.assertIn("depends_on = ['db']\n", blocks["api"])
        path = os.path.join(self._tmp.name, "exported.toml")
        with open(path, "w") as f:
            f.write(text)
        # The daemon follows its own file; the exported one matches it.
        self.assertEqual(self.cli("apply", "--until-reload", path).stdout.strip(),
                         "0 added, 0 deleted, 0 changed, 4 unchanged")
        self.stop(proc)

    def test_depends_on_given_with_add_is_kept_by_the_daemon(self):
        self.up = self.target([], rest=200)
        router = self.add("router", "HTTP", self.up.url, "--interval", "3600")
        out = self.cli("add", "db", "HTTP", self.up.url, "--depends-on", "router", expect=2)
        self.assertIn("--depends-on: dependencies are kept by the alerts of a running", out.stderr)
        hook = self.receiver()
        self.port = free_port()
        command = ["serve", "--listen", f"127.0.0.1:{self.port}", "--alert-webhook", hook.url,
                   "--failures-before-alert", "1"]
        proc = self.start(*command)
        self.assertTrue(wait_for(lambda: self.get("/api/alerts") is not None, timeout=10))
        out = self.cli("add", "db", "HTTP", self.up.url, "--depends-on", "nope", expect=2)
        self.assertIn("--depends-on: no monitor is named 'nope'", out.stderr)
        db = self.add("db", "HTTP", self.up.url, "--interval", "3600", "--depends-on", "router")
        self.assertTrue(wait_for(lambda: self.up.hits >= 2, timeout=10))
        # Kept across a restart.
        self.stop(proc)
        proc = self.start(*command)
        self.assertTrue(wait_for(lambda: self.get("/api/alerts") is not None, timeout=10))
        self.ids = {"router": router, "db": db}
        self.clock = int(time.time()) + 2
        self.record("router:down", "db:down")
        self.assertTrue(wait_for(lambda: len(hook.bodies) >= 1, timeout=10))
        time.sleep(0.5)
        self.assertEqual(self.notices(hook), [("opened", "router")])
        self.assertIn("db: depends on router; down — router is down", self.cli("list").stdout)
        self.assertIn("depends_on = ['router']", self.cli("export").stdout)
        # Deleted, its dependencies go with it.
        self.cli("delete", db)
        self.assertNotIn("depends_on", self.cli("export").stdout)
        self.stop(proc)

    def test_cycles_and_unknown_names_are_refused_with_their_places(self):
        self.up = self.target([], rest=200)
        path = self.write("", [("a", 'depends_on = ["b"]\n'), ("b", 'depends_on = ["a", "nope"]\n')])
        for command in ("apply", "check-config"):
            with self.subTest(command=command):
                out = self.cli(command, path, expect=1)
                self.assertIn(f"{path}:12:15: depends_on: 'a' -> 'b' -> 'a' is a cycle", out.stderr)
                self.assertIn(f"{path}:12:20: depends_on: no monitor is named 'nope'", out.stderr)
        self.assertEqual(self.monitors(), [])


class FlappingTest(PolicyTestCase):
    def test_flipping_every_30s_makes_one_flapping_then_one_steady_notice(self):
        hook, chat = self.receiver(), self.receiver()
        top = ('[alerting]\nfailures_before_alert = 1\nflap_threshold = 4\nflap_window = "3m"\n'
               f'[[alerting.webhook]]\nurl = "{hook.url}"\n'
               f'[[alerting.webhook]]\nurl = "{chat.url}"\nformat = "slack"\n')
        proc = self.serve(top, [("api", "")])
        # Four changes within 3 minutes flap; the flips go on, then it stays up.
        self.record(*["api:down", "api:up"] * 6, every=30)
        self.assertTrue(wait_for(lambda: "flapping" in [k for k, _ in self.notices(hook)], timeout=10))
        self.assertEqual(self.get("/api/alerts")["monitors"][self.ids["api"]]["flapping"], True)
        metrics = self.get("/metrics")
        self.assertRegex(metrics, r'uptime_monitor_flapping\{id="%s",name="api",[^}]*\} 1' % self.ids["api"])
        self.record(*["api:up"] * 7, every=30)
        self.assertTrue(wait_for(lambda: "steady" in [k for k, _ in self.notices(hook)], timeout=10),
                        hook.bodies)
        time.sleep(0.5)
        kinds = [k for k, _ in self.notices(hook)]
        # The first check was up: the fourth change is the up at 90 s. Before
        # it each goes out, in order though the second opening came within
        # the group wait; then nothing per flip, and the steady up ends the
        # alert that stayed open.
        self.assertEqual(kinds, ["opened", "resolved", "opened", "flapping", "steady"])
        steady = hook.bodies[-1]
        self.assertEqual((steady["state"], steady["alert_open"]), ("up", False))
        self.assertTrue(wait_for(lambda: len(chat.bodies) == 5, timeout=10), chat.bodies)
        self.assertRegex(chat.bodies[3]["text"], r"^FLAPPING: api ")
        self.assertRegex(chat.bodies[4]["text"], r"^STEADY: api .* is up")
        self.assertRegex(self.get("/metrics"), r'uptime_monitor_flapping\{id="%s"[^}]*\} 0' % self.ids["api"])
        self.stop(proc)


class GroupingTest(PolicyTestCase):
    @unittest.skipUnless(os.access(ALERTMANAGER, os.X_OK), f"{ALERTMANAGER} is not installed")
    def test_twelve_down_at_once_make_one_notice_and_one_grouped_notice(self):
        hook, chat, am_hook = self.receiver(), self.receiver(), self.receiver()
        am = Alertmanager(am_hook.url)
        self.addCleanup(am.close)
        top = ('[alerting]\nfailures_before_alert = 1\ngroup_wait = "3s"\n'
               f'alertmanager = ["{am.url}"]\n'
               f'[[alerting.webhook]]\nurl = "{hook.url}"\n'
               f'[[alerting.webhook]]\nurl = "{chat.url}"\nformat = "slack"\n')
        names = [f"m{i:02}" for i in range(12)]
        proc = self.serve(top, [(n, "") for n in names])
        self.record(*[f"{n}:down" for n in names], every=0)
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 2, timeout=15), hook.bodies)
        first, group = hook.bodies
        self.assertEqual((first["kind"], first["monitor"]["name"]), ("opened", "m00"))
        self.assertEqual((group["kind"], group["grouped"], group["count"]), ("opened", True, 11))
        self.assertEqual(group["follows"], first["event_id"])
        self.assertEqual([a["monitor"]["name"] for a in group["alerts"]], names[1:])
        event_ids = [first["event_id"]] + [a["event_id"] for a in group["alerts"]]
        self.assertEqual(len(set(event_ids)), 12)
        self.assertEqual(event_ids, [f"{self.ids[n]}.1.opened.0" for n in names])
        self.assertTrue(wait_for(lambda: len(chat.bodies) == 2, timeout=10), chat.bodies)
        self.assertRegex(chat.bodies[1]["text"], r"^11 more monitors down: m01, m02, .* and 1 more ")
        # Alertmanager has each alert of its own.
        self.assertTrue(wait_for(
            lambda: len([a for a in am.get("/api/v2/alerts") if a["labels"]["alertname"] == "UptimeMonitorDown"]) == 12,
            timeout=15))
        self.stop(proc)

    def test_a_kill_9_during_the_wait_loses_nothing_of_the_group(self):
        hook = self.receiver()
        top = f'[alerting]\nfailures_before_alert = 1\ngroup_wait = "1h"\n[[alerting.webhook]]\nurl = "{hook.url}"\n'
        proc = self.serve(top, [("a", ""), ("b", ""), ("c", "")])
        self.record("a:down", "b:down", "c:down", every=0)
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 1, timeout=10), hook.bodies)
        time.sleep(0.5)  # b and c wait for the hour
        self.assertEqual(len(hook.bodies), 1)
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        # The next start sends what waited, as one, at once.
        proc = self.start("serve", "--listen", f"127.0.0.1:{self.port}", "--config",
                          os.path.join(self._tmp.name, "monitors.toml"))
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 2, timeout=15), hook.bodies)
        group = hook.bodies[1]
        self.assertEqual(group["follows"], hook.bodies[0]["event_id"])
        self.assertEqual([a["event_id"] for a in group["alerts"]],
                         [f"{self.ids[n]}.1.opened.0" for n in ("b", "c")])
        self.stop(proc)


class MaintenanceTest(PolicyTestCase):
    def test_a_window_over_an_outage_alerts_at_its_end_if_still_down(self):
        hook = self.receiver()
        end = int(time.time()) + 8
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        top = (f'[alerting]\ngroup_wait = "0s"\n[[alerting.webhook]]\nurl = "{hook.url}"\n'
               f'[[maintenance]]\nmonitors = ["api", "web"]\nstart = "{stamp(end - 60)}"\nend = "{stamp(end)}"\n'
               'reason = "upgrade"\n')
        proc = self.serve(top, [("api", ""), ("web", "")])
        self.assertLess(self.clock + 3, end)
        # web's outage ends within the window, api's outlasts it.
        self.record("api:down", "web:down", "api:down", "web:down", "web:up")
        time.sleep(1)
        self.assertEqual(hook.bodies, [])
        self.assertIn("file.1  api, web", self.cli("maintenance", "list").stdout)
        alerts = self.get("/api/alerts")
        self.assertEqual([(w["id"], w["until"], w["reason"]) for w in alerts["windows"]], [("file.1", end, "upgrade")])
        self.assertTrue(alerts["monitors"][self.ids["api"]]["maintenance"])
        self.assertIn("api: in maintenance", self.cli("list").stdout)
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 1, timeout=15), hook.bodies)
        self.assertEqual(self.notices(hook), [("opened", "api")])
        self.assertEqual(hook.bodies[0]["failures"], 2)
        time.sleep(0.5)
        self.assertEqual(len(hook.bodies), 1)
        self.stop(proc)

    def test_an_added_window_outlives_a_kill_9_and_an_early_end_judges_at_once(self):
        hook = self.receiver()
        top = f'[alerting]\ngroup_wait = "0s"\n[[alerting.webhook]]\nurl = "{hook.url}"\n'
        proc = self.serve(top, [("api", "")])
        line = self.cli("maintenance", "add", "--monitor", "api", "--for", "1h", "--reason", "deploy").stdout
        window = line.split()[0]
        self.record("api:down", "api:down", "api:down")
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        proc = self.start("serve", "--listen", f"127.0.0.1:{self.port}", "--config",
                          os.path.join(self._tmp.name, "monitors.toml"))
        self.assertTrue(wait_for(lambda: self.get("/api/alerts") is not None, timeout=10))
        listed = self.cli("maintenance", "list").stdout
        self.assertRegex(listed, rf"^{window}  api  .*\(now, until .*\)  deploy$")
        self.assertIn(f"monitors = ['api']", self.cli("export", "--maintenance").stdout)
        self.assertNotIn("[[maintenance]]", self.cli("export").stdout)
        self.record("api:down")
        time.sleep(0.5)
        self.assertEqual(hook.bodies, [])
        self.cli("maintenance", "end", window)
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 1, timeout=10), hook.bodies)
        self.assertEqual(self.notices(hook), [("opened", "api")])
        self.assertEqual(self.cli("maintenance", "list").stdout, "No maintenance windows.\n")
        # Its four downs, before and after the kill, are left out of the
        # uptime beside the engine's own figure: what is left is up.
        self.assertEqual(self.get("/api/alerts")["monitors"][self.ids["api"]]["uptime_90d_without_maintenance"], 1.0)
        self.assertRegex(self.get("/metrics"),
                         r'uptime_monitor_uptime_90d_without_maintenance_ratio\{id="%s"[^}]*\} 1\n' % self.ids["api"])
        self.assertLess(next(m for m in self.monitors() if m["name"] == "api")["uptime_90d"], 100)
        # The same figure, as a percent, beside the engine's in the summary,
        # the monitor's own view and its badge.
        api = self.ids["api"]
        shown = next(m for m in self.get("/api/summary")["monitors"] if m["id"] == api)
        self.assertEqual(shown["uptime_90d_without_maintenance"], 100.0)
        self.assertLess(shown["uptime_90d"], 100)
        self.assertEqual(self.get(f"/api/monitors/{api}")["uptime_90d_without_maintenance"], 100.0)
        badge = self.get(f"/badge/{api}/uptime.svg")
        self.assertRegex(badge, r"<title>uptime 90d: \d+\.\d\d%, 100\.00% without maintenance</title>")
        out = self.cli("maintenance", "end", window, expect=2)
        self.assertIn(f"no window added with id {window}", out.stderr)
        self.stop(proc)

    @unittest.skipUnless(os.access(ALERTMANAGER, os.X_OK), f"{ALERTMANAGER} is not installed")
    def test_windows_silence_alertmanager_until_they_end(self):
        am = Alertmanager(self.receiver().url)
        self.addCleanup(am.close)
        end = int(time.time()) + 3600
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(end))
        top = (f'[alerting]\nalertmanager = ["{am.url}"]\n'
               f'[[maintenance]]\nmonitors = ["db"]\nstart = "2020-01-01T00:00:00Z"\nend = "{stamp}"\n')
        proc = self.serve(top, [("api", ""), ("db", "")])
        window = self.cli("maintenance", "add", "--monitor", "api", "--for", "2h", "--reason", "deploy").stdout.split()[0]

        def active():
            return {(s["matchers"][0]["name"], s["matchers"][0]["value"]): s for s in am.get("/api/v2/silences")
                    if s["status"]["state"] == "active"}
        # One silence per label an alert of the monitor may carry: the name
        # and its older alias.
        both = {(label, name) for label in ("name", "monitor") for name in ("api", "db")}
        self.assertTrue(wait_for(lambda: set(active()) == both, timeout=15), am.get("/api/v2/silences"))
        silences = active()
        self.assertEqual(silences[("name", "db")]["endsAt"][:19], stamp[:19])
        self.assertIn(f"maintenance window {window}", silences[("name", "api")]["comment"])
        self.assertIn("deploy", silences[("monitor", "api")]["comment"])
        # A silenced alert is one Alertmanager holds back, whichever label
        # names its monitor.
        for labels in ({"alertname": "QuorumDown", "name": "api"}, {"alertname": "OldDown", "monitor": "api"}):
            try:
                am.post("/api/v2/alerts", [{"labels": labels}])
            except ValueError:
                pass  # its answer has no body
        self.assertTrue(wait_for(lambda: len([a for a in am.get("/api/v2/alerts") if a["status"]["silencedBy"]]) == 2,
                                 timeout=10), am.get("/api/v2/alerts"))
        # Ended early, its silences go; a restart makes no second ones.
        self.cli("maintenance", "end", window)
        self.assertTrue(wait_for(lambda: set(active()) == {("name", "db"), ("monitor", "db")}, timeout=15),
                        am.get("/api/v2/silences"))
        self.stop(proc)
        proc = self.start("serve", "--listen", f"127.0.0.1:{self.port}", "--config",
                          os.path.join(self._tmp.name, "monitors.toml"))
        self.assertTrue(wait_for(lambda: self.get("/api/alerts") is not None, timeout=10))
        time.sleep(1)
        self.assertEqual(len([s for s in am.get("/api/v2/silences") if s["status"]["state"] == "active"]), 2)
        self.stop(proc)

    def test_windows_are_checked_with_their_places(self):
        self.up = self.target([], rest=200)
        path = self.write('[[maintenance]]\nmonitors = ["nope"]\nevery = "sun 02:00-04:00 Mars/Olympus"\n'
                          '[[maintenance]]\nmonitors = "all"\nstart = 2026-01-01T02:00:00\n'
                          'end = "2026-01-01T01:00:00Z"\n', [("api", "")])
        for command in ("apply", "check-config"):
            err = self.cli(command, path, expect=1).stderr
            for expected in ["2:13: maintenance: no monitor is named 'nope'",
                             "3:9: 'every' = \"sun 02:00-04:00 Mars/Olympus\" 'Mars/Olympus' is not a time zone",
                             "6:9: 'start' needs its offset"]:
                self.assertIn(f"{path}:{expected}", err, command)


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed")
class PolicyPageTest(PolicyTestCase):
    def test_the_page_says_why_a_monitor_is_quiet(self):
        top = '[alerting]\n[[alerting.webhook]]\nurl = "http://127.0.0.1:9/"\n'
        proc = self.serve(top, [("router", ""), ("db", 'depends_on = ["router"]\n'), ("web", "")])
        self.cli("maintenance", "add", "--monitor", "web", "--for", "1h", "--reason", "deploy")
        self.record("router:down", "db:down", "router:down", "db:down")
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        driver.get(f"http://127.0.0.1:{self.port}/")

        def text_of(selector):
            return driver.execute_script(
                "const e = document.querySelector(arguments[0]); return e && !e.hidden ? e.textContent : null;",
                selector)
        db = f'article[data-id="{self.ids["db"]}"]'
        self.assertTrue(wait_for(lambda: text_of(f"{db} .alert-note") == "down — router is down", timeout=20),
                        text_of(f"{db} .alert-note"))
        self.assertIn("Depends onrouter", text_of(f"{db} .facts"))
        self.assertRegex(text_of("#maintenance"), r"^Maintenance: web until .* \(deploy\); their alerts are quiet\.$")
        web = f'article[data-id="{self.ids["web"]}"]'
        self.assertEqual(text_of(f"{web} .alert-note"), "in maintenance: checked and recorded, no alert opens")
        driver.get(f'http://127.0.0.1:{self.port}/monitor/{self.ids["db"]}')
        self.assertTrue(wait_for(lambda: text_of(".detail-monitor .alert-note") == "down — router is down",
                                 timeout=20))
        self.stop(proc)


if __name__ == "__main__":
    unittest.main()

"""Alerting in run and serve: the policy (thresholds, reminders, resolved
notices), delivery to loopback webhooks in both formats with retries, the
state file across kill -9, and the real Alertmanager with a silence."""

import fcntl
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest
import urllib.request

from alert_support import ALERTMANAGER, Alertmanager, Receiver, ScriptedTarget
from uptimectl_support import BINARY, CliTestCase, HttpServer, _QuietHandler, clean_env, wait_for

EVENT_ID = re.compile(r"^[0-9a-f-]+\.\d+\.(opened|reminder|resolved)\.\d+$")


class AlertTestCase(CliTestCase):
    def target(self, script, rest=200):
        t = ScriptedTarget(script, rest)
        self.addCleanup(t.close)
        return t

    def receiver(self, failures=0):
        r = Receiver(failures)
        self.addCleanup(r.close)
        return r

    def start(self, command, *args):
        proc = subprocess.Popen([BINARY, "--dir", self.dir, command, *args], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=clean_env())

        def end():
            if proc.returncode is None:
                proc.kill()
                proc.communicate()
        self.addCleanup(end)
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        return err


class WebhookPolicyTest(AlertTestCase):
    def test_thresholds_reminders_and_resolve_in_both_formats(self):
        # Two failures and a success open nothing; then six failures open one
        # alert at the third, remind every 2 s, and two successes resolve it.
        target = self.target([500, 500, 200] + [500] * 6, rest=200)
        hook, chat = self.receiver(), self.receiver()
        monitor = self.add("api", "HTTP", target.url, "--interval", "1")
        proc = self.start("run", "--alert-webhook", hook.url, "--alert-slack-webhook", chat.url,
                          "--failures-before-alert", "3", "--successes-before-resolve", "2",
                          "--remind-every", "2s", "--alert-header", "Authorization: Bearer s3cret",
                          "--alert-label", "team=web")
        self.assertTrue(wait_for(lambda: "resolved" in hook.kinds(), timeout=30), hook.bodies)
        self.assertTrue(wait_for(lambda: len(chat.bodies) == len(hook.bodies), timeout=5))
        err = self.stop(proc)
        self.assertNotIn("s3cret", err)
        # The log says what the receivers were told, one line a notice.
        self.assertRegex(err, rf"alerts: {monitor}\.1\.opened\.0 opened for api: down since \S+, 3 failed checks\n")
        self.assertRegex(err, rf"alerts: {monitor}\.1\.reminder\.1 reminds of api: still down since ")
        self.assertIn(f"alerts: {monitor}.1.resolved.0 resolved for api: recovered\n", err)

        kinds = hook.kinds()
        self.assertEqual(kinds[0], "opened")
        self.assertEqual(kinds[-1], "resolved")
        self.assertGreaterEqual(kinds.count("reminder"), 1, kinds)
        self.assertEqual(kinds.count("opened") + kinds.count("resolved"), 2, kinds)
        opened, resolved = hook.bodies[0], hook.bodies[-1]
        self.assertEqual(opened["failures"], 3)
        self.assertEqual(opened["monitor"], {"id": monitor, "name": "api", "type": "HTTP", "target": target.url})
        self.assertEqual(opened["labels"], {"team": "web"})
        self.assertIn(self.dir.rstrip("/"), opened["instance"])
        self.assertEqual(resolved["reason"], "recovered")
        # Why the result that made each notice is what it is.
        self.assertEqual((opened["result_reason"], opened["result_reason_text"]), ("http_status", "HTTP 500"))
        self.assertEqual((resolved["result_reason"], resolved["result_reason_text"]), ("ok", "ok"))
        self.assertEqual(resolved["failures"], 6)
        self.assertEqual(resolved["since"], opened["since"])
        self.assertEqual({b["alert_id"] for b in hook.bodies}, {monitor + ".1"})
        ids = [b["event_id"] for b in hook.bodies]
        self.assertEqual(len(set(ids)), len(ids))
        self.assertTrue(all(EVENT_ID.match(i) for i in ids), ids)
        self.assertEqual([b["event_id"] for b in hook.bodies if b["kind"] == "reminder"],
                         [f"{monitor}.1.reminder.{n}" for n in range(1, kinds.count("reminder") + 1)])
        self.assertTrue(all(h.get("Authorization") == "Bearer s3cret" for h in hook.headers))

        texts = [b["text"] for b in chat.bodies]
        self.assertTrue(all(set(b) == {"text"} for b in chat.bodies))
        self.assertTrue(texts[0].startswith("DOWN: api (HTTP "), texts[0])
        self.assertIn("failed 3 checks in a row", texts[0])
        self.assertIn(": HTTP 500 [", texts[0])
        self.assertTrue(texts[1].startswith("STILL DOWN: api"), texts[1])
        self.assertTrue(re.match(r"RESOLVED: api \(HTTP .*\) is up again after \d+s down", texts[-1]), texts[-1])

    def test_no_send_resolved_and_a_pending_result_count_as_neither(self):
        target = self.target([500, 500], rest=200)
        hook = self.receiver()
        self.add("api", "HTTP", target.url, "--interval", "1")
        proc = self.start("run", "--alert-webhook", hook.url, "--no-send-resolved")
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=15))
        self.assertTrue(wait_for(lambda: target.hits >= 5, timeout=15))
        self.stop(proc)
        self.assertEqual(hook.kinds(), ["opened"])
        with open(os.path.join(self.dir, "alerts.json")) as f:
            state = json.load(f)
        self.assertEqual([m["open"] for m in state["monitors"]], [False])


class DeliveryTest(AlertTestCase):
    def test_a_failing_receiver_gets_the_same_event_again_and_metrics_count_it(self):
        target = self.target([], rest=500)
        hook = self.receiver(failures=2)
        self.add("api", "HTTP", target.url, "--interval", "1")
        proc = self.start("serve", "--listen", "127.0.0.1:0", "--alert-webhook", hook.url)
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=20), hook.attempts)
        self.assertEqual(hook.attempts, 3)
        def pending():
            with open(os.path.join(self.dir, "alerts.json")) as f:
                return json.load(f)["pending"]
        self.assertTrue(wait_for(lambda: pending() == {}, timeout=5))
        port = None
        for line in iter(proc.stderr.readline, ""):
            m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = m.group(1)
                break
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        metrics = opener.open(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
        receiver = f'webhook http://127.0.0.1:{hook.port}'
        self.assertIn("uptime_alerts_open 1\n", metrics)
        self.assertIn(f'uptime_notifications_total{{receiver="{receiver}",result="failed"}} 2\n', metrics)
        self.assertIn(f'uptime_notifications_total{{receiver="{receiver}",result="delivered"}} 1\n', metrics)
        self.assertEqual(hook.bodies[0]["status_page"], f"http://127.0.0.1:{port}/")
        self.stop(proc)

    def test_receiver_urls_and_options_are_checked_at_start(self):
        self.add("api", "HTTP", "http://127.0.0.1:1/")
        for args, message in [
                (["--alert-webhook", "file:///etc/passwd"], "is not an http:// or https:// URL"),
                (["--alertmanager", "ftp://127.0.0.1/"], "is not an http:// or https:// URL"),
                (["--alert-slack-webhook", "http:///x"], "has no host"),
                (["--alert-webhook", "http://127.0.0.1/", "--alert-header", "No colon here"], "'Name: value'"),
                (["--alert-webhook", "http://127.0.0.1/", "--alert-label", "alertname=x"], "set by uptimectl"),
                (["--alert-webhook", "http://127.0.0.1/", "--remind-every", "-5s"], "--remind-every"),
                (["--alert-webhook", "http://127.0.0.1/", "--failures-before-alert", "0"], "failures-before-alert"),
                (["--remind-every", "1h"], "need a receiver")]:
            with self.subTest(args=args):
                proc = self.cli("run", "--once", *args, expect=2)
                self.assertIn(message, proc.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "alerts.json")))

    def test_a_redirect_is_not_followed_and_a_damaged_state_file_is_set_aside(self):
        hook = self.receiver()

        class Redirect(_QuietHandler):
            def do_POST(self):
                self.send_response(307)
                self.send_header("Location", hook.url)
                self.send_header("Content-Length", "0")
                self.end_headers()
        mover = HttpServer(Redirect)
        self.addCleanup(mover.close)
        down = self.target([], rest=500)
        self.add("api", "HTTP", down.url, "--interval", "1")
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "alerts.json"), "w") as f:
            f.write('{"version": 1, "monitors": [')
        proc = self.cli("run", "--once", "--failures-before-alert", "1", "--alert-webhook", mover.url, expect=3)
        self.assertIn("set it aside", proc.stderr)
        self.assertIn("redirect, which is not followed", proc.stderr)
        self.assertEqual(hook.bodies, [])
        aside = [n for n in os.listdir(self.dir) if n.startswith("alerts.json.unreadable.")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(self.dir, "alerts.json")) as f:
            pending = json.load(f)["pending"]
        self.assertEqual([n["kind"] for n in pending[f"webhook http://127.0.0.1:{mover.port}"]], ["opened"])


class TemporaryFileTest(AlertTestCase):
    def test_a_killed_writers_temporary_files_are_swept_at_start_and_a_live_ones_kept(self):
        hook = self.receiver()
        up = self.target([], rest=200)
        self.add("api", "HTTP", up.url)
        # What a kill leaves: the one name of earlier versions, and this one's.
        for name in ("alerts.json.tmp.4242", "alerts.json.tmp.4242.0", "alerts.json.tmp.4243.0"):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write('{"version": 1, "monitors": [')
        with open(os.path.join(self.dir, "alerts.json.tmp.4243.0")) as live:
            fcntl.flock(live, fcntl.LOCK_EX)  # a writer at work, elsewhere
            self.cli("run", "--once", "--alert-webhook", hook.url)
            left = sorted(n for n in os.listdir(self.dir) if n.startswith("alerts.json.tmp."))
        self.assertEqual(left, ["alerts.json.tmp.4243.0"])


class CrashTest(AlertTestCase):
    def test_kill_9_during_an_outage_then_the_resolve_after_restart(self):
        target = self.target([], rest=500)
        hook = self.receiver()
        late = self.receiver(failures=10 ** 6)  # down until the restart
        monitor = self.add("api", "HTTP", target.url, "--interval", "1")
        proc = self.start("run", "--alert-webhook", hook.url, "--alert-webhook", late.url)
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=15))
        self.assertTrue(wait_for(lambda: late.attempts >= 2, timeout=10))
        proc.kill()
        _, err = proc.communicate()
        # A retry line says whose event it is.
        self.assertRegex(err, rf"webhook http://127\.0\.0\.1:{late.port}: sending {monitor}\.1\.opened\.0 of api failed")
        target.rest = 200
        late.failures = 0
        proc = self.start("run", "--alert-webhook", hook.url, "--alert-webhook", late.url)
        # A kill just after a delivery may bring that one event again, with
        # its event_id, which is how a receiver drops it.
        self.assertTrue(wait_for(lambda: hook.distinct_kinds() == ["opened", "resolved"], timeout=15),
                        hook.kinds())
        # The one that was down gets the opening it missed, then the resolve.
        self.assertTrue(wait_for(lambda: late.distinct_kinds() == ["opened", "resolved"], timeout=15),
                        late.kinds())
        # It comes from alerts.json, yet still says why the monitor was down.
        opened = next(b for b in late.bodies if b["event_id"].endswith(".opened.0"))
        self.assertEqual((opened["result_reason"], opened["result_reason_text"]), ("http_status", "HTTP 500"))
        self.stop(proc)
        self.assertLessEqual(len(hook.bodies), 3)
        self.assertEqual(hook.event_ids(), late.event_ids())
        self.assertEqual(hook.event_ids(), [f"{monitor}.1.opened.0", f"{monitor}.1.resolved.0"])

    def test_deleting_a_monitor_resolves_its_alert(self):
        target = self.target([], rest=500)
        hook = self.receiver()
        monitor = self.add("api", "HTTP", target.url)
        self.add("other", "HTTP", target.url)
        self.cli("run", "--once", "--failures-before-alert", "1", "--alert-webhook", hook.url, expect=3)
        self.assertEqual(hook.kinds(), ["opened", "opened"])
        self.cli("delete", monitor)
        self.cli("run", "--once", "--failures-before-alert", "1", "--alert-webhook", hook.url, expect=3)
        self.assertEqual(hook.kinds()[2:], ["resolved"])
        self.assertEqual(hook.bodies[2]["reason"], "deleted")
        self.assertEqual(hook.bodies[2]["monitor"]["id"], monitor)


class DaemonChangeTest(AlertTestCase):
    """Changes made through the running daemon reach the alerts at once."""

    def write(self, monitors):
        path = os.path.join(self._tmp.name, "monitors.toml")
        with open(path, "w") as f:
            f.write(f'[alerting]\nfailures_before_alert = 1\n[[alerting.webhook]]\nurl = "{self.hook.url}"\n')
            for name, target, interval in monitors:
                f.write(f'[[monitor]]\nname = "{name}"\ntype = "HTTP"\ntarget = "{target}"\ninterval = "{interval}"\n')
        return path

    def events(self):
        """Every notice received, those of a grouped notice one by one."""
        return [e for b in list(self.hook.bodies) for e in b.get("alerts", [b])]

    def body(self, kind, monitor_id):
        return next((b for b in self.events() if b["kind"] == kind and b["monitor"]["id"] == monitor_id), None)

    def id_of(self, name):
        return self.table()[name]

    def table(self):
        return {m["name"]: m["id"] for m in self.monitors()}

    def test_delete_reload_and_apply_resolve_at_once_and_new_monitors_alert_in_full(self):
        down, other = self.target([], rest=500), self.target([], rest=500)
        self.hook = self.receiver()
        path = self.write([("gone", down.url, "1s"), ("swapped", down.url, "1s")])
        proc = self.start("run", "--config", path)
        self.assertTrue(wait_for(lambda: len(self.hook.bodies) == 2, timeout=15), self.hook.bodies)
        gone, swapped = self.id_of("gone"), self.id_of("swapped")

        self.cli("delete", gone, "--until-reload")
        self.assertTrue(wait_for(lambda: self.body("resolved", gone), timeout=10), self.hook.bodies)
        self.assertEqual(self.body("resolved", gone)["reason"], "deleted")

        # A reload that changes a target edits the monitor in place: its
        # alert stays open and its next notice names the new target; one the
        # reload adds alerts with all it is.
        path = self.write([("swapped", other.url, "1s"), ("added", down.url, "1s")])
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "added" in self.table(), timeout=10))
        added = self.id_of("added")
        self.assertTrue(wait_for(lambda: self.body("opened", added), timeout=10), self.hook.bodies)
        self.assertEqual(self.body("opened", added)["monitor"],
                         {"id": added, "name": "added", "type": "HTTP", "target": down.url})
        self.assertEqual(self.id_of("swapped"), swapped)
        # By now the edited monitor was checked again, down: nothing resolved or opened anew.
        self.assertEqual([b["kind"] for b in self.events() if b["monitor"]["id"] == swapped], ["opened"])

        # apply through the daemon does the same; "added" is dropped, and
        # the edited monitor's alert resolves with its new target.
        up = self.target([], rest=200)
        self.cli("apply", self.write([("swapped", up.url, "2s")]))
        self.assertTrue(wait_for(lambda: self.body("resolved", swapped) and self.body("resolved", added),
                                 timeout=10), self.hook.bodies)
        self.assertEqual([self.body("resolved", swapped)["reason"], self.body("resolved", added)["reason"]],
                         ["recovered", "deleted"])
        self.assertEqual(self.body("resolved", swapped)["monitor"],
                         {"id": swapped, "name": "swapped", "type": "HTTP", "target": up.url})
        self.stop(proc)
        # The deleted ones' checks still under way opened nothing new.
        for old in (gone, added):
            self.assertEqual([b["kind"] for b in self.events() if b["monitor"]["id"] == old],
                             ["opened", "resolved"])

    def test_results_recorded_through_the_daemon_open_and_resolve(self):
        for command in (["run"], ["serve", "--listen", "127.0.0.1:0"]):
            with self.subTest(command[0]):
                # A monitor of its own, checked once at the start.
                up, hook = self.target([], rest=200), self.receiver()
                monitor = self.add(command[0], "HTTP", up.url, "--interval", "3600")
                proc = self.start(*command, "--alert-webhook", hook.url)
                self.assertTrue(wait_for(lambda: up.hits >= 1, timeout=10))  # the alerts are on by then
                self.cli("record", monitor, "down")
                self.cli("record", monitor, "down")
                self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=10), hook.bodies)
                self.assertEqual(hook.bodies[0]["failures"], 2)
                self.cli("record", monitor, "up")
                self.assertTrue(wait_for(lambda: hook.kinds() == ["opened", "resolved"], timeout=10), hook.bodies)
                self.assertEqual(hook.bodies[1]["reason"], "recovered")
                self.stop(proc)


    def test_back_filled_results_are_history_only(self):
        up, hook = self.target([], rest=200), self.receiver()
        monitor = self.add("api", "HTTP", up.url, "--interval", "3600")
        proc = self.start("run", "--alert-webhook", hook.url)
        self.assertTrue(wait_for(lambda: up.hits >= 1, timeout=10))
        time.sleep(1.1)  # the check's second is over: "now" below is later than it
        ten_days_ago = int(time.time()) - 10 * 86400
        for offset in (0, 60):
            self.cli("record", monitor, "down", "--time", str(ten_days_ago + offset))
        beats = json.loads(self.cli("history", monitor, "--json", "--limit", "0").stdout)
        self.assertEqual(sorted(b["time"] for b in beats if b["status"] == 0), [ten_days_ago, ten_days_ago + 60])

        # Results of now do alert; the outage is dated from its first one.
        now = int(time.time())
        self.cli("record", monitor, "down", "--time", str(now), "--latency", "12.3456789")
        self.cli("record", monitor, "down", "--time", str(now + 1), "--latency", "0.1")
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=10), hook.bodies)
        opened = hook.bodies[0]
        self.assertEqual((opened["failures"], opened["since"]),
                         (2, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))))
        # An up result from before the outage resolves nothing; one after it does.
        self.cli("record", monitor, "up", "--time", str(ten_days_ago))
        self.cli("record", monitor, "up", "--time", str(now + 2), "--latency", "7.0004")
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened", "resolved"], timeout=10), hook.bodies)
        self.assertEqual(hook.bodies[1]["latency_ms"], 7.0)
        err = self.stop(proc)
        self.assertEqual(err.count("older than the last check: recorded, not alerted"), 3, err)

    def test_alert_latency_is_rounded_to_the_microsecond(self):
        hook = self.receiver()
        monitor = self.add("api", "HTTP", "http://127.0.0.1:1/", "--interval", "3600")
        proc = self.start("run", "--alert-webhook", hook.url, "--failures-before-alert", "1")
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=15), hook.bodies)
        self.cli("record", monitor, "up", "--time", str(int(time.time()) + 5), "--latency", "12.3456789")
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened", "resolved"], timeout=10), hook.bodies)
        self.stop(proc)
        self.assertEqual(hook.bodies[1]["latency_ms"], 12.346)


class ReloadTest(AlertTestCase):
    """A reload gives the alerts the file's [alerting] part."""

    def write(self, hooks, failures, extra=""):
        path = os.path.join(self._tmp.name, "monitors.toml")
        with open(path, "w") as f:
            f.write(f"[alerting]\nfailures_before_alert = {failures}\n{extra}")
            for hook in hooks:
                f.write(f'[[alerting.webhook]]\nurl = "{hook.url}"\n{getattr(hook, "extra", "")}')
            f.write(f'[[monitor]]\nname = "web"\ntype = "HTTP"\ntarget = "{self.down.url}"\ninterval = "1s"\n')
        return path

    def reload(self, proc, hooks, failures, extra=""):
        self.write(hooks, failures, extra)
        proc.send_signal(signal.SIGHUP)

    def test_thresholds_receivers_and_labels_follow_the_file_and_open_alerts_move(self):
        self.down = self.target([], rest=500)
        first, second = self.receiver(), self.receiver()
        path = self.write([first], 1000, 'remind_every = "2h"\n')
        proc = self.start("serve", "--listen", "127.0.0.1:0", "--config", path, "--remind-every", "1h")
        self.assertTrue(wait_for(lambda: self.down.hits >= 2, timeout=10))
        self.assertEqual(first.bodies, [])

        self.reload(proc, [first], 1, 'remind_every = "3h"\n')
        self.assertTrue(wait_for(lambda: first.kinds() == ["opened"], timeout=10), first.bodies)
        # The open alert moves to the new receiver, with the new labels.
        self.reload(proc, [second], 1, 'labels = { team = "ops" }\n')
        self.assertTrue(wait_for(lambda: second.kinds() == ["opened"], timeout=10), second.bodies)
        self.assertEqual(second.bodies[0]["event_id"], first.bodies[0]["event_id"])
        self.assertEqual(second.bodies[0]["labels"], {"team": "ops"})
        self.down.rest = 200
        self.assertTrue(wait_for(lambda: second.kinds() == ["opened", "resolved"], timeout=10), second.bodies)
        err = self.stop(proc)
        self.assertEqual(first.kinds(), ["opened"])
        hook_name = lambda hook: f"webhook http://127.0.0.1:{hook.port}"
        for line in ["SIGHUP: alerting: failures_before_alert 1000 -> 1",
                     "SIGHUP: alerting: --remind-every 1h wins over remind_every = 10800s in [alerting]",
                     f"SIGHUP: alerting: receiver {hook_name(second)} added; it gets the 1 open alert(s)",
                     f"SIGHUP: alerting: receiver {hook_name(first)} removed",
                     "SIGHUP: alerting: labels none -> team=ops\n"]:
            self.assertIn(line, err)
        self.assertNotIn("monitors.toml unchanged", err)

    def test_receivers_added_to_a_file_that_had_none_and_new_headers(self):
        self.down = self.target([], rest=500)
        hook = self.receiver()
        path = self.write([], 1)
        proc = self.start("run", "--config", path)
        log = []

        def read_log():
            for line in iter(proc.stderr.readline, ""):
                log.append(line)
        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        self.assertTrue(wait_for(lambda: self.down.hits >= 1, timeout=10))
        self.reload(proc, [hook], 1)
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened"], timeout=10), hook.bodies)
        self.reload(proc, [hook], 1)
        self.assertTrue(wait_for(lambda: any("monitors.toml unchanged" in line for line in log), timeout=10), log)
        # New headers for the same URL go with the next notification.
        hook.extra = 'headers = { X-Round = "2" }\n'
        self.reload(proc, [hook], 1)
        changed = f"SIGHUP: alerting: receiver webhook http://127.0.0.1:{hook.port}: headers changed\n"
        self.assertTrue(wait_for(lambda: changed in log, timeout=10), log)
        self.down.rest = 200
        self.assertTrue(wait_for(lambda: hook.kinds() == ["opened", "resolved"], timeout=10), hook.bodies)
        self.assertEqual([h.get("X-Round") for h in hook.headers], [None, "2"])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        reader.join(timeout=10)
        # The alert opened while the file named no receiver; the one added is told of it.
        self.assertIn(f"SIGHUP: alerting: receiver webhook http://127.0.0.1:{hook.port} added; "
                      "it gets the 1 open alert(s)\n", log)


class ConfigFileTest(AlertTestCase):
    def write(self, text):
        path = os.path.join(self._tmp.name, "monitors.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_alerting_table_and_a_monitor_of_its_own(self):
        slow, quick = self.target([], rest=500), self.target([], rest=500)
        hook, chat = self.receiver(), self.receiver()
        path = self.write(f"""
[alerting]
failures_before_alert = 4
labels = {{ team = "web" }}
[[alerting.webhook]]
url = "{hook.url}"
headers = {{ Authorization = "Bearer s3cret" }}
[[alerting.webhook]]
url = "{chat.url}"
format = "slack"
[[monitor]]
name = "slow"
type = "HTTP"
target = "{slow.url}"
interval = "1s"
[[monitor]]
name = "quick"
type = "HTTP"
target = "{quick.url}"
interval = "1s"
failures_before_alert = 1
""")
        proc = self.start("run", "--config", path)
        self.assertTrue(wait_for(lambda: len(hook.bodies) == 2, timeout=20), hook.bodies)
        err = self.stop(proc)
        self.assertNotIn("s3cret", err)
        self.assertEqual([(b["monitor"]["name"], b["failures"]) for b in hook.bodies], [("quick", 1), ("slow", 4)])
        self.assertEqual(hook.bodies[0]["labels"], {"team": "web"})
        self.assertEqual(hook.headers[0].get("Authorization"), "Bearer s3cret")
        self.assertTrue(wait_for(lambda: len(chat.bodies) == 2, timeout=5))
        self.assertTrue(chat.bodies[0]["text"].startswith("DOWN: quick"))

    def test_a_monitors_own_send_resolved_wins_both_ways(self):
        # Each monitor is down twice, then up: it opens and recovers.
        flip_a, flip_b = self.target([500, 500], rest=200), self.target([500, 500], rest=200)
        hook = self.receiver()
        path = self.write(f"""
[alerting]
send_resolved = false
[[alerting.webhook]]
url = "{hook.url}"
[[monitor]]
name = "own-true"
type = "HTTP"
target = "{flip_a.url}"
interval = "1s"
send_resolved = true
[[monitor]]
name = "common-false"
type = "HTTP"
target = "{flip_b.url}"
interval = "1s"
""")
        proc = self.start("run", "--config", path)
        self.assertTrue(wait_for(lambda: flip_a.hits >= 4 and flip_b.hits >= 4, timeout=20))
        self.assertTrue(wait_for(lambda: len(hook.bodies) >= 3, timeout=10), hook.bodies)
        self.stop(proc)
        self.assertEqual(sorted((b["monitor"]["name"], b["kind"]) for b in hook.bodies),
                         [("common-false", "opened"), ("own-true", "opened"), ("own-true", "resolved")])

        # And the other way: the common default sends, the monitor's own false does not.
        flip_a.script, flip_b.script = [500, 500], [500, 500]
        hook.bodies.clear()
        with open(path) as f:
            text = f.read()
        self.write(text.replace("send_resolved = false", "send_resolved = true")
                   .replace('interval = "1s"\nsend_resolved = true', 'interval = "1s"\nsend_resolved = false'))
        start = flip_a.hits
        proc = self.start("run", "--config", path)
        self.assertTrue(wait_for(lambda: flip_a.hits >= start + 4 and flip_b.hits >= start + 4, timeout=20))
        self.assertTrue(wait_for(lambda: len(hook.bodies) >= 3, timeout=10), hook.bodies)
        self.stop(proc)
        self.assertEqual(sorted((b["monitor"]["name"], b["kind"]) for b in hook.bodies),
                         [("common-false", "opened"), ("common-false", "resolved"), ("own-true", "opened")])

    def test_headers_that_could_end_their_line_are_errors_with_their_places(self):
        path = self.write("""[alerting]
[[alerting.webhook]]
url = "http://127.0.0.1:1/"
headers = { "X-Token" = "secret\\r\\nX-Injected: yes\\r\\n\\r\\nGET /smuggled HTTP/1.1" }
[[alerting.webhook]]
url = "http://127.0.0.1:2/"
headers = { "X-Evil\\r\\nHost" = "x", "Ok-Name" = "tab\\tis fine" }
[[alerting.webhook]]
url = "http://127.0.0.1:3/"
headers = { "Nul" = "a\\u0000b", "Bad Name" = "x" }
""")
        err = self.cli("apply", "--dry-run", path, expect=1).stderr
        self.assertNotIn("secret", err)
        self.assertNotIn("Injected", err)
        for line, column, message in [(4, 25, "the value of header 'X-Token' holds a control character"),
                                      (7, 13, "a header name must be a token"),
                                      (10, 21, "'headers.Nul' is not valid UTF-8 text"),
                                      (10, 33, "a header name must be a token")]:
            self.assertIn(f"monitors.toml:{line}:{column}: {message}", err)
        self.assertEqual(len(re.findall(r"monitors\.toml:\d+:\d+:", err)), 4, err)
        # The command line's check is the same one.
        for header in ["X-Token: a\r\nX-Injected: yes", "X-Evil\nHost: x", "Bad Name: x"]:
            with self.subTest(header=header):
                proc = self.cli("run", "--once", "--alert-webhook", "http://127.0.0.1:1/", "--alert-header",
                                header, expect=2)
                self.assertIn("--alert-header", proc.stderr)
                self.assertNotIn("Injected", proc.stderr)

    def test_bad_alerting_keys_are_errors_with_their_lines(self):
        path = self.write("""[alerting]
failures_before_alert = -1
remind_every = "soon"
alertmanager = ["ftp://127.0.0.1/"]
colour = "red"
[[alerting.webhook]]
url = "http://127.0.0.1:1/"
format = "xml"
[[monitor]]
name = "a"
type = "HTTP"
target = "http://127.0.0.1:1/"
successes_before_resolve = 0
""")
        err = self.cli("apply", "--dry-run", path, expect=1).stderr
        for line, message in [(2, "'failures_before_alert' = -1 must be from 1"), (3, "'remind_every' = \"soon\""),
                              (4, "not an http:// or https:// URL"), (5, "unknown key 'colour' in [alerting]"),
                              (8, "neither \"json\" nor \"slack\""), (13, "'successes_before_resolve' = 0")]:
            self.assertRegex(err, rf"monitors.toml:{line}:\d+: .*{re.escape(message)}")


@unittest.skipUnless(os.access(ALERTMANAGER, os.X_OK), f"{ALERTMANAGER} is not installed")
class AlertmanagerTest(AlertTestCase):
    def test_one_alert_opens_resolves_and_a_silence_holds_its_notice(self):
        hook = self.receiver()
        am = Alertmanager(hook.url)
        self.addCleanup(am.close)
        target = self.target([], rest=500)
        quiet = self.target([], rest=500)
        api = self.add("api", "HTTP", target.url, "--interval", "1")
        self.add("quiet", "HTTP", quiet.url, "--interval", "1")
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        later = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        am.post("/api/v2/silences", {"matchers": [{"name": "monitor", "value": "quiet", "isRegex": False}],
                                     "startsAt": now, "endsAt": later, "createdBy": "test", "comment": "work"})
        proc = self.start("run", "--alertmanager", am.url, "--failures-before-alert", "3",
                          "--alertmanager-repost", "1s")

        def alerts():
            return {a["labels"]["monitor"]: a for a in am.get("/api/v2/alerts")}
        self.assertTrue(wait_for(lambda: len(alerts()) == 2, timeout=20))
        # Reposted each second, the alerts stay single and keep their start.
        first = alerts()
        time.sleep(2.5)
        current = alerts()
        self.assertEqual(len(am.get("/api/v2/alerts")), 2)
        self.assertEqual(current["api"]["startsAt"], first["api"]["startsAt"])
        self.assertEqual(current["api"]["status"]["state"], "active")
        self.assertEqual(current["quiet"]["status"]["state"], "suppressed")
        self.assertEqual(current["api"]["labels"]["alertname"], "UptimeMonitorDown")
        self.assertEqual(current["api"]["labels"]["id"], api)
        # The hub's quorum rules group and inhibit by `name`.
        self.assertEqual((current["api"]["labels"]["name"], current["api"]["labels"]["monitor"]), ("api", "api"))
        self.assertEqual(current["api"]["labels"]["type"], "HTTP")
        self.assertEqual({k: current["api"]["annotations"][k] for k in ("reason", "reason_text")},
                         {"reason": "http_status", "reason_text": "HTTP 500"})
        self.assertIn("instance", current["api"]["labels"])
        self.assertGreaterEqual(target.hits, 3)

        self.assertTrue(wait_for(lambda: any(b["status"] == "firing" for b in hook.bodies), timeout=10))
        target.rest = 200
        self.assertTrue(wait_for(lambda: any(b["status"] == "resolved" for b in hook.bodies), timeout=15))
        self.assertTrue(wait_for(lambda: "api" not in alerts(), timeout=10))
        self.stop(proc)
        notified = {a["labels"]["monitor"] for b in hook.bodies for a in b["alerts"]}
        self.assertEqual(notified, {"api"})
        firing = [b for b in hook.bodies if b["status"] == "firing"]
        self.assertEqual(len(firing), 1, hook.bodies)


if __name__ == "__main__":
    unittest.main()

"""The running daemon answers the command line: every command through a live
serve or run gives what it gives offline, the table changes reach the loop,
the control socket turns away bad peers and bad requests, and SIGHUP
reapplies the monitors file."""

import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from serve_support import Serve
from test_serve import labels, parse_samples
from uptimectl_support import (BINARY, EVERY_RESULT, CliTestCase, HangingServer, HttpServer, Listener,
                               WebhookReceiver, _QuietHandler, clean_env, copy_for_another_user, wait_for)


def ask(path, payload, timeout=10):
    """One raw exchange on the control socket: the answer as a dict."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


class DaemonTestCase(CliTestCase):
    def socket_path(self):
        return os.path.join(self.dir, "uptimectl.sock")


class SameOutputTest(DaemonTestCase):
    def test_every_command_prints_the_same_through_serve(self):
        listener = Listener()
        self.addCleanup(listener.close)
        web = self.add("web", "TCP_PORT", listener.target, "--interval", "86400")
        self.add("resolver", "DNS", "localhost", "--interval", "86400")
        now = int(time.time())
        # Results two hours old: serve has nothing due, and "2h ago" stays while the outputs are compared.
        for monitor in self.monitors():
            for i, status in enumerate(("up", "down", "up")):
                self.cli("record", monitor["id"], status, "--time", str(now - 9000 + i), "--latency", "3")
        self.cli("webhook", "http://127.0.0.1:9/hook")
        path = self.write(self.cli("export").stdout.replace('"24h"', '"12h"', 1))
        reads = [("list",), ("list", "--json"), ("history", web[:8]), ("history", web, "--json", "--limit", "2"),
                 ("export",), ("webhook",), ("apply", "--dry-run", path), ("history", "zzzz"), ("delete", "nope"),
                 ("history", "resolver"), ("history", "nobody"),
                 ("add", "web", "DNS", "localhost")]
        offline = [self.cli(*args, expect=None) for args in reads]

        serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
        self.assertEqual(os.stat(self.socket_path()).st_mode & 0o777, 0o600)
        for args, before in zip(reads, offline):
            with self.subTest(args=args):
                after = self.cli(*args, expect=None)
                self.assertEqual((after.returncode, after.stdout, after.stderr),
                                 (before.returncode, before.stdout, before.stderr))
        checked = json.loads(self.cli("check", "web", "--json").stdout)
        self.assertEqual([(c["id"], c["ok"], c["status"]) for c in checked], [(web, True, 1)])
        serve.stop()


class DaemonChangesTest(DaemonTestCase):
    def test_add_delete_check_record_and_apply_through_serve(self):
        listener = Listener()
        self.addCleanup(listener.close)
        receiver = WebhookReceiver()
        self.addCleanup(receiver.close)
        serve = Serve(self)
        self.cli("webhook", receiver.url)
        added = self.add("added", "TCP_PORT", listener.target, "--interval", "1")
        # Scheduled at once, and again within its interval.
        self.assertTrue(wait_for(lambda: len(self.heartbeats(added)) >= 2, timeout=10), self.heartbeats(added))

        self.cli("delete", added)
        time.sleep(0.3)  # a check under way finishes
        self.assertEqual(self.monitors(), [])
        before = serve.stdout().count("added")
        time.sleep(2.2)
        self.assertEqual(serve.stdout().count("added"), before, "a deleted monitor was checked again")

        other = self.add("other", "TCP_PORT", listener.target, "--interval", "3600")
        out = self.cli("check", other).stdout
        self.assertIn("other", out)
        self.assertIn("UP", out)
        self.cli("record", other, "down")
        self.assertEqual(self.heartbeats(other)[-1]["status"], 0)

        path = self.write(f'engine_webhook_url = "{receiver.url}"\n[[monitor]]\nname = "other"\ntype = "TCP_PORT"\n'
                          f'target = "{listener.target}"\ninterval = "1h"\n[[monitor]]\nname = "fresh"\n'
                          f'type = "DNS"\ntarget = "localhost"\ninterval = "1s"\n')
        out = self.cli("apply", path).stdout
        self.assertIn("added fresh", out)
        fresh = next(m["id"] for m in self.monitors() if m["name"] == "fresh")
        self.assertTrue(wait_for(lambda: len(self.heartbeats(fresh)) >= 1, timeout=10))
        serve.stop()
        # What the daemon changed is on disk after its save.
        self.assertEqual(sorted(m["name"] for m in self.monitors()), ["fresh", "other"])

    def test_a_monitor_added_through_serve_is_counted_in_the_metrics(self):
        listener = Listener()
        self.addCleanup(listener.close)
        serve = Serve(self)
        added = self.add("added", "TCP_PORT", listener.target, "--interval", "1")
        label = labels(added, "added", "TCP_PORT", listener.target)

        def counted():
            samples = parse_samples(serve.request("GET", "/metrics")[2].decode())
            return (samples.get(("uptime_monitor_checks_total", label + ',result="up",reason="ok"'), 0),
                    samples[("uptime_checks_total", 'result="up"')])

        self.assertTrue(wait_for(lambda: counted()[0] >= 2), counted())
        per_monitor, total = counted()
        self.assertGreaterEqual(total, per_monitor)
        self.cli("delete", added)
        # A counter never goes down: the deleted monitor's checks stay in the total.
        self.assertGreaterEqual(counted()[1], total)
        serve.stop()

    def test_a_check_joins_the_scheduled_one_under_way(self):
        hanging = HangingServer()
        self.addCleanup(hanging.close)
        slow = self.add("slow", "HTTP", hanging.url, "--interval", "3600")
        serve = Serve(self)
        self.assertTrue(wait_for(lambda: len(hanging.held) == 1), "the scheduled check did not start")
        proc = self.cli("check", slow, expect=None, timeout=60)
        self.assertIn("slow", proc.stdout)
        # One probe, one result: the check through the daemon waited for the
        # scheduled one instead of probing again.
        self.assertEqual(len(hanging.held), 1)
        self.assertEqual(len(self.heartbeats(slow)), 1)
        serve.stop()

    def test_check_all_through_serve_keeps_to_its_threads(self):
        lock = threading.Lock()
        load = {"now": 0, "most": 0}

        class SlowHandler(_QuietHandler):
            def do_GET(self):
                with lock:
                    load["now"] += 1
                    load["most"] = max(load["most"], load["now"])
                time.sleep(0.3)  # long enough for the other checks to overlap this one
                with lock:
                    load["now"] -= 1
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        server = HttpServer(SlowHandler)
        self.addCleanup(server.close)
        now = int(time.time())
        for name in ("a", "b", "c"):
            monitor = self.add(name, "HTTP", server.url, "--interval", "86400")
            self.cli("record", monitor, "up", "--time", str(now - 60))  # nothing due while serve runs
        serve = Serve(self)
        for threads, most in (("1", 1), ("3", 3)):
            with self.subTest(threads=threads):
                load["most"] = 0
                checked = json.loads(self.cli("check", "--all", "--threads", threads, "--json").stdout)
                self.assertEqual([c["status"] for c in checked], [1, 1, 1])
                self.assertEqual(load["most"], most)
        serve.stop()


class ControlSocketTest(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.add("kept", "DNS", "localhost", "--interval", "3600")
        self.serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))

    def still_answers(self):
        answer = ask(self.socket_path(), b'{"version":1,"command":"list"}\n')
        self.assertTrue(answer["ok"], answer)
        self.assertEqual([m["name"] for m in json.loads(answer["result"]["view"])], ["kept"])

    def test_bad_requests_get_error_answers(self):
        cases = [
            (b"not json\n", "not a JSON object"),
            (b'{"version":2,"command":"list"}\n', "version 2"),
            (b'{"version":1}\n', "names no command"),
            (b'{"version":1,"command":"frobnicate"}\n', "unknown command"),
            (b'{"version":1,"command":"list","args":[1]}\n', "args"),
            (b'{"version":1,"command":"history","args":{"id":"zzzz"}}', "Monitor not found"),
            # A peer other than add: its target is checked all the same.
            (b'{"version":1,"command":"add","args":{"name":"n","type":1,"target":"127.0.0.1:99999"}}',
             "port 99999 is outside 1-65535"),
        ]
        for payload, words in cases:
            with self.subTest(payload=payload):
                answer = ask(self.socket_path(), payload)
                self.assertFalse(answer["ok"])
                self.assertEqual(answer["version"], 1)
                self.assertIn(words, answer["error"])
        self.still_answers()

    def test_a_huge_request_a_silent_client_and_one_that_leaves(self):
        answer = ask(self.socket_path(), b'{"version":1,"command":"list","pad":"' + b"x" * (40 << 20) + b'"}\n')
        self.assertFalse(answer["ok"])
        self.assertIn("larger than", answer["error"])

        # A silent client holds nobody up, and is answered after a short deadline.
        silent = socket.socket(socket.AF_UNIX)
        self.addCleanup(silent.close)
        silent.connect(self.socket_path())
        started = time.monotonic()
        self.still_answers()
        # Served before the silent client's 2-second deadline ran out.
        self.assertLess(time.monotonic() - started, 2.0)
        silent.settimeout(10)
        self.assertIn(b"no whole request", silent.recv(65536))

        # Clients that leave before or during their answer.
        for _ in range(20):
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.socket_path())
                s.sendall(b'{"version":1,"command":"export"}\n')
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket_path())
        self.still_answers()
        self.assertIsNone(self.serve.proc.poll())

    def test_a_peer_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        # Open the way for the other user, so that only the daemon's own check stands.
        os.chmod(self.socket_path(), 0o666)
        for part in (self._tmp.name, self.dir):
            os.chmod(part, 0o755)
        # The daemon may answer and close before the request is read, so a
        # send that meets the closed end still reads the refusal.
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                "try: s.sendall(b'{\"version\":1,\"command\":\"list\"}\\n')\n"
                "except BrokenPipeError: pass\n"
                "print(s.recv(65536).decode())")
        proc = subprocess.run(["python3", "-c", code, self.socket_path()], user=65534, capture_output=True,
                              text=True, timeout=20)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answer = json.loads(proc.stdout)
        self.assertFalse(answer["ok"])
        self.assertIn("refused: user 65534", answer["error"])
        self.still_answers()

    def test_two_applies_at_once_are_taken_one_after_the_other(self):
        names = [f"m{i}" for i in range(40)]
        files = [self.write("".join(f'[[monitor]]\nname = "{n}-{k}"\ntype = "DNS"\ntarget = "localhost"\n'
                                    f'interval = "1h"\n' for n in names), f"f{k}.toml") for k in (0, 1)]
        procs = [subprocess.Popen([BINARY, "--dir", self.dir, "apply", f], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=clean_env()) for f in files]
        outs = [p.communicate(timeout=60) for p in procs]
        self.assertEqual([p.returncode for p in procs], [0, 0], outs)
        # Each apply saw a whole table: the second one deleted all of the first's.
        summaries = sorted(out.strip().splitlines()[-1] for out, _ in outs)
        self.assertEqual(summaries, ["40 added, 1 deleted, 0 changed, 0 unchanged",
                                     "40 added, 40 deleted, 0 changed, 0 unchanged"])
        self.assertEqual(len(self.monitors()), 40)

        too_many = self.write("".join(f'[[monitor]]\nname = "x{i}"\ntype = "DNS"\ntarget = "localhost"\n'
                                      for i in range(129)))
        # Every first check (within a second) is in, so the table holds still from here.
        self.assertTrue(wait_for(lambda: all(m["last_check"] > 0 for m in self.monitors())))
        before = self.monitors()
        proc = self.cli("apply", too_many, expect=1)
        self.assertIn("129 monitors", proc.stderr)
        self.assertEqual(self.monitors(), before)


class RequestRulesTest(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.add("kept", "DNS", "localhost", "--interval", "3600")
        self.serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))

    def test_requests_over_the_socket_meet_the_command_lines_rules(self):
        def request(command, **args):
            return json.dumps({"version": 1, "command": command, "args": args}).encode() + b"\n"

        add = {"name": "x", "type": 2, "target": "localhost", "interval": 60}
        cases = [
            (request("add", **{**add, "type": 99}), "TYPE must be"),
            (request("add", **{**add, "type": 1 << 32}), "TYPE must be"),  # not wrapped to HTTP
            (request("add", **{**add, "interval": -1}), "--interval"),
            (request("add", **{**add, "interval": 1 << 31}), "--interval"),
            (request("add", **{**add, "name": "n" * 128}), "NAME has 128 bytes"),
            (request("webhook", mode="set", url="file:///etc/passwd"), "must begin with http://"),
            (request("webhook", mode="set", url="http://a b/"), "spaces"),
            (request("record", id="kept", status=1 << 40, time=12345), "not a status code"),
            (request("record", id="kept", status=1, time=12345, latency=-1), "--latency"),
        ]
        for payload, words in cases:
            with self.subTest(payload=payload[:80]):
                answer = ask(self.socket_path(), payload)
                self.assertEqual((answer["ok"], answer.get("exit")), (False, 2), answer)
                self.assertIn(words, answer["error"])
        self.assertEqual([m["name"] for m in self.monitors()], ["kept"])
        self.assertNotIn(12345, [h["time"] for h in self.heartbeats(self.monitors()[0]["id"])])
        self.assertNotIn("passwd", self.cli("webhook").stdout)

    def test_a_monitors_file_larger_than_a_mebibyte_goes_through(self):
        filler = "# " + "x" * 1000 + "\n"
        monitor = '[[monitor]]\nname = "m{}"\ntype = "DNS"\ntarget = "localhost"\ninterval = "1h"\n'
        big = self.write("".join(filler * 25 + monitor.format(i) for i in range(100)), "big.toml")
        self.assertGreater(os.path.getsize(big), 2 << 20)
        self.assertIn("100 added, 1 deleted", self.cli("apply", big).stdout)
        self.assertEqual(len(self.monitors()), 100)
        # Too many monitors for the engine: the daemon says so, as offline does.
        many = self.write("".join(monitor.format(i) for i in range(10000)), "many.toml")
        proc = self.cli("apply", "--dry-run", many, expect=1)
        self.assertIn("10000 monitors; the engine keeps at most 128", proc.stderr)

    def test_a_crowd_of_silent_clients_gets_the_busy_answer(self):
        silent = []
        for _ in range(40):
            s = socket.socket(socket.AF_UNIX)
            self.addCleanup(s.close)
            s.connect(self.socket_path())
            silent.append(s)
        for _ in range(3):
            proc = self.cli("list", expect=1)
            self.assertEqual(proc.stderr, "uptimectl: the daemon is busy; try again\n")
        self.assertTrue(wait_for(lambda: self.cli("list", expect=None).returncode == 0, timeout=10))


class StopTest(DaemonTestCase):
    def test_no_check_starts_after_sigterm(self):
        hanging = HangingServer()
        self.addCleanup(hanging.close)
        for i in range(64):
            self.add(f"h{i}", "HTTP", hanging.url, "--interval", "3600")
        serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
        check = subprocess.Popen([BINARY, "--dir", self.dir, "check", "--all"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=clean_env())
        self.addCleanup(lambda: check.poll() is None and check.kill())
        # The loop's checks and the command's are under way, and hang.
        self.assertTrue(wait_for(lambda: len(hanging.held) >= 32, timeout=10), len(hanging.held))
        serve.proc.send_signal(signal.SIGTERM)
        serve.proc.wait(timeout=60)
        out, err = check.communicate(timeout=30)
        self.assertEqual(serve.proc.returncode, 0, serve.stderr())
        # Only the checks under way at the signal ran, not one for each of the 64.
        self.assertLess(len(hanging.held), 64)
        self.assertEqual(check.returncode, 1, out + err)
        self.assertIn("not checked: the daemon is stopping", out + err)

    def test_a_client_that_does_not_read_its_answer_barely_holds_up_the_exit(self):
        serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
        unread = socket.socket(socket.AF_UNIX)
        self.addCleanup(unread.close)
        unread.connect(self.socket_path())
        # Its answer, which names the unknown command, is far larger than the socket holds.
        unread.sendall(json.dumps({"version": 1, "command": "x" * 900_000}).encode() + b"\n")
        time.sleep(0.5)  # the daemon reads the request and starts the answer
        began = time.monotonic()
        serve.stop()
        # Not the 10 seconds a client has to take an answer.
        self.assertLess(time.monotonic() - began, 5)

    def test_sighup_during_the_stop_is_ignored(self):
        path = self.write('[[monitor]]\nname = "a"\ntype = "DNS"\ntarget = "localhost"\ninterval = "1h"\n')
        for _ in range(3):
            serve = Serve(self, "--config", path)
            serve.proc.send_signal(signal.SIGTERM)
            while serve.proc.poll() is None:
                try:
                    serve.proc.send_signal(signal.SIGHUP)
                except ProcessLookupError:
                    break
                time.sleep(0.001)
            serve.proc.wait(timeout=20)
            self.assertEqual(serve.proc.returncode, 0, serve.stderr())
            self.assertEqual([f for f in os.listdir(self.dir) if ".tmp" in f], [])


class ConfigFifoTest(DaemonTestCase):
    def test_a_fifo_as_the_monitors_file_never_hangs_serve(self):
        fifo = os.path.join(self._tmp.name, "fifo.toml")
        os.mkfifo(fifo)
        proc = subprocess.run([BINARY, "--dir", self.dir, "serve", "--listen", "127.0.0.1:0", "--config", fifo],
                              capture_output=True, text=True, env=clean_env(), timeout=20)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(f"cannot read '{fifo}': not a regular file", proc.stderr)

        # At a reload: the file replaced by a FIFO is refused, and the stop still works.
        path = self.write('[[monitor]]\nname = "a"\ntype = "DNS"\ntarget = "localhost"\ninterval = "1h"\n')
        serve = Serve(self, "--config", path)
        os.unlink(path)
        os.mkfifo(path)
        serve.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "not a regular file; nothing changed" in serve.stderr()), serve.stderr())
        self.assertEqual([m["name"] for m in self.monitors()], ["a"])
        serve.stop()


class ServiceUserTest(DaemonTestCase):
    def test_root_works_through_the_daemon_of_a_service_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the daemon as another user")
        os.chmod(self._tmp.name, 0o755)
        os.mkdir(self.dir)
        os.chown(self.dir, 65534, 65534)
        binary, env = copy_for_another_user(os.path.join(self._tmp.name, "bin"))
        proc = subprocess.Popen([binary, "--dir", self.dir, "run", *EVERY_RESULT], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env, user=65534, group=65534)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertIn("No monitors yet", proc.stderr.readline())
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
        self.assertEqual(os.stat(self.socket_path()).st_uid, 65534)
        self.add("resolver", "DNS", "localhost")  # by root, through the daemon
        self.assertIn("resolver", proc.stdout.readline())
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        # The daemon wrote the table: its files belong to its user.
        self.assertEqual(os.stat(os.path.join(self.dir, "monitors.json")).st_uid, 65534)


class StaleAndLongPathTest(DaemonTestCase):
    def test_a_killed_daemons_socket_is_replaced(self):
        self.add("kept", "DNS", "localhost", "--interval", "3600")
        serve = Serve(self)
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
        serve.proc.kill()
        serve.proc.wait()
        self.assertTrue(os.path.exists(self.socket_path()), "the killed daemon's socket stays behind")
        # Nobody listens: commands work on the directory directly.
        self.assertEqual([m["name"] for m in self.monitors()], ["kept"])
        serve = Serve(self)
        self.add("late", "DNS", "localhost", "--interval", "3600")
        self.assertIn("late", ask(self.socket_path(), b'{"version":1,"command":"list"}\n')["result"]["view"])
        serve.stop()
        self.assertFalse(os.path.exists(self.socket_path()))

    def test_a_directory_too_long_for_a_socket_address(self):
        runtime = os.path.join(self._tmp.name, "run")
        os.mkdir(runtime, 0o700)
        self.dir = os.path.join(self._tmp.name, *["d" * 50] * 8)  # about 450 bytes
        env = clean_env(XDG_RUNTIME_DIR=runtime)
        self.cli("add", "kept", "DNS", "localhost", "--interval", "3600", env=env)
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(wait_for(lambda: len(os.listdir(runtime)) == 1), "no socket under XDG_RUNTIME_DIR")
        self.assertFalse(os.path.exists(self.socket_path()))
        added = self.cli("add", "late", "DNS", "localhost", env=env).stdout.strip()
        self.assertIn(added, self.cli("list", "--json", env=env).stdout)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(os.listdir(runtime), [])


class ReloadTest(DaemonTestCase):
    def test_sighup_reapplies_a_good_file_and_keeps_running_on_a_broken_one(self):
        path = self.write('[[monitor]]\nname = "first"\ntype = "DNS"\ntarget = "localhost"\ninterval = "1h"\n')
        serve = Serve(self, "--config", path)
        self.assertTrue(wait_for(lambda: "start: added first" in serve.stderr()), serve.stderr())
        self.assertEqual([m["name"] for m in self.monitors()], ["first"])

        self.write('[[monitor]]\nname = "second"\ntype = "DNS"\ntarget = "localhost"\ninterval = "1s"\n')
        serve.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "SIGHUP: added second" in serve.stderr()), serve.stderr())
        self.assertEqual([m["name"] for m in self.monitors()], ["second"])
        second = self.monitors()[0]["id"]
        self.assertTrue(wait_for(lambda: len(self.heartbeats(second)) >= 1), "the reloaded monitor is not checked")

        self.write('[[monitor]]\nname = "third"\ntype = "DNS"\ntarget = "localhost"\ninterval = "soon"\n')
        serve.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "nothing changed" in serve.stderr()), serve.stderr())
        self.assertIn(f"{path}:5:12:", serve.stderr())
        self.assertEqual([m["name"] for m in self.monitors()], ["second"])
        self.assertIsNone(serve.proc.poll())
        serve.stop()

    def test_a_reload_edits_a_monitor_in_place_and_the_loop_takes_its_interval(self):
        path = self.write(dns_monitors("web", interval="1h"))
        serve = Serve(self, "--config", path)
        self.assertTrue(wait_for(lambda: "start: added web" in serve.stderr()), serve.stderr())
        [web] = self.monitors()
        self.assertTrue(wait_for(lambda: len(self.heartbeats(web["id"])) == 1), "not checked at the start")

        self.write(dns_monitors("web", interval="1s"))
        done = self.cli("reload").stdout.splitlines()
        self.assertEqual(done, ["changed web: interval 1h -> 1s", "0 added, 0 deleted, 1 changed, 0 unchanged"])
        [edited] = self.monitors()
        self.assertEqual((edited["id"], edited["interval_sec"]), (web["id"], 1))
        # Checked every second from now on, the first check's result kept.
        self.assertTrue(wait_for(lambda: len(self.heartbeats(web["id"])) >= 3, timeout=10),
                        "the edited monitor keeps the old interval")
        serve.stop()

    def test_a_lengthened_interval_moves_the_monitors_next_check_out(self):
        path = self.write(dns_monitors("web", interval="1s"))
        serve = Serve(self, "--config", path)
        self.assertTrue(wait_for(lambda: "start: added web" in serve.stderr()), serve.stderr())
        [web] = self.monitors()
        self.assertTrue(wait_for(lambda: len(self.heartbeats(web["id"])) >= 2, timeout=10), "not checked")

        self.write(dns_monitors("web", interval="1h"))
        self.assertEqual(self.cli("reload").stdout.splitlines()[-1], "0 added, 0 deleted, 1 changed, 0 unchanged")
        seen = len(self.heartbeats(web["id"]))
        time.sleep(2.5)
        # A check under way at the reload may still land; none is due after it.
        self.assertLessEqual(len(self.heartbeats(web["id"])), seen + 1, "still checked every second")
        serve.stop()

    def test_sighup_without_a_file_has_nothing_to_reload(self):
        proc = self.start_run()
        self.assertIn("No monitors yet", proc.stderr.readline())
        self.assertIn("Monitoring 0 monitors", proc.stderr.readline())
        proc.send_signal(signal.SIGHUP)
        self.assertIn("nothing to reload", proc.stderr.readline())
        self.assertIsNone(proc.poll())
        self.stop_run(proc)


def dns_monitors(*names, interval="1h"):
    return "".join(f'[[monitor]]\nname = "{n}"\ntype = "DNS"\ntarget = "localhost"\ninterval = "{interval}"\n'
                   for n in names)


class FollowedFileTest(DaemonTestCase):
    """A daemon with --config puts the table back to its file at every
    reload, so changes past the file are refused unless --until-reload."""

    def test_changes_past_the_file_are_refused_or_made_until_the_reload(self):
        path = self.write(dns_monitors("kept"))
        serve = Serve(self, "--config", path)
        self.assertTrue(wait_for(lambda: "start: added kept" in serve.stderr()), serve.stderr())
        # Its first check (within a second) is in, so the table holds still from here.
        self.assertTrue(wait_for(lambda: self.monitors()[0]["last_check"] > 0))
        [kept] = self.monitors()
        other = self.write(dns_monitors("kept", "other"), "other.toml")
        refusal = f"this daemon follows {path}: edit it and reload (or use apply {path})"
        for args in (("add", "extra", "DNS", "localhost"), ("delete", kept["id"]),
                     ("webhook", "http://127.0.0.1:9/hook"), ("webhook", "--clear"), ("apply", other)):
            with self.subTest(args=args):
                proc = self.cli(*args, expect=1)
                self.assertIn(refusal, proc.stderr)
        self.assertEqual(self.monitors(), [kept])
        self.assertEqual(self.cli("webhook", expect=None).stdout, "")

        # Reading is never refused, nor the followed file itself by another path.
        self.assertIn("add other", self.cli("apply", "--dry-run", other).stdout)
        same = os.path.relpath(path, self._tmp.name)
        self.assertIn("1 unchanged", self.cli("apply", same, cwd=self._tmp.name).stdout)

        proc = self.cli("add", "extra", "DNS", "localhost", "--until-reload")
        self.assertEqual(proc.stderr,
                         f"warning: this daemon follows {path}: this change lasts until its next reload\n")
        self.assertEqual(sorted(m["name"] for m in self.monitors()), ["extra", "kept"])
        self.assertIn("deleted extra", self.cli("reload").stdout)
        self.assertEqual(self.monitors()[0]["id"], kept["id"])
        serve.stop()


class ReloadCommandTest(DaemonTestCase):
    def test_reload_answers_what_changed_or_why_the_file_was_refused(self):
        path = self.write(dns_monitors("first"))
        serve = Serve(self, "--config", path)
        self.write(dns_monitors("first", "second"))
        done = self.cli("reload")
        self.assertEqual(done.stdout.splitlines()[-1], "1 added, 0 deleted, 0 changed, 1 unchanged")
        self.assertIn("reload: added second", serve.stderr())
        self.assertEqual(self.cli("reload").stdout, f"{path} unchanged\n")

        self.write(dns_monitors("first") + 'interval = "soon"\n')
        refused = self.cli("reload", expect=1)
        self.assertIn(f"{path}:6:12:", refused.stderr)
        self.assertEqual(sorted(m["name"] for m in self.monitors()), ["first", "second"])
        serve.stop()

    def test_without_a_file_or_a_daemon_there_is_nothing_to_reload(self):
        self.assertIn("no daemon serves", self.cli("reload", expect=1).stderr)
        serve = Serve(self)
        self.assertIn("follows no monitors file", self.cli("reload", expect=1).stderr)
        serve.stop()


class NotOnDiskTest(DaemonTestCase):
    def test_an_add_that_did_not_reach_the_disk_leaves_the_daemon_without_it(self):
        serve = Serve(self)
        web = self.add("web", "DNS", "localhost", "--interval", "3600")
        # A directory where the file belongs: no write of it succeeds, for root too.
        monitors_file = os.path.join(self.dir, "monitors.json")
        os.unlink(monitors_file)
        os.mkdir(monitors_file)
        proc = self.cli("add", "lost", "DNS", "localhost", expect=1)
        self.assertIn("did not reach the disk", proc.stderr)
        self.assertEqual([m["name"] for m in self.monitors()], ["web"])
        os.rmdir(monitors_file)
        serve.stop()
        self.assertEqual([m["id"] for m in self.monitors()], [web])


def stored_heartbeats(directory):
    """{name: heartbeats in its file} for the monitors of monitors.json, the
    most of each name: what the next start loads."""
    with open(os.path.join(directory, "monitors.json"), encoding="utf-8") as f:
        table = json.load(f)
    held = {}
    for m in table:
        with open(os.path.join(directory, "data", m["id"], "heartbeats.dat"), "rb") as f:
            count = int.from_bytes(f.read(16)[12:16], "little")
        held[m["name"]] = max(held.get(m["name"], 0), count)
    return held


class KillDuringReloadTest(DaemonTestCase):
    """SIGKILL at moments across an apply through the daemon that changes
    every monitor: each stays, under its id, with all its heartbeats, and
    as it was or as the file wants it."""

    def test_no_kill_loses_a_monitor_or_a_heartbeat(self):
        names = [f"m{i:02d}" for i in range(16)]
        self.cli("apply", self.write(dns_monitors(*names, interval="1h")))
        now = int(time.time())
        for m in self.monitors():  # recent results: nothing is due while the daemon runs
            for i in range(3):
                self.cli("record", m["id"], "up", "--time", str(now - 60 + i))
        table = self.monitors()
        ids = {m["name"]: m["id"] for m in table}
        for round_, delay in enumerate((0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.45)):
            before = {m["id"]: m["interval_sec"] for m in table}
            path = self.write(dns_monitors(*names, interval=f"{2 + round_}h"))
            proc = subprocess.Popen([BINARY, "--dir", self.dir, "run"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=clean_env())
            self.addCleanup(proc.kill)
            self.assertTrue(wait_for(lambda: os.path.exists(self.socket_path())))
            applying = subprocess.Popen([BINARY, "--dir", self.dir, "apply", path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=clean_env())
            time.sleep(delay)
            proc.kill()
            proc.wait()
            applying.wait(timeout=30)
            with self.subTest(delay=delay):
                self.assertEqual(stored_heartbeats(self.dir), {n: 3 for n in names})
                table = self.monitors()
                self.assertEqual({m["name"]: m["id"] for m in table}, ids)
                for m in table:
                    self.assertIn(m["interval_sec"], (before[m["id"]], (2 + round_) * 3600))


if __name__ == "__main__":
    unittest.main()

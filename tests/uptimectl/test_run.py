"""uptimectl run: the monitoring loop as a real process. Monitors are checked
on their own intervals, a hanging target holds up nobody else, and SIGTERM
lets the checks under way end and saves the state."""

import http.server
import os
import pty
import signal
import subprocess
import threading
import time
import unittest

from uptimectl_support import (BINARY, CliTestCase, HangingServer, HttpServer, Listener, WebhookReceiver, clean_env,
                               result_lines, wait_for)


class SlowServer(HttpServer):
    """Answers each GET after `delay` seconds; keeps when each request came."""

    def __init__(self, delay):
        arrivals = []
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with lock:
                    arrivals.append(time.monotonic())
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.arrivals = arrivals
        super().__init__(Handler)


class RunLogTest(CliTestCase):
    """Which results become lines: every one on a terminal, only the flips
    when the output is a pipe or the process runs under systemd, or none."""

    def run_through_a_flip(self, name, args, env, terminal):
        """The result lines of a run whose one monitor is up for two checks,
        then down for two or more."""
        listener = Listener()
        self.addCleanup(listener.close)
        mid = self.add(name, "TCP_PORT", listener.target, "--interval", "1")
        reader, writer = pty.openpty() if terminal else os.pipe()
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "run", *args], stdout=writer, stderr=subprocess.PIPE,
                                text=True, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        os.close(writer)
        # The banner comes once the control socket answers.
        self.assertIn("Monitoring", proc.stderr.readline())
        self.assertTrue(wait_for(lambda: len(self.heartbeats(mid)) >= 2, timeout=10))
        listener.close()
        self.assertTrue(wait_for(lambda: len(self.heartbeats(mid)) >= 4, timeout=10))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)
        proc.stderr.close()
        out = b""
        try:
            while chunk := os.read(reader, 4096):
                out += chunk
        except OSError:  # a terminal whose other side closed
            pass
        os.close(reader)
        self.cli("delete", mid)
        return result_lines(out.decode())

    def test_the_default_follows_the_output_and_log_overrides_it(self):
        # Not under systemd, whatever runs the tests.
        plain = {k: v for k, v in clean_env(TERM="dumb").items() if k not in ("INVOCATION_ID", "JOURNAL_STREAM")}
        cases = [((), plain, True, "results"),
                 ((), plain, False, "changes"),
                 ((), {**plain, "INVOCATION_ID": "0123abcd"}, True, "changes"),
                 ((), {**plain, "JOURNAL_STREAM": "8:1234"}, True, "changes"),
                 (("--log", "none"), plain, True, "none"),
                 (("--log", "results"), plain, False, "results")]
        for index, (args, env, terminal, expected) in enumerate(cases):
            with self.subTest(args=args, terminal=terminal, expected=expected):
                rows = self.run_through_a_flip(f"m{index}", args, env, terminal)
                statuses = [status for _, status, _ in rows]
                if expected == "results":
                    self.assertGreaterEqual(len(rows), 4, rows)
                    self.assertEqual(statuses[:2], ["UP", "UP"], rows)
                elif expected == "changes":
                    self.assertEqual(statuses, ["DOWN"], rows)
                    self.assertEqual(rows[0][2][-1], "UP -> DOWN", rows)
                else:
                    self.assertEqual(rows, [])

    def test_an_unknown_level_is_a_usage_error(self):
        for command in ("run", "serve"):
            with self.subTest(command=command):
                self.assertIn("--log", self.cli(command, "--log", "flips", expect=2).stderr)


class RunScheduleTest(CliTestCase):
    def test_intervals_set_the_pace_and_sigterm_saves_state(self):
        listener = Listener()
        self.addCleanup(listener.close)
        fast = self.add("fast", "TCP_PORT", listener.target, "--interval", "1")
        slow = self.add("slow", "TCP_PORT", listener.target, "--interval", "3")
        proc = self.start_run()
        time.sleep(6.5)
        rows = result_lines(self.stop_run(proc))
        counts = {name: sum(1 for n, _, _ in rows if n == name) for name in ("fast", "slow")}
        # Due at once, then every 1 s and every 3 s: about 7 and 3 checks.
        self.assertTrue(5 <= counts["fast"] <= 9, counts)
        self.assertTrue(2 <= counts["slow"] <= 4, counts)
        self.assertGreaterEqual(counts["fast"], 2 * counts["slow"] - 1, counts)
        self.assertTrue(all(status == "UP" for _, status, _ in rows), rows)

        # A fresh process sees every result and the last status, which only
        # the save on SIGTERM puts into the monitors file.
        listed = {m["name"]: m for m in self.monitors()}
        self.assertEqual(len(self.heartbeats(fast)), counts["fast"])
        self.assertEqual(len(self.heartbeats(slow)), counts["slow"])
        for name in ("fast", "slow"):
            self.assertEqual(listed[name]["status"], 1)
            self.assertGreater(listed[name]["last_check"], 0)



class RunPaceAndPoolTest(CliTestCase):
    def test_interval_counts_from_the_previous_check_start(self):
        # Each check takes most of its 1 s interval: the next one begins one
        # interval after the previous one began, not one after it ended.
        slow = SlowServer(0.8)
        self.addCleanup(slow.close)
        self.add("slow", "HTTP", slow.url, "--interval", "1")
        proc = self.start_run()
        self.assertTrue(wait_for(lambda: len(slow.arrivals) >= 4, timeout=15), slow.arrivals)
        self.stop_run(proc)
        gaps = [later - earlier for earlier, later in zip(slow.arrivals, slow.arrivals[1:])]
        self.assertTrue(all(0.7 < gap < 1.4 for gap in gaps), gaps)

    def test_first_checks_are_spread_over_the_first_second(self):
        # Long intervals, so each monitor is checked once here: all 24 first
        # checks come within the first seconds, but not all at the start.
        arrivals = []
        server = Listener()
        self.addCleanup(server.close)

        def accept():
            try:
                while True:
                    conn, _ = server.sock.accept()
                    arrivals.append(time.monotonic())
                    conn.close()
            except OSError:
                pass

        threading.Thread(target=accept, daemon=True).start()
        for i in range(24):
            self.add(f"m{i}", "TCP_PORT", server.target, "--interval", "3600")
        proc = self.start_run()
        self.assertTrue(wait_for(lambda: len(arrivals) >= 24, timeout=10), arrivals)
        self.stop_run(proc)
        self.assertGreater(arrivals[23] - arrivals[0], 0.4, arrivals)

    def test_default_workers_one_per_monitor_up_to_16(self):
        listener = Listener()
        self.addCleanup(listener.close)
        added = 0
        for count, threads in ((3, 3), (17, 16)):
            for i in range(added, count):
                self.add(f"m{i}", "TCP_PORT", listener.target, "--interval", "600")
            added = count
            proc = self.start_run()
            banner = proc.stderr.readline()
            self.stop_run(proc)
            self.assertIn(f"Monitoring {count} monitors with {threads} threads", banner)


class RunAnswersCommandsTest(CliTestCase):
    def test_commands_go_through_run_and_survive_its_save(self):
        listener = Listener()
        self.addCleanup(listener.close)
        kept = self.add("kept", "TCP_PORT", listener.target, "--interval", "1")
        proc = self.start_run()
        # run names its monitors once it holds the directory and listens.
        self.assertIn("Monitoring", proc.stderr.readline())
        late = self.add("late", "TCP_PORT", listener.target, "--interval", "1")
        self.assertTrue(wait_for(lambda: any(m["name"] == "late" and m["last_check"] > 0 for m in self.monitors())),
                        "run did not check the monitor added through it")
        rows = result_lines(self.stop_run(proc))
        self.assertIn("late", [name for name, _, _ in rows])
        listed = {m["name"]: m for m in self.monitors()}
        self.assertEqual(set(listed), {"kept", "late"})
        self.assertEqual(listed["late"]["id"], late)
        # What run recorded reached the disk.
        self.assertEqual(len(self.heartbeats(kept)), sum(1 for name, _, _ in rows if name == "kept"))


class RunHangingTargetTest(CliTestCase):
    def test_hanging_target_delays_no_other_and_finishes_on_sigint(self):
        hanging = HangingServer()
        self.addCleanup(hanging.close)
        listener = Listener()
        self.addCleanup(listener.close)
        self.add("stuck", "HTTP", hanging.url, "--interval", "1")
        self.add("quick", "TCP_PORT", listener.target, "--interval", "1")
        proc = self.start_run()
        self.assertTrue(wait_for(lambda: len(hanging.held) > 0), "the hanging target was never asked")
        time.sleep(3.2)
        started_stop = time.monotonic()
        out = self.stop_run(proc, signal.SIGINT)
        stop_took = time.monotonic() - started_stop
        rows = result_lines(out)
        names = [n for n, _, _ in rows]
        # The quick monitor went on every second while the other one hung; the
        # hanging check, under way at SIGINT, ran to its end and was printed.
        self.assertGreaterEqual(names.count("quick"), 3, out)
        self.assertEqual(names.count("stuck"), 1, out)
        self.assertEqual(rows[names.index("stuck")][1], "DOWN")
        self.assertGreater(stop_took, 0.5, "SIGTERM waited for the check under way")

    def test_a_monitor_deleted_while_its_check_hangs_prints_no_result(self):
        hanging = HangingServer()
        self.addCleanup(hanging.close)
        listener = Listener()
        self.addCleanup(listener.close)
        self.add("stuck", "HTTP", hanging.url, "--interval", "3600")
        quick = self.add("quick", "TCP_PORT", listener.target, "--interval", "1")
        proc = self.start_run()
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(wait_for(lambda: len(hanging.held) == 1), "the hanging target was never asked")
        self.cli("delete", "stuck")  # through the daemon, while its check hangs

        def given_up(conn):
            """The probe closed its end (its time ran out): the request is read, then nothing."""
            conn.setblocking(False)
            try:
                while conn.recv(65536):
                    pass
                return True
            except BlockingIOError:
                return False

        self.assertTrue(wait_for(lambda: given_up(hanging.held[0]), timeout=15), "the hanging check never ended")
        # The loop went on past the end of the deleted monitor's check.
        checked = len(self.heartbeats(quick))
        self.assertTrue(wait_for(lambda: len(self.heartbeats(quick)) >= checked + 2, timeout=10))
        names = [name for name, _, _ in result_lines(self.stop_run(proc))]
        self.assertNotIn("stuck", names)
        self.assertIn("quick", names)


class RunOnceTest(CliTestCase):
    def test_once_checks_each_monitor_once_and_marks_flips(self):
        http = HttpServer()
        self.addCleanup(http.close)
        receiver = WebhookReceiver()
        self.addCleanup(receiver.close)
        listener = Listener()
        self.add("web", "HTTP", http.url)
        self.add("port", "TCP_PORT", listener.target)
        self.add("resolver", "DNS", "localhost")
        self.cli("webhook", receiver.url)

        first = result_lines(self.cli("run", "--once").stdout)
        self.assertEqual(sorted((n, s) for n, s, _ in first), [("port", "UP"), ("resolver", "UP"), ("web", "UP")])
        self.assertTrue(all(rest[0].endswith("ms") or rest[0].endswith(" s") for _, _, rest in first), first)
        self.assertTrue(all(len(rest) == 1 for _, _, rest in first), "no flip on a first result")

        listener.close()
        second = {n: (s, rest) for n, s, rest in result_lines(self.cli("run", "--once", "--threads", "1", expect=3).stdout)}
        self.assertEqual(second["port"][0], "DOWN")
        self.assertEqual(second["port"][1][1:], ["connection refused", "UP -> DOWN"])
        self.assertEqual(len(second["web"][1]), 1)
        event = receiver.events.get(timeout=5)
        self.assertEqual((event["name"], event["status_text"]), ("port", "DOWN"))

    def test_no_monitors(self):
        proc = self.cli("run", "--once")
        self.assertIn("No monitors", proc.stderr)


if __name__ == "__main__":
    unittest.main()

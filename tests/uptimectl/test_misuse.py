"""uptimectl used carelessly or against itself: texts the engine cannot keep,
tables the view hides, changes that miss the disk, signals and closed
outputs, extreme times, hostile names, wide characters, set-aside files and
the exit statuses scripts rely on."""

import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unicodedata
import unittest

from serve_support import Serve
from uptimectl_support import (BINARY, EVERY_RESULT, CliTestCase, HangingServer, Listener, clean_env, result_lines,
                               wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def cells(text):
    """Terminal cells of text: two for wide and fullwidth characters, none
    for combining marks."""
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


class RefusedInputTest(CliTestCase):
    def test_add_refuses_a_name_or_target_the_engine_cannot_keep(self):
        kept = self.add("kept", "DNS", "localhost")
        cases = [(b"caf\xe9", b"localhost", "NAME is not valid UTF-8"),
                 (b"ok", b"host\xff", "TARGET is not valid UTF-8"),
                 (b"n" * 128, b"localhost", "NAME has 128 bytes"),
                 (b"ok", b"h" * 512, "TARGET has 512 bytes")]
        for name, target, message in cases:
            with self.subTest(name=name[:10], target=target[:10]):
                proc = subprocess.run([BINARY, "--dir", self.dir, "add", name, "DNS", target], capture_output=True,
                                      env=clean_env(), timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
        self.assertEqual([m["id"] for m in self.monitors()], [kept], "the table stays whole and visible")
        self.add("n" * 127, "HTTP", "http://h/" + "p" * 502)  # the longest texts kept whole

    def test_storage_directory_beyond_what_the_engine_keeps_is_refused(self):
        base = os.path.dirname(self.dir)
        # A path of exactly 511 bytes works; one byte more is refused.
        room = 511 - len(base) - 1
        parts = [room // 2, room - room // 2 - 1]
        longest = os.path.join(base, "a" * parts[0], "b" * parts[1])
        self.assertEqual(len(longest.encode()), 511)
        subprocess.run([BINARY, "--dir", longest, "add", "x", "DNS", "localhost"], check=True, capture_output=True,
                       env=clean_env(), timeout=30)
        self.assertTrue(os.path.isfile(os.path.join(longest, "monitors.json")))
        too_long = longest + "c"
        for argv, env in (([BINARY, "--dir", too_long, "add", "x", "DNS", "localhost"], clean_env()),
                          ([BINARY, "list"], clean_env(UPTIME_DIR=too_long))):
            with self.subTest(argv=argv[1]):
                proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("512 bytes; at most 511", proc.stderr)
                self.assertFalse(os.path.exists(too_long))
                self.assertEqual(len(json.loads(read(os.path.join(longest, "monitors.json")))), 1)

    def test_webhook_refuses_a_url_the_engine_would_not_use(self):
        self.cli("webhook", "http://127.0.0.1:9/hook")
        for url in (b"ftp://127.0.0.1/hook", b"127.0.0.1:9/hook", b"http://", b"http://127.0.0.1:9/h\xe9",
                    b"http://127.0.0.1:9/a b", b"http://127.0.0.1:9/" + b"p" * 1024):
            with self.subTest(url=url[:30]):
                proc = subprocess.run([BINARY, "--dir", self.dir, "webhook", url], capture_output=True,
                                      env=clean_env(), timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, b"")
        self.cli("webhook", "HTTPS://127.0.0.1:9/other")
        self.assertEqual(self.cli("webhook").stdout, "HTTPS://127.0.0.1:9/other\n")


class HiddenTableTest(CliTestCase):
    """A table whose view is empty: a heartbeat file made by another host
    gives a monitor a latency that is not a number, which the engine's
    monitors view cannot write, so the whole view is "[]"."""

    def setUp(self):
        super().setUp()
        self.good = self.add("good", "DNS", "localhost")
        self.bad = self.add("bad", "DNS", "localhost")
        self.cli("record", self.good, "up")
        self.cli("record", self.bad, "up")
        # The newest heartbeat, later than the table's last check, lends the
        # monitor its latency at start.
        dat = os.path.join(self.dir, "data", self.bad, "heartbeats.dat")
        with open(dat, "r+b") as f:
            f.seek(16)
            head = struct.unpack("<i", f.read(4))[0]
            f.seek(24 + 13 * ((head - 1) % 4096))
            f.write(struct.pack("<qBf", int(time.time()) + 1000, 1, math.nan))
        self.stored = read(os.path.join(self.dir, "monitors.json"), "rb")

    def test_commands_say_so_and_keep_the_stored_table(self):
        for args in (("list",), ("list", "--json"), ("add", "new", "DNS", "localhost"), ("check", "--all"),
                     ("run", "--once"), ("history", self.good[:8]), ("webhook", "http://127.0.0.1:9/")):
            with self.subTest(args=args):
                proc = self.cli(*args, expect=1)
                self.assertIn("shows no monitors", proc.stderr)
                self.assertIn(f"holds 2", proc.stderr)
                self.assertIn(self.good, proc.stderr)
                self.assertIn(self.bad, proc.stderr)
                self.assertNotIn("No monitors", proc.stdout + proc.stderr)
                self.assertEqual(read(os.path.join(self.dir, "monitors.json"), "rb"), self.stored)

    def test_full_ids_reach_the_engine_without_the_view(self):
        history = self.cli("history", self.good).stdout
        self.assertTrue(history.startswith(self.good + "\n"), history)
        self.assertIn("UP", history)
        self.cli("record", self.good, "down")
        self.cli("check", self.good, expect=None)
        self.assertIn("Deleted " + self.bad, self.cli("delete", self.bad).stdout)
        # With the unwritable monitor gone the view shows the rest again.
        self.assertEqual([m["id"] for m in self.monitors()], [self.good])
        self.assertEqual([b["status"] for b in self.heartbeats(self.good)][:2], [1, 0])


class ChangeReachesDiskTest(CliTestCase):
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for a small tmpfs")
    def test_changes_on_a_full_disk_exit_1(self):
        # Root alone is not enough: a container may lack the capability, and
        # in a plain chroot / is no mount point whose propagation can change.
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True,
                               text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"cannot make a mount namespace here: {probe.stderr.strip()}")
        # In a mount namespace of its own, so the small file system goes
        # away with the shell whatever happens.
        script = r'''
            set -u
            mount -t tmpfs -o size=512k,mode=0750 tmpfs "$DIR" || exit 99
            u() { "$BIN" --dir "$DIR" "$@" >/dev/null 2>>"$DIR.err"; echo $?; }
            id=$("$BIN" --dir "$DIR" add first DNS localhost)
            dd if=/dev/zero of="$DIR/fill" bs=64k 2>/dev/null
            echo "add $(u add second DNS localhost)"
            echo "record $(u record "$id" down --time 1000)"
            echo "webhook $(u webhook http://127.0.0.1:9/)"
            echo "run $(u run --once)"
            echo "delete $(u delete "$id")"
            rm "$DIR/fill"
            echo "list $("$BIN" --dir "$DIR" list --json)"
        '''
        os.makedirs(self.dir)
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, timeout=60,
                              env=clean_env(DIR=self.dir, BIN=os.path.abspath(BINARY)))
        if proc.returncode == 99:
            self.skipTest("cannot mount a tmpfs here")
        results = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
        for command in ("add", "record", "webhook", "run", "delete"):
            self.assertEqual(results[command], "1", f"{command}\n{proc.stdout}")
        errors = read(self.dir + ".err")
        self.assertEqual(errors.count("did not reach the disk"), 5, errors)
        self.assertIn("no space is left on the device", errors)
        listed = json.loads(results["list"])
        self.assertEqual([m["name"] for m in listed], ["first"], "what failed is not there after a restart")


class SignalsAndOutputTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.listener = Listener()
        self.addCleanup(self.listener.close)
        self.mid = self.add("port", "TCP_PORT", self.listener.target, "--interval", "1")

    def test_sighup_leaves_run_going_and_sigterm_saves(self):
        proc = self.start_run()
        self.assertIn("Monitoring", proc.stderr.readline())
        proc.send_signal(signal.SIGHUP)  # a reload, with no file to reload
        self.assertIn("nothing to reload", proc.stderr.readline())
        time.sleep(1.5)
        self.assertIsNone(proc.poll())
        rows = result_lines(self.stop_run(proc))
        self.assertGreaterEqual(len(rows), 1)
        self.assertEqual(len(self.heartbeats(self.mid)), len(rows))
        self.assertEqual(self.monitors()[0]["status"], 1)

    def test_sighup_leaves_serve_going_and_sigterm_saves(self):
        serve = Serve(self)
        serve.wait_checked(1)
        serve.proc.send_signal(signal.SIGHUP)  # a reload, with no file to reload
        self.assertTrue(wait_for(lambda: "nothing to reload" in serve.stderr()), serve.stderr())
        self.assertIsNone(serve.proc.poll())
        serve.stop()
        rows = result_lines(serve.stdout())
        self.assertGreaterEqual(len(rows), 1)
        self.assertEqual(len(self.heartbeats(self.mid)), len(rows))
        self.assertEqual(self.monitors()[0]["status"], 1)

    def test_a_closed_output_is_an_orderly_stop(self):
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "run", *EVERY_RESULT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_env())
        first = proc.stdout.readline()
        self.assertIn(b"port", first)
        proc.stdout.close()  # as head does after its lines
        proc.wait(timeout=10)
        err = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0, err)
        self.assertGreaterEqual(len(self.heartbeats(self.mid)), 1)
        self.assertEqual(self.monitors()[0]["status"], 1)

    def test_times_at_the_int64_limits(self):
        for when in (INT64_MIN, INT64_MAX):
            self.cli("record", self.mid, "up", "--time", str(when))
        now = int(time.time())
        for args in (("list",), ("history", self.mid), ("run", "--once")):
            with self.subTest(args=args):
                proc = self.cli(*args)
                self.assertNotIn("runtime error", proc.stderr)
        history = self.cli("history", self.mid).stdout
        rows = {line.split()[0]: line for line in history.splitlines() if line.startswith("@")}
        self.assertEqual(set(rows), {f"@{INT64_MIN}", f"@{INT64_MAX}"}, history)
        past_days, future_days = (now - INT64_MIN) // 86400, (INT64_MAX - now) // 86400
        self.assertRegex(rows[f"@{INT64_MIN}"], rf"\b{past_days // 10}\dd ago\b")
        self.assertRegex(rows[f"@{INT64_MAX}"], rf"\bin {future_days // 10}\dd\b")
        # run schedules from the stored last check, the newest: INT64_MAX.
        proc = self.start_run()
        self.assertIn("Monitoring", proc.stderr.readline())
        time.sleep(1.5)
        self.assertGreaterEqual(len(result_lines(self.stop_run(proc))), 1)


class TerminalTextTest(CliTestCase):
    HOSTILE = "e\x1b[2J\nf\u202e\x85\x7f\\"
    SHOWN = "e\\x1b[2J\\nf\\u202e\\u0085\\x7f\\\\"

    def test_names_and_targets_are_escaped_on_the_terminal(self):
        listener = Listener()
        self.addCleanup(listener.close)
        mid = self.add(self.HOSTILE, "TCP_PORT", listener.target)
        other = self.add("other", "DNS", "localhost")
        self.edit_stored(other, target="local\x1b]0;title\x07host")  # add refuses control bytes now
        outputs = {"list": self.cli("list").stdout, "check": self.cli("check", mid).stdout,
                   "history": self.cli("history", mid).stdout,
                   "run": self.cli("run", "--once", expect=3).stdout,
                   "record": self.cli("record", mid, "up").stdout}
        for command, out in outputs.items():
            with self.subTest(command=command):
                self.assertNotRegex(out, "[\x00-\x08\x0b-\x1f\x7f\x80-\x9f\u202a-\u202e\u2066-\u2069]")
                self.assertIn(self.SHOWN, out)
        self.assertEqual(len(outputs["run"].splitlines()), 2, "one line per result")
        self.assertIn("local\\x1b]0;title\\x07host", outputs["list"])
        # JSON output is the engine's view unchanged.
        self.assertEqual({m["id"]: m["name"] for m in self.monitors()}, {mid: self.HOSTILE, other: "other"})
        self.assertIn(self.SHOWN, self.cli("delete", mid).stdout)

    def test_columns_count_terminal_cells(self):
        names = ["漢字漢字", "😀😀ab", "ascii", "e\u0301te\u0301", "長" * 20]
        for name in names:
            self.add(name, "DNS", "localhost")
        for locale in ("C.UTF-8", "C"):
            with self.subTest(locale=locale):
                env = clean_env(LC_ALL=locale)
                lines = self.cli("list", env=env).stdout.splitlines()
                header = lines[0]
                column = cells(header[:header.index("TYPE")])
                for line in lines[1:]:
                    self.assertEqual(cells(line[:line.index("DNS")]), column, lines)
                self.assertIn("長" * 15 + "\u2026 ", lines[5])  # cut to its 32 cells


class SetAsideFilesTest(CliTestCase):
    def test_every_command_names_the_files_set_aside(self):
        mid = self.add("m", "DNS", "localhost")
        with open(os.path.join(self.dir, "monitors.json"), "w") as f:
            f.write("[{")  # not JSON: the engine sets it aside at start
        aside = os.path.join(self.dir, "data", mid, "heartbeats.dat.unreadable.1700000000")
        open(aside, "w").close()
        first = self.cli("list")
        set_aside = [n for n in os.listdir(self.dir) if n.startswith("monitors.json.unreadable.")]
        self.assertEqual(len(set_aside), 1, os.listdir(self.dir))
        named = [os.path.join(self.dir, set_aside[0]), aside]
        for args in (("list",), ("list", "--json"), ("add", "x", "DNS", "localhost"), ("history", "x" * 36),
                     ("webhook",), ("check", "--all"), ("run", "--once")):
            with self.subTest(args=args):
                proc = first if args == ("list",) else self.cli(*args, expect=None)
                for path in named:
                    self.assertIn(f"'{path}'", proc.stderr)


class ExitStatusTest(CliTestCase):
    def test_exit_statuses_of_check_and_run_once(self):
        listener = Listener()
        self.addCleanup(listener.close)
        up = self.add("up", "TCP_PORT", listener.target)
        self.cli("check", up, expect=0)
        self.cli("check", "--all", expect=0)
        self.cli("run", "--once", expect=0)
        down = self.add("down", "TCP_PORT", f"127.0.0.1:{self.closed_port()}")
        self.cli("check", up, expect=0)
        for args in (("check", down), ("check", "--all"), ("run", "--once")):
            with self.subTest(args=args):
                self.cli(*args, expect=3)
        self.cli("record", up, "down", expect=0)  # only check and run --once report what they found
        self.cli("check", "00000000-0000-4000-8000-000000000000", expect=1)

    def test_a_failure_wins_over_a_monitor_down(self):
        hanging = HangingServer()
        self.addCleanup(hanging.close)
        self.add("down", "TCP_PORT", f"127.0.0.1:{self.closed_port()}")
        self.add("stuck", "HTTP", hanging.url)
        for args in (("check", "--all"), ("run", "--once")):
            with self.subTest(args=args):
                asked = len(hanging.held)
                proc = subprocess.Popen([BINARY, "--dir", self.dir, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=clean_env())
                self.assertTrue(wait_for(lambda: len(hanging.held) > asked))
                time.sleep(0.3)
                proc.send_signal(signal.SIGTERM)  # while the stuck check is under way
                out, err = proc.communicate(timeout=30)
                self.assertIn("DOWN", out)
                self.assertIn("interrupted", err)
                self.assertEqual(proc.returncode, 1, err)

    def test_version_is_the_build_version(self):
        version = re.search(r"project\(uptime-engine VERSION (\S+)",
                            read(os.path.join(HERE, "..", "..", "CMakeLists.txt"))).group(1)
        proc = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (0, f"uptimectl {version}\n"))


if __name__ == "__main__":
    unittest.main()

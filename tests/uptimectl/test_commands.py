"""uptimectl's one-shot commands run as a real process against loopback
servers: add, list, delete, check, history, record, webhook, errors."""

import fcntl
import json
import os
import pty
import re
import socket
import subprocess
import time
import unittest

from alert_support import ScriptedTarget
from uptimectl_support import BINARY, CliTestCase, HttpServer, Listener, WebhookReceiver, clean_env

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class MonitorTableTest(CliTestCase):
    def test_add_accepts_any_case_and_list_json_is_the_engine_view(self):
        cases = [("web", "http", "http://127.0.0.1:9/", 0, "HTTP"),
                 ("port", "Tcp_Port", "127.0.0.1:9", 1, "TCP_PORT"),
                 ("resolver", "DNS", "localhost", 2, "DNS"),
                 ("echo", "ping", "127.0.0.1", 3, "PING")]
        ids = [self.add(name, typ, target, "--interval", "15") for name, typ, target, _, _ in cases]
        for monitor_id in ids:
            self.assertRegex(monitor_id, UUID)
        listed = self.monitors()
        self.assertEqual([m["id"] for m in listed], ids)
        for m, (name, _, target, code, type_name) in zip(listed, cases):
            self.assertEqual(list(m), ["id", "name", "type", "type_name", "target", "interval_sec", "status",
                                       "latency_ms", "last_check", "uptime_90d"])
            self.assertEqual((m["name"], m["type"], m["type_name"], m["target"], m["interval_sec"], m["status"],
                              m["last_check"]), (name, code, type_name, target, 15, 2, 0))

    def test_list_table_shows_each_monitor_for_a_person(self):
        self.assertIn("No monitors yet", self.cli("list").stdout)
        listener = Listener()
        self.addCleanup(listener.close)
        up = self.add("open port", "TCP_PORT", listener.target)
        self.add("never checked", "DNS", "localhost")
        self.cli("check", up)
        lines = self.cli("list").stdout.splitlines()
        self.assertEqual(lines[0].split(), ["ID", "NAME", "TYPE", "TARGET", "STATUS", "LATENCY", "LAST", "CHECK",
                                            "UPTIME", "90D", "REASON"])
        self.assertNotIn("\x1b[", "".join(lines), "no colour when stdout is not a terminal")
        checked, pending = lines[1], lines[2]
        self.assertTrue(checked.startswith(up[:8] + " "))
        for text in ("open port", "TCP_PORT", listener.target, "UP", " ms", "100.00%"):
            self.assertIn(text, checked)
        self.assertRegex(checked, r"just now|\ds ago")
        for text in ("never checked", "PENDING", "never"):
            self.assertIn(text, pending)

    def test_list_filter_and_down_in_the_table_and_the_json(self):
        listener = Listener()
        self.addCleanup(listener.close)
        closed = self.closed_port()
        up = self.add("Web-Front", "TCP_PORT", listener.target)
        down = self.add("db-main", "TCP_PORT", f"127.0.0.1:{closed}")
        self.add("resolver", "DNS", "localhost")  # never checked: neither up nor down
        self.cli("check", up)
        self.cli("check", down, expect=None)
        names = lambda *args: [m["name"] for m in json.loads(self.cli("list", "--json", *args).stdout)]  # noqa: E731
        rows = lambda *args: [line.split()[1] for line in self.cli("list", *args).stdout.splitlines()[1:]]  # noqa: E731
        for args, shown in ((["--filter", "web"], ["Web-Front"]),  # part of the name, any case
                            (["--filter", f":{closed}"], ["db-main"]),  # part of the target
                            (["--filter", "db*"], ["db-main"]),  # a glob matches the whole name
                            (["--filter", "*in"], ["db-main"]),
                            (["--filter", "*web"], []),  # ... not a part of it
                            (["--filter", "LOCAL*"], ["resolver"]),  # or the whole target
                            (["--filter", "re?olver"], ["resolver"]),
                            (["--down"], ["db-main"]),
                            (["--down", "--filter", "web"], []),
                            (["--filter", "127.0.0."], ["Web-Front", "db-main"])):
            with self.subTest(args=args):
                self.assertEqual(names(*args), shown)
                if shown:
                    self.assertEqual(rows(*args), shown)
                else:
                    self.assertEqual(self.cli("list", *args).stdout, "No monitor matches.\n")
        # The members of each monitor kept are the view's own.
        everything = {m["id"]: m for m in self.monitors()}
        self.assertEqual(json.loads(self.cli("list", "--json", "--down").stdout), [everything[down]])

    def test_long_cells_are_cut_to_exactly_their_column(self):
        # NAME holds 32 characters and TARGET 40; a longer text keeps as many
        # as fit with the ellipsis, counted in characters, not bytes.
        name = "n" * 20 + "\u00e9" * 30
        target = "t" * 60
        self.add(name, "DNS", target)
        row = self.cli("list").stdout.splitlines()[1]
        cells = re.split(r"  +", row)
        self.assertEqual(cells[1], name[:31] + "\u2026")
        self.assertEqual(cells[3], target[:39] + "\u2026")
        self.add("short", "DNS", "localhost")  # a cell that fits is not cut
        self.assertIn("  short  ", self.cli("list").stdout)

    def test_shown_ids_stay_unique_when_ids_share_a_long_prefix(self):
        ids = [self.add(f"m{i}", "DNS", "localhost") for i in range(3)]
        path = os.path.join(self.dir, "monitors.json")
        with open(path) as f:
            text = f.read()
        # The first two share 10 characters, the third 8 with them.
        made = ["0123456789" + ids[0][10:], "0123456789" + ids[1][10:], "01234567" + ids[2][8:]]
        for old, new in zip(ids, made):
            text = text.replace(old, new)
        with open(path, "w") as f:
            f.write(text)
        shown = [line.split()[0] for line in self.cli("list").stdout.splitlines()[1:]]
        self.assertEqual(len(set(shown)), 3, shown)
        for i, (full, short) in enumerate(zip(made, shown)):
            self.assertEqual([m for m in made if m.startswith(short)], [full], short)
            self.assertTrue(self.cli("history", short).stdout.startswith(f"m{i} "))

    def test_delete_by_unique_prefix(self):
        keep = self.add("keep", "DNS", "localhost")
        gone = self.add("gone", "DNS", "localhost")
        out = self.cli("delete", gone[:6]).stdout
        self.assertIn("gone", out)
        self.assertEqual([m["id"] for m in self.monitors()], [keep])

    def test_bad_ids_fail_with_a_clear_message(self):
        ids = [self.add(f"m{i}", "DNS", "localhost") for i in range(3)]
        unknown = next(p for p in ("0000", "ffff", "aaaa") if not any(i.startswith(p) for i in ids))
        cases = [(unknown, "Monitor not found"),
                 (ids[0][:3], "at least 4 characters"),
                 ("00000000-0000-4000-8000-000000000000", "Monitor not found")]
        for typed, message in cases:
            with self.subTest(typed=typed):
                proc = self.cli("delete", typed, expect=1)
                self.assertIn(message, proc.stderr)
                self.assertEqual(proc.stdout, "")
        self.assertEqual(len(self.monitors()), 3, "nothing deleted")

    def test_ambiguous_prefix_names_the_candidates(self):
        # Ids are random and rarely share four characters, so give two of
        # them a common prefix in the stored table.
        first = self.add("first", "DNS", "localhost")
        second = self.add("second", "DNS", "localhost")
        path = os.path.join(self.dir, "monitors.json")
        with open(path) as f:
            text = f.read()
        shared = "abcd" + second[4:]
        with open(path, "w") as f:
            f.write(text.replace(first, "abcd" + first[4:]).replace(second, shared))
        proc = self.cli("history", "abcd", expect=1)
        self.assertIn("ambiguous", proc.stderr)
        self.assertIn("first", proc.stderr)
        self.assertIn("second", proc.stderr)
        self.assertIn("second", self.cli("history", shared[:10]).stdout)

    def test_usage_errors_exit_2_with_usage(self):
        cases = [(), ("bogus",), ("add", "x", "SMTP", "host"), ("add", "x", "DNS"), ("delete",), ("check",),
                 ("check", "abcd", "--all"), ("record", "abcd", "sideways"), ("record", "abcd", "up", "--latency",
                                                                            "-1"),
                 ("run", "--threads", "0"), ("history", "abcd", "--limit", "many"), ("webhook", "u", "--clear"),
                 ("list", "--frobnicate")]
        for args in cases:
            with self.subTest(args=args):
                proc = self.cli(*args, expect=2)
                self.assertIn("Usage: uptimectl", proc.stderr)
                self.assertEqual(proc.stdout, "")

    def test_other_errors_print_no_usage(self):
        self.add("web", "DNS", "localhost")
        for args, status in ((("add", "web", "DNS", "localhost"), 2), (("delete", "nobody"), 1),
                             (("apply", os.path.join(self.dir, "missing.toml")), 1)):
            with self.subTest(args=args):
                proc = self.cli(*args, expect=status)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertNotIn("Usage", proc.stderr)

    def test_help_lists_every_command_and_each_command_its_options(self):
        options = {"add": ["NAME", "TYPE", "TARGET", "--interval", "--until-reload", "--expect-status", "--header",
                           "--body-contains", "--timeout", "--tls", "--record-type", "--dns-server"],
                   "list": ["--json", "--filter", "--down"],
                   "delete": ["ID", "--keep-data", "--until-reload"],
                   "check": ["ID", "--all", "--threads", "--json"], "history": ["ID", "--limit", "--json"],
                   "record": ["ID", "STATUS", "--time", "--latency"], "webhook": ["URL", "--clear", "--until-reload"],
                   "run": ["--once", "--threads", "--log"], "serve": ["--listen", "--threads", "--log"],
                   "apply": ["FILE", "--dry-run", "--until-reload"], "export": ["--maintenance", "--with-secrets"],
                   "show": ["ID", "--json"], "reload": [],
                   "check-config": ["FILE"], "maintenance": ["add", "list", "end"],
                   "rebalance": ["--dry-run"]}
        top = self.cli("--help").stdout
        # One line per command: its name, then what it does.
        listed = dict(re.findall(r"^  ([a-z][a-z-]*) +(\S.*)$", top, re.M))
        self.assertEqual(set(listed), set(options), top)
        for sub, names in options.items():
            with self.subTest(sub=sub):
                text = self.cli(sub, "--help").stdout
                self.assertIn(listed[sub], text, "the command's own help says what it does")
                for name in names:
                    self.assertRegex(text, rf"(^|\s){re.escape(name)}\b", f"{sub} --help names {name}")

    def test_storage_directory_from_flag_environment_or_default(self):
        work = os.path.dirname(self.dir)
        env_dir = os.path.join(work, "from-env")
        cases = [([BINARY, "--dir", "flag-dir", "add", "a", "DNS", "localhost"], {}, "flag-dir"),
                 ([BINARY, "add", "a", "DNS", "localhost", "--dir", "late-flag"], {}, "late-flag"),
                 ([BINARY, "add", "a", "DNS", "localhost"], {"UPTIME_DIR": env_dir}, env_dir),
                 ([BINARY, "add", "a", "DNS", "localhost"], {}, "uptime-data")]
        for argv, extra, expected in cases:
            with self.subTest(argv=argv, env=extra):
                subprocess.run(argv, check=True, capture_output=True, env=clean_env(**extra), cwd=work)
                self.assertTrue(os.path.isfile(os.path.join(work, expected, "monitors.json")))

    def test_unusable_storage_directory_is_an_error(self):
        blocker = os.path.join(os.path.dirname(self.dir), "file")
        open(blocker, "w").close()
        proc = subprocess.run([BINARY, "--dir", os.path.join(blocker, "sub"), "list"], capture_output=True,
                              text=True, env=clean_env())
        self.assertEqual(proc.returncode, 1)
        self.assertIn("storage directory", proc.stderr)


class CheckHistoryRecordTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.http = HttpServer()
        self.addCleanup(self.http.close)

    def test_check_one_and_all(self):
        web = self.add("web", "HTTP", self.http.url)
        shut = self.add("shut", "TCP_PORT", f"127.0.0.1:{self.closed_port()}")
        one = self.cli("check", web[:8]).stdout.splitlines()
        self.assertEqual(len(one), 2)
        self.assertIn("web", one[1])
        self.assertIn("UP", one[1])

        rows = {line.split()[1]: line for line in self.cli("check", "--all", expect=3).stdout.splitlines()[1:]}
        self.assertEqual(set(rows), {"web", "shut"})
        self.assertIn(" UP ", rows["web"])
        self.assertIn(" DOWN ", rows["shut"])
        self.assertEqual(len(self.heartbeats(web)), 2)
        self.assertEqual(len(self.heartbeats(shut)), 1)
        self.assertEqual([m["status"] for m in self.monitors()], [1, 0])

    def test_check_json_lists_each_result(self):
        web = self.add("web", "HTTP", self.http.url)
        shut = self.add("shut", "TCP_PORT", f"127.0.0.1:{self.closed_port()}")
        self.assertEqual(json.loads(self.cli("check", "web", "--json").stdout)[0]["previous_status"], 2)
        results = json.loads(self.cli("check", "--all", "--json", expect=3).stdout)
        self.assertEqual([(r["id"], r["name"], r["ok"], r["status"], r["previous_status"]) for r in results],
                         [(web, "web", True, 1, 1), (shut, "shut", True, 0, 2)])
        self.assertTrue(all(isinstance(r["latency_ms"], float) for r in results), results)
        self.cli("delete", "web")
        self.cli("delete", "shut")
        self.assertEqual(self.cli("check", "--all", "--json").stdout, "[]\n")

    def test_an_unbracketed_ipv6_tcp_target_is_split_at_its_last_colon(self):
        try:
            listener = socket.create_server(("::1", 0), family=socket.AF_INET6)
        except OSError:
            self.skipTest("no IPv6 loopback here")
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        for name, target in (("short", f"::1:{port}"), ("full", f"0:0:0:0:0:0:0:1:{port}")):
            self.add(name, "TCP_PORT", target)
        results = json.loads(self.cli("check", "--all", "--json").stdout)
        self.assertEqual([(r["name"], r["status"]) for r in results], [("short", 1), ("full", 1)])

    def test_a_monitor_is_reached_by_its_exact_name(self):
        web = self.add("web", "HTTP", self.http.url)
        other = self.add("other web", "DNS", "localhost")
        self.cli("record", "web", "down")
        self.assertEqual([b["status"] for b in self.heartbeats(web)], [0])
        self.assertTrue(self.cli("history", "other web").stdout.startswith("other web "))
        for typed in ("Web", "we", "other"):
            with self.subTest(typed=typed):
                self.assertIn("Monitor not found", self.cli("delete", typed, expect=1).stderr)
        self.cli("delete", "web")
        self.assertEqual([m["id"] for m in self.monitors()], [other])

    def test_record_and_history(self):
        mid = self.add("fed", "DNS", "localhost")
        self.assertIn("No heartbeats yet", self.cli("history", mid).stdout)
        now = int(time.time())
        for status, offset, latency in (("up", 300, "250.5"), ("DOWN", 200, "0"), ("7", 100, "12")):
            self.cli("record", mid, status, "--time", str(now - offset), "--latency", latency)
        self.cli("record", mid, "up")
        beats = self.heartbeats(mid)
        self.assertEqual([(b["status"], b["latency_ms"]) for b in beats], [(1, 250.5), (0, 0.0), (7, 12.0),
                                                                            (1, 0.0)])
        self.assertEqual([b["time"] for b in beats[:3]], [now - 300, now - 200, now - 100])
        self.assertLessEqual(abs(beats[3]["time"] - now), 5)
        self.assertEqual(len(json.loads(self.cli("history", mid, "--json", "--limit", "2").stdout)), 2)

        out = self.cli("history", mid, "--limit", "3").stdout.splitlines()
        self.assertIn("fed", out[0])
        self.assertTrue(out[1].startswith("+x?+ "), out[1])  # the strip, oldest first
        rows = out[out.index("") + 2:]
        # The newest three, oldest first, each with its reason.
        self.assertEqual([r.split("  ")[-1].strip() for r in rows], ["recorded by the host"] * 3)
        self.assertEqual([r.split()[-7] for r in rows], ["DOWN", "7", "UP"])
        self.assertIn("3m ago", rows[0])

    def test_record_takes_status_words_in_any_case_and_codes(self):
        mid = self.add("fed", "DNS", "localhost")
        cases = [("up", 1), ("Down", 0), ("PENDING", 2), ("pending", 2), ("7", 7), ("255", 255)]
        for word, _ in cases:
            self.cli("record", mid, word)
        self.assertEqual([b["status"] for b in self.heartbeats(mid)], [code for _, code in cases])

    def test_colour_only_on_a_terminal_without_no_color(self):
        mid = self.add("fed", "DNS", "localhost")
        self.cli("record", mid, "up")
        green = "\x1b[32m"
        self.assertIn(green, self._on_terminal("list"))
        self.assertIn(green + "\u2588", self._on_terminal("history", mid))
        self.assertNotIn("\x1b[", self._on_terminal("list", NO_COLOR="1"))

    def _on_terminal(self, *args, **env):
        leader, follower = pty.openpty()
        try:
            proc = subprocess.run([BINARY, "--dir", self.dir, *args], stdout=follower, stderr=subprocess.PIPE,
                                  env=clean_env(TERM="xterm", **env), timeout=30)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            os.close(follower)
            follower = -1
            chunks = []
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks).decode()
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)


class ReadOnlyCommandsTest(CliTestCase):
    def files(self):
        """Every file under the storage directory: its bytes and modification time."""
        found = {}
        for root, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.dir)] = (f.read(), os.stat(path).st_mtime_ns)
        return found

    def test_list_history_and_export_write_nothing(self):
        web = self.add("web", "TCP_PORT", f"127.0.0.1:{self.closed_port()}")
        self.add("other", "DNS", "localhost")
        self.cli("check", "--all", expect=3)  # each file as a check leaves it
        self.cli("record", web[:8], "up")
        before = self.files()
        self.assertIn(f"data/{web}/heartbeats.dat", before)
        for args in (["list"], ["list", "--json"], ["history", web[:8]], ["history", web[:8], "--json"],
                     ["export"]):
            with self.subTest(args=args):
                self.cli(*args)
                self.assertEqual(self.files(), before)


class ReasonTest(CliTestCase):
    """Why each result is what it is, in every view uptimectl makes itself;
    list --json and history --json stay the engine's plain views."""

    def test_check_list_and_history_say_why(self):
        unavailable = ScriptedTarget([], rest=503)
        self.addCleanup(unavailable.close)
        ids = {"web": self.add("web", "HTTP", unavailable.url),
               "closed": self.add("closed", "TCP_PORT", f"127.0.0.1:{self.closed_port()}"),
               "local": self.add("local", "DNS", "localhost")}
        want = {"web": ("http_status", "HTTP 503"), "closed": ("connection_refused", "connection refused"),
                "local": ("ok", "ok")}
        checked = json.loads(self.cli("check", "--all", "--json", expect=3).stdout)
        self.assertEqual({r["name"]: (r["reason"], r["reason_text"]) for r in checked}, want)

        def rows(text):
            """{name: the rest of its row} of a table whose second column is NAME."""
            return {line.split()[1]: line for line in text.splitlines()[1:]}
        table = rows(self.cli("check", "--all", expect=3).stdout)
        listed = rows(self.cli("list").stdout)
        for shown in (table, listed):
            self.assertIn("  HTTP 503", shown["web"])
            self.assertIn("  connection refused", shown["closed"])
            self.assertNotIn("ok", shown["local"])  # an up monitor's reason is not shown
        self.assertTrue(listed["closed"].endswith("connection refused"), listed["closed"])

        self.cli("record", ids["web"], "down", "--reason", "seen from the other site", "--time",
                 str(int(time.time()) + 5))
        history = self.cli("history", ids["web"]).stdout.splitlines()
        self.assertEqual([line.split("  ")[-1].strip() for line in history[-3:]],
                         ["HTTP 503", "HTTP 503", "seen from the other site"])
        self.assertTrue(rows(self.cli("list").stdout)["web"].endswith("seen from the other site"))

        self.assertNotIn("reason", self.cli("list", "--json").stdout)
        self.assertNotIn("reason", self.cli("history", ids["web"], "--json").stdout)


class BusyDirectoryTest(CliTestCase):
    """A command meets the directory locked while a daemon starts (or a
    shard's worker restarts) and waits a moment for it instead of failing."""

    def hold_lock(self):
        self.add("web", "DNS", "localhost")
        fd = os.open(os.path.join(self.dir, "uptimectl.lock"), os.O_RDWR)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_a_lock_let_go_within_moments_is_waited_for(self):
        fd = self.hold_lock()
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "list", "--json"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=clean_env())
        time.sleep(1)
        fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual([m["name"] for m in json.loads(out)], ["web"])

    def test_a_lock_held_on_is_still_refused(self):
        self.hold_lock()
        proc = self.cli("list", expect=1)
        self.assertIn("is in use by another uptimectl", proc.stderr)


class WebhookTest(CliTestCase):
    def test_set_show_clear(self):
        proc = self.cli("webhook")
        self.assertEqual(proc.stdout, "")
        self.assertIn("No webhook", proc.stderr)
        self.cli("webhook", "http://127.0.0.1:9/hook")
        self.assertEqual(self.cli("webhook").stdout, "http://127.0.0.1:9/hook\n")
        self.cli("webhook", "--clear")
        self.assertEqual(self.cli("webhook").stdout, "")

    def test_flip_found_by_check_reaches_the_receiver(self):
        receiver = WebhookReceiver()
        self.addCleanup(receiver.close)
        listener = Listener()
        mid = self.add("flipper", "TCP_PORT", listener.target)
        self.cli("webhook", receiver.url)
        self.cli("check", mid)  # first result: no event
        listener.close()
        out = self.cli("check", mid, expect=3).stdout
        self.assertIn("UP -> DOWN", out)
        event = receiver.events.get(timeout=5)
        self.assertEqual((event["event"], event["monitor_id"], event["name"], event["status"],
                          event["status_text"]), ("status_change", mid, "flipper", 0, "DOWN"))
        self.assertTrue(receiver.events.empty(), "one event per flip")


if __name__ == "__main__":
    unittest.main()

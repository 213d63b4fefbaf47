"""uptimectl apply and export: the monitors file as the real binary reads it,
the plan it makes against the directory's table, and the errors that change
nothing."""

import json
import os
import shutil
import signal
import subprocess
import unittest

from uptimectl_support import BINARY, CliTestCase, HttpServer, Listener, clean_env, wait_for


def monitor_toml(name, type_="TCP_PORT", target="127.0.0.1:9", interval=None, id_=None):
    lines = ["[[monitor]]"]
    if id_:
        lines.append(f'id = "{id_}"')
    lines += [f"name = {json.dumps(name)}", f'type = "{type_}"', f"target = {json.dumps(target)}"]
    if interval:
        lines.append(f'interval = "{interval}"')
    return "\n".join(lines) + "\n"


class ConfigTestCase(CliTestCase):
    def table(self):
        return {m["name"]: m for m in self.monitors()}


class ApplyPlanTest(ConfigTestCase):
    def test_add_delete_change_keep_and_the_dry_run(self):
        kept = self.add("kept", "TCP_PORT", "127.0.0.1:9", "--interval", "30")
        moved = self.add("moved", "HTTP", "http://127.0.0.1:9/old")
        gone = self.add("gone", "DNS", "localhost")
        for status, when in (("up", 1_700_000_000), ("down", 1_700_000_060), ("up", 1_700_000_120)):
            self.cli("record", moved, status, "--time", str(when), "--latency", "12.5")
        path = self.write(monitor_toml("kept", interval="30s")
                          + monitor_toml("moved", "http", "http://127.0.0.1:9/new")
                          + monitor_toml("fresh", "PING", "127.0.0.1", "5m"))

        before = self.monitors()
        plan = self.cli("apply", "--dry-run", path).stdout.splitlines()
        self.assertEqual(self.monitors(), before, "a dry run changed the table")
        self.assertEqual(plan, [
            f"delete gone (id {gone})",
            f"change moved (id {moved}): target http://127.0.0.1:9/old -> http://127.0.0.1:9/new",
            "add fresh (PING 127.0.0.1 every 5m)",
            f"keep kept (id {kept})",
        ])

        out = self.cli("apply", path).stdout
        self.assertIn(f"deleted gone (id {gone})", out)
        self.assertIn("changed moved: target http://127.0.0.1:9/old -> http://127.0.0.1:9/new\n", out)
        self.assertTrue(out.rstrip().endswith("1 added, 1 deleted, 1 changed, 1 unchanged"), out)
        table = self.table()
        self.assertEqual(set(table), {"kept", "moved", "fresh"})
        self.assertEqual(table["kept"]["id"], kept)
        self.assertEqual(table["moved"]["id"], moved)
        self.assertEqual(table["moved"]["target"], "http://127.0.0.1:9/new")
        self.assertEqual((table["fresh"]["type_name"], table["fresh"]["interval_sec"]), ("PING", 300))
        # The monitor is edited in place: its results stay its own.
        beats = self.heartbeats(moved)
        self.assertEqual([(b["time"], b["status"], b["latency_ms"]) for b in beats],
                         [(1_700_000_000, 1, 12.5), (1_700_000_060, 0, 12.5), (1_700_000_120, 1, 12.5)])
        self.assertEqual(table["moved"]["status"], 1)

        again = self.cli("apply", path).stdout
        self.assertEqual(again.strip(), "0 added, 0 deleted, 0 changed, 3 unchanged")

    def test_an_id_in_the_file_wins_over_the_name(self):
        first = self.add("first", "DNS", "localhost")
        second = self.add("second", "DNS", "localhost")
        # first is renamed to second's name; second, not in the file, goes.
        path = self.write(monitor_toml("second", "DNS", "localhost", "1m", id_=first))
        plan = self.cli("apply", "--dry-run", path).stdout.splitlines()
        self.assertEqual(plan, [f"delete second (id {second})",
                                f"change second (id {first}): name 'first' -> 'second'"])

    def test_the_webhook_is_part_of_the_file(self):
        self.cli("webhook", "http://127.0.0.1:9/old")
        self.cli("apply", self.write('engine_webhook_url = "http://127.0.0.1:9/new"\n'))
        self.assertEqual(self.cli("webhook").stdout.strip(), "http://127.0.0.1:9/new")
        self.cli("apply", self.write(""))
        self.assertIn("No webhook set", self.cli("webhook").stderr)


class ExportTest(ConfigTestCase):
    def test_export_then_apply_changes_nothing(self):
        self.add('quote " and \\ back', "HTTP", "http://127.0.0.1:9/a?b='c'", "--interval", "3600")
        self.add("grüße ✓", "TCP_PORT", "127.0.0.1:9", "--interval", "90")
        self.add("resolver", "DNS", "localhost", "--interval", "120")
        self.cli("webhook", "http://127.0.0.1:9/hook")
        before = self.monitors()
        exported = self.cli("export").stdout
        self.assertIn('interval = "1h"', exported)
        self.assertIn('interval = "90s"', exported)
        self.assertIn('interval = "2m"', exported)
        path = self.write(exported)
        self.assertEqual([line.split(" ")[0] for line in self.cli("apply", "--dry-run", path).stdout.splitlines()],
                         ["keep"] * 3)
        self.assertEqual(self.cli("apply", path).stdout.strip(), "0 added, 0 deleted, 0 changed, 3 unchanged")
        self.assertEqual(self.monitors(), before)
        self.assertEqual(self.cli("export").stdout, exported)

    def test_a_table_apply_would_refuse_is_not_exported(self):
        self.add("web", "DNS", "localhost")
        port = self.add("port", "TCP_PORT", "127.0.0.1:9")
        self.edit_stored(port, target="127.0.0.1:99999")
        proc = self.cli("export", expect=1)
        self.assertEqual(proc.stdout, "")
        self.assertIn(f"monitor {port} ('port'): 'target' = \"127.0.0.1:99999\": port 99999 is outside 1-65535",
                      proc.stderr)
        self.edit_stored(port, name="web", target="127.0.0.1:9")  # a table from before names were unique
        proc = self.cli("export", expect=1)
        ids = [m["id"] for m in self.monitors()]
        self.assertIn(f"name 'web': {', '.join(ids)}", proc.stderr)
        self.edit_stored(port, name="port")
        self.cli("apply", self.write(self.cli("export").stdout))


class ApplyRefusalTest(ConfigTestCase):
    CASES = [
        # (what, file text, line of the first error, words of its message)
        ("malformed TOML", '[[monitor]]\nname = "a\n', 2, "string"),
        ("unknown top key", 'webhook = "http://127.0.0.1:9/"\n', 1, "unknown key 'webhook'"),
        ("unknown monitor key", monitor_toml("a") + "retries = 3\n", 5, "unknown key 'retries'"),
        ("wrong type", '[[monitor]]\nname = 5\ntype = "DNS"\ntarget = "x"\n', 2, "'name' must be a string"),
        ("unknown monitor type", monitor_toml("a", "SMTP"), 3, "unknown monitor type 'SMTP'"),
        ("interval below 1 s", monitor_toml("a", interval="500ms"), 5, "below the shortest interval"),
        ("interval not a duration", monitor_toml("a", interval="soon"), 5, "not a duration"),
        ("name too long", monitor_toml("n" * 128), 2, "128 bytes long"),
        ("target too long", monitor_toml("a", target="t" * 512), 4, "512 bytes long"),
        ("missing target", '[[monitor]]\nname = "a"\ntype = "DNS"\n', 1, "missing key 'target'"),
        ("duplicate name", monitor_toml("a") + monitor_toml("a"), 5, "name 'a' is used already"),
        ("129 monitors", "".join(monitor_toml(f"m{i}") for i in range(129)), 128 * 4 + 1, "129 monitors"),
    ]

    def test_each_error_names_its_line_and_changes_nothing(self):
        self.add("kept", "DNS", "localhost")
        before = self.monitors()
        for what, text, line, words in self.CASES:
            with self.subTest(what):
                path = self.write(text)
                proc = self.cli("apply", path, expect=1)
                first = proc.stderr.splitlines()[1].strip()
                self.assertTrue(first.startswith(f"{path}:{line}:"), proc.stderr)
                self.assertIn(words, first)
                self.assertEqual(self.monitors(), before)

    def test_run_and_serve_refuse_a_broken_file_at_the_start_once(self):
        path = self.write(monitor_toml("a", interval="soon"))
        for command in (("run",), ("serve", "--listen", "127.0.0.1:0")):
            with self.subTest(command=command[0]):
                proc = self.cli(*command, "--config", path, expect=1)
                self.assertEqual(proc.stderr.count("not a duration"), 1, proc.stderr)
                self.assertNotIn("Usage", proc.stderr)

    def test_not_utf8(self):
        path = os.path.join(self._tmp.name, "latin1.toml")
        with open(path, "wb") as f:
            f.write(b'[[monitor]]\nname = "gr\xfc\xdfe"\ntype = "DNS"\ntarget = "x"\n')
        proc = self.cli("apply", path, expect=1)
        self.assertIn(f"{path}:2:", proc.stderr)
        self.assertEqual(self.monitors(), [])

    def test_add_refuses_a_name_in_use(self):
        first = self.add("web", "DNS", "localhost")
        proc = self.cli("add", "web", "HTTP", "http://127.0.0.1:9/", expect=2)
        self.assertIn(f"a monitor named 'web' exists already (id {first})", proc.stderr)
        self.assertEqual(len(self.monitors()), 1)

    def test_a_table_with_shared_names_is_listed_and_left_alone(self):
        a = self.add("a", "DNS", "localhost")
        b = self.add("b", "DNS", "localhost")
        # Tables from before names had to be unique can hold one twice.
        monitors_file = os.path.join(self.dir, "monitors.json")
        with open(monitors_file, encoding="utf-8") as f:
            text = f.read()
        with open(monitors_file, "w", encoding="utf-8") as f:
            f.write(text.replace('"name":"b"', '"name":"a"').replace('"name": "b"', '"name": "a"'))
        self.assertEqual([m["name"] for m in self.monitors()], ["a", "a"])
        proc = self.cli("apply", self.write(monitor_toml("a", "DNS", "localhost")), expect=1)
        self.assertIn(a, proc.stderr)
        self.assertIn(b, proc.stderr)
        self.assertEqual(len(self.monitors()), 2)


class TargetTest(ConfigTestCase):
    REFUSED = [
        # (type, target, words of the message)
        ("TCP_PORT", "127.0.0.1:99999", "port 99999 is outside 1-65535"),
        ("TCP_PORT", "http://127.0.0.1:80/", "a URL is not a TCP target"),
        ("TCP_PORT", "[::1]:80", "without brackets"),
        ("HTTP", "ftp://x/", "scheme 'ftp' is neither http nor https"),
        ("HTTP", "HTTP://x/", "write http://"),
        ("DNS", "local host", "a space"),
        ("PING", "", "the target is empty"),
    ]
    SHAPES = {"HTTP": "an HTTP target is a URL", "TCP_PORT": "a TCP_PORT target is HOST:PORT",
              "DNS": "a DNS target is a host", "PING": "a PING target is a host"}

    def test_add_and_apply_refuse_a_target_its_probe_cannot_use(self):
        for type_, target, words in self.REFUSED:
            with self.subTest(type_=type_, target=target):
                proc = self.cli("add", "n", type_, target, expect=2)
                self.assertIn(words, proc.stderr)
                self.assertIn(self.SHAPES[type_], proc.stderr)
                path = self.write(monitor_toml("n", type_, target))
                for dry_run in ([], ["--dry-run"]):
                    proc = self.cli("apply", *dry_run, path, expect=1)
                    self.assertIn(f"{path}:4:", proc.stderr)
                    self.assertIn(words if target else "must not be empty", proc.stderr)
        self.assertEqual(self.monitors(), [])

    def test_the_forms_the_probes_take_are_accepted_and_up(self):
        server, listener = HttpServer(), Listener()
        self.addCleanup(server.close)
        self.addCleanup(listener.close)
        ids = [self.add("bare", "HTTP", f"127.0.0.1:{server.port}/"),  # http:// put in front
               self.add("port", "TCP_PORT", listener.target),
               self.add("name", "DNS", "localhost")]
        for monitor_id in ids:
            self.assertIn("UP", self.cli("check", monitor_id).stdout)

    def test_a_stored_target_from_before_still_loads_and_runs(self):
        old = self.add("old", "TCP_PORT", "127.0.0.1:9")
        self.edit_stored(old, target="127.0.0.1:99999")
        self.assertEqual([m["target"] for m in self.monitors()], ["127.0.0.1:99999"])
        self.assertIn("DOWN", self.cli("check", old, expect=3).stdout)
        self.assertEqual(len(self.heartbeats(old)), 1)


def tree(path):
    """{relative path: (mode, size, mtime)} of everything under `path`."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            out[os.path.relpath(full, path)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


class ReadOnlyTest(ConfigTestCase):
    def test_a_dry_run_writes_nothing(self):
        path = self.write(monitor_toml("fresh", "DNS", "localhost"))
        self.assertEqual(self.cli("apply", "--dry-run", path).stdout, "add fresh (DNS localhost every 1m)\n")
        self.assertFalse(os.path.exists(self.dir), "a dry run made the storage directory")

        web = self.add("web", "DNS", "localhost")
        self.cli("record", web, "up", "--time", "1700000000")
        os.unlink(os.path.join(self.dir, "uptimectl.lock"))
        before = tree(self.dir)
        plan = self.cli("apply", "--dry-run", path).stdout
        self.assertEqual(plan, f"delete web (id {web})\nadd fresh (DNS localhost every 1m)\n")
        self.assertEqual(tree(self.dir), before)

    def test_check_config_needs_no_storage_directory(self):
        good = self.write(monitor_toml("a", "DNS", "localhost") + monitor_toml("b", "PING", "127.0.0.1"))
        bad = self.write(monitor_toml("a") + 'interval = "soon"\n', "bad.toml")
        cwd = self._tmp.name
        run = lambda *args: subprocess.run([BINARY, "check-config", *args], capture_output=True, text=True,
                                           cwd=cwd, env=clean_env(), timeout=30)
        ok = run(good)
        self.assertEqual((ok.returncode, ok.stdout, ok.stderr), (0, f"{good}: 2 monitors, valid\n", ""))
        refused = run(bad)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn(f"{bad}:5:12:", refused.stderr)
        missing = run(os.path.join(cwd, "none.toml"))
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(sorted(os.listdir(cwd)), ["bad.toml", "monitors.toml"])


class PartitionTest(ConfigTestCase):
    """--partition K/N: N hosts share one file, each taking part K."""

    def partitioned_file(self):
        text = ""
        for i in range(30):
            text += monitor_toml(f"m{i}", "DNS", "localhost", "1h")
            if i % 6 == 0:
                text += 'group = "edge"\n'
        return self.write(text)

    def part(self, path, which):
        lines = self.cli("check-config", path, "--partition", which).stdout.splitlines()
        self.assertEqual(lines[0], f"{path}: 30 monitors, valid")
        names = [line.strip() for line in lines[2:]]
        self.assertEqual(lines[1], f"partition {which}: {len(names)} monitor{'' if len(names) == 1 else 's'}")
        return names

    def test_the_parts_are_disjoint_and_together_the_whole_file(self):
        path = self.partitioned_file()
        everything = [f"m{i}" for i in range(30)]
        for count in (1, 3, 4):
            with self.subTest(count=count):
                parts = [self.part(path, f"{k}/{count}") for k in range(1, count + 1)]
                self.assertEqual(sorted(n for p in parts for n in p), sorted(everything))
                # A group stays in one part.
                self.assertEqual(sum(1 for p in parts if {"m0", "m6", "m12", "m18", "m24"} <= set(p)), 1)

    def test_the_daemon_takes_and_keeps_its_part(self):
        path = self.partitioned_file()
        wanted = set(self.part(path, "2/3"))
        self.assertTrue(0 < len(wanted) < 30, wanted)
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "run", "--config", path, "--partition", "2/3"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=clean_env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Its lock is taken before its socket listens: until then, commands are turned away.
        listening = wait_for(lambda: os.path.exists(os.path.join(self.dir, "uptimectl.sock")), 15)
        if not listening or not wait_for(lambda: set(self.table()) == wanted, 15):
            proc.kill()
            self.fail(f"the daemon holds {sorted(self.table())}, not {sorted(wanted)}:\n{proc.communicate()[1]}")
        # An apply of the file through the daemon is of its part too.
        self.assertEqual(self.cli("apply", path).stdout.strip(),
                         f"0 added, 0 deleted, 0 changed, {len(wanted)} unchanged")
        self.assertEqual(self.cli("reload").stdout.strip(), f"{path} unchanged")
        # Its export is its part, written without the groups that placed
        # it, and applies as it is.
        exported = self.write(self.cli("export").stdout, "exported.toml")
        plan = self.cli("apply", "--dry-run", exported).stdout.splitlines()
        self.assertEqual({line.split()[0] for line in plan}, {"keep"}, plan)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)

    def test_bad_parts_and_a_dependency_across_parts_are_refused(self):
        path = self.partitioned_file()
        for given in ("0/3", "4/3", "3", "1/0"):
            for command in (("run", "--config", path), ("serve", "--config", path, "--listen", "127.0.0.1:0"),
                            ("check-config", path)):
                with self.subTest(given=given, command=command[0]):
                    proc = self.cli(*command, "--partition", given, expect=2)
                    self.assertIn(f"--partition: '{given}' is not K/N", proc.stderr)
        proc = self.cli("run", "--partition", "1/2", expect=2)
        self.assertIn("--config", proc.stderr)
        self.assertFalse(os.path.exists(self.dir), "a usage error started the engine")
        # m1 is in part 2 of 2, m2 in part 1.
        crossing = self.write(monitor_toml("m2") + monitor_toml("m1") + 'depends_on = ["m2"]\n', "crossing.toml")
        for command in (("run", "--config", crossing), ("check-config", crossing)):
            with self.subTest(command=command[0]):
                proc = self.cli(*command, "--partition", "1/2", expect=1)
                self.assertIn(f"{crossing}:9:15: depends_on: 'm1' is in partition 2/2 and 'm2' in partition 1/2; "
                              "give both the same group", proc.stderr)
        self.assertEqual(self.monitors(), [])


class MonitorDataTest(ConfigTestCase):
    def data(self, monitor_id=""):
        return os.path.join(self.dir, "data", monitor_id)

    def test_delete_removes_the_engines_files_and_keeps_the_rest(self):
        plain = self.add("plain", "DNS", "localhost")
        kept = self.add("kept", "DNS", "localhost")
        foreign = self.add("foreign", "DNS", "localhost")
        linked = self.add("linked", "DNS", "localhost")
        with open(os.path.join(self.data(plain), "heartbeats.dat.unreadable.1700000000"), "w") as f:
            f.write("set aside")
        with open(os.path.join(self.data(foreign), "notes.txt"), "w") as f:
            f.write("not the engine's")
        # A link in the place of a monitor's directory: what it points at stays.
        elsewhere = os.path.join(self._tmp.name, "elsewhere")
        os.rename(self.data(linked), elsewhere)
        os.symlink(elsewhere, self.data(linked))

        self.cli("delete", plain)
        self.cli("delete", kept, "--keep-data")
        self.cli("delete", foreign)
        self.cli("delete", linked)
        self.assertFalse(os.path.lexists(self.data(plain)))
        self.assertEqual(sorted(os.listdir(self.data(kept))), ["heartbeats.dat", "reasons.dat"])
        self.assertEqual(os.listdir(self.data(foreign)), ["notes.txt"])
        self.assertTrue(os.path.islink(self.data(linked)))
        self.assertEqual(sorted(os.listdir(elsewhere)), ["heartbeats.dat", "reasons.dat"])

    def test_apply_removes_the_data_of_the_monitors_it_deletes_only(self):
        changed = self.add("changed", "DNS", "localhost")
        self.cli("record", changed, "up")
        gone = self.add("gone", "DNS", "localhost")
        self.cli("apply", self.write(monitor_toml("changed", "DNS", "localhost", "5m")))
        self.assertEqual(self.table()["changed"]["id"], changed)
        self.assertEqual(os.listdir(self.data()), [changed])
        self.assertEqual(len(self.heartbeats(changed)), 1)


class LeftoverCopyTest(ConfigTestCase):
    """Releases that replaced a monitor on an edit added the copy, saved its
    heartbeats and only then deleted the original: a kill in between left
    both in a stored table, which apply still sorts out without losing a
    heartbeat."""

    def make_copy(self, with_heartbeats):
        original = self.add("web", "DNS", "localhost")
        for i in range(3):
            self.cli("record", original, "up", "--time", str(1_700_000_000 + i))
        copy = self.add("web2", "DNS", "localhost", "--interval", "300")
        monitors_file = os.path.join(self.dir, "monitors.json")
        with open(monitors_file, encoding="utf-8") as f:
            text = f.read()
        with open(monitors_file, "w", encoding="utf-8") as f:
            f.write(text.replace('"web2"', '"web"'))
        if with_heartbeats:
            data = os.path.join(self.dir, "data")
            shutil.copyfile(os.path.join(data, original, "heartbeats.dat"), os.path.join(data, copy, "heartbeats.dat"))
        return original, copy

    def test_the_copy_is_deleted_and_the_original_changed(self):
        for with_heartbeats in (False, True):
            with self.subTest(with_heartbeats=with_heartbeats):
                shutil.rmtree(self.dir, ignore_errors=True)
                original, copy = self.make_copy(with_heartbeats)
                path = self.write(monitor_toml("web", "DNS", "localhost", "5m"))
                self.assertEqual(self.cli("apply", "--dry-run", path).stdout.splitlines(), [
                    f"delete web (id {copy}): left over from an interrupted edit",
                    f"change web (id {original}): interval 1m -> 5m"])
                self.assertIn("1 deleted, 1 changed", self.cli("apply", path).stdout)
                [web] = self.monitors()
                self.assertEqual(web["id"], original)
                self.assertEqual(len(self.heartbeats(web["id"])), 3)
                self.assertEqual(os.listdir(os.path.join(self.dir, "data")), [web["id"]])

    def test_two_monitors_of_one_name_with_other_histories_are_still_refused(self):
        original, copy = self.make_copy(False)
        self.cli("record", copy, "down", "--time", "1700000100")
        proc = self.cli("apply", self.write(monitor_toml("web", "DNS", "localhost", "5m")), expect=1)
        self.assertIn("share a name", proc.stderr)
        self.assertEqual(len(self.monitors()), 2)


if __name__ == "__main__":
    unittest.main()

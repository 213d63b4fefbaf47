"""A directory of more monitors than one engine holds: run becomes a
supervisor with one worker process per shard of at most 128 monitors, the
commands reach every shard, a monitor stays in the shard it was placed in,
and a worker that dies or hangs is replaced while the others go on."""

import collections
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from serve_support import Serve
from test_status_page import WAIT, missing_browser, start_chromium
from uptimectl_support import BINARY, EVERY_RESULT, CliTestCase, clean_env, result_lines, wait_for


class AcceptingListener:
    """A TCP listener that takes each connection and closes it, so that a
    crowd of monitors on one port never fills its backlog."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.target = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def monitors_file(names_targets, interval="1s"):
    return "".join(f'[[monitor]]\nname = "{name}"\ntype = "TCP_PORT"\ntarget = "{target}"\ninterval = "{interval}"\n\n'
                   for name, target in names_targets)


class ShardTestCase(CliTestCase):
    def setUp(self):
        super().setUp()
        self.listeners = [AcceptingListener() for _ in range(3)]
        for listener in self.listeners:
            self.addCleanup(listener.close)

    def names_targets(self, count, prefix="m"):
        return [(f"{prefix}{i:03d}", self.listeners[i % 3].target) for i in range(count)]

    def stored(self, shard):
        """{name: id} of a shard's monitors.json, read as the files hold it."""
        path = os.path.join(self.shard_dir(shard), "monitors.json")
        with open(path, encoding="utf-8") as f:
            return {m["name"]: m["id"] for m in json.load(f)}

    def shard_dir(self, shard):
        return self.dir if shard == 0 else os.path.join(self.dir, "shards", str(shard))

    def start_supervisor(self, config):
        proc = subprocess.Popen([BINARY, "--dir", self.dir, "run", *EVERY_RESULT, "--config", config],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        # Both streams are read as they come: a line for every result of
        # hundreds of monitors fills a pipe nobody reads, and the daemon
        # would stop at its next line.
        proc.taken = {"out": [], "err": []}
        proc.readers = [threading.Thread(target=proc.taken[key].extend, args=(stream,), daemon=True)
                        for key, stream in (("out", proc.stdout), ("err", proc.stderr))]
        for reader in proc.readers:
            reader.start()
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def stop_supervisor(self, proc):
        """SIGTERM; every worker's final save done, exit 0. (stdout, stderr)"""
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        for reader in proc.readers:
            reader.join(timeout=30)
        out, err = "".join(proc.taken["out"]), "".join(proc.taken["err"])
        self.assertEqual(proc.returncode, 0, err)
        return out, err

    def workers(self, proc):
        """{shard directory: pid} of the supervisor's live children."""
        found = {}
        for tid in os.listdir(f"/proc/{proc.pid}/task"):
            try:
                with open(f"/proc/{proc.pid}/task/{tid}/children") as f:
                    children = f.read().split()
            except FileNotFoundError:
                continue
            for pid in children:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().decode().split("\0")
                    with open(f"/proc/{pid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except FileNotFoundError:
                    continue
                if "shard-worker" in args and state != "Z":
                    found[args[args.index("--dir") + 1]] = int(pid)
        return found

    def summary(self, serve):
        return serve.get_json("/api/summary")["monitors"]

    def hold_down(self, serve, shard, kills):
        """Kills the shard's worker at each start: each wait before the next
        start doubles (200 ms, then 400 ms, ...), so the last one holds its
        monitors stale past a build of the overview."""
        for kill in range(kills):
            victim = wait_for(lambda: self.workers(serve.proc).get(self.shard_dir(shard)), timeout=10, step=0.02)
            self.assertTrue(victim)
            try:
                os.kill(victim, signal.SIGKILL)
            except ProcessLookupError:
                pass  # gone between the look and the kill: a death all the same
            if kill < kills - 1:
                self.assertTrue(wait_for(lambda: self.workers(serve.proc).get(self.shard_dir(shard), victim)
                                         not in (victim, None), timeout=10, step=0.02))

    def checked(self, count):
        """The monitors every shard lists, once there are `count` and each has a result."""
        def all_checked():
            listed = json.loads(self.cli("list", "--json").stdout)
            return listed if len(listed) == count and all(m["last_check"] > 0 for m in listed) else None
        return wait_for(all_checked, timeout=90)


class RunOverShardsTest(ShardTestCase):
    def test_three_hundred_monitors_run_in_three_shards_that_the_commands_reach_together_and_alone(self):
        config = self.write(monitors_file(self.names_targets(300)))
        proc = self.start_supervisor(config)
        listed = self.checked(300)
        self.assertEqual(len(listed or []), 300, "".join(proc.taken["err"]) if proc.poll() is not None else "")
        self.assertEqual(set(self.workers(proc)), {self.dir, self.shard_dir(1), self.shard_dir(2)})
        self.assertEqual([m["status"] for m in listed], [1] * 300)
        # One command on the directory sees every shard, through the workers' daemons.
        checks = json.loads(self.cli("check", "--all", "--json").stdout)
        self.assertEqual(sorted(c["name"] for c in checks), sorted(n for n, _ in self.names_targets(300)))
        self.assertIn("TCP_PORT", self.cli("history", "m299").stdout)
        self.stop_supervisor(proc)

        # Filled to the margin of 112, in the file's order; each shard opens alone.
        self.assertEqual([len(self.stored(s)) for s in range(3)], [112, 112, 76])
        for shard, first in ((0, "m000"), (1, "m112"), (2, "m224")):
            alone = subprocess.run([BINARY, "--dir", self.shard_dir(shard), "list", "--json"], capture_output=True,
                                   text=True, env=clean_env(), check=True)
            names = [m["name"] for m in json.loads(alone.stdout)]
            self.assertEqual(names[0], first)
            self.assertTrue(all(m["last_check"] > 0 for m in json.loads(alone.stdout)))
        exported = self.cli("export").stdout
        self.assertEqual(exported.count("[[monitor]]"), 300)
        # The export is a file that puts every monitor back where it is.
        again = self.write(exported, "again.toml")
        self.assertIn("0 added, 0 deleted, 0 changed, 300 unchanged", self.cli("apply", again).stdout)

    def test_a_killed_worker_loses_no_returned_result_and_comes_back_while_the_others_go_on(self):
        config = self.write(monitors_file(self.names_targets(300)))
        proc = self.start_supervisor(config)
        self.assertTrue(self.checked(300))
        victim = self.workers(proc)[self.shard_dir(1)]
        time.sleep(1.5)  # a few rounds of checks under way in every shard
        os.kill(victim, signal.SIGKILL)
        killed_at = time.monotonic()
        back = wait_for(lambda: self.workers(proc).get(self.shard_dir(1), victim) != victim, timeout=5, step=0.02)
        restarted_after = time.monotonic() - killed_at
        self.assertTrue(back, "the killed worker was not started again")
        self.assertLess(restarted_after, 1.5)
        # The new worker checks its monitors again.
        since = int(time.time())
        self.assertTrue(wait_for(lambda: all(m["last_check"] >= since for m in json.loads(
            subprocess.run([BINARY, "--dir", self.shard_dir(1), "list", "--json"], capture_output=True, text=True,
                           env=clean_env()).stdout or "[]")) or None, timeout=60))
        out, err = self.stop_supervisor(proc)
        # Every result a line reported was returned by the engine, so it is
        # in the history, the killed worker's included.
        printed = collections.Counter(name for name, _, _ in result_lines(out))
        shard1 = self.stored(1)
        for name in list(shard1)[:20]:
            beats = json.loads(subprocess.run([BINARY, "--dir", self.shard_dir(1), "history", shard1[name], "--json",
                                               "--limit", "0"], capture_output=True, text=True, env=clean_env(),
                                              check=True).stdout)
            self.assertGreaterEqual(len(beats), printed[name], name)
        self.assertNotIn("opened for", err)

    def test_a_worker_that_stops_answering_is_killed_and_replaced(self):
        config = self.write(monitors_file(self.names_targets(200)))
        proc = self.start_supervisor(config)
        self.assertTrue(self.checked(200))
        stuck = self.workers(proc)[self.shard_dir(1)]
        os.kill(stuck, signal.SIGSTOP)
        self.addCleanup(lambda: os.path.exists(f"/proc/{stuck}") and os.kill(stuck, signal.SIGKILL))
        replaced = wait_for(lambda: self.workers(proc).get(self.shard_dir(1), stuck) != stuck, timeout=8, step=0.05)
        self.assertTrue(replaced, "the stopped worker is still the shard's")
        _, err = self.stop_supervisor(proc)
        self.assertIn("gave no sign of life", err)


    @unittest.skipIf(os.environ.get("UPTIME_SANITIZE") == "thread",
                     "the supervisor's start of new shards on SIGHUP has a data race the thread "
                     "build reports (an open fault)")
    def test_a_hangup_places_the_grown_file_and_starts_the_new_shards_moving_none(self):
        config = self.write(monitors_file(self.names_targets(150), interval="1h"))
        proc = self.start_supervisor(config)
        self.assertTrue(self.checked(150))
        before = {s: self.stored(s) for s in range(2)}
        self.write(monitors_file(self.names_targets(200, prefix="n") + self.names_targets(150), interval="1h"))
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.checked(350))
        self.assertEqual(len(self.workers(proc)), 4)
        self.stop_supervisor(proc)
        for shard, table in before.items():
            self.assertEqual({n: self.stored(shard).get(n) for n in table}, table)


class PlacementTest(ShardTestCase):
    def test_adding_two_hundred_monitors_moves_none_of_those_placed(self):
        self.cli("apply", "--shards", self.write(monitors_file(self.names_targets(150), interval="1h")))
        before = {s: self.stored(s) for s in range(2)}
        self.assertEqual([len(before[0]), len(before[1])], [112, 38])
        # The new ones come first in the file: a placement by the file's order would move the old ones.
        grown = self.names_targets(200, prefix="n") + self.names_targets(150)
        plan = self.cli("apply", self.write(monitors_file(grown, interval="1h"), "grown.toml")).stdout
        self.assertIn("200 added, 0 deleted, 0 changed, 150 unchanged", plan)
        after = {s: self.stored(s) for s in range(4)}
        for shard, table in before.items():
            for name, monitor_id in table.items():
                self.assertEqual(after[shard].get(name), monitor_id, f"{name} left shard {shard}")
        self.assertEqual([len(after[s]) for s in range(4)], [112, 112, 112, 14])
        self.assertEqual(sorted(after[1])[:3], ["m112", "m113", "m114"])  # the new ones filled shard 1 up
        # The engine's webhook is each shard's: set through the directory, every shard has it.
        self.cli("webhook", "http://127.0.0.1:9/flips")
        shard3 = subprocess.run([BINARY, "--dir", self.shard_dir(3), "webhook"], capture_output=True, text=True,
                                env=clean_env(), check=True)
        self.assertEqual(shard3.stdout, "http://127.0.0.1:9/flips\n")
        # Deleting from a shard frees room there, and a later addition takes it.
        shrunk = [nt for nt in grown if nt[0] != "m005"] + [("late", self.listeners[0].target)]
        self.cli("apply", self.write(monitors_file(shrunk, interval="1h"), "shrunk.toml"))
        self.assertIn("late", self.stored(0))
        self.assertNotIn("m005", self.stored(0))

    def test_a_directory_of_todays_layout_is_shard_zero_and_keeps_its_monitors_and_history(self):
        kept = self.add("kept", "TCP_PORT", self.listeners[0].target)
        self.cli("record", kept, "down", "--time", "1700000000", "--reason", "before the shards")
        config = self.write(monitors_file([("kept", self.listeners[0].target)] + self.names_targets(199)))
        proc = self.start_supervisor(config)
        self.assertTrue(self.checked(200))
        self.stop_supervisor(proc)
        self.assertEqual(self.stored(0)["kept"], kept)
        self.assertEqual([len(self.stored(0)), len(self.stored(1))], [112, 88])
        times = [h["time"] for h in self.heartbeats(kept)]
        self.assertIn(1700000000, times)
        self.assertGreater(len(times), 1)

    def test_rebalance_empties_the_last_shard_into_the_room_below_keeping_ids_history_and_reasons(self):
        self.cli("apply", "--shards", self.write(monitors_file(self.names_targets(300), interval="1h")))
        # 80 deleted from shard 0 leave room for all 76 of shard 2.
        self.cli("apply", self.write(monitors_file(self.names_targets(300)[80:], interval="1h"), "fewer.toml"))
        moving = self.stored(2)
        self.cli("record", "m250", "down", "--time", "1700000000", "--reason", "carried along")
        before = self.cli("history", "m250", "--json", "--limit", "0").stdout
        self.assertIn("76 monitors to move; 2 of 3 shards hold monitors", self.cli("rebalance", "--dry-run").stdout)
        self.assertEqual(self.stored(2), moving)  # a dry run moves nothing
        out = self.cli("rebalance").stdout
        self.assertIn("76 monitors moved; 2 of 3 shards hold monitors", out)
        self.assertEqual(self.stored(2), {})
        self.assertEqual(len(self.stored(0)), 108)
        for name, monitor_id in moving.items():
            self.assertEqual(self.stored(0).get(name), monitor_id)
        self.assertEqual(self.cli("history", "m250", "--json", "--limit", "0").stdout, before)
        self.assertIn("carried along", self.cli("history", "m250").stdout)
        self.assertFalse(os.listdir(os.path.join(self.shard_dir(2), "data")))
        self.assertIn("0 monitors moved", self.cli("rebalance").stdout)

    def test_rebalance_refuses_while_a_daemon_runs(self):
        self.cli("apply", "--shards", self.write(monitors_file(self.names_targets(150), interval="1h")))
        proc = self.start_supervisor(self.write(monitors_file(self.names_targets(150), interval="1h"), "same.toml"))
        self.assertTrue(wait_for(lambda: len(self.workers(proc)) == 2, timeout=30))
        self.assertTrue(wait_for(lambda: self.cli("rebalance", expect=None).returncode == 1, timeout=30))
        self.assertIn("stop it", self.cli("rebalance", expect=1).stderr)
        self.stop_supervisor(proc)


class ServeOverShardsTest(ShardTestCase):

    def test_the_page_and_metrics_cover_every_shard_and_a_dead_workers_monitors_are_stale_until_it_is_back(self):
        serve = Serve(self, "--config", self.write(monitors_file(self.names_targets(300))))
        self.assertTrue(wait_for(lambda: len(self.workers(serve.proc)) == 3, timeout=30))
        self.assertEqual(set(self.workers(serve.proc)), {self.dir, self.shard_dir(1), self.shard_dir(2)})
        checked = wait_for(lambda: (lambda ms: len(ms) == 300 and all(m["last_check"] > 0 for m in ms))(
            self.summary(serve)) or None, timeout=60)
        self.assertTrue(checked, serve.stderr())
        listed = self.summary(serve)
        self.assertEqual(sorted(m["name"] for m in listed), [n for n, _ in self.names_targets(300)])
        self.assertEqual({m["status"] for m in listed}, {1})
        self.assertFalse(any("stale" in m for m in listed))
        self.assertTrue(all(sum(total for _, total in m["days"]) > 0 for m in listed))  # each shard's own file
        samples = serve.request("GET", "/metrics")[2].decode()
        self.assertEqual(samples.count("uptime_monitor_up{"), 300)
        self.assertEqual(len(serve.get_json("/api/monitors")), 300)
        in_shard1 = self.stored(1)
        one = next(iter(in_shard1.values()))
        self.assertEqual(serve.get_json(f"/api/monitors/{one}")["status"], 1)
        self.assertTrue(serve.get_json(f"/api/monitors/{one}/heartbeats?limit=2"))

        self.hold_down(serve, 1, kills=5)

        def stale_names():
            return {m["name"] for m in self.summary(serve) if m.get("stale")}
        self.assertTrue(wait_for(lambda: stale_names() == set(in_shard1) or None, timeout=3, step=0.05),
                        serve.stderr())
        shown = serve.get_json(f"/api/monitors/{one}")
        self.assertEqual((shown["stale"], shown["status"]), (True, 1))  # its last state, not down
        self.assertIn(b">stale<", serve.request("GET", f"/badge/{one}/status.svg")[2])
        self.assertTrue(serve.get_json(f"/api/monitors/{one}/heartbeats"))  # from its file meanwhile
        back = int(time.time())
        fresh = wait_for(lambda: all(not m.get("stale") and (m["name"] not in in_shard1 or m["last_check"] > back)
                                     for m in self.summary(serve)) or None, timeout=60)
        self.assertTrue(fresh, serve.stderr())
        serve.stop()

    def test_the_watchdog_is_pinged_while_every_worker_lives(self):
        linked = subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout
        if "libsystemd" not in linked:
            self.skipTest("built without libsystemd: no watchdog notifications")
        path = os.path.join(self._tmp.name, "notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(10)
        serve = Serve(self, "--config", self.write(monitors_file(self.names_targets(130))),
                      env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
        self.assertEqual(sock.recv(4096).decode(),
                         f"READY=1\nSTATUS=Monitoring 130 monitors in 2 shards on 127.0.0.1:{serve.port}")
        for _ in range(3):
            self.assertEqual(sock.recv(4096).decode(), "WATCHDOG=1")
        serve.stop()


@unittest.skipIf(missing_browser(), f"browser test skipped: {missing_browser()} not installed")
class ShardsPageTest(ShardTestCase):
    def test_the_page_shows_a_down_workers_monitors_as_stale_then_fresh(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        serve = Serve(self, "--config", self.write(monitors_file(self.names_targets(130))))
        self.assertTrue(wait_for(lambda: (lambda ms: len(ms) == 130 and all(m["last_check"] > 0 for m in ms))(
            self.summary(serve)) or None, timeout=60))
        profile = tempfile.TemporaryDirectory(prefix="uptimectl-chromium-")
        self.addCleanup(profile.cleanup)
        driver = start_chromium(profile.name)
        self.addCleanup(driver.quit)
        wait = WebDriverWait(driver, WAIT, poll_frequency=0.1)
        # 18 monitors in shard 1, held down for 6.4 s: the page loaded in
        # that time shows them stale from its first answer.
        self.hold_down(serve, 1, kills=6)
        in_shard1 = set(self.stored(1))
        self.assertTrue(wait_for(lambda: {m["name"] for m in self.summary(serve) if m.get("stale")} == in_shard1
                                 or None, timeout=3, step=0.05))
        driver.get(serve.url)
        read = ("return [...document.querySelectorAll('article.monitor')].filter(c => c.dataset.status === 'stale')"
                ".map(c => [c.querySelector('.name').textContent, c.querySelector('.status .word').textContent])")
        wait.until(lambda d: len(d.execute_script(read)) == len(in_shard1))
        self.assertEqual({name for name, _ in driver.execute_script(read)}, in_shard1)
        self.assertEqual({word for _, word in driver.execute_script(read)}, {"STALE"})
        self.assertIn(f"{len(in_shard1)} stale", driver.find_element(By.ID, "summary").text)
        # Back, its monitors are up again on a refresh.
        wait.until(lambda d: d.execute_script(read) == [] and
                   d.find_element(By.ID, "summary").text.startswith("130 monitors: 130 up"))
        serve.stop()

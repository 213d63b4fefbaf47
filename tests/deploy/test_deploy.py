"""The shipped deployment files: the Prometheus rules under promtool's unit
tests, the example Prometheus and Alertmanager configs as their own tools
read them, and the systemd unit as systemd reads it, as its command lines
run and reload serve, and as its privileges let ping work."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from deploy_support import BINARY, DEPLOY, HERE, UNIT, need_program, unit_settings


def run(*argv, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def unit_command(line, root, instance, env):
    """A unit's command line as systemd would run it for `instance`, with the
    built binary for /usr/bin/uptimectl and /etc, %S under `root`: %-names
    filled in, then a lone $VAR split into words and ${VAR} kept as one."""
    line = line.replace("/usr/bin/uptimectl", os.path.abspath(BINARY)).replace("/etc/", f"{root}/etc/")
    line = re.sub(r"%[%Si]", lambda m: {"%%": "%", "%S": f"{root}/var/lib", "%i": instance}[m.group(0)], line)
    argv = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$(\w+)|\$\{(\w+)\}", word)
        if whole and whole.group(1):
            argv += env.get(whole.group(1), "").split()
        elif whole:
            argv.append(env.get(whole.group(2), ""))
        else:
            argv.append(word)
    return argv


def environment_file(path):
    """KEY=VALUE lines of an EnvironmentFile=, quotes removed."""
    env = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.lstrip().startswith(("#", ";")):
                key, _, value = line.partition("=")
                env[key.strip()] = " ".join(shlex.split(value))
    return env


class PrometheusFilesTest(unittest.TestCase):
    def test_rules_pass_their_unit_tests(self):
        promtool = need_program(self, "promtool", "prometheus")
        result = run(promtool, "test", "rules", os.path.join(HERE, "uptime-rules.test.yml"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_example_configs_load(self):
        promtool = need_program(self, "promtool", "prometheus")
        amtool = need_program(self, "amtool", "prometheus-alertmanager")
        # Checks the rule file it names as well.
        result = run(promtool, "check", "config", os.path.join(DEPLOY, "prometheus", "prometheus.yml"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("1 rule files found", result.stdout)
        result = run(amtool, "check-config", os.path.join(DEPLOY, "alertmanager", "alertmanager.yml"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class SystemdUnitTest(unittest.TestCase):
    def test_unit_verifies_with_the_built_binary(self):
        analyze = need_program(self, "systemd-analyze", "systemd")
        with open(UNIT) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/uptimectl ", text)
        with tempfile.TemporaryDirectory(prefix="uptimectl-unit-") as tmp:
            copy = os.path.join(tmp, "uptimectl@shard1.service")
            with open(copy, "w") as f:
                f.write(text.replace("/usr/bin/uptimectl", os.path.abspath(BINARY)))
            result = run(analyze, "verify", copy)
        # Unknown keys and bad values are only warnings: any output fails.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_unit_runs_serve_per_directory(self):
        s = unit_settings()
        self.assertEqual(s["ExecStart"], [
            "/usr/bin/uptimectl --dir %S/uptimectl/%i serve --config /etc/uptimectl/%i.toml $UPTIMECTL_SERVE_ARGS"])
        self.assertEqual(s["StateDirectory"], ["uptimectl/%i"])
        # No /bin/kill, which a minimal system lacks; a reload that fails says so.
        self.assertEqual(s["ExecReload"], ["/usr/bin/uptimectl --dir %S/uptimectl/%i reload"])
        self.assertEqual((s["Type"], s["NotifyAccess"], s["Restart"]), (["notify"], ["main"], ["on-failure"]))
        self.assertIn("WatchdogSec", s)

    def test_exec_lines_start_and_reload_serve_with_its_config(self):
        """ExecStart as the unit has it, for instance shard1 with its .toml
        and .env under a scratch root: it listens where the .env says, with
        its labels, runs the .toml's monitors, reapplies the file on
        ExecReload (which fails for a broken file) and exits 0 on SIGTERM."""
        s = unit_settings()
        with tempfile.TemporaryDirectory(prefix="uptimectl-exec-") as root:
            os.makedirs(f"{root}/etc/uptimectl")
            os.makedirs(f"{root}/var/lib/uptimectl/shard1")  # StateDirectory=
            with open(f"{root}/etc/uptimectl/shard1.env", "w") as f:
                f.write('UPTIMECTL_SERVE_ARGS="--listen 127.0.0.1:0 --label location=fra1"\n')
            monitor = '[[monitor]]\nname = "{}"\ntype = "TCP_PORT"\ntarget = "127.0.0.1:{}"\ninterval = "1s"\n'
            with socket.create_server(("127.0.0.1", 0)) as listener:
                port = listener.getsockname()[1]
                with open(f"{root}/etc/uptimectl/shard1.toml", "w") as f:
                    f.write(monitor.format("one", port))
                # "-": the file is optional.
                env = environment_file(unit_command(s["EnvironmentFile"][0].removeprefix("-"), root, "shard1", {})[0])
                argv = unit_command(s["ExecStart"][0], root, "shard1", env)
                self.assertEqual(argv[-6:], ["--config", f"{root}/etc/uptimectl/shard1.toml",
                                             "--listen", "127.0.0.1:0", "--label", "location=fra1"])
                # Type=notify: ready is what the service tells the manager's socket.
                notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self.addCleanup(notify.close)
                notify.bind(f"{root}/notify")
                service_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root}
                with open(f"{root}/serve.err", "w") as err:
                    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err,
                                            env=dict(service_env, NOTIFY_SOCKET=f"{root}/notify"))
                try:
                    self._exercise(proc, s, root, notify, monitor.format("two", port), service_env)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()

    def _exercise(self, proc, s, root, notify, more, service_env):
        def stderr():
            with open(f"{root}/serve.err") as f:
                return f.read()

        def wait_log(pattern):
            deadline = time.monotonic() + 20
            while not (found := re.search(pattern, stderr(), re.M)):
                self.assertIsNone(proc.poll(), stderr())
                self.assertLess(time.monotonic(), deadline, f"no {pattern!r} in: {stderr()}")
                time.sleep(0.05)
            return found

        address = wait_log(r"^Serving the status page on http://(\S+)/$").group(1)
        wait_log(r"^Monitoring 1 monitor\b")
        if "libsystemd" in run("ldd", BINARY).stdout:
            notify.settimeout(20)
            self.assertEqual(notify.recv(4096).decode(), f"READY=1\nSTATUS=Monitoring 1 monitors on {address}")
        self.assertIn("start: added one", stderr())
        # The first check lands within the first second of the start.
        up = re.compile(r'uptime_monitor_up\{[^}]*name="one"[^}]*location="fra1"')
        deadline = time.monotonic() + 10
        while True:
            with urllib.request.urlopen(f"http://{address}/metrics", timeout=10) as resp:
                metrics = resp.read().decode()
            if up.search(metrics) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertRegex(metrics, up)
        self.assertTrue(os.path.exists(f"{root}/var/lib/uptimectl/shard1/monitors.json"))

        with open(f"{root}/etc/uptimectl/shard1.toml", "a") as f:
            f.write(more)
        reload = unit_command(s["ExecReload"][0], root, "shard1", {})
        done = subprocess.run(reload, capture_output=True, text=True, timeout=60, env=service_env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("added two", done.stdout)
        self.assertIn("1 added, 0 deleted, 0 changed, 1 unchanged", done.stdout)
        self.assertIn("reload: added two", stderr())

        with open(f"{root}/etc/uptimectl/shard1.toml", "a") as f:
            f.write("[[monitor]]\nname = \"three\"\n")
        refused = subprocess.run(reload, capture_output=True, text=True, timeout=60, env=service_env)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertRegex(refused.stderr, r"shard1\.toml:\d+:\d+")
        self.assertIsNone(proc.poll(), stderr())

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0, stderr())

    def test_ping_gets_through_with_the_units_privileges(self):
        """A non-root process holding what the unit grants (the ambient and
        bounding capabilities, no new privileges) sends a real echo request.
        It runs in a network namespace of its own, whose default
        ping_group_range allows no unprivileged ICMP socket, so only the raw
        socket can answer. A copy of ping without its file capability shows
        that the unit's capability alone is enough; the same copy without it
        shows the test can fail."""
        if os.geteuid() != 0:
            self.skipTest("needs root to take on another user")
        need_program(self, "setpriv", "util-linux")
        need_program(self, "unshare", "util-linux")
        ping = need_program(self, "ping", "iputils-ping")
        s = unit_settings()
        self.assertEqual(s.get("NoNewPrivileges"), ["yes"])

        def caps(key):
            names = " ".join(s.get(key, [])).split()
            return ",".join(["-all"] + [f"+{n.lower().removeprefix('cap_')}" for n in names])

        ambient, bounding = caps("AmbientCapabilities"), caps("CapabilityBoundingSet")
        self.assertEqual((ambient, bounding), ("-all,+net_raw", "-all,+net_raw"))
        with tempfile.TemporaryDirectory(prefix="uptimectl-ping-") as tmp:
            os.chmod(tmp, 0o755)
            bare = os.path.join(tmp, "ping")
            shutil.copy(ping, bare)  # no extended attributes: no file capability

            def ping_as_service(program, with_caps):
                drop = ["--reuid=65534", "--regid=65534", "--clear-groups", "--no-new-privs"]
                if with_caps:
                    drop += [f"--inh-caps={ambient}", f"--ambient-caps={ambient}", f"--bounding-set={bounding}"]
                else:
                    drop += ["--inh-caps=-all", f"--bounding-set={bounding}"]
                script = 'ip link set lo up && exec setpriv "$@"'
                result = run("unshare", "--net", "sh", "-c", script, "sh", *drop, "--", program,
                             "-c", "1", "-W", "2", "127.0.0.1")
                if result.returncode != 0 and "unshare" in result.stderr:
                    self.skipTest(f"no network namespace: {result.stderr.strip()}")
                return result

            for program in (ping, bare):
                result = ping_as_service(program, True)
                self.assertEqual(result.returncode, 0, f"{program}: {result.stdout}{result.stderr}")
                self.assertIn("1 received", result.stdout)
            result = ping_as_service(bare, False)
            self.assertNotEqual(result.returncode, 0, result.stdout)
            self.assertIn("Operation not permitted", result.stderr)


if __name__ == "__main__":
    unittest.main()

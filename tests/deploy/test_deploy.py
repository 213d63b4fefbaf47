"""The shipped deployment files: the Prometheus rules under promtool's unit
tests, the example Prometheus and Alertmanager configs as their own tools
read them, and the systemd unit as systemd reads it and as its privileges
let ping work."""

import os
import shutil
import subprocess
import tempfile
import unittest

from deploy_support import BINARY, DEPLOY, HERE, UNIT, need_program, unit_settings


def run(*argv, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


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
        self.assertEqual(s["ExecReload"], ["/bin/kill -HUP $MAINPID"])
        self.assertEqual((s["Type"], s["NotifyAccess"], s["Restart"]), (["notify"], ["main"], ["on-failure"]))
        self.assertIn("WatchdogSec", s)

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

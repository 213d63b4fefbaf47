"""One monitors file split between hosts: two locations of three hosts each,
every host running `uptimectl serve --config FILE --partition K/3` on the
same file, one target, and a hub (namespace_hub) whose Prometheus scrapes all
six as one job with the shipped rules unchanged. Each monitor is checked by
exactly one host per location, the hosts of a location together check the
whole file, and the rules, which count locations rather than hosts, page
and warn across them.

Needs root, network namespaces, nftables, Prometheus and Alertmanager; skips
with the reason otherwise."""

import signal
import subprocess
import unittest

from deploy_support import BINARY
from namespace_hub import SERVE_PORT, SUBNET, TARGET, HubTestCase, wait_for
from serve_support import serve_env  # found on the path namespace_hub adds

PARTS = 3
HOSTS = {f"{location}-{part}": f"{SUBNET}.{base + part}"
         for location, base in (("fra1", 10), ("nyc1", 20)) for part in range(1, PARTS + 1)}
# router and gateway share a group, so the one that depends on the other is
# kept on its host.
MONITORS = "\n".join(
    f'[[monitor]]\nname = "{name}"\ntype = "{type_}"\ntarget = "{target}"\ninterval = "1s"\n{extra}'
    for name, type_, target, extra in (
        ("web", "HTTP", f"http://{TARGET}:8080/", ""),
        ("shop", "HTTP", f"http://{TARGET}:8080/?shop", ""),
        ("api", "HTTP", f"http://{TARGET}:8080/?api", ""),
        ("port", "TCP_PORT", f"{TARGET}:9000", ""),
        ("db", "TCP_PORT", f"{TARGET}:9000", ""),
        ("router", "TCP_PORT", f"{TARGET}:9000", 'group = "edge"\n'),
        ("gateway", "HTTP", f"http://{TARGET}:8080/?gateway", 'group = "edge"\ndepends_on = ["router"]\n')))
NAMES = {"web", "shop", "api", "port", "db", "router", "gateway"}


class PartitionsTest(HubTestCase):
    KIND = "partitions"
    HOSTS = HOSTS

    def target_labels(self, name):
        return {"location": name.split("-")[0]}

    def instance(self, host):
        return f"{HOSTS[host]}:{SERVE_PORT}"

    def part_names(self, part):
        """The names check-config lists for a part: what its host should hold."""
        out = subprocess.run([BINARY, "check-config", self.monitors, "--partition", f"{part}/{PARTS}"],
                             capture_output=True, text=True, check=True, timeout=30).stdout
        return {line.strip() for line in out.splitlines()[2:]}

    def start_hosts(self):
        for host in HOSTS:
            part = host.split("-")[1]
            self.start(host, self.ns[host],
                       [BINARY, "--dir", f"{self.tmp}/{host}", "serve", "--config", self.monitors,
                        "--partition", f"{part}/{PARTS}", "--listen", self.instance(host)], env=serve_env())

    def reported(self):
        """{(location, name): [instances]} of uptime_monitor_up."""
        out = {}
        for m, _ in self.query("uptime_monitor_up"):
            out.setdefault((m["location"], m["name"]), []).append(m["instance"])
        return out

    def test_each_monitor_is_checked_once_per_location_and_the_rules_join_the_hosts(self):
        self.monitors = f"{self.tmp}/monitors.toml"
        with open(self.monitors, "w") as f:
            f.write(MONITORS)
        parts = {part: self.part_names(part) for part in range(1, PARTS + 1)}
        self.assertEqual(sorted(n for names in parts.values() for n in names), sorted(NAMES))
        self.assertTrue(all(parts.values()), parts)
        self.assertEqual(len({part for part, names in parts.items() if {"router", "gateway"} <= names}), 1)
        self.start_target()
        self.start_hosts()
        self.start_hub()

        # 1. Every monitor up, reported at each location by the one host
        # of its part, and counted as two locations, not six hosts.
        everywhere = {(loc, name) for loc in ("fra1", "nyc1") for name in NAMES}
        self.assertTrue(wait_for(lambda: set(self.reported()) == everywhere and all(
            v == 1 for _, v in self.query("uptime_monitor_up")), 60), self.reported())
        for (loc, name), instances in self.reported().items():
            [part] = [p for p, names in parts.items() if name in names]
            self.assertEqual(instances, [self.instance(f"{loc}-{part}")], (loc, name))
        # The rules may run between the first scrapes of the two locations.
        locations = lambda: {m["name"]: v for m, v in self.query("name:uptime_monitor_locations:count")}  # noqa: E731
        self.assertTrue(wait_for(lambda: locations() == {name: 2.0 for name in NAMES}, 30), locations())
        self.assertTrue(wait_for(lambda: {m["alertname"] for m, _ in self.query("ALERTS")} == {"Watchdog"}, 30),
                        self.query("ALERTS"))

        # 2. One host of nyc1 killed: it alone is silent, and nyc1 still
        # reports through the others.
        self.stop("nyc1-3", signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.firing("UptimeLocationSilent"), 60), self.query("ALERTS"))
        self.assertEqual([(m["instance"], m["location"]) for m in self.firing("UptimeLocationSilent")],
                         [(self.instance("nyc1-3"), "nyc1")])
        self.assertEqual(self.pending_or_firing("UptimeQuorumUnreachable"), [])

        # 3. The target's servers stop: the monitors two locations still
        # report page, with both named; those of the silent host's part,
        # down from fra1 alone, only warn.
        self.stop("http")
        self.stop("tcp")
        both = NAMES - parts[3]
        self.assertTrue(wait_for(lambda: {m["name"] for m in self.firing("UptimeQuorumDown")} == both, 60),
                        self.query("ALERTS"))
        self.assertTrue(wait_for(lambda: {(m["name"], m["location"]) for m in self.firing(
            "UptimeDownSomeLocations")} == {(name, "fra1") for name in parts[3]}, 30), self.query("ALERTS"))
        self.assertTrue(wait_for(lambda: {a["name"] for a in self.manager_alerts("UptimeQuorumDown")} == both, 30),
                        self.manager_alerts())
        descriptions = {a["labels"]["name"]: a["annotations"]["description"]
                        for a in self.manager_details("UptimeQuorumDown")}
        self.assertEqual(descriptions["port"], f"Down from 2 of 2 reporting: fra1 nyc1. Target TCP_PORT {TARGET}:9000.")


if __name__ == "__main__":
    unittest.main()

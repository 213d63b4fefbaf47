"""Five locations, one target and a hub, in network namespaces this test
makes and deletes: each location runs `uptimectl serve --config` on the same
monitors file (two monitors) and posts its own alerts to the hub's
Alertmanager, the target runs an HTTP server and a TCP listener, and the hub
(namespace_hub) runs Prometheus and Alertmanager with the shipped rules.

Needs root, network namespaces, nftables, Prometheus and Alertmanager; skips
with the reason otherwise."""

import os
import signal
import threading
import time
import unittest

from deploy_support import BINARY
from namespace_hub import ALERTMANAGER, SERVE_PORT, SUBNET, TARGET, HubTestCase, wait_for
from serve_support import serve_env  # found on the path namespace_hub adds

LOCATIONS = {"fra1": f"{SUBNET}.11", "nyc1": f"{SUBNET}.12", "sgp1": f"{SUBNET}.13", "ams1": f"{SUBNET}.14",
             "syd1": f"{SUBNET}.15"}
NAMES = ("web", "port")


class LocationsTest(HubTestCase):
    KIND = "locations"
    HOSTS = LOCATIONS

    def target_labels(self, name):
        return {"location": name}

    def start_locations(self):
        # One monitors file, applied at every location.
        monitors = os.path.join(self.tmp, "monitors.toml")
        with open(monitors, "w") as f:
            f.write(f"""[[monitor]]
name = "web"
type = "HTTP"
target = "http://{TARGET}:8080/"
interval = "1s"

[[monitor]]
name = "port"
type = "TCP_PORT"
target = "{TARGET}:9000"
interval = "1s"
""")
        self.monitors = monitors
        for name in LOCATIONS:
            self.start_location(name)

    def start_location(self, name):
        # Each location loads the file as the unit does (serve --config,
        # applied at the start) and posts its own alerts to the hub.
        self.start(name, self.ns[name],
                   [BINARY, "--dir", os.path.join(self.tmp, name), "serve", "--config", self.monitors,
                    "--listen", f"{LOCATIONS[name]}:{SERVE_PORT}", "--label", f"location={name}",
                    "--alertmanager", f"http://{ALERTMANAGER}", "--failures-before-alert", "1",
                    "--alertmanager-repost", "1s"], env=serve_env())

    def up_by_location(self):
        return {(m["location"], m["name"]): v for m, v in self.query("uptime_monitor_up")}

    def wait_states(self, expected, timeout=60):
        """Waits until uptime_monitor_up is `expected` {(location, name): 0|1}."""
        got = wait_for(lambda: self.up_by_location() == expected, timeout)
        self.assertTrue(got, f"wanted {expected}, have {self.up_by_location()}")

    def assert_no_alert_for(self, seconds, *alertnames):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name in alertnames:
                self.assertEqual(self.pending_or_firing(name), [], name)
            time.sleep(0.5)

    # --- faults ---

    def cut_from_target(self, name):
        self.nft_in(self.ns[name], f"table inet cut {{\n chain out {{\n type filter hook output priority 0;\n"
                 f" ip daddr {TARGET} drop\n }}\n}}\n")

    def reconnect(self, name):
        self.nft_in(self.ns[name], "delete table inet cut\n")

    def drop_scrapes_now_and_then(self, name, drop=5, every=15):
        """From now until the returned stop() is called, the location's
        server answers no one for `drop` seconds out of every `every`."""
        stopping = threading.Event()
        blocked = "table inet gap {\n chain in {\n type filter hook input priority 0;\n" \
                  f" tcp dport {SERVE_PORT} drop\n }}\n}}\n"

        def run():
            while not stopping.is_set():
                self.nft_in(self.ns[name], blocked)
                stopping.wait(drop)
                self.nft_in(self.ns[name], "delete table inet gap\n")
                stopping.wait(every - drop)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def stop():
            stopping.set()
            thread.join()
        self.addCleanup(lambda: stopping.is_set() or stop())
        return stop

    # --- the scenarios, in one run so the network is built once ---

    def test_quorum_alerts_across_locations(self):
        self.start_target()
        self.start_locations()
        self.start_hub()
        all_up = {(loc, name): 1.0 for loc in LOCATIONS for name in NAMES}

        # 1. All healthy: every location reports both monitors up; no alert
        # but the watchdog, which reaches its receiver.
        self.wait_states(all_up)
        self.assertEqual(sorted(m["location"] for m, v in self.query('up{job="uptimectl"}') if v == 1),
                         sorted(LOCATIONS))
        # Rules may run before the first scrapes: the quorum was out of
        # reach until then.
        self.assertTrue(wait_for(lambda: {m["alertname"] for m, _ in self.query("ALERTS")} == {"Watchdog"}, 10),
                        self.query("ALERTS"))
        # A slow start (a sanitizer build, a busy machine) can page the
        # quorum out of reach before the first scrapes; what the scenarios
        # below page starts after this.
        healthy_at = time.time()
        self.assert_no_alert_for(5, "UptimeQuorumDown", "UptimeDownSomeLocations", "UptimeLocationSilent",
                                 "UptimeQuorumUnreachable", "UptimeMostLocationsSilent")
        self.assertTrue(wait_for(lambda: ("/watchdog", "Watchdog", "firing") in self.notified(), 30),
                        self.notified())
        self.assertEqual([a["alertname"] for a in self.manager_alerts()], ["Watchdog"])
        # The recordings read the real families: every monitor up everywhere
        # over the hour so far, and a latency for each.
        for record in ("name_location:uptime_monitor_checks:up_ratio_1h",
                       "name_location:uptime_monitor_latency_seconds:p95_over_time_1h"):
            self.assertTrue(wait_for(lambda: len(self.query(record)) == len(all_up), 30), record)
        self.assertEqual({(m["location"], m["name"]): v
                          for m, v in self.query("name_location:uptime_monitor_checks:up_ratio_1h")}, all_up)

        # 2. fra1 cut off from the target: fra1 reports down, the warning
        # names fra1, nothing pages.
        self.cut_from_target("fra1")
        self.wait_states({**all_up, ("fra1", "web"): 0.0, ("fra1", "port"): 0.0})
        self.assertTrue(wait_for(lambda: len(self.firing("UptimeDownSomeLocations")) == 2, 30),
                        self.query("ALERTS"))
        self.assertEqual({(m["name"], m["location"], m["severity"]) for m in self.firing("UptimeDownSomeLocations")},
                         {("web", "fra1", "warning"), ("port", "fra1", "warning")})
        self.assertTrue(wait_for(lambda: len(self.manager_alerts("UptimeDownSomeLocations")) == 2, 30))
        self.assert_no_alert_for(5, "UptimeQuorumDown")
        self.assertEqual(self.manager_alerts("UptimeQuorumDown"), [])
        self.reconnect("fra1")
        self.wait_states(all_up)
        self.assertTrue(wait_for(lambda: self.pending_or_firing("UptimeDownSomeLocations") == [], 30))

        # 3. The target's servers stop: down from all five, the page fires
        # and reaches Alertmanager and its pager receiver, and holds back
        # the locations' own alerts for the same monitors.
        self.stop("http")
        self.stop("tcp")
        self.wait_states({key: 0.0 for key in all_up})
        self.assertTrue(wait_for(lambda: len(self.firing("UptimeQuorumDown")) == 2, 30), self.query("ALERTS"))
        self.assertEqual({(m["name"], m["severity"]) for m in self.firing("UptimeQuorumDown")},
                         {("web", "page"), ("port", "page")})
        self.assertTrue(wait_for(lambda: len(self.manager_alerts("UptimeQuorumDown")) == 2, 30),
                        self.manager_alerts())
        self.assertTrue(wait_for(lambda: ("/page", "UptimeQuorumDown", "firing") in self.notified(), 30),
                        self.notified())
        own = lambda: self.manager_details("UptimeMonitorDown")  # noqa: E731
        self.assertTrue(wait_for(lambda: len(own()) == 2 * len(LOCATIONS) and all(
            a["status"]["inhibitedBy"] for a in own()), 30), own())
        # Only the quorum alert ever paged; the partial warnings of step 2
        # went to the warnings receiver.
        self.assertEqual({a for p, a, _ in self.notified(healthy_at) if p == "/page"}, {"UptimeQuorumDown"})
        self.assertIn(("/warning", "UptimeDownSomeLocations", "firing"), self.notified())
        self.start_target()
        self.wait_states(all_up)
        self.assertTrue(wait_for(lambda: self.manager_alerts("UptimeQuorumDown") == [], 30))
        self.assertTrue(wait_for(lambda: ("/page", "UptimeQuorumDown", "resolved") in self.notified(), 30))

        # 4. A bare majority: fra1, nyc1 and sgp1 cut from the target while
        # sgp1's server misses every scrape for 5 s in 15. The page comes
        # and stays through the gaps: never resolved, never sent twice.
        stop_gaps = self.drop_scrapes_now_and_then("sgp1")
        for name in ("fra1", "nyc1", "sgp1"):
            self.cut_from_target(name)
        self.assertTrue(wait_for(lambda: len(self.firing("UptimeQuorumDown")) == 2, 60), self.query("ALERTS"))
        deadline = time.monotonic() + 35
        while time.monotonic() < deadline:
            self.assertEqual(len(self.firing("UptimeQuorumDown")), 2, self.query("ALERTS"))
            time.sleep(0.5)
        pages = self.manager_details("UptimeQuorumDown")
        self.assertEqual({a["labels"]["name"]: a["annotations"]["description"] for a in pages}, {
            "web": f"Down from 3 of 5 reporting: fra1 nyc1 sgp1. Target HTTP http://{TARGET}:8080/.",
            "port": f"Down from 3 of 5 reporting: fra1 nyc1 sgp1. Target TCP_PORT {TARGET}:9000."})
        self.assertEqual(self.pending_or_firing("UptimeLocationSilent"), [])
        stop_gaps()
        for name in ("fra1", "nyc1", "sgp1"):
            self.reconnect(name)
        self.wait_states(all_up)
        self.assertTrue(wait_for(lambda: self.manager_alerts("UptimeQuorumDown") == [], 30))

        # 5. sgp1's serve killed: its scrape fails, "location silent" fires
        # for it alone, and nothing pages.
        self.stop("sgp1", signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.firing("UptimeLocationSilent"), 30), self.query("ALERTS"))
        self.assertEqual([(m["location"], m["severity"]) for m in self.firing("UptimeLocationSilent")],
                         [("sgp1", "warning")])
        self.assertTrue(wait_for(lambda: self.manager_alerts("UptimeLocationSilent"), 30))
        self.assertEqual([m["location"] for m in self.manager_alerts("UptimeLocationSilent")], ["sgp1"])
        self.assertEqual(self.pending_or_firing("UptimeQuorumDown"), [])
        self.assertEqual(self.pending_or_firing("UptimeQuorumUnreachable"), [])

        # 6. Three more silent, and the target down as syd1 alone sees it:
        # no quorum can be reached, and that pages instead of the outage.
        for name in ("fra1", "nyc1", "ams1"):
            self.stop(name, signal.SIGKILL)
        self.stop("http")
        self.stop("tcp")
        self.assertTrue(wait_for(lambda: self.firing("UptimeQuorumUnreachable"), 60), self.query("ALERTS"))
        self.assertTrue(wait_for(lambda: ("/page", "UptimeQuorumUnreachable", "firing") in self.notified(), 30),
                        self.notified())
        [unreachable] = self.manager_details("UptimeQuorumUnreachable")
        self.assertEqual(unreachable["annotations"]["description"], "Reporting: syd1. Down from them: port web.")
        # Most locations are silent too, which says less: held back.
        self.assertTrue(wait_for(lambda: [a["status"]["state"] for a in self.manager_details(
            "UptimeMostLocationsSilent")] == ["suppressed"], 30), self.manager_details())
        self.assertEqual(self.pending_or_firing("UptimeQuorumDown"), [])


if __name__ == "__main__":
    unittest.main()

"""Monitors and heartbeats as the binding parses them from the engine's views."""

import datetime
import json
import os
import time

from binding_support import EngineCase
from uptime_engine import Engine, EngineError, Heartbeat, Monitor, MonitorNotFoundError, MonitorType, Reason, Status

# The target cases of uptimectl's rule, which the binding applies as well.
TARGET_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uptimectl", "unit",
                            "target_cases.json")


class MonitorsTest(EngineCase):
    """Monitors and heartbeats as the views give them, and the rules a monitor's fields follow."""

    def test_added_monitors_are_listed_as_dataclasses(self):
        engine = self.engine
        ids = [
            engine.add_monitor("web", "http", "http://127.0.0.1:9/"),
            engine.add_monitor("db", MonitorType.TCP_PORT, "127.0.0.1:5432", interval=15),
            engine.add_monitor("resolver", 2, "localhost", interval=0),
            engine.add_monitor("naïve \"quoted\"\n", "Ping", "127.0.0.1"),
            engine.add_monitor("future kind", 7, "anything"),
        ]
        assert len(set(ids)) == 5 and all(len(i) == 36 for i in ids)
        monitors = engine.monitors()
        assert monitors[0] == Monitor(id=ids[0], name="web", type=MonitorType.HTTP, type_name="HTTP",
                                      target="http://127.0.0.1:9/", interval_sec=60, status=Status.PENDING,
                                      latency_ms=0.0, last_check=0, uptime_90d=100.0)
        assert [(m.name, m.type, m.type_name, m.interval_sec) for m in monitors[1:]] == [
            ("db", MonitorType.TCP_PORT, "TCP_PORT", 15),
            ("resolver", MonitorType.DNS, "DNS", 60),
            ("naïve \"quoted\"\n", MonitorType.PING, "PING", 60),
            ("future kind", 7, "UNKNOWN", 60),
        ]
        assert type(monitors[4].type) is int
        engine.delete(ids[0])
        assert [m.id for m in engine.monitors()] == ids[1:]

    def test_recorded_results_show_in_heartbeats_and_uptime(self):
        engine = self.engine
        site = engine.add_monitor("site", "HTTP", "http://127.0.0.1:9/")
        now = int(time.time())
        results = [(Status.UP, 10.5), (Status.UP, 11.0), (Status.DOWN, 0.0), (Status.UP, 9.25)]
        for i, (status, latency) in enumerate(results):
            engine.record(site, status, time=now - 300 + 60 * i, latency_ms=latency)
        engine.record(site, 255, time=datetime.datetime.fromtimestamp(now, datetime.timezone.utc),
                      latency_ms=250.5)

        beats = engine.heartbeats(site)
        assert [(h.time - now, h.status, h.latency_ms) for h in beats] == [
            (-300, Status.UP, 10.5), (-240, Status.UP, 11.0), (-180, Status.DOWN, 0.0), (-120, Status.UP, 9.25),
            (0, 255, 250.5)]
        assert [h.up for h in beats] == [True, True, False, True, False]
        assert engine.heartbeats(site, limit=2) == beats[-2:]
        assert engine.heartbeats(site, limit=-1) == beats == engine.heartbeats(site, limit=100)
        self.assertAlmostEqual(engine.uptime_90d(site), 60.0, delta=60.0e-6)

        [monitor] = engine.monitors()
        assert (monitor.status, monitor.latency_ms, monitor.last_check, monitor.up) == (255, 250.5, now, False)
        self.assertAlmostEqual(monitor.uptime_90d, 60.0, delta=60.0e-6)

    def test_unknown_ids_give_the_engine_fallbacks(self):
        engine = self.engine
        assert engine.heartbeats("00000000-0000-4000-8000-000000000000") == []
        assert engine.uptime_90d("00000000-0000-4000-8000-000000000000") == 100.0
        site = engine.add_monitor("site", "DNS", "localhost")
        assert engine.heartbeats(site) == []
        assert engine.heartbeats(site[:8]) == []  # ids are whole, never prefixes

    def test_heartbeat_is_a_plain_value(self):
        engine = self.engine
        site = engine.add_monitor("site", "DNS", "localhost")
        engine.record(site, Status.UP, time=1_700_000_000.9, latency_ms=12.3)
        [beat] = engine.heartbeats(site)
        # Stored as a float, widened back: the view shows the float's digits.
        assert beat == Heartbeat(
            time=1_700_000_000,
            status=Status.UP,
            latency_ms=12.300000190734863,
            reason=Reason.RECORDED,
            reason_text="recorded by the host",
        )
        with self.assertRaises(AttributeError):
            beat.status = Status.DOWN

    def test_targets_are_checked_as_uptimectl_checks_them(self):
        engine = self.engine
        with open(TARGET_CASES, encoding="utf-8") as f:
            cases = json.load(f)
        assert len(cases) > 50
        for i, case in enumerate(cases):
            shape = ("an " if case["type"] == "HTTP" else "a ") + case["type"] + " target is"
            if case["refused"] is None:
                engine.add_monitor(f"m{i}", case["type"], case["target"])
                continue
            with self.assertRaises(ValueError) as info:
                engine.add_monitor(f"m{i}", case["type"], case["target"])
            assert case["refused"] in str(info.exception) and shape in str(info.exception), (case, str(info.exception))
        assert len(engine.monitors()) == sum(c["refused"] is None for c in cases)
        engine.add_monitor("future kind", 7, "")  # a type the engine may add later has no rule here

    def test_a_name_is_given_to_one_monitor_only(self):
        engine = self.engine
        web = engine.add_monitor("web", "HTTP", "http://127.0.0.1:9/")
        with self.assertRaisesRegex(ValueError, rf"^a monitor named 'web' exists already \(id {web}\)$"):
            engine.add_monitor("web", "DNS", "localhost")
        long = "x" * 127
        engine.add_monitor(long, "DNS", "localhost")
        with self.assertRaisesRegex(ValueError, "exists already"):  # the engine would keep the same 127 bytes
            engine.add_monitor(long + "cut", "DNS", "localhost")
        with self.assertRaisesRegex(ValueError, "exists already"):  # nor can an edit take another's name
            engine.update_monitor(engine.monitors()[1].id, "web", "DNS", "localhost")
        with self.assertRaisesRegex(ValueError, "port 99999"):
            engine.update_monitor(web, "web", "TCP_PORT", "127.0.0.1:99999")
        engine.update_monitor(web, "web", "DNS", "localhost")  # its own name is its own
        engine.delete(web)
        engine.add_monitor("web", "DNS", "localhost")
        assert sorted(m.name for m in engine.monitors()) == ["web", long]

    def test_update_keeps_the_id_and_history_and_a_host_gives_reasons(self):
        engine = self.engine
        site = engine.add_monitor("site", "DNS", "localhost", interval=30)
        engine.record(site, Status.DOWN, time=1_700_000_000, reason=Reason.HTTP_STATUS)
        engine.record(site, Status.DOWN, time=1_700_000_060, reason=Reason.OTHER, reason_text="disk full")
        engine.update_monitor(site, "renamed", "TCP_PORT", "127.0.0.1:1", interval=5)
        [monitor] = engine.monitors()
        assert (monitor.id, monitor.name, monitor.type, monitor.target, monitor.interval_sec) == (
            site,
            "renamed",
            MonitorType.TCP_PORT,
            "127.0.0.1:1",
            5,
        )
        assert [(h.reason, h.reason_text) for h in engine.heartbeats(site)] == [
            (Reason.HTTP_STATUS, "HTTP 0"),
            (Reason.OTHER, "disk full"),
        ]
        detail = engine.monitor(site)
        assert (detail.name, detail.reason, detail.reason_text) == ("renamed", Reason.OTHER, "disk full")
        assert engine.monitor("00000000-0000-4000-8000-000000000000") is None
        with self.assertRaises(MonitorNotFoundError):
            engine.update_monitor("00000000-0000-4000-8000-000000000000", "x", "DNS", "x")
        assert engine.library_version == "1.2.0"

    def test_batch_applies_its_changes_at_the_end_and_discards_them_on_an_exception(self):
        engine, engine_dir = self.engine, self.engine_dir
        kept = engine.add_monitor("kept", "tcp_port", "127.0.0.1:1")
        gone = engine.add_monitor("gone", "tcp_port", "127.0.0.1:2")
        with engine.batch():
            new = engine.add_monitor("new", "dns", "localhost")
            engine.update_monitor(kept, "renamed", "tcp_port", "127.0.0.1:3")
            engine.delete(gone)
            assert [m.name for m in engine.monitors()] == ["kept", "gone"]
            with self.assertRaisesRegex(ValueError, "exists already"):
                engine.add_monitor("renamed", "dns", "localhost")  # taken inside the batch
            engine.add_monitor("gone", "dns", "localhost")  # freed inside the batch
        assert [m.name for m in engine.monitors()] == ["renamed", "new", "gone"]
        assert engine.monitor(new).status == Status.PENDING

        table = open(os.path.join(engine_dir, "monitors.json"), "rb").read()
        with self.assertRaises(KeyError):
            with engine.batch():
                engine.delete(kept)
                raise KeyError("abandoned")
        assert [m.name for m in engine.monitors()] == ["renamed", "new", "gone"]
        assert open(os.path.join(engine_dir, "monitors.json"), "rb").read() == table
        with engine.batch():  # the abandoned batch is closed
            pass

    def test_batch_that_cannot_be_written_leaves_the_table_as_it_was(self):
        engine, engine_dir = self.engine, self.engine_dir
        engine.add_monitor("first", "tcp_port", "127.0.0.1:1")
        before = engine.monitors()
        with self.assertRaisesRegex(EngineError, "Batch not written"):
            with engine.batch():
                blocked = engine.add_monitor("second", "tcp_port", "127.0.0.1:2")
                # A file where the new monitor's directory must go.
                open(os.path.join(engine_dir, "data", blocked), "w").close()
        assert engine.monitors() == before
        engine.close()
        with Engine(engine_dir) as again:
            assert again.monitors() == before

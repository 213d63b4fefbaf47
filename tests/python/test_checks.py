"""Checks against real loopback servers, the webhook, and the binding's
thread rules: checks in parallel, a lock per view, close after the calls."""

import threading
import time

from binding_support import EngineCase
from uptime_engine import Engine, EngineClosedError, Reason, Result, Status


class ChecksTest(EngineCase):
    """Checks of real servers, the webhook they trigger, and checks and views from several threads."""

    def test_checks_probe_real_servers(self):
        engine = self.engine
        http_target = self.http_target()
        tcp_ports = self.tcp_ports()
        open_port, closed_port = tcp_ports
        cases = [
            ("HTTP", http_target.url, Status.UP, Reason.OK),
            ("TCP_PORT", f"127.0.0.1:{open_port}", Status.UP, Reason.OK),
            ("TCP_PORT", f"127.0.0.1:{closed_port}", Status.DOWN, Reason.CONNECTION_REFUSED),
            ("DNS", "localhost", Status.UP, Reason.OK),
        ]
        for type_, target, expected, reason in cases:
            monitor_id = engine.add_monitor(target, type_, target)
            result = engine.check(monitor_id)
            assert isinstance(result, Result) and result.status == expected, (type_, target)
            assert result.up == (expected == Status.UP) and result.latency_ms >= 0.0
            assert result.reason == reason, (type_, target)
            [beat] = engine.heartbeats(monitor_id)
            assert (beat.status, beat.reason) == (expected, reason)
        http_target.status = 500
        site = engine.monitors()[0].id
        result = engine.check(site)
        assert (result.status, result.reason, result.reason_text) == (Status.DOWN, Reason.HTTP_STATUS, "HTTP 500")
        assert [(h.status, h.reason_text) for h in engine.heartbeats(site)] == [
            (Status.UP, "ok"),
            (Status.DOWN, "HTTP 500"),
        ]
        self.assertAlmostEqual(engine.uptime_90d(site), 50.0, delta=50.0e-6)

    def test_status_flip_posts_the_webhook(self):
        engine = self.engine
        http_target = self.http_target()
        webhook_receiver = self.webhook_receiver()
        engine.webhook_url = webhook_receiver.url + "hooks/uptime"
        site = engine.add_monitor("site", "HTTP", http_target.url)
        engine.check(site)  # from pending: no event
        engine.check(site)  # up to up: none either
        http_target.status = 503
        result = engine.check(site)
        content_type, event = webhook_receiver.posts.get(timeout=10)
        assert content_type == "application/json"
        assert (event["event"], event["monitor_id"], event["name"], event["status"], event["status_text"]) == \
            ("status_change", site, "site", 0, "DOWN")
        self.assertAlmostEqual(event["latency_ms"], result.latency_ms, delta=0.01)
        assert webhook_receiver.posts.empty()

    def test_checks_run_in_parallel_threads(self):
        engine = self.engine
        http_target = self.http_target()
        # Every GET waits until four are under way at once: serialised checks
        # would break the barrier and see 503.
        http_target.barrier = threading.Barrier(4, timeout=10)
        ids = [engine.add_monitor(f"m{i}", "HTTP", http_target.url) for i in range(4)]
        results = {}
        threads = [threading.Thread(target=lambda i=i: results.update({i: engine.check(i)})) for i in ids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [results[i].status for i in ids] == [Status.UP] * 4

    def test_each_view_is_read_whole_while_threads_share_it(self):
        engine = self.engine
        # Two monitors whose heartbeats differ in latency: a reader that got the
        # other thread's text (the buffer overwritten before it was copied) sees
        # the wrong latencies; one that got a torn text fails to parse.
        ids = [engine.add_monitor(f"m{i}", "DNS", "localhost") for i in range(2)]
        for n, monitor_id in enumerate(ids):
            for t in range(200):
                engine.record(monitor_id, Status.UP, time=1_700_000_000 + t, latency_ms=n + 1.0)
        failures = []
        stop = threading.Event()

        def read_heartbeats(n):
            while not stop.is_set():
                latencies = {h.latency_ms for h in engine.heartbeats(ids[n])}
                if latencies != {n + 1.0}:
                    failures.append((n, latencies))

        def read_monitors():
            while not stop.is_set():
                if [m.id for m in engine.monitors()] != ids:
                    failures.append("monitors")

        threads = [threading.Thread(target=read_heartbeats, args=(n,)) for n in (0, 1, 0, 1)]
        threads += [threading.Thread(target=read_monitors) for _ in range(2)]
        for t in threads:
            t.start()
        time.sleep(2)
        stop.set()
        for t in threads:
            t.join()
        assert failures == []

    def test_close_waits_for_a_check_under_way(self):
        engine_dir = self.engine_dir
        http_target = self.http_target()
        e = Engine(engine_dir)
        site = e.add_monitor("site", "HTTP", http_target.url)
        http_target.barrier = threading.Barrier(2, timeout=10)  # holds the GET until released
        checker = threading.Thread(target=e.check, args=(site,))
        checker.start()
        closer = threading.Thread(target=e.close)
        while http_target.barrier.n_waiting == 0:
            time.sleep(0.01)
        closer.start()
        while not e.closed:
            time.sleep(0.01)
        closer.join(0.3)
        assert closer.is_alive(), "close returned while a check was under way"
        with self.assertRaises(EngineClosedError):
            e.monitors()
        http_target.barrier.wait()
        checker.join()
        closer.join()
        with Engine(engine_dir) as again:
            assert [h.status for h in again.heartbeats(site)] == [Status.UP]

"""The Engine's life: one per process, the directory it owns, what survives
a close, what a closed Engine refuses, and how the library is found."""

import json
import os
import subprocess
import sys
import textwrap

from binding_support import EngineCase
from uptime_engine import (
    DirectoryInUseError,
    Engine,
    EngineClosedError,
    EngineError,
    EngineInUseError,
    MonitorNotFoundError,
    Status,
)

LIBRARY = os.environ["UPTIME_ENGINE_LIBRARY"]

# Each call is refused with that error before the engine sees it.
MISREAD_ARGUMENTS = [
    (lambda e: e.add_monitor("a\0b", "DNS", "localhost"), ValueError),
    (lambda e: e.add_monitor("a", "DNS", "local\0host"), ValueError),
    (lambda e: e.add_monitor("a", "SMTP", "localhost"), ValueError),
    (lambda e: e.add_monitor("a", "DNS", "localhost", interval=2**31), OverflowError),
    (lambda e: e.add_monitor("a", 2**31, "localhost"), OverflowError),
    (lambda e: e.add_monitor("a", "DNS", "localhost", interval=1.5), TypeError),
    (lambda e: e.add_monitor(b"a", "DNS", "localhost"), TypeError),
    (lambda e: e.record(e.add_monitor("a", "DNS", "x"), Status.UP, latency_ms=float("nan")), ValueError),
    (lambda e: e.record(e.add_monitor("a", "DNS", "x"), Status.UP, latency_ms=float("inf")), ValueError),
    (lambda e: e.record(e.add_monitor("a", "DNS", "x"), 2**31), OverflowError),
    (lambda e: e.heartbeats("x", limit=-2**31 - 1), OverflowError),
]


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60)


class EngineLifeTest(EngineCase):
    """One Engine per process, its directory, close and reopen, and the library it loads."""

    def test_second_live_engine_raises_and_a_closed_one_can_be_replaced(self):
        engine_dir = self.engine_dir
        tmp_path = self.tmp_path
        with Engine(engine_dir) as first:
            with self.assertRaisesRegex(EngineInUseError, "already open"):
                Engine(str(tmp_path / "other"))
            first.add_monitor("kept", "DNS", "localhost")
        assert first.closed
        with Engine(str(tmp_path / "other")) as second:
            assert second.monitors() == []
        with Engine(engine_dir) as again:
            assert [m.name for m in again.monitors()] == ["kept"]

    def test_state_survives_close_and_reopen(self):
        engine_dir = self.engine_dir
        with Engine(engine_dir) as e:
            site = e.add_monitor("site", "http", "http://127.0.0.1:9/", interval=30)
            e.record(site, Status.UP, time=1_700_000_000, latency_ms=12.5)
            e.record(site, Status.DOWN, time=1_700_000_060)
            e.webhook_url = "http://127.0.0.1:9/hook"
        with Engine(engine_dir) as e:
            [monitor] = e.monitors()
            assert (monitor.id, monitor.interval_sec, monitor.status, monitor.last_check) == \
                (site, 30, Status.DOWN, 1_700_000_060)
            assert [(h.time, h.status, h.latency_ms) for h in e.heartbeats(site)] == \
                [(1_700_000_000, Status.UP, 12.5), (1_700_000_060, Status.DOWN, 0.0)]
            assert e.webhook_url == "http://127.0.0.1:9/hook"
            e.webhook_url = None
            assert e.webhook_url is None
        with open(os.path.join(engine_dir, "config.json")) as f:
            assert json.load(f) == {"webhook_url": ""}

    def test_save_writes_records_before_close(self):
        engine_dir = self.engine_dir
        e = Engine(engine_dir)
        try:
            site = e.add_monitor("site", "TCP_PORT", "127.0.0.1:9")
            e.record(site, 1, time=1_700_000_000)
            e.save()
            # Another process reads the directory while this Engine holds it.
            with open(os.path.join(engine_dir, "monitors.json")) as f:
                assert json.load(f)[0]["status"] == 1
        finally:
            e.close()

    def test_closed_engine_refuses_calls(self):
        engine = self.engine
        monitor_id = engine.add_monitor("a", "DNS", "localhost")
        engine.close()
        engine.close()  # a second close does nothing
        for call in (lambda: engine.monitors(), lambda: engine.check(monitor_id), lambda: engine.save(),
                     lambda: engine.add_monitor("b", "DNS", "localhost")):
            with self.assertRaises(EngineClosedError):
                call()

    def test_engine_errors_carry_the_engine_message(self):
        engine = self.engine
        with self.assertRaisesRegex(MonitorNotFoundError, "^Monitor not found$") as info:
            engine.delete("00000000-0000-4000-8000-000000000000")
        assert isinstance(info.exception, LookupError) and info.exception.message == "Monitor not found"
        for call in (engine.check, lambda i: engine.record(i, Status.UP)):
            with self.assertRaisesRegex(MonitorNotFoundError, "^Monitor not found$"):
                call("no-such-id")
        for i in range(128):
            engine.add_monitor(f"m{i}", "DNS", "localhost")
        with self.assertRaisesRegex(EngineError, "^Maximum monitors capacity reached$"):
            engine.add_monitor("one too many", "DNS", "localhost")

    def test_arguments_the_engine_would_misread_are_refused(self):
        tmp_path = self.tmp_path
        # Each would be cut at the NUL, wrapped to 32 bits, or break the views.
        for n, (call, error) in enumerate(MISREAD_ARGUMENTS):
            with self.subTest(case=n, error=error.__name__), Engine(tmp_path / f"case-{n}") as engine:
                with self.assertRaises(error):
                    call(engine)
                assert all(m.name == "a" for m in engine.monitors())
                json.dumps([m.latency_ms for m in engine.monitors()], allow_nan=False)

    def test_storage_directory_is_created_locked_and_checked(self):
        tmp_path = self.tmp_path
        deep = tmp_path / "a" / "b"
        with Engine(deep):  # a path-like object works too
            assert (deep / "data").is_dir()
            # Another process (here Python; uptimectl takes the same lock) is refused.
            other = run_python(f"""
                from uptime_engine import Engine, DirectoryInUseError
                try:
                    Engine({str(deep)!r})
                except DirectoryInUseError as e:
                    print(e)
                """, os.environ)
            assert "is in use by another process" in other.stdout, other.stderr
        (tmp_path / "file").write_text("")
        with self.assertRaises(OSError):
            Engine(tmp_path / "file")
        with self.assertRaisesRegex(ValueError, "longer than 511"):
            Engine(tmp_path / ("x" * 512))

    def test_library_is_found_by_soname_search_or_path(self):
        found = run_python("""
            import uptime_engine, tempfile
            with uptime_engine.Engine(tempfile.mkdtemp()) as e:
                print(e.add_monitor("a", "DNS", "localhost") != "")
            """, {**{k: v for k, v in os.environ.items() if k != "UPTIME_ENGINE_LIBRARY"},
                  "LD_LIBRARY_PATH": os.path.dirname(LIBRARY)})
        assert found.stdout == "True\n", found.stderr
        for path, message in [("/nonexistent/libuptime-engine.so.1", "cannot load libuptime-engine"),
                              ("libc.so.6", "is not libuptime-engine")]:
            with self.subTest(path=path), self.assertRaisesRegex(OSError, message):
                Engine("unused", library=path)
